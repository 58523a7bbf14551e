/*
 * Tests the hasher against known answers and against itself. The first test runs each vector
 * through plain, keyed and key-derivation hashing, with input rebuilt from its length alone. The
 * second takes the one-shot digest of 5000 bytes as its reference and checks that splitting the
 * input, finalising midway or asking for longer output does not change it. Results are compared as
 * lowercase hex, so a failure prints readable text.
 */
#include "platform/base/blake3.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// Cases of the published BLAKE3 test vectors: the input is the bytes 0, 1, ..., 250, 0,
// 1, ... of the given length; the keyed hash uses the key below and key derivation the
// context below. Extended outputs are given where the expected text is longer than 32
// bytes.
constexpr std::string_view kKey = "whats the Elvish word for friend";
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// The expected texts hold two hex digits per output byte; keyed_hash and derive_key are checked
// for 32 bytes, while the size of hash sets how much output is asked for.
struct Vector {
  std::size_t length;
  std::string_view hash;
  std::string_view keyed_hash;
  std::string_view derive_key;
};

// Many lengths sit at or beside a multiple of 1024, where the tree changes shape. 1024 bytes still
// form a single chunk that is the root, while 1025 is the shortest input that needs a parent node.
// 31744 bytes are 31 chunks: 30 are closed (binary 11110), so finalize folds four stack entries
// into the open one.
const Vector kVectors[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333"
     "050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9"
     "ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf2"
     "55de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb5"
     "54e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
     "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
     "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df191770",
     "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
     "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a",
     "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969",
     "befc660aea2f1718884cd8deb9902811d332f4fc4a38cf7c7300d597a081bfc0",
     "1e0d7f3db8c414c97c6307cbda6cd27ac3b030949da8e23be1a1a924ad2f25b9"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995",
     "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc",
     "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833",
     "2c493e48e9b9bf31e0553a22b23503c0a3388f035cece68eb438d22fa1943e20",
     "7a7acac8a02adcf3038d74cdd1d34527de8a0fcc0ee3399d1262397ce5817f60"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4",
     "9e9fc4eb7cf081ea7c47d1807790ed211bfec56aa25bb7037784c13c4b707b0d",
     "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e1"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
     "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419",
     "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e"},
    {100000,
     "d93c23eedaf165a7e0be908ba86f1a7a520d568d2d13cde787c8580c5c72cc54902b765d0e69ff7f278ef2f8bb839"
     "b673f0db20afa0566c78965ad819674822fd11a507251555fc6daec7437074bc7b7307dfe122411b3676a932b5b03"
     "60d5ad495f8e7431d3d025fac5b4e955ce893a3504f2569f838eea47cf1bb21c4ae659db522f",
     "74c836d008247adebbc032d1bced2e71d19050b5c39fa03c43d4160ad8d17073",
     "039c0c0d76eacefea9c8d042698bd012d3cef4091ed5c5a7e32a30e4d5171893"},
};

// The period of 251 does not divide the block or chunk size, so neighbouring chunks differ: chunk
// 0 starts with byte 0 and chunk 1 with 1024 % 251 = 20. Chunks mixed up in order would therefore
// change the hash.
std::vector<std::uint8_t> input(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Takes the length in bytes and returns twice as many digits. The hasher is const here, so a test
// may call this repeatedly on the same one.
std::string output_hex(const Blake3& hasher, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  hasher.finalize(out);
  return hex(out);
}

// The key text is exactly 32 characters, which the fixed-size span requires; a shorter text would
// make it read past the end. The span stays valid because it points into a string literal.
std::span<const std::uint8_t, 32> key_bytes() {
  return std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(kKey.data()), 32);
}

TEST(Blake3, PublishedVectors) {
  for (const auto& v : kVectors) {
    auto bytes = input(v.length);
    Blake3 plain;
    plain.update(bytes);
    // A text of 64 digits asks for 32 bytes. The longer ones ask for more than 64, so root_bytes
    // has to go on to further output blocks.
    EXPECT_EQ(output_hex(plain, v.hash.size() / 2), v.hash) << v.length;
    Blake3 keyed = Blake3::keyed(key_bytes());
    keyed.update(bytes);
    EXPECT_EQ(output_hex(keyed, 32), v.keyed_hash) << v.length;
    Blake3 derived = Blake3::derive_key(kContext);
    derived.update(bytes);
    EXPECT_EQ(output_hex(derived, 32), v.derive_key) << v.length;
  }
}

TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  auto bytes = input(5000);
  std::string expected = hex(blake3(bytes));
  // The steps fall just below, on and just above the block and chunk sizes, so calls end both
  // inside and exactly at a boundary. 5000 bytes are four full chunks and 904 bytes more.
  for (std::size_t step : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 4999u}) {
    Blake3 hasher;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      // The last piece is cut to what is left: with a step of 63, 79 pieces cover 4977 bytes and
      // the last has 23.
      hasher.update(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)));
    }
    EXPECT_EQ(hex(hasher.finalize()), expected) << step;
  }
  // Finalising does not end the hasher: more input can follow.
  Blake3 forked;
  // After 100 bytes one block is compressed and 36 bytes are still buffered, so the finalize below
  // meets a half-filled block that the next update must go on filling.
  forked.update(std::span(bytes).first(100));
  (void)forked.finalize();
  forked.update(std::span(bytes).subspan(100));
  EXPECT_EQ(hex(forked.finalize()), expected);
  // A shorter output is a prefix of a longer one.
  EXPECT_EQ(output_hex(forked, 100).substr(0, 64), expected);
  // This vector's text is longer than a digest, so only its first 64 digits, or 32 bytes, are
  // compared.
  EXPECT_EQ(hex(blake3(std::string_view(""))), kVectors[0].hash.substr(0, 64));
}

}  // namespace
}  // namespace base
