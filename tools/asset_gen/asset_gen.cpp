#include "asset_gen.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>
#include <unordered_map>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "app/context/asset_table_data.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"

namespace rorer_edazuri::asset_gen {

using base::err;
using base::Result;

Result<std::vector<SourceFile>> collect_files(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return err(fmt::format("The front-end folder {} does not exist or is not a folder.", root.string()));
  }
  std::vector<SourceFile> files;
  auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return err(fmt::format("Could not list {}: {}.", root.string(), ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return err(fmt::format("Could not list {}: {}.", root.string(), ec.message()));
    if (!it->is_regular_file(ec)) continue;
    auto bytes = base::read_file(it->path());
    if (!bytes) return std::move(bytes).take_error();
    const fs::path relative = it->path().lexically_relative(root);
    files.push_back(SourceFile{"/" + relative.generic_string(), std::move(*bytes)});
  }
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

Result<std::string> brotli_compress(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  size_t out_size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return err(fmt::format("Brotli could not compress {} bytes.", bytes.size()));
  }
  out.resize(out_size);
  return out;
}

std::string csp_hash_source(std::string_view bytes) {
  const auto digest = base::sha256(bytes);
  return "'sha256-" + base::base64_encode(digest) + "'";
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Finds `needle` (lower case) in `text` ignoring ASCII case, from `from`.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (base::equals_ignore_ascii_case(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// Reads the attributes of a start tag from just after its name up to and including its ">".
// Returns the position after the ">" (or npos when the tag never ends) and whether a src
// attribute was present.
std::size_t scan_start_tag(std::string_view html, std::size_t pos, bool& has_src) {
  has_src = false;
  while (pos < html.size()) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') return pos + 1;
    const std::size_t name_start = pos;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/') ++pos;
    if (base::equals_ignore_ascii_case(html.substr(name_start, pos - name_start), "src")) has_src = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const char quote = html[pos];
        const std::size_t close = html.find(quote, pos + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        pos = close + 1;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = find_ci(html, "<script", pos)) != std::string_view::npos) {
    const std::size_t after_name = pos + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' && html[after_name] != '/') {
      pos = after_name;
      continue;
    }
    bool has_src = false;
    const std::size_t body_start = scan_start_tag(html, after_name, has_src);
    if (body_start == std::string_view::npos) break;
    const std::size_t body_end = find_ci(html, "</script", body_start);
    if (body_end == std::string_view::npos) break;
    if (!has_src) scripts.emplace_back(html.substr(body_start, body_end - body_start));
    pos = body_end + 8;
  }
  return scripts;
}

Result<PerfectHash> build_perfect_hash(const std::vector<std::string>& paths) {
  PerfectHash result;
  const std::size_t n = paths.size();
  if (n == 0) return result;
  if (n > std::numeric_limits<std::uint32_t>::max() / 2) return err("Too many files for one asset table.");
  const std::size_t bucket_count = (n + 4) / 5;
  const auto n32 = static_cast<std::uint32_t>(n);

  // A fixed key sequence keeps the generated table identical from build to build.
  std::uint64_t key_state = 0x243f6a8885a308d3ULL;
  for (int attempt = 0; attempt < 64; ++attempt) {
    key_state = context::detail::mix64(key_state + 0x9e3779b97f4a7c15ULL);
    const std::uint64_t key = key_state;

    std::vector<context::PathHash> hashes;
    hashes.reserve(n);
    for (const auto& p : paths) hashes.push_back(context::hash_path(key, p));
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].bucket_hash % bucket_count].push_back(i);
    std::vector<std::size_t> bucket_order(bucket_count);
    std::iota(bucket_order.begin(), bucket_order.end(), 0);
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    std::vector<std::array<std::uint32_t, 2>> displacements(bucket_count, {0, 0});
    std::vector<std::size_t> slot_owner(n, SIZE_MAX);
    std::vector<std::uint32_t> trial_slots;
    bool placed_all = true;
    for (std::size_t b : bucket_order) {
      const auto& members = buckets[b];
      if (members.empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n32 && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n32 && !placed; ++d2) {
          trial_slots.clear();
          bool clash = false;
          for (std::size_t m : members) {
            const std::uint32_t slot = context::displaced_index(hashes[m], d1, d2, n32);
            if (slot_owner[slot] != SIZE_MAX ||
                std::find(trial_slots.begin(), trial_slots.end(), slot) != trial_slots.end()) {
              clash = true;
              break;
            }
            trial_slots.push_back(slot);
          }
          if (clash) continue;
          for (std::size_t k = 0; k < members.size(); ++k) slot_owner[trial_slots[k]] = members[k];
          displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (!placed_all) continue;
    result.key = key;
    result.displacements = std::move(displacements);
    result.order = std::move(slot_owner);
    return result;
  }
  return err("No perfect hash was found for the asset paths; two of them may be identical.");
}

Result<BuiltTable> build_table(const std::vector<SourceFile>& files, int quality) {
  BuiltTable table;
  std::vector<std::string> paths;
  std::vector<BuiltEntry> by_file;
  // Files with identical contents share one compressed copy.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint32_t>> stored;
  for (const auto& file : files) {
    if (file.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
      return err(fmt::format("The file {} is too large to embed.", file.path));
    }
    const auto digest = base::sha256(file.bytes);
    const std::string content_key(digest.begin(), digest.end());
    auto found = stored.find(content_key);
    if (found == stored.end()) {
      auto compressed = brotli_compress(file.bytes, quality);
      if (!compressed) return std::move(compressed).take_error();
      const std::uint64_t offset = table.blob.size();
      table.blob += *compressed;
      found = stored.emplace(content_key, std::pair{offset, static_cast<std::uint32_t>(compressed->size())}).first;
    }
    by_file.push_back(BuiltEntry{file.path, found->second.first, found->second.second,
                                 static_cast<std::uint32_t>(file.bytes.size())});
    paths.push_back(file.path);

    if (file.path.ends_with(".js") || file.path.ends_with(".mjs")) {
      table.script_hashes.push_back(csp_hash_source(file.bytes));
    }
    if (file.path.ends_with(".html")) {
      auto& page = table.page_hashes[file.path];
      for (const auto& script : inline_scripts(file.bytes)) page.push_back(csp_hash_source(script));
    }
  }
  std::sort(table.script_hashes.begin(), table.script_hashes.end());

  auto phf = build_perfect_hash(paths);
  if (!phf) return std::move(phf).take_error();
  table.hash_key = phf->key;
  table.displacements = std::move(phf->displacements);
  for (std::size_t index : phf->order) table.entries.push_back(by_file[index]);
  return table;
}

std::string cpp_string_literal(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7f && c != '?') {
      out += c;
    } else {
      // Octal escapes take at most three digits, so a following digit can never join them.
      out += fmt::format("\\{:03o}", u);
    }
  }
  out += '"';
  return out;
}

namespace {

std::string asm_quoted_path(const fs::path& path) {
  std::string out;
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string incbin_block(std::string_view label, const fs::path& file) {
  // The label is hidden so that two tables never clash at link time, and the trailing zero byte
  // gives an empty blob an address of its own. The assembler text is escaped once for the
  // assembler's string and once more as a C++ literal, so any build folder name works.
  const std::string assembly = fmt::format(
      ".pushsection .rodata.{0},\"a\",@progbits\n"
      ".balign 16\n"
      ".globl {0}\n"
      ".hidden {0}\n"
      "{0}:\n"
      ".incbin \"{1}\"\n"
      ".byte 0\n"
      ".popsection\n",
      label, asm_quoted_path(file));
  return fmt::format("__asm__({});\nextern \"C\" const unsigned char {}[];\n", cpp_string_literal(assembly), label);
}

}  // namespace

std::string render_table_source(const BuiltTable& table, std::string_view symbol,
                                const fs::path& blob_path, std::string_view origin_note) {
  const std::string label = fmt::format("brix_embedded_{}_blob", symbol);
  std::ostringstream out;
  out << "// Generated by tools/asset_gen from " << origin_note << "; do not edit.\n"
      << "#include \"app/context/asset_table_data.h\"\n\n"
      << incbin_block(label, blob_path) << "\n"
      << "namespace rorer_edazuri::context::generated {\nnamespace {\n"
      << "using namespace std::string_view_literals;\n";

  if (!table.entries.empty()) {
    out << "constexpr EmbeddedEntry kEntries[] = {\n";
    for (const auto& e : table.entries) {
      out << "    {" << cpp_string_literal(e.path) << "sv, " << e.offset << "u, " << e.compressed_size << "u, "
          << e.expanded_size << "u},\n";
    }
    out << "};\nconstexpr std::uint32_t kDisplacements[][2] = {\n";
    for (const auto& d : table.displacements) out << "    {" << d[0] << "u, " << d[1] << "u},\n";
    out << "};\n";
  }
  if (!table.script_hashes.empty()) {
    out << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : table.script_hashes) out << "    " << cpp_string_literal(h) << "sv,\n";
    out << "};\n";
  }
  std::size_t page_index = 0;
  for (const auto& [page, hashes] : table.page_hashes) {
    if (!hashes.empty()) {
      out << "constexpr std::string_view kPage" << page_index << "[] = {\n";
      for (const auto& h : hashes) out << "    " << cpp_string_literal(h) << "sv,\n";
      out << "};\n";
    }
    ++page_index;
  }
  if (!table.page_hashes.empty()) {
    out << "constexpr EmbeddedPageHashes kPages[] = {\n";
    page_index = 0;
    for (const auto& [page, hashes] : table.page_hashes) {
      if (hashes.empty()) {
        out << "    {" << cpp_string_literal(page) << "sv, nullptr, 0},\n";
      } else {
        out << "    {" << cpp_string_literal(page) << "sv, kPage" << page_index << ", " << hashes.size() << "},\n";
      }
      ++page_index;
    }
    out << "};\n";
  }
  out << "}  // namespace\n\n";

  const bool has_entries = !table.entries.empty();
  const bool has_scripts = !table.script_hashes.empty();
  const bool has_pages = !table.page_hashes.empty();
  out << "extern const AssetTableData " << symbol << ";\n"
      << "const AssetTableData " << symbol << " = {\n"
      << "    " << label << ", " << table.blob.size() << "u,\n"
      << "    " << (has_entries ? "kEntries" : "nullptr") << ", " << table.entries.size() << "u,\n"
      << "    " << (has_entries ? "kDisplacements" : "nullptr") << ", " << table.displacements.size() << "u,\n"
      << "    " << table.hash_key << "ull,\n"
      << "    " << (has_scripts ? "kScriptHashes" : "nullptr") << ", " << table.script_hashes.size() << "u,\n"
      << "    " << (has_pages ? "kPages" : "nullptr") << ", " << table.page_hashes.size() << "u,\n"
      << "    \"" << base::to_hex(base::sha256(table.blob)) << "\"sv,\n"
      << "};\n\n}  // namespace rorer_edazuri::context::generated\n";
  return out.str();
}

std::string render_raw_source(std::string_view symbol, const fs::path& file_path, std::size_t size,
                              std::string_view digest_hex) {
  const std::string label = fmt::format("brix_embedded_{}_bytes", symbol);
  std::ostringstream out;
  out << "// Generated by tools/asset_gen from " << file_path.filename().string() << "; do not edit.\n"
      << "// Content SHA-256 " << digest_hex << "\n"
      << "#include <string_view>\n\n"
      << incbin_block(label, file_path) << "\n"
      << "namespace rorer_edazuri::context::generated {\n"
      << "extern const std::string_view " << symbol << ";\n"
      << "const std::string_view " << symbol << "{reinterpret_cast<const char*>(" << label << "), " << size
      << "u};\n"
      << "// Ties the object to the bytes it was made from.\n"
      << "extern const std::string_view " << symbol << "_sha256;\n"
      << "const std::string_view " << symbol << "_sha256{\"" << digest_hex << "\"};\n"
      << "}  // namespace rorer_edazuri::context::generated\n";
  return out.str();
}

}  // namespace rorer_edazuri::asset_gen
