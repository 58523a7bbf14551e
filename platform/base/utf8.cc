#include "platform/base/utf8.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

namespace {

// The length of the well-formed sequence at `i` (1 to 4), or, when it is ill-formed, 0 with
// `bad` set to the length of its maximal valid prefix (at least 1), which is what one
// replacement character stands for.
std::size_t sequence_at(const std::uint8_t* data, std::size_t size, std::size_t i,
                        std::size_t& bad) {
  const std::uint8_t b = data[i];
  if (b < 0x80) return 1;
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;  // no overlong forms
    if (b == 0xed) hi = 0x9f;  // no surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const bool ok = i + k < size && (k == 1 ? data[i + k] >= lo && data[i + k] <= hi
                                            : is_utf8_continuation(data[i + k]));
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return n;
}

}  // namespace

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // ASCII runs, sixty-four bytes at a time in vector registers (thirty-two where there are
    // none), then eight: an array of words spilled to the stack and stalled every load.
#if defined(__SSE2__)
    while (i + 64 <= size) {
      const auto* at = reinterpret_cast<const __m128i*>(data + i);
      const __m128i any =
          _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                       _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
#else
    while (i + 32 <= size) {
      std::uint64_t w[4];
      std::memcpy(w, data + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
#endif
    while (i + 8 <= size) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= size) break;
    std::size_t bad = 0;
    const std::size_t n = sequence_at(data, size, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

std::string repair_utf8(std::string_view text) {
  auto first = find_invalid_utf8(text);
  if (!first) return std::string(text);
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::string out(text.substr(0, *first));
  out.reserve(size + 2);
  std::size_t i = *first;
  while (i < size) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(data, size, i, bad);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace base
