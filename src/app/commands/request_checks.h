#pragma once
// The checks of the four commands that take a raw request body and read their parameters from
// request headers. They run in a fixed order and the first failure is the answer; the command's
// body gets the checked values.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "host/ipc.h"

namespace rorer_edazuri::commands {

// The largest chunk of a chunked native export.
inline constexpr std::size_t kMaxNativeExportChunk = 8 * 1024 * 1024;

struct SaveChunkRequest {
  std::string token;
  std::string bytes;
};

struct NamedFileRequest {
  std::string file_name;  // Base64-decoded, valid UTF-8, as requested
  std::string bytes;
};

struct DownloadSaveRequest {
  bool ask = false;                   // "x-vozev-ask" is exactly "1"
  std::optional<std::string> source;  // "x-vozev-source" as sent; the body keeps only http(s) pages
  NamedFileRequest file;
};

// `append_native_file_save_chunk`: token header, then the open export, then a binary body of at
// most kMaxNativeExportChunk bytes. `export_is_open` asks the native save registry.
base::Result<SaveChunkRequest> check_save_chunk_request(const host::IpcCall& call,
                                                        const std::function<bool(const std::string&)>& export_is_open);
// `save_native_file` and `browser_file_local_copy`: the file-name header (standard Base64 of the
// UTF-8 name), then a binary body.
base::Result<NamedFileRequest> check_named_file_request(const host::IpcCall& call);
// `browser_download_save`: the ask and source headers, then as check_named_file_request.
base::Result<DownloadSaveRequest> check_download_save_request(const host::IpcCall& call);

// The body as bytes: a raw body, or a JSON array of integers 0 to 255. Nothing for anything else.
std::optional<std::string> binary_body(const host::IpcPayload& payload);
// Visible ASCII (0x20 to 0x7E) and tab only.
bool is_visible_ascii_or_tab(std::string_view text);

}  // namespace rorer_edazuri::commands
