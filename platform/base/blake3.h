#pragma once

// The BLAKE3 hash: plain, keyed and key-derivation modes, with output of any length.
// A hasher is thread-compatible; copying it forks the state.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace base {

class Blake3 {
 public:
  static constexpr std::size_t kOutLength = 32;
  static constexpr std::size_t kKeyLength = 32;
  using Digest = std::array<std::uint8_t, kOutLength>;

  Blake3();  // plain hashing
  static Blake3 keyed(std::span<const std::uint8_t, kKeyLength> key);
  static Blake3 derive_key(std::string_view context);

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text) {
    update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  // The first `out.size()` bytes of the output stream; the state is not changed.
  void finalize(std::span<std::uint8_t> out) const;
  Digest finalize() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::size_t block_length = 0;
    std::size_t blocks_compressed = 0;
    std::uint32_t flags = 0;
    std::size_t length() const { return 64 * blocks_compressed + block_length; }
  };

  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  ChunkState chunk_;
  std::vector<std::array<std::uint32_t, 8>> cv_stack_;
};

Blake3::Digest blake3(std::span<const std::uint8_t> bytes);
Blake3::Digest blake3(std::string_view text);

}  // namespace base
