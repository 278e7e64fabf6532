#pragma once
// The build-time half of the embedded asset table: turns a folder of built front-end files into
// the compressed blob, the perfect-hash index and the hash lists the shell's content security
// policy needs, and writes them out as one generated C++ source that pulls the blob in with
// `.incbin`. The shell reads the result through context::AssetTable.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::asset_gen {

namespace fs = std::filesystem;

struct SourceFile {
  std::string path;  // "/assets/index-abc.js": relative to the root, with a leading "/"
  std::string bytes;
};

struct BuiltEntry {
  std::string path;
  std::uint64_t offset = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t expanded_size = 0;
};

struct BuiltTable {
  std::string blob;                // every distinct content once, compressed
  std::vector<BuiltEntry> entries;  // in perfect-hash order
  std::vector<std::array<std::uint32_t, 2>> displacements;
  std::uint64_t hash_key = 0;
  std::vector<std::string> script_hashes;                    // sorted, duplicates kept
  std::map<std::string, std::vector<std::string>> page_hashes;  // HTML page -> inline scripts
};

// Every regular file under `root`, by path relative to it, in path order. Symbolic links are
// followed; anything that is not a regular file is skipped.
base::Result<std::vector<SourceFile>> collect_files(const fs::path& root);

// One brotli stream at the given quality with the largest standard window.
base::Result<std::string> brotli_compress(std::string_view bytes, int quality);

// "'sha256-<base64 of the digest>'": the hash-source form a content security policy accepts.
std::string csp_hash_source(std::string_view bytes);

// The exact text of every inline script of an HTML page (a script element without a src
// attribute), in document order.
std::vector<std::string> inline_scripts(std::string_view html);

// Places the paths with a perfect hash: on success `order[i]` is the index (into `paths`) of the
// path stored at slot i. Tries keys from a fixed sequence, so the same paths give the same table.
struct PerfectHash {
  std::uint64_t key = 0;
  std::vector<std::array<std::uint32_t, 2>> displacements;
  std::vector<std::size_t> order;
};
base::Result<PerfectHash> build_perfect_hash(const std::vector<std::string>& paths);

// The whole table from the collected files.
base::Result<BuiltTable> build_table(const std::vector<SourceFile>& files, int quality);

// The generated C++ source that defines `const context::AssetTableData <symbol>` in the namespace
// rorer_edazuri::context::generated, taking its blob from `blob_path` by `.incbin`.
std::string render_table_source(const BuiltTable& table, std::string_view symbol,
                                const fs::path& blob_path, std::string_view origin_note);

// The generated C++ source that defines `const std::string_view <symbol>` holding the bytes of
// `file_path` verbatim, also through `.incbin`.
std::string render_raw_source(std::string_view symbol, const fs::path& file_path,
                              std::size_t size, std::string_view digest_hex);

// A C++ string literal (with quotes) for arbitrary bytes.
std::string cpp_string_literal(std::string_view bytes);

}  // namespace rorer_edazuri::asset_gen
