/*
 * Converts a columnar array from one data type to another. The public cast unwraps the array and
 * hands its data to cast_data, which asks can_cast_types whether the type pair is allowed and then
 * picks one conversion routine by type. Lists, structs and dictionaries call back into cast_data
 * for their children, values or keys, so a nested type is converted level by level. A value that
 * cannot be represented goes through failed, which ends the cast with an error or clears that slot
 * in a ResultNulls, depending on the safe option. Conversions that keep the stored numbers only
 * relabel them through retype.
 */
#include "platform/columnar/compute/cast.h"

#include <charconv>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/base/half.h"
#include "platform/base/utf8.h"
#include "platform/columnar/compute/decimal.h"
#include "platform/columnar/compute/gather.h"
#include "platform/columnar/compute/util.h"
#include "platform/columnar/visit.h"

namespace columnar::compute {

namespace {

using internal::dispatch_number;

using internal::allocate_typed;
using internal::cast_error;
using internal::decimal_text;
using internal::fits_precision;
using internal::has_nulls;
using internal::pow10_128;
using internal::primitive_data;
using internal::rescale;
using internal::validity_at_zero;

template <class T>
using C = typename T::CType;
// Float16 values are held as raw bits in a uint16_t, so the standard traits see an integer. Code
// that branches on is_integral or is_floating_point has to test this flag as well, or it would do
// integer arithmetic on bit patterns.
template <class T>
constexpr bool kIsHalf = std::is_same_v<T, Float16Type>;

// Returns the bare unexpected so that it converts to a Result at once. Several routines below also
// use it as the starting value of their result, which stays in place if no type dispatch fires.
std::unexpected<Error> unsupported(const DataType& from, const DataType& to) {
  return cast_error(
      fmt::format("Casting from {} to {} not supported", from.to_string(), to.to_string()));
}

bool is_number(const DataType& t) {
  return t.is_integer() || t.is_floating();
}

// The validity of a cast's result: the input's, with slots cleared where a value failed.
class ResultNulls {
 public:
  // Keeps a reference to the input, so the ArrayData must outlive this object. Slot numbers passed
  // in are relative to the input's offset.
  explicit ResultNulls(const ArrayData& in) : in_(in) {}
  bool input_valid(int64_t i) const { return !has_nulls(in_) || in_.is_valid(i); }
  void fail(int64_t i) {
    // The bitmap is built only at the first failure, so a cast without failures never pays for it.
    // It starts as a copy of the input's validity, or all true when the input has no nulls, and
    // then loses one bit per failed slot.
    if (!bits_) {
      bits_.emplace(in_.length);
      if (has_nulls(in_)) {
        bits_->append_bits(in_.nulls->data(), in_.offset, in_.length);
      } else {
        bits_->append_n(in_.length, true);
      }
    }
    bits_->set(i, false);
  }
  std::optional<Buffer> finish() {
    // Call this once, after the last fail. Without a failure the input's own validity is used,
    // rebased because the result starts at slot zero while the input may be a slice.
    if (bits_) return bits_->finish();
    return validity_at_zero(in_);
  }

 private:
  const ArrayData& in_;
  std::optional<BitmapBuilder> bits_;
};

// Records a value that failed: null in safe mode, an error otherwise.
template <class Format>
Status failed(ResultNulls& nulls, int64_t i, bool safe, Format&& message) {
  // The bytes under a null slot are arbitrary and may well fail to convert, so such a slot is
  // neither an error nor a new null. The message is a callable, so its text is formatted only when
  // an error is really returned.
  if (!nulls.input_valid(i)) return {};
  if (!safe) return cast_error(message());
  nulls.fail(i);
  return {};
}

// ---- numbers ----

template <class F>
auto load(C<F> raw) {
  // Widens a half to float, so callers compute with and print a real number. Other types pass
  // through unchanged.
  if constexpr (kIsHalf<F>) {
    return base::half_bits_to_float(raw);
  } else {
    return raw;
  }
}

// Tells whether v, with its fraction dropped, lies in the range of TC. The upper bound is the
// exclusive power of two, not max(), because max() of a 64-bit type is not exact in a double. For
// int8_t the bounds are -128 and 128, so 127.9 truncates to 127 and passes, while 128.0 fails.
template <class TC, class V>
bool fits_integer(V v) {
  if constexpr (std::is_floating_point_v<V>) {
    double t = std::trunc(static_cast<double>(v));
    double lo = static_cast<double>(std::numeric_limits<TC>::min());
    double hi = std::ldexp(1.0, std::numeric_limits<TC>::digits);
    return t >= lo && t < hi;  // false for NaN
  } else {
    return std::in_range<TC>(v);
  }
}

// Converts one value and returns false if an integer target cannot hold it, in which case out is
// left untouched. The range test has to come before the static_cast, since casting an out-of-range
// float to an integer is undefined behaviour.
template <class F, class T>
bool convert(C<F> raw, C<T>& out) {
  auto v = load<F>(raw);
  using V = decltype(v);
  if constexpr (kIsHalf<T>) {
    if constexpr (std::is_same_v<V, float>) {
      out = base::float_to_half_bits(v);
    } else {
      out = base::double_to_half_bits(static_cast<double>(v));
    }
    return true;
  } else if constexpr (std::is_floating_point_v<C<T>>) {
    out = static_cast<C<T>>(v);
    return true;
  } else {
    if (!fits_integer<C<T>>(v)) return false;
    out = static_cast<C<T>>(v);
    return true;
  }
}

// Conversions that cannot fail: float targets, and integers into a type that holds
// every value of the source.
template <class F, class T>
constexpr bool kNeverFails = std::is_floating_point_v<C<T>> || kIsHalf<T> ||
                             (std::is_integral_v<C<F>> && !kIsHalf<F> &&
                              std::numeric_limits<C<T>>::min() <=
                                  std::numeric_limits<C<F>>::min() &&
                              std::numeric_limits<C<T>>::max() >= std::numeric_limits<C<F>>::max());

#if defined(__x86_64__)
// Binary16 conversion in hardware, which rounds to nearest even, overflows to infinity
// and keeps NaN, exactly as float_to_half does.
__attribute__((target("avx,f16c"))) void floats_to_halves_f16c(const float* src, uint16_t* dst,
                                                               int64_t n) {
  // Converts eight values per step and leaves the rest to the scalar loop: with n = 11, one vector
  // step covers slots 0 to 7 and the loop covers 8 to 10. The unaligned load and store are needed
  // because src may point into the middle of a buffer. The target attribute enables these
  // instructions for this function alone, so it may run only after the CPU check in
  // floats_to_halves.
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(src + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) dst[i] = base::float_to_half_bits(src[i]);
}
#endif

void floats_to_halves(const float* src, uint16_t* dst, int64_t n) {
#if defined(__x86_64__)
  // The CPU is asked once, on the first call, and the answer is kept in a function-local static,
  // whose initialisation C++ makes thread-safe.
  static const bool f16c = [] {
    // CPUID leaf 1, ECX bit 29; asked directly since not every compiler knows "f16c" as a
    // feature name.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 29)) != 0;
  }();
  if (f16c) {
    floats_to_halves_f16c(src, dst, n);
    return;
  }
#endif
  for (int64_t i = 0; i < n; ++i) dst[i] = base::float_to_half_bits(src[i]);
}

// Converts slot by slot for one concrete pair of types. The loops also run over null slots, which
// is cheaper than testing validity for each value; failed later ignores those that do not convert.
template <class F, class T>
Result<ArrayData> cast_number(const ArrayData& in, const DataType& to, bool safe) {
  const C<F>* src = in.buffers[0].typed<C<F>>().data() + in.offset;
  auto out = allocate_typed<C<T>>(in.length);
  if constexpr (std::is_same_v<F, Float32Type> && kIsHalf<T>) {
    // This pair has its own bulk routine because the hardware can convert a whole vector at a
    // time. No slot can fail, so the input's validity is reused.
    floats_to_halves(src, out.data, in.length);
    return primitive_data(to, in.length, std::move(out.buffer), validity_at_zero(in));
  } else if constexpr (kNeverFails<F, T>) {
    for (int64_t i = 0; i < in.length; ++i) convert<F, T>(src[i], out.data[i]);
    return primitive_data(to, in.length, std::move(out.buffer), validity_at_zero(in));
  }
  ResultNulls nulls(in);
  for (int64_t i = 0; i < in.length; ++i) {
    if (!convert<F, T>(src[i], out.data[i])) [[unlikely]] {
      // Gives the slot a defined value, since convert wrote nothing. In safe mode this zero stays
      // in the buffer beneath the cleared validity bit.
      out.data[i] = C<T>{};
      QUARN_TRY(failed(nulls, i, safe, [&] {
        return fmt::format("Can't cast value {} to type {}", load<F>(src[i]), to.to_string());
      }));
    }
  }
  return primitive_data(to, in.length, std::move(out.buffer), nulls.finish());
}

// Turns two runtime type ids into the template arguments of cast_number with nested dispatches.
// The result starts as an error and is overwritten once both dispatches have found a type.
Result<ArrayData> number_to_number(const ArrayData& in, const DataType& to, bool safe) {
  Result<ArrayData> result = unsupported(in.type, to);
  dispatch_number(in.type.id(), [&]<class F>() {
    dispatch_number(to.id(), [&]<class T>() { result = cast_number<F, T>(in, to, safe); });
  });
  return result;
}

Result<ArrayData> bool_to_number(const ArrayData& in, const DataType& to) {
  Result<ArrayData> result = unsupported(in.type, to);
  dispatch_number(to.id(), [&]<class T>() {
    auto out = allocate_typed<C<T>>(in.length);
    // Booleans are packed as bits, so the offset cannot be added to the pointer as for other
    // types; it is added to each bit index instead.
    const uint8_t* bits = in.buffers[0].data();
    C<T> one;
    if constexpr (kIsHalf<T>) {
      // The bit pattern of 1.0 in binary16. Storing the integer 1 here would give the smallest
      // subnormal half.
      one = 0x3c00;
    } else {
      one = 1;
    }
    for (int64_t i = 0; i < in.length; ++i) {
      out.data[i] = bit_util::get_bit(bits, in.offset + i) ? one : C<T>{};
    }
    result = primitive_data(to, in.length, std::move(out.buffer), validity_at_zero(in));
  });
  return result;
}

Result<ArrayData> number_to_bool(const ArrayData& in, const DataType& to) {
  Result<ArrayData> result = unsupported(in.type, to);
  dispatch_number(in.type.id(), [&]<class F>() {
    const C<F>* src = in.buffers[0].typed<C<F>>().data() + in.offset;
    BitmapBuilder bits(in.length);
    for (int64_t i = 0; i < in.length; ++i) {
      if constexpr (kIsHalf<F>) {
        // Masks off the sign bit so that -0.0, stored as 0x8000, counts as false just like 0.0. In
        // the other branch the floating-point comparison already treats both zeros alike. NaN
        // becomes true in both branches.
        bits.append((src[i] & 0x7fff) != 0);
      } else {
        bits.append(src[i] != C<F>{});
      }
    }
    result = primitive_data(to, in.length, bits.finish(), validity_at_zero(in));
  });
  return result;
}

// ---- text ----

void append_float(std::string& out, double v, bool single) {
  // Appends the shortest text that reads back as the same value, always recognisable as a float: 1
  // becomes "1.0", while 1.5 and 1e+20 stay as they are. NaN and the infinities leave early,
  // because they would otherwise get a ".0" suffix too.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  // The string already holds the text of earlier rows. Searching from here keeps a point or an
  // exponent in one of them from hiding that this value has none.
  size_t start = out.size();
  if (single) {
    // Formatting as float gives the digits a float needs. The same number printed as a double
    // would show the widening: 0.1f would come out as 0.10000000149011612.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<float>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

template <class O, class Append>
Result<ArrayData> build_text(const ArrayData& in, const DataType& to, Append&& append) {
  // Builds the offsets and bytes of a string array. The append callback adds the text of slot i to
  // a shared string, and the string's size after each row becomes the next offset. Null slots add
  // nothing, so their range is empty.
  auto offsets = allocate_typed<O>(in.length + 1);
  std::string bytes;
  offsets.data[0] = 0;
  for (int64_t i = 0; i < in.length; ++i) {
    if (in.is_valid(i)) append(i, bytes);
    // Checked after each row and before the narrowing cast, so an offset that O cannot hold is
    // never stored. With 32-bit offsets the text may reach 2147483647 bytes in total.
    if (static_cast<uint64_t>(bytes.size()) >
        static_cast<uint64_t>(std::numeric_limits<O>::max())) {
      return make_error(ErrorKind::ArithmeticOverflow, "offset overflow");
    }
    offsets.data[i + 1] = static_cast<O>(bytes.size());
  }
  ArrayData out;
  out.type = to;
  out.length = in.length;
  out.nulls = validity_at_zero(in);
  out.buffers = {std::move(offsets.buffer),
                 Buffer::copy_of(bytes.data(), static_cast<int64_t>(bytes.size()))};
  return ArrayData::make_unchecked(std::move(out));
}

Result<ArrayData> to_text(const ArrayData& in, const DataType& to) {
  // The lambda is a template on the offset type, so the same body serves Utf8 with 32-bit offsets
  // and the other string type with 64-bit ones.
  auto run = [&]<class O>() -> Result<ArrayData> {
    if (in.type.id() == TypeId::Boolean) {
      return build_text<O>(in, to, [&](int64_t i, std::string& s) {
        s += bit_util::get_bit(in.buffers[0].data(), in.offset + i) ? "true" : "false";
      });
    }
    Result<ArrayData> result = unsupported(in.type, to);
    dispatch_number(in.type.id(), [&]<class F>() {
      const C<F>* src = in.buffers[0].typed<C<F>>().data() + in.offset;
      result = build_text<O>(in, to, [&](int64_t i, std::string& s) {
        auto v = load<F>(src[i]);
        if constexpr (std::is_floating_point_v<decltype(v)>) {
          // Halves were widened to float by load, so they are printed with float digits as well;
          // only Float64 uses the double form.
          append_float(s, v, !std::is_same_v<F, Float64Type>);
        } else {
          fmt::format_to(std::back_inserter(s), "{}", v);
        }
      });
    });
    return result;
  };
  return to.id() == TypeId::Utf8 ? run.template operator()<int32_t>()
                                 : run.template operator()<int64_t>();
}

// A well-formed decimal text whose value lies beyond the range of double: infinity or
// zero, with its sign, as the nearest double would be.
double beyond_double_range(std::string_view s) {
  // Only parse calls this, once from_chars has accepted the whole text and reported a range error,
  // so s is not empty and has no leading plus sign. The question left is whether the value was too
  // large or too small.
  bool negative = s.front() == '-';
  long double wide;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), wide);
  double magnitude;
  if (ec == std::errc() && p == s.data() + s.size()) {
    // A wider long double may still hold the value, and narrowing it shows the direction: "1e-400"
    // becomes 0.0 and yields zero, "1e400" does not and yields infinity.
    magnitude = static_cast<double>(std::fabs(wide)) == 0.0 ? 0.0 : HUGE_VAL;
  } else {
    auto e = s.find_first_of("eE");
    if (e != std::string_view::npos) {
      // Even long double could not hold the value, so the sign of the exponent decides: "1e-9999"
      // gives zero and "1e9999" gives infinity.
      magnitude = e + 1 < s.size() && s[e + 1] == '-' ? 0.0 : HUGE_VAL;
    } else {
      // No exponent: large unless every digit before the point is zero.
      auto digits = s.substr(negative ? 1 : 0, s.find('.') - (negative ? 1 : 0));
      magnitude = digits.find_first_not_of('0') == std::string_view::npos ? 0.0 : HUGE_VAL;
    }
  }
  return negative ? -magnitude : magnitude;
}

template <class T>
bool parse(std::string_view s, C<T>& out) {
  // std::from_chars does not accept a leading plus sign, so it is dropped here. The whole
  // remaining text must then be consumed: "12x" and "12 " both fail, and so does "12.5" for an
  // integer target.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const char* end = s.data() + s.size();
  if constexpr (std::is_integral_v<C<T>> && !kIsHalf<T>) {
    auto [p, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc() && p == end && !s.empty();
  } else {
    double v;
    auto [p, ec] = std::from_chars(s.data(), end, v);
    // This test has to come before the range check, because beyond_double_range needs a complete,
    // non-empty number. On a range error from_chars leaves v unset, so v must be replaced before
    // it is used.
    if (p != end || s.empty()) return false;
    if (ec == std::errc::result_out_of_range) {
      v = beyond_double_range(s);
    } else if (ec != std::errc()) {
      return false;
    }
    if constexpr (kIsHalf<T>) {
      out = base::double_to_half_bits(v);
    } else {
      out = static_cast<C<T>>(v);
    }
    return true;
  }
}

// Matches a fixed set of words without regard to ASCII case, so "Yes" and "ON" are true. Nothing
// is trimmed or shortened, and any other text, including an empty one, gives nullopt, which the
// caller treats as a failed value.
std::optional<bool> parse_bool(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto t : {"t", "true", "y", "yes", "on", "1"})
    if (lower == t) return true;
  for (auto f : {"f", "false", "n", "no", "off", "0"})
    if (lower == f) return false;
  return std::nullopt;
}

template <class O>
std::string_view text_at(const ArrayData& in, int64_t i) {
  // The slice's offset applies to the offsets buffer only. The numbers stored there are positions
  // from the start of the byte buffer, so no offset is added to the byte pointer. The returned
  // view points into that buffer and must not outlive it.
  const O* o = in.buffers[0].typed<O>().data() + in.offset;
  return {reinterpret_cast<const char*>(in.buffers[1].data()) + o[i],
          static_cast<size_t>(o[i + 1] - o[i])};
}

template <class O>
Result<ArrayData> from_text(const ArrayData& in, const DataType& to, bool safe) {
  ResultNulls nulls(in);
  // Builds a callable for each slot instead of a string, so the text is formatted only if failed
  // really returns an error.
  auto message = [&](int64_t i) {
    return [&in, &to, i] {
      return fmt::format("Cannot cast string '{}' to value of {} type", text_at<O>(in, i),
                         to.to_string());
    };
  };
  if (to.id() == TypeId::Boolean) {
    BitmapBuilder bits(in.length);
    for (int64_t i = 0; i < in.length; ++i) {
      // A null slot is given a plain false in place of parsing, so whatever text lies beneath it
      // cannot count as a failure.
      auto v = in.is_valid(i) ? parse_bool(text_at<O>(in, i)) : std::optional<bool>(false);
      if (!v) QUARN_TRY(failed(nulls, i, safe, message(i)));
      bits.append(v.value_or(false));
    }
    return primitive_data(to, in.length, bits.finish(), nulls.finish());
  }
  Result<ArrayData> result = unsupported(in.type, to);
  dispatch_number(to.id(), [&]<class T>() {
    auto out = allocate_typed<C<T>>(in.length);
    for (int64_t i = 0; i < in.length; ++i) {
      out.data[i] = C<T>{};
      if (!in.is_valid(i) || parse<T>(text_at<O>(in, i), out.data[i])) continue;
      // The parser may have stored a value before it gave up, such as 12 for "12x", so the slot is
      // reset to zero.
      out.data[i] = C<T>{};
      // The dispatched lambda returns nothing, so the error leaves through result and an early
      // return. The assignment after the loop must not run in that case, or it would overwrite the
      // error.
      if (auto s = failed(nulls, i, safe, message(i)); !s) {
        result = std::unexpected(s.error());
        return;
      }
    }
    result = primitive_data(to, in.length, std::move(out.buffer), nulls.finish());
  });
  return result;
}

// Utf8, LargeUtf8, Binary and LargeBinary among each other: new offsets, shared bytes.
template <class IO, class OO>
Result<ArrayData> rebase_binary(const ArrayData& in, const DataType& to, bool safe) {
  // An empty array may come without any offsets. Then o is null, both ends are zero, and the loops
  // below never read it.
  const IO* o = in.buffers[0].empty() ? nullptr : in.buffers[0].typed<IO>().data() + in.offset;
  int64_t first = o ? static_cast<int64_t>(o[0]) : 0;
  int64_t last = o ? static_cast<int64_t>(o[in.length]) : 0;
  // Offsets ascend, so testing the span of this slice once covers each row. What counts is the
  // span and not the absolute position: a small slice far into a large array still fits 32-bit
  // offsets.
  if (last - first > static_cast<int64_t>(std::numeric_limits<OO>::max())) {
    return make_error(ErrorKind::ArithmeticOverflow, "offset overflow");
  }
  auto offsets = allocate_typed<OO>(in.length + 1);
  offsets.data[0] = 0;
  // Moves the offsets so that they start at zero, to match the byte slice taken below. Offsets 5,
  // 8, 12 become 0, 3, 7, with the bytes sliced from 5 for a length of 7.
  for (int64_t i = 0; i < in.length; ++i) offsets.data[i + 1] = static_cast<OO>(o[i + 1] - first);
  ResultNulls nulls(in);
  // Only a step from binary to string needs the bytes checked, since string input is UTF-8 by
  // type. A row that fails in safe mode becomes null, but its bytes stay in the shared buffer.
  if (to.is_string() && !in.type.is_string()) {
    const uint8_t* bytes = in.buffers[1].data();
    for (int64_t i = 0; i < in.length; ++i) {
      if (!in.is_valid(i)) continue;
      std::string_view value(reinterpret_cast<const char*>(bytes + o[i]),
                             static_cast<size_t>(o[i + 1] - o[i]));
      if (base::find_invalid_utf8(value)) {
        QUARN_TRY(failed(nulls, i, safe, [] { return std::string("Encountered non UTF-8 data"); }));
      }
    }
  }
  ArrayData out;
  out.type = to;
  out.length = in.length;
  out.nulls = nulls.finish();
  out.buffers = {std::move(offsets.buffer), in.buffers[1].slice(first, last - first)};
  return ArrayData::make_unchecked(std::move(out));
}

Result<ArrayData> binary_to_binary(const ArrayData& in, const DataType& to, bool safe) {
  // Only the width of the offsets selects the template here. Whether the target is text or binary
  // matters solely to the UTF-8 check in rebase_binary.
  bool in_large = in.type.id() == TypeId::LargeUtf8 || in.type.id() == TypeId::LargeBinary;
  bool out_large = to.id() == TypeId::LargeUtf8 || to.id() == TypeId::LargeBinary;
  if (in_large) {
    return out_large ? rebase_binary<int64_t, int64_t>(in, to, safe)
                     : rebase_binary<int64_t, int32_t>(in, to, safe);
  }
  return out_large ? rebase_binary<int32_t, int64_t>(in, to, safe)
                   : rebase_binary<int32_t, int32_t>(in, to, safe);
}

template <class OO>
Result<ArrayData> fixed_binary_to_binary(const ArrayData& in, const DataType& to) {
  int64_t w = in.type.byte_width_param();
  if (in.length * w > static_cast<int64_t>(std::numeric_limits<OO>::max())) {
    return make_error(ErrorKind::ArithmeticOverflow, "offset overflow");
  }
  auto offsets = allocate_typed<OO>(in.length + 1);
  // Each value has the same width, so the offsets are plain multiples: three values of width 4
  // give 0, 4, 8, 12. Null slots keep their full width too, which lets the bytes be shared without
  // copying.
  for (int64_t i = 0; i <= in.length; ++i) offsets.data[i] = static_cast<OO>(i * w);
  ArrayData out;
  out.type = to;
  out.length = in.length;
  out.nulls = validity_at_zero(in);
  out.buffers = {std::move(offsets.buffer), in.buffers[0].slice(in.offset * w, in.length * w)};
  return ArrayData::make_unchecked(std::move(out));
}

// ---- nested ----

ArrayData retype(ArrayData data, const DataType& to) {
  // Replaces the type labels through the whole tree and leaves buffers, offsets and lengths alone.
  // It is therefore valid only when both types store their values the same way, as with types that
  // differ in field details or a temporal type and its integer storage.
  switch (to.id()) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
      data.children[0] = retype(std::move(data.children[0]), to.value_field()->type());
      break;
    case TypeId::Struct:
      for (int i = 0; i < to.num_fields(); ++i) {
        auto& child = data.children[static_cast<size_t>(i)];
        child = retype(std::move(child), to.field(i)->type());
      }
      break;
    case TypeId::Dictionary:
      if (data.dictionary) {
        // The dictionary is shared and const, so a relabelled copy of its ArrayData is made
        // instead of changing what other arrays may be using.
        data.dictionary =
            std::make_shared<const ArrayData>(retype(*data.dictionary, to.dictionary_value()));
      }
      break;
    default:
      break;
  }
  data.type = to;
  return data;
}

template <class O>
const O* list_offsets(const ArrayData& in) {
  return in.buffers[0].empty() ? nullptr : in.buffers[0].typed<O>().data() + in.offset;
}

Result<ArrayData> finish_list(const ArrayData& in, const DataType& to, std::vector<Buffer> buffers,
                              const ArrayData& items, CastOptions options,
                              std::optional<Buffer> nulls) {
  // Common last step of the list casts. The items must already be trimmed or gathered so that item
  // zero belongs to the first list, since buffers holds offsets counted from there, or nothing for
  // a fixed-size list. An item that fails in safe mode becomes a null item; the list around it
  // stays valid.
  QUARN_ASSIGN_OR_RETURN(ArrayData child, cast_data(items, to.value_field()->type(), options));
  ArrayData out;
  out.type = to;
  out.length = in.length;
  out.nulls = std::move(nulls);
  out.buffers = std::move(buffers);
  out.children = {std::move(child)};
  return ArrayData::make_unchecked(std::move(out));
}

template <class IO, class OO>
Result<ArrayData> list_to_list(const ArrayData& in, const DataType& to, CastOptions options) {
  const IO* o = list_offsets<IO>(in);
  int64_t first = o ? static_cast<int64_t>(o[0]) : 0;
  int64_t last = o ? static_cast<int64_t>(o[in.length]) : 0;
  // As in rebase_binary, only the span covered by this slice has to fit. The offsets are rebased
  // to zero and the child is cut to the same range, so items outside the slice are never cast and
  // cannot cause an error.
  if (last - first > static_cast<int64_t>(std::numeric_limits<OO>::max())) {
    return make_error(ErrorKind::ArithmeticOverflow, "offset overflow");
  }
  auto offsets = allocate_typed<OO>(in.length + 1);
  offsets.data[0] = 0;
  for (int64_t i = 0; i < in.length; ++i) offsets.data[i + 1] = static_cast<OO>(o[i + 1] - first);
  std::vector<Buffer> buffers{std::move(offsets.buffer)};
  return finish_list(in, to, std::move(buffers), in.children[0].slice(first, last - first), options,
                     validity_at_zero(in));
}

template <class OO>
Result<ArrayData> fixed_list_to_list(const ArrayData& in, const DataType& to, CastOptions options) {
  int64_t n = in.type.list_size();
  if (in.length * n > static_cast<int64_t>(std::numeric_limits<OO>::max())) {
    return make_error(ErrorKind::ArithmeticOverflow, "offset overflow");
  }
  auto offsets = allocate_typed<OO>(in.length + 1);
  // A fixed-size list stores n items for each slot, even a null one. Slot i therefore starts at
  // item i * n, and the child is sliced by the parent's offset times n.
  for (int64_t i = 0; i <= in.length; ++i) offsets.data[i] = static_cast<OO>(i * n);
  std::vector<Buffer> buffers{std::move(offsets.buffer)};
  return finish_list(in, to, std::move(buffers), in.children[0].slice(in.offset * n, in.length * n),
                     options, validity_at_zero(in));
}

template <class IO>
Result<ArrayData> list_to_fixed_list(const ArrayData& in, const DataType& to, CastOptions options) {
  int64_t n = to.list_size();
  const IO* o = list_offsets<IO>(in);
  ResultNulls nulls(in);
  internal::RunList runs;
  // Stays true while each list has exactly n items and follows directly on the one before. The
  // items then already have the fixed-size layout and can be sliced. With n = 2, offsets 3, 5, 7
  // qualify and give a slice of 4 items from position 3.
  bool contiguous = true;
  for (int64_t i = 0; i < in.length; ++i) {
    auto len = static_cast<int64_t>(o[i + 1] - o[i]);
    bool valid = in.is_valid(i);
    contiguous = contiguous && len == n && static_cast<int64_t>(o[i] - o[0]) == i * n;
    // Only a valid list of the wrong length is a failure. In safe mode it becomes null, and
    // clearing valid sends it to the null run below.
    if (len != n && valid) {
      QUARN_TRY(failed(nulls, i, options.safe, [&] {
        return fmt::format("Cannot cast to FixedSizeList({}): value at index {} has length {}", n,
                           i, len);
      }));
      valid = false;
    }
    // Each slot of the result must take up exactly n items. A null list that happens to have n
    // items can copy them; any other null slot is filled with n nulls, or the lists after it would
    // shift.
    if (valid || len == n) {
      runs.add(0, static_cast<int64_t>(o[i]), n);
    } else {
      runs.add(internal::kNullRun, 0, n);
    }
  }
  std::optional<Buffer> validity = nulls.finish();
  if (contiguous) {
    int64_t first = o ? static_cast<int64_t>(o[0]) : 0;
    return finish_list(in, to, {}, in.children[0].slice(first, in.length * n), options,
                       std::move(validity));
  }
  const ArrayData* items = &in.children[0];
  // The items are moved into place in their old type first and cast afterwards, so items of lists
  // that were dropped never reach the cast.
  QUARN_ASSIGN_OR_RETURN(ArrayData gathered, internal::gather(items->type, {&items, 1}, runs));
  return finish_list(in, to, {}, gathered, options, std::move(validity));
}

Result<ArrayData> list_cast(const ArrayData& in, const DataType& to, CastOptions options) {
  TypeId f = in.type.id();
  TypeId t = to.id();
  if (f == TypeId::List) {
    if (t == TypeId::List) return list_to_list<int32_t, int32_t>(in, to, options);
    if (t == TypeId::LargeList) return list_to_list<int32_t, int64_t>(in, to, options);
    return list_to_fixed_list<int32_t>(in, to, options);
  }
  if (f == TypeId::LargeList) {
    if (t == TypeId::List) return list_to_list<int64_t, int32_t>(in, to, options);
    if (t == TypeId::LargeList) return list_to_list<int64_t, int64_t>(in, to, options);
    return list_to_fixed_list<int64_t>(in, to, options);
  }
  if (t == TypeId::List) return fixed_list_to_list<int32_t>(in, to, options);
  if (t == TypeId::LargeList) return fixed_list_to_list<int64_t>(in, to, options);
  // After the List and LargeList cases both sides are fixed-size here. The items can be reused
  // only when each slot has the same number of them.
  if (in.type.list_size() != to.list_size()) return unsupported(in.type, to);
  int64_t n = in.type.list_size();
  return finish_list(in, to, {}, in.children[0].slice(in.offset * n, in.length * n), options,
                     validity_at_zero(in));
}

Result<ArrayData> struct_cast(const ArrayData& in, const DataType& to, CastOptions options) {
  ArrayData out;
  out.type = to;
  out.length = in.length;
  out.nulls = validity_at_zero(in);
  for (int i = 0; i < to.num_fields(); ++i) {
    // Fields are matched by position and not by name. The struct's offset is not built into its
    // children, so each child is sliced to the parent's window before it is cast.
    ArrayData child = in.children[static_cast<size_t>(i)].slice(in.offset, in.length);
    QUARN_ASSIGN_OR_RETURN(ArrayData cast_child, cast_data(child, to.field(i)->type(), options));
    out.children.push_back(std::move(cast_child));
  }
  return ArrayData::make_unchecked(std::move(out));
}

// ---- dictionaries ----

ArrayData keys_of(const ArrayData& in) {
  // Presents the dictionary's keys as an ordinary integer array that shares buffers, offset and
  // nulls with the input, so the number casts and the index code can work on them.
  ArrayData keys;
  keys.type = in.type.dictionary_key();
  keys.length = in.length;
  keys.offset = in.offset;
  keys.null_count = in.null_count;
  keys.nulls = in.nulls;
  keys.buffers = {in.buffers[0]};
  return keys;
}

Result<ArrayData> dictionary_to_values(const ArrayData& in, const DataType& to,
                                       CastOptions options) {
  ArrayData keys = keys_of(in);
  const ArrayData* values = in.dictionary.get();
  // Decodes first and casts second, so only entries that some key refers to are converted. An
  // entry that cannot be cast but is never used raises no error here.
  QUARN_ASSIGN_OR_RETURN(internal::RunList runs, internal::runs_from_indices(keys, values->length));
  QUARN_ASSIGN_OR_RETURN(ArrayData decoded, internal::gather(values->type, {&values, 1}, runs));
  return cast_data(decoded, to, options);
}

Result<ArrayData> dictionary_to_dictionary(const ArrayData& in, const DataType& to,
                                           CastOptions options) {
  ArrayData keys = keys_of(in);
  // The keys are always cast in safe mode, so that a key too large for the new type turns into a
  // null. Any rise in the null count then means lost keys, which is an error whatever the caller's
  // options say, because those rows would silently lose their values.
  QUARN_ASSIGN_OR_RETURN(ArrayData new_keys,
                         cast_data(keys, to.dictionary_key(), CastOptions{.safe = true}));
  if (new_keys.null_count != keys.null_count) {
    return cast_error(fmt::format("Could not convert {} dictionary indexes from {} to {}",
                                  new_keys.null_count - keys.null_count, keys.type.to_string(),
                                  to.dictionary_key().to_string()));
  }
  // The whole dictionary is cast, including entries no key refers to, so unlike in
  // dictionary_to_values an unused entry can fail. In safe mode a failing entry becomes a null
  // inside the dictionary, and keys go on pointing to it.
  QUARN_ASSIGN_OR_RETURN(ArrayData values,
                         cast_data(*in.dictionary, to.dictionary_value(), options));
  ArrayData out;
  out.type = to;
  out.length = in.length;
  out.nulls = new_keys.nulls;
  out.buffers = {new_keys.buffers[0]};
  out.dictionary = std::make_shared<const ArrayData>(std::move(values));
  return ArrayData::make_unchecked(std::move(out));
}

bool encodes_by_bytes(const DataType& t) {
  // Used by can_cast_types to limit dictionary targets to value types with a plain byte form,
  // because values_to_dictionary finds equal values by comparing their bytes.
  return t.is_binary_like() || t.id() == TypeId::FixedSizeBinary || t.is_primitive();
}

// Returns the stored bytes of value i, used as the lookup key while encoding. The view points into
// d's buffers, so d must outlive it.
std::string_view bytes_at(const ArrayData& d, int64_t i) {
  switch (d.type.id()) {
    case TypeId::Binary:
    case TypeId::Utf8:
      return text_at<int32_t>(d, i);
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      return text_at<int64_t>(d, i);
    default: {
      int64_t w = *d.type.primitive_width();
      return {reinterpret_cast<const char*>(d.buffers[0].data()) + (d.offset + i) * w,
              static_cast<size_t>(w)};
    }
  }
}

Result<ArrayData> values_to_dictionary(const ArrayData& in, const DataType& to,
                                       CastOptions options) {
  // Casting before encoding means that values which become equal share one entry: 1.2 and 1.7 cast
  // to an integer both use the entry for 1. The map below holds views into this array, so it must
  // stay alive and unchanged until the encoding is done.
  QUARN_ASSIGN_OR_RETURN(ArrayData values, cast_data(in, to.dictionary_value(), options));
  const DataType& key_type = to.dictionary_key();
  std::unordered_map<std::string_view, int64_t> index;
  internal::RunList firsts;
  std::vector<int64_t> keys(static_cast<size_t>(values.length));
  for (int64_t i = 0; i < values.length; ++i) {
    if (!values.is_valid(i)) continue;
    // The number of entries so far is the next free key, and it must be read before the new entry
    // is added. For "a", "b", "a" the keys are 0, 1, 0 and the dictionary takes rows 0 and 1. Null
    // rows are skipped: they keep key 0 and are marked only in the validity, so the dictionary
    // itself has no nulls.
    auto [it, inserted] = index.try_emplace(bytes_at(values, i), firsts.total());
    if (inserted) firsts.add(0, i, 1);
    keys[static_cast<size_t>(i)] = it->second;
  }
  int64_t max_key = 0;
  dispatch_integer(key_type.id(), [&]<class K>() {
    // Capped at the int64_t maximum, since the largest uint64_t would turn negative in the cast.
    max_key = static_cast<int64_t>(
        std::min<uint64_t>(std::numeric_limits<C<K>>::max(), std::numeric_limits<int64_t>::max()));
  });
  // Keys count from zero, so the highest one is the number of entries less one. With int8 keys 128
  // distinct values still fit, and the 129th would need key 128 and fails.
  if (firsts.total() > 0 && firsts.total() - 1 > max_key) {
    return make_error(ErrorKind::DictionaryKeyOverflow, "");
  }
  const ArrayData* source = &values;
  QUARN_ASSIGN_OR_RETURN(ArrayData dictionary, internal::gather(values.type, {&source, 1}, firsts));
  Buffer key_buffer;
  dispatch_integer(key_type.id(), [&]<class K>() {
    auto out = allocate_typed<C<K>>(values.length);
    for (int64_t i = 0; i < values.length; ++i) {
      out.data[i] = static_cast<C<K>>(keys[static_cast<size_t>(i)]);
    }
    key_buffer = std::move(out.buffer);
  });
  ArrayData out;
  out.type = to;
  out.length = values.length;
  out.nulls = validity_at_zero(values);
  out.buffers = {std::move(key_buffer)};
  out.dictionary = std::make_shared<const ArrayData>(std::move(dictionary));
  return ArrayData::make_unchecked(std::move(out));
}

// ---- temporal ----

// Nanoseconds per stored tick.
int64_t tick_nanos(const DataType& t) {
  // Dates have no time unit and are handled first: Date32 counts days and Date64 milliseconds. For
  // any two results the larger is a multiple of the smaller, so scale_ticks can work with exact
  // integer ratios.
  switch (t.id()) {
    case TypeId::Date32:
      return int64_t{86400} * 1000000000;
    case TypeId::Date64:
      return 1000000;
    default:
      break;
  }
  switch (t.time_unit()) {
    case TimeUnit::Second:
      return 1000000000;
    case TimeUnit::Millisecond:
      return 1000000;
    case TimeUnit::Microsecond:
      return 1000;
    case TimeUnit::Nanosecond:
      return 1;
  }
  return 1;
}

enum class TemporalKind { None, Instant, Duration, TimeOfDay };

// Timestamps and dates share one kind because both count from the epoch. Casts between temporal
// types are allowed only within a kind, so a duration never becomes a timestamp directly.
TemporalKind temporal_kind(const DataType& t) {
  switch (t.id()) {
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
      return TemporalKind::Instant;
    case TypeId::Duration:
      return TemporalKind::Duration;
    case TypeId::Time32:
    case TypeId::Time64:
      return TemporalKind::TimeOfDay;
    default:
      return TemporalKind::None;
  }
}

// The integer type a temporal type stores.
DataType storage_of(const DataType& t) {
  return t.primitive_width() == 4 ? DataType::int32() : DataType::int64();
}

// Integer division in C++ truncates toward zero, so one is subtracted when there is a remainder
// and the signs differ. floor_div(-1, 1000) is -1, where plain division gives 0; floor_div(-2000,
// 1000) stays -2.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

template <class FC, class TC>
Result<ArrayData> scale_ticks(const ArrayData& in, const DataType& to, bool safe) {
  int64_t from_ns = tick_nanos(in.type);
  int64_t to_ns = tick_nanos(to);
  // Coarser time units truncate toward zero; a date is the calendar day an instant falls
  // on, so instants before the epoch floor to the day before.
  bool to_day = to.id() == TypeId::Date32 || to.id() == TypeId::Date64;
  const FC* src = in.buffers[0].typed<FC>().data() + in.offset;
  auto out = allocate_typed<TC>(in.length);
  ResultNulls nulls(in);
  for (int64_t i = 0; i < in.length; ++i) {
    auto v = static_cast<int64_t>(src[i]);
    int64_t r = 0;
    bool ok = true;
    // Going to a finer unit multiplies and may overflow, which is caught here: seconds to
    // milliseconds multiplies by 1000.
    if (from_ns >= to_ns) {
      ok = !__builtin_mul_overflow(v, from_ns / to_ns, &r);
    } else {
      // A coarser unit divides and cannot overflow. A timestamp of -1 ms becomes 0 in seconds, but
      // day -1 as a Date32, since that instant belongs to the day before the epoch.
      r = to_day ? floor_div(v, to_ns / from_ns) : v / (to_ns / from_ns);
    }
    // The sum is done in 64 bits, so a 32-bit target needs its own range test. A failed slot
    // stores zero.
    ok = ok && std::in_range<TC>(r);
    out.data[i] = ok ? static_cast<TC>(r) : TC{};
    if (!ok) {
      QUARN_TRY(failed(nulls, i, safe, [&] {
        return fmt::format("Can't cast value {} to type {}", v, to.to_string());
      }));
    }
  }
  return primitive_data(to, in.length, std::move(out.buffer), nulls.finish());
}

Result<ArrayData> temporal_cast(const ArrayData& in, const DataType& to, bool safe) {
  // Only the stored width picks the template; the units are read from the two types inside
  // scale_ticks.
  bool in32 = in.type.primitive_width() == 4;
  bool out32 = to.primitive_width() == 4;
  if (in32) {
    return out32 ? scale_ticks<int32_t, int32_t>(in, to, safe)
                 : scale_ticks<int32_t, int64_t>(in, to, safe);
  }
  return out32 ? scale_ticks<int64_t, int32_t>(in, to, safe)
               : scale_ticks<int64_t, int64_t>(in, to, safe);
}

// ---- Decimal128 ----
// A decimal is its unscaled integer: value = raw / 10^scale, |raw| < 10^precision.

template <class Convert>
Result<ArrayData> to_decimal(const ArrayData& in, const DataType& to, bool safe,
                             Convert&& convert) {
  auto out = allocate_typed<int128_t>(in.length);
  ResultNulls nulls(in);
  for (int64_t i = 0; i < in.length; ++i) {
    // The callback writes the unscaled value and its text for an error message, and returns false
    // if it has no value to give. The precision test runs only after a true return, because the
    // slot may otherwise be unset. The text must be filled in before the callback returns false.
    std::string shown;
    if (!convert(i, out.data[i], shown) || !fits_precision(out.data[i], to)) [[unlikely]] {
      out.data[i] = 0;
      QUARN_TRY(failed(nulls, i, safe, [&] {
        return fmt::format("Can't cast value {} to type {}", shown, to.to_string());
      }));
    }
  }
  return primitive_data(to, in.length, std::move(out.buffer), nulls.finish());
}

Result<ArrayData> decimal_cast(const ArrayData& in, const DataType& to, bool safe) {
  const DataType& from = in.type;
  if (from.id() == TypeId::Decimal128) {
    const int128_t* src = in.buffers[0].typed<int128_t>().data() + in.offset;
    int scale = from.scale();
    if (to.id() == TypeId::Decimal128) {
      return to_decimal(in, to, safe, [&](int64_t i, int128_t& v, std::string& shown) {
        shown = decimal_text(src[i], scale);
        return rescale(src[i], scale, to.scale(), v);
      });
    }
    Result<ArrayData> result = unsupported(from, to);
    dispatch_number(to.id(), [&]<class T>() {
      if constexpr (std::is_floating_point_v<C<T>>) {
        auto out = allocate_typed<C<T>>(in.length);
        // Divides in long double to lose as little as possible before the final rounding to the
        // target type. No slot is treated as a failure, so the input's validity is reused.
        long double div = std::pow(10.0L, scale);
        for (int64_t i = 0; i < in.length; ++i) {
          out.data[i] = static_cast<C<T>>(static_cast<long double>(src[i]) / div);
        }
        result = primitive_data(to, in.length, std::move(out.buffer), validity_at_zero(in));
      } else if constexpr (!kIsHalf<T>) {
        auto out = allocate_typed<C<T>>(in.length);
        ResultNulls nulls(in);
        int128_t div = pow10_128(scale);
        // Wrapped in a lambda that returns a Result, because QUARN_TRY needs a function it can
        // return an error from and the dispatched lambda returns nothing.
        result = [&]() -> Result<ArrayData> {
          for (int64_t i = 0; i < in.length; ++i) {
            // With scale 2, a raw value of 12399 means 123.99 and gives 123, while -199 gives -1.
            int128_t whole = src[i] / div;  // toward zero, as floats to integers
            // The cast to int64_t keeps only the low 64 bits, so 2^64 would turn into 0 and pass
            // the first test. The two comparisons on the full 128-bit value reject it.
            if (!std::in_range<C<T>>(static_cast<int64_t>(whole)) || whole > INT64_MAX ||
                whole < INT64_MIN) [[unlikely]] {
              out.data[i] = C<T>{};
              QUARN_TRY(failed(nulls, i, safe, [&] {
                return fmt::format("Can't cast value {} to type {}", decimal_text(src[i], scale),
                                   to.to_string());
              }));
              continue;
            }
            out.data[i] = static_cast<C<T>>(whole);
          }
          return primitive_data(to, in.length, std::move(out.buffer), nulls.finish());
        }();
      }
    });
    return result;
  }
  // A number to Decimal128.
  Result<ArrayData> result = unsupported(from, to);
  int scale = to.scale();
  dispatch_number(from.id(), [&]<class F>() {
    const C<F>* src = in.buffers[0].typed<C<F>>().data() + in.offset;
    result = to_decimal(in, to, safe, [&](int64_t i, int128_t& v, std::string& shown) {
      auto x = load<F>(src[i]);
      shown = fmt::format("{}", x);
      if constexpr (std::is_floating_point_v<decltype(x)>) {
        // Rounds to the nearest unit of the last decimal place, with halves going away from zero:
        // 0.125 at scale 2 is 12.5 and becomes 13.
        long double scaled = std::round(static_cast<long double>(x) * std::pow(10.0L, scale));
        // NaN, infinity and anything of 1e38 or more must stop here, as converting them to a
        // 128-bit integer could be undefined. The target's own, often smaller precision is checked
        // afterwards in to_decimal.
        if (!std::isfinite(scaled) || std::fabs(scaled) >= 1e38L) return false;
        v = static_cast<int128_t>(scaled);
        return true;
      } else {
        return rescale(static_cast<int128_t>(x), 0, scale, v);
      }
    });
  });
  return result;
}

// Shared by can_cast_types and cast_data so that both agree on the decimal pairs. A Float16 can
// become a decimal, but a decimal cannot become a Float16.
bool decimal_castable(const DataType& from, const DataType& to) {
  bool fd = from.id() == TypeId::Decimal128, td = to.id() == TypeId::Decimal128;
  return (fd && td) || (fd && is_number(to) && to.id() != TypeId::Float16) ||
         (td && is_number(from));
}

bool is_list_like(TypeId id) {
  return id == TypeId::List || id == TypeId::LargeList || id == TypeId::FixedSizeList;
}

}  // namespace

bool can_cast_types(const DataType& from, const DataType& to) {
  // Decides from the types alone, without looking at values. cast_data relies on this answer: its
  // later branches do not check their pair again, so a pair accepted here needs a branch there
  // that handles it.
  if (!from.is_supported() || !to.is_supported()) return false;
  if (from == to || from.equals_ignoring_fields(to)) return true;
  if (from.id() == TypeId::Null) return true;
  if (from.is_dictionary()) {
    if (to.is_dictionary()) {
      // Key types are not compared, since whether the keys fit depends on their values and is
      // found out in dictionary_to_dictionary.
      return can_cast_types(from.dictionary_value(), to.dictionary_value());
    }
    return can_cast_types(from.dictionary_value(), to);
  }
  if (to.is_dictionary()) {
    return encodes_by_bytes(to.dictionary_value()) && can_cast_types(from, to.dictionary_value());
  }
  if (decimal_castable(from, to)) return true;
  bool from_num = is_number(from) || from.id() == TypeId::Boolean;
  bool to_num = is_number(to) || to.id() == TypeId::Boolean;
  if (from_num && to_num) return true;
  if (from_num && to.is_string()) return true;
  if (from.is_string() && to_num) return true;
  if (from.is_binary_like() && to.is_binary_like()) return true;
  // Fixed-size binary goes to the two binary types only, not to strings.
  if (from.id() == TypeId::FixedSizeBinary) {
    return to.id() == TypeId::Binary || to.id() == TypeId::LargeBinary;
  }
  if (is_list_like(from.id()) && is_list_like(to.id())) {
    if (from.id() == TypeId::FixedSizeList && to.id() == TypeId::FixedSizeList &&
        from.list_size() != to.list_size()) {
      return false;
    }
    return can_cast_types(from.value_field()->type(), to.value_field()->type());
  }
  if (from.id() == TypeId::Struct && to.id() == TypeId::Struct) {
    if (from.num_fields() != to.num_fields()) return false;
    for (int i = 0; i < from.num_fields(); ++i) {
      if (!can_cast_types(from.field(i)->type(), to.field(i)->type())) return false;
    }
    return true;
  }
  TemporalKind fk = temporal_kind(from);
  TemporalKind tk = temporal_kind(to);
  if (fk != TemporalKind::None && fk == tk) return true;
  if (fk != TemporalKind::None && to.is_integer()) return true;
  if (tk != TemporalKind::None && from.is_integer()) return true;
  return false;
}

Result<ArrayData> cast_data(const ArrayData& in, const DataType& to, CastOptions options) {
  const DataType& from = in.type;
  // The input is returned as it is, with its offset, so callers cannot assume that the result
  // starts at slot zero.
  if (from == to) return in;
  if (!can_cast_types(from, to)) return unsupported(from, to);
  if (from.equals_ignoring_fields(to)) return retype(in, to);
  if (from.id() == TypeId::Null) {
    // A null array has no values to convert, so the result is a single run of nulls in the target
    // type, gathered from no source at all.
    internal::RunList nulls;
    nulls.add(internal::kNullRun, 0, in.length);
    return internal::gather(to, {}, nulls);
  }
  // Dictionary input is settled before the other branches, which look at the plain type of the
  // values. Decoded values come back through cast_data and are matched there.
  if (from.is_dictionary()) {
    return to.is_dictionary() ? dictionary_to_dictionary(in, to, options)
                              : dictionary_to_values(in, to, options);
  }
  if (to.is_dictionary()) return values_to_dictionary(in, to, options);
  if (decimal_castable(from, to)) return decimal_cast(in, to, options.safe);
  bool from_num = is_number(from);
  bool to_num = is_number(to);
  if (from_num && to_num) return number_to_number(in, to, options.safe);
  if (from.id() == TypeId::Boolean && to_num) return bool_to_number(in, to);
  if (from_num && to.id() == TypeId::Boolean) return number_to_bool(in, to);
  if ((from_num || from.id() == TypeId::Boolean) && to.is_string()) return to_text(in, to);
  if (from.is_string() && (to_num || to.id() == TypeId::Boolean)) {
    return from.id() == TypeId::Utf8 ? from_text<int32_t>(in, to, options.safe)
                                     : from_text<int64_t>(in, to, options.safe);
  }
  if (from.is_binary_like() && to.is_binary_like()) return binary_to_binary(in, to, options.safe);
  if (from.id() == TypeId::FixedSizeBinary) {
    return to.id() == TypeId::Binary ? fixed_binary_to_binary<int32_t>(in, to)
                                     : fixed_binary_to_binary<int64_t>(in, to);
  }
  if (is_list_like(from.id())) return list_cast(in, to, options);
  if (from.id() == TypeId::Struct) return struct_cast(in, to, options);
  TemporalKind fk = temporal_kind(from);
  TemporalKind tk = temporal_kind(to);
  if (fk != TemporalKind::None && fk == tk) {
    // Both the tick and the stored width must match before relabelling, because equal ticks in
    // different widths would still need new buffers.
    if (tick_nanos(from) == tick_nanos(to) && from.primitive_width() == to.primitive_width()) {
      return retype(in, to);  // a new time zone or the same unit: the same numbers
    }
    return temporal_cast(in, to, options.safe);
  }
  // Relabels the input as its stored integer and casts that, so a timestamp to a narrower integer
  // gets the usual range check. If the target is the storage type itself, the inner call returns
  // at once.
  if (fk != TemporalKind::None) return cast_data(retype(in, storage_of(from)), to, options);
  // An integer to a temporal type: to its stored width, then relabelled.
  QUARN_ASSIGN_OR_RETURN(ArrayData stored, cast_data(in, storage_of(to), options));
  return retype(std::move(stored), to);
}

Result<ArrayRef> cast(const Array& array, const DataType& to, CastOptions options) {
  QUARN_ASSIGN_OR_RETURN(ArrayData data, cast_data(array.data(), to, options));
  return make_array(std::move(data));
}

}  // namespace columnar::compute
