#pragma once
// The constant layout of a compiled asset table, shared by the build-time generator
// (tools/asset_gen), which writes it as generated C++, and the running shell, which reads it.
//
// The compressed bytes of all files live in one blob that the generated source pulls in with the
// assembler's `.incbin`, so the compiler never parses the data itself. Entries are stored in the
// order a perfect hash over their paths gives: a lookup hashes the path once, picks its bucket's
// displacement pair and lands on the only entry that can hold it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rorer_edazuri::context {

struct EmbeddedEntry {
  std::string_view path;          // "/index.html", exactly as requested
  std::uint64_t offset;           // of the compressed bytes in the blob
  std::uint32_t compressed_size;  // one brotli stream
  std::uint32_t expanded_size;
};

struct EmbeddedPageHashes {
  std::string_view page;  // the HTML page's path
  const std::string_view* hashes;
  std::size_t hash_count;
};

struct AssetTableData {
  const unsigned char* blob;
  std::size_t blob_size;
  const EmbeddedEntry* entries;
  std::size_t entry_count;
  // One pair per bucket of the perfect hash.
  const std::uint32_t (*displacements)[2];
  std::size_t bucket_count;
  std::uint64_t hash_key;
  // "'sha256-<base64>'" of every script file, in ascending byte order, duplicates kept.
  const std::string_view* script_hashes;
  std::size_t script_hash_count;
  // Inline-script hashes of each HTML page, by page path.
  const EmbeddedPageHashes* pages;
  std::size_t page_count;
  // SHA-256 (hex) of the blob: makes the generated source change whenever any byte of it does.
  std::string_view blob_sha256;
};

// The perfect hash's three values for one path under one key.
struct PathHash {
  std::uint32_t bucket_hash;
  std::uint32_t f1;
  std::uint32_t f2;
};

namespace detail {
constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}
}  // namespace detail

// Two independently seeded FNV-1a passes, each finished with a 64-bit avalanche mix. Allocates
// nothing; the generator and the lookup must agree on it bit for bit.
constexpr PathHash hash_path(std::uint64_t key, std::string_view path) {
  std::uint64_t a = 0xcbf29ce484222325ULL ^ detail::mix64(key);
  std::uint64_t b = 0x84222325cbf29ce4ULL ^ detail::mix64(key + 0x9e3779b97f4a7c15ULL);
  for (char c : path) {
    const auto byte = static_cast<std::uint8_t>(c);
    a = (a ^ byte) * 0x100000001b3ULL;
    b = (b ^ byte) * 0x100000001b3ULL;
  }
  a = detail::mix64(a ^ path.size());
  b = detail::mix64(b ^ (path.size() * 0x9e3779b97f4a7c15ULL));
  return PathHash{static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
                  static_cast<std::uint32_t>(b)};
}

// The slot of a path given its bucket's displacement pair; 32-bit wrapping arithmetic.
constexpr std::uint32_t displaced_index(const PathHash& h, std::uint32_t d1, std::uint32_t d2,
                                        std::uint32_t entry_count) {
  return static_cast<std::uint32_t>(d2 + h.f1 * d1 + h.f2) % entry_count;
}

}  // namespace rorer_edazuri::context
