/*
 * Computes BLAKE3 as a tree of 1024-byte chunks, each compressed 64 bytes at a time. update
 * buffers input in chunk_ and closes a block or chunk only when more bytes arrive, because the
 * last one needs other flags. Closed chunks go through push_chunk_cv, which merges subtrees of
 * equal size and keeps the unmerged ones on cv_stack_. finalize works on copies: it folds the open
 * chunk with the stack from top to bottom and expands the resulting root to the wanted length.
 */
#include "platform/base/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace base {
namespace {

using Words8 = std::array<std::uint32_t, 8>;

constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::size_t kMessagePermutation[16] = {2, 6,  3,  10, 7, 0,  4,  13,
                                                 1, 11, 12, 5,  9, 14, 15, 8};

// Each flag has its own bit, so flags combine by OR: a chunk of a single block carries start and
// end together, 1 | 2 = 3, and 11 when it is also the root.
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;

constexpr std::size_t kBlockLength = 64;
constexpr std::size_t kChunkLength = 1024;

void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

// The first four calls mix the columns of the 4 by 4 state and the last four its diagonals; each
// message word is used once per round.
void round_function(std::uint32_t* s, const std::uint32_t* m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

std::array<std::uint32_t, 16> compress(const Words8& cv, const std::uint32_t* block_words,
                                       std::uint64_t counter, std::uint32_t block_length,
                                       std::uint32_t flags) {
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_length,
                         flags};
  std::uint32_t m[16];
  std::memcpy(m, block_words, sizeof(m));
  for (int r = 0; r < 7; ++r) {
    round_function(s, m);
    // The permutation only prepares the next round's message, so the seventh round needs none.
    if (r == 6) break;
    std::uint32_t permuted[16];
    for (int i = 0; i < 16; ++i) permuted[i] = m[kMessagePermutation[i]];
    std::memcpy(m, permuted, sizeof(m));
  }
  std::array<std::uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    // The first eight words are the chaining value; root_bytes uses all sixteen as output.
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

// Assembles little-endian words by shifts, so the result does not depend on the host's byte order.
// The caller must supply 4 * count readable bytes.
void load_words(const std::uint8_t* bytes, std::size_t count, std::uint32_t* words) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = bytes + 4 * i;
    words[i] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
}

Words8 first_eight(const std::array<std::uint32_t, 16>& words) {
  Words8 out;
  std::copy_n(words.begin(), 8, out.begin());
  return out;
}

// What the last compression of a tree node takes; kept uncompressed so that the root can
// be compressed with the root flag and any counter of output blocks.
struct Output {
  Words8 cv;
  std::uint32_t block_words[16];
  std::uint64_t counter;
  std::uint32_t block_length;
  std::uint32_t flags;

  Words8 chaining_value() const {
    return first_eight(compress(cv, block_words, counter, block_length, flags));
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t block_counter = 0;
    // Each compression yields 64 bytes, and only the block counter changes between them. For 100
    // bytes it runs twice, with counters 0 and 1, and the second block gives 36 bytes. A shorter
    // output is therefore a prefix of a longer one.
    for (std::size_t offset = 0; offset < out.size(); offset += 2 * kOutLengthBytes) {
      auto words = compress(cv, block_words, block_counter++, block_length, flags | kRoot);
      for (std::size_t i = 0; i < 2 * kOutLengthBytes && offset + i < out.size(); ++i) {
        out[offset + i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
      }
    }
  }

  static constexpr std::size_t kOutLengthBytes = 32;
};

// A parent's message is its children's two 32-byte chaining values, left first, which fill one
// block exactly. Its counter is 0 and it starts from the key, not from a child's value.
Output parent_output(const Words8& left, const Words8& right, const Words8& key,
                     std::uint32_t flags) {
  Output out{key, {}, 0, kBlockLength, flags | kParent};
  std::copy(left.begin(), left.end(), out.block_words);
  std::copy(right.begin(), right.end(), out.block_words + 8);
  return out;
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

// The key is kept as well as copied into the first chunk, because later chunks and all parent
// nodes start from it again.
Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags)
    : key_(key), flags_(flags) {
  chunk_.cv = key;
  chunk_.flags = flags;
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, kKeyLength> key) {
  Words8 words;
  load_words(key.data(), 8, words.data());
  return Blake3(words, kKeyedHash);
}

// Two passes: the context is hashed under its own flag, and the 32-byte digest becomes the key of
// the returned hasher, which then takes the key material through update.
Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  Digest context_key = context_hasher.finalize();
  Words8 words;
  load_words(context_key.data(), 8, words.data());
  return Blake3(words, kDeriveKeyMaterial);
}

namespace {

std::uint32_t chunk_block_flags(std::size_t blocks_compressed, std::uint32_t flags) {
  return flags | (blocks_compressed == 0 ? kChunkStart : 0);
}

}  // namespace

// Needs total_chunks above zero, or the loop would not end properly. With 4 chunks (binary 100) it
// merges twice: chunk 3 with chunk 2, then that pair with chunks 0-1, leaving one entry. With 3
// (binary 11) it merges nothing and the stack holds two.
void Blake3::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count is a completed subtree to merge.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(cv_stack_.back(), cv, key_, flags_).chaining_value();
    cv_stack_.pop_back();
    total_chunks >>= 1;
  }
  cv_stack_.push_back(cv);
}

void Blake3::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (chunk_.length() == kChunkLength) {
      // The chunk is complete and more input follows, so it is not the root.
      std::uint32_t words[16];
      load_words(chunk_.block.data(), 16, words);
      Output out{chunk_.cv,
                 {},
                 chunk_.counter,
                 static_cast<std::uint32_t>(chunk_.block_length),
                 chunk_block_flags(chunk_.blocks_compressed, chunk_.flags) | kChunkEnd};
      std::memcpy(out.block_words, words, sizeof(words));
      std::uint64_t total_chunks = chunk_.counter + 1;
      push_chunk_cv(out.chaining_value(), total_chunks);
      chunk_ = ChunkState{key_, total_chunks, {}, 0, 0, flags_};
    }
    // A full block is compressed only now that more input is known to follow, so it is not the
    // chunk's last and gets no kChunkEnd.
    if (chunk_.block_length == kBlockLength) {
      std::uint32_t words[16];
      load_words(chunk_.block.data(), 16, words);
      chunk_.cv = first_eight(compress(chunk_.cv, words, chunk_.counter, kBlockLength,
                                       chunk_block_flags(chunk_.blocks_compressed, chunk_.flags)));
      ++chunk_.blocks_compressed;
      // finalize loads all sixteen words of the block, so bytes beyond a short last block must be
      // zero.
      chunk_.block.fill(0);
      chunk_.block_length = 0;
    }
    std::size_t take = std::min(kBlockLength - chunk_.block_length, bytes.size());
    std::memcpy(chunk_.block.data() + chunk_.block_length, bytes.data(), take);
    chunk_.block_length += take;
    bytes = bytes.subspan(take);
  }
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  Output output{chunk_.cv,
                {},
                chunk_.counter,
                static_cast<std::uint32_t>(chunk_.block_length),
                chunk_block_flags(chunk_.blocks_compressed, chunk_.flags) | kChunkEnd};
  load_words(chunk_.block.data(), 16, output.block_words);
  // The top of the stack is the nearest subtree to the left, so it is merged first. For 4096 bytes
  // the stack holds chunks 0-1 and chunk 2 while chunk 3 is still open: 2 joins 3, then 0-1 joins
  // that pair. Only the last output gets the root flag.
  for (auto it = cv_stack_.rbegin(); it != cv_stack_.rend(); ++it) {
    output = parent_output(*it, output.chaining_value(), key_, flags_);
  }
  output.root_bytes(out);
}

Blake3::Digest Blake3::finalize() const {
  Digest digest;
  finalize(digest);
  return digest;
}

Blake3::Digest blake3(std::span<const std::uint8_t> bytes) {
  Blake3 hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

Blake3::Digest blake3(std::string_view text) {
  Blake3 hasher;
  hasher.update(text);
  return hasher.finalize();
}

}  // namespace base
