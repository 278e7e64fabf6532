#pragma once
// The table of compressed front-end files compiled into the executable, and its lookups. Looking
// a path up allocates nothing; only the answer is decompressed, into a fresh buffer, and nothing
// decompressed is kept.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/asset_table_data.h"

namespace rorer_edazuri::context {

class AssetTable {
 public:
  explicit AssetTable(const AssetTableData& data) : data_(&data) {}

  // The decompressed bytes of the entry whose path equals `path` byte for byte, or nothing.
  std::optional<std::string> get(std::string_view path) const;
  // The entry itself, without decompressing.
  const EmbeddedEntry* find(std::string_view path) const;
  std::string decompress(const EmbeddedEntry& entry) const;

  // Every script hash, followed by the inline-script hashes of `page`.
  std::vector<std::string_view> csp_hashes(std::string_view page) const;

  std::span<const EmbeddedEntry> entries() const { return {data_->entries, data_->entry_count}; }
  std::span<const std::string_view> script_hashes() const {
    return {data_->script_hashes, data_->script_hash_count};
  }
  std::span<const EmbeddedPageHashes> pages() const { return {data_->pages, data_->page_count}; }
  std::span<const unsigned char> compressed(const EmbeddedEntry& entry) const {
    return {data_->blob + entry.offset, entry.compressed_size};
  }

 private:
  const AssetTableData* data_;
};

// The tables this executable was built with.
const AssetTable& embedded_assets();
const AssetTable& embedded_window_icons();
// The configuration text, byte for byte as it was compiled in.
std::string_view app_config_text();

}  // namespace rorer_edazuri::context
