/*
 * Finds embedded files through the generated perfect hash and expands them with brotli. find
 * yields an entry pointing into constant table data, and decompress turns that entry into a fresh
 * string; get chains the two. The accessors at the end wrap the generated tables for the rest of
 * the program.
 */
#include "app/context/asset_table.h"

#include <stdexcept>

#include <brotli/decode.h>

namespace rorer_edazuri::context {

namespace generated {
extern const AssetTableData frontend_assets;
extern const AssetTableData window_icons;
extern const std::string_view app_config_json;
}  // namespace generated

const EmbeddedEntry* AssetTable::find(std::string_view path) const {
  // An empty table has no slot to return, and both counts serve as divisors in the lookup.
  if (data_->entry_count == 0 || data_->bucket_count == 0) return nullptr;
  const PathHash h = hash_path(data_->hash_key, path);
  const auto& pair = data_->displacements[h.bucket_hash % data_->bucket_count];
  const std::uint32_t slot = displaced_index(h, pair[0], pair[1], static_cast<std::uint32_t>(data_->entry_count));
  const EmbeddedEntry& entry = data_->entries[slot];
  // The hash sends unknown paths to some slot as well, so the stored path decides whether this is
  // a hit.
  return entry.path == path ? &entry : nullptr;
}

std::string AssetTable::decompress(const EmbeddedEntry& entry) const {
  // The buffer has exactly the recorded size, so a longer stream cannot finish in it.
  std::string out(entry.expanded_size, '\0');
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) throw std::bad_alloc();
  const uint8_t* next_in = data_->blob + entry.offset;
  size_t avail_in = entry.compressed_size;
  auto* next_out = reinterpret_cast<uint8_t*>(out.data());
  size_t avail_out = out.size();
  BrotliDecoderResult result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  // One more byte of room would be a stream longer than recorded: a build fault either way.
  BrotliDecoderDestroyInstance(state);
  // Success alone is not enough: leftover room means the stream was shorter than recorded, and
  // leftover input means bytes follow its end.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_out != 0 || avail_in != 0) {
    throw std::logic_error("The embedded asset " + std::string(entry.path) +
                           " does not expand to its recorded size; the asset table was built wrongly.");
  }
  return out;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const EmbeddedEntry* entry = find(path);
  if (!entry) return std::nullopt;
  return decompress(*entry);
}

std::vector<std::string_view> AssetTable::csp_hashes(std::string_view page) const {
  std::vector<std::string_view> out(data_->script_hashes, data_->script_hashes + data_->script_hash_count);
  // A page without an entry here gets just the script file hashes. The returned views point into
  // the table's data.
  for (const auto& entry : pages()) {
    if (entry.page == page) out.insert(out.end(), entry.hashes, entry.hashes + entry.hash_count);
  }
  return out;
}

const AssetTable& embedded_assets() {
  // Built on the first call and kept until the process ends, so callers may hold on to its
  // address.
  static const AssetTable table(generated::frontend_assets);
  return table;
}

const AssetTable& embedded_window_icons() {
  static const AssetTable table(generated::window_icons);
  return table;
}

std::string_view app_config_text() { return generated::app_config_json; }

}  // namespace rorer_edazuri::context
