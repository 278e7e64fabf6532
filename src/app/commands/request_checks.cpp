/*
 * Turns the headers and body of an IPC call into a checked request, or into the sentence that
 * refuses it. Each check function ends in binary_body, directly or through another check, so the
 * headers are judged before the body is read. The download check adds two optional headers and
 * hands the rest to the named-file check. Nothing is kept between calls; whether an export is open
 * is asked through the caller's function.
 */
#include "app/commands/request_checks.h"

#include "base/crypto.h"
#include "base/text.h"

namespace rorer_edazuri::commands {

namespace {
constexpr const char* kTokenHeader = "x-vozev-save-token";
constexpr const char* kNameHeader = "x-vozev-default-name";
}  // namespace

bool is_visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text) {
    // The bytes of a multi-byte UTF-8 character are 0x80 or above, so they fail the upper bound.
    // Empty text passes.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string> binary_body(const host::IpcPayload& payload) {
  if (const auto* raw = std::get_if<host::RawBody>(&payload)) return raw->bytes;
  const auto& json = std::get<base::Json>(payload);
  if (!json.is_array()) return std::nullopt;
  std::string bytes;
  bytes.reserve(json.size());
  for (const auto& item : json) {
    // One bad item refuses the whole body: 255 becomes the byte 0xFF, while 256, -1 or 1.5 gives
    // nothing. An empty array is a valid body of no bytes.
    if (!item.is_number_integer() || item.get<std::int64_t>() < 0 || item.get<std::int64_t>() > 255) return std::nullopt;
    bytes.push_back(static_cast<char>(item.get<std::int64_t>()));
  }
  return bytes;
}

base::Result<SaveChunkRequest> check_save_chunk_request(const host::IpcCall& call,
                                                        const std::function<bool(const std::string&)>& export_is_open) {
  auto token = call.headers.get(kTokenHeader);
  if (!token) return base::err("Native export token is missing.");
  if (!is_visible_ascii_or_tab(*token)) return base::err("Invalid native export token.");
  std::string token_text(*token);
  // An empty function refuses too, so a caller that passes none admits no chunk.
  if (!export_is_open || !export_is_open(token_text)) return base::err("That native export is no longer available.");
  auto bytes = binary_body(call.payload);
  if (!bytes) return base::err("Native export content must be binary.");
  // A chunk of exactly 8388608 bytes still passes.
  if (bytes->size() > kMaxNativeExportChunk) return base::err("Native export chunk is too large.");
  return SaveChunkRequest{std::move(token_text), std::move(*bytes)};
}

base::Result<NamedFileRequest> check_named_file_request(const host::IpcCall& call) {
  auto name = call.headers.get(kNameHeader);
  if (!name) return base::err("Native export filename is missing.");
  // Standard Base64 with its padding, read strictly (no blank, no stray bits), of UTF-8 text. The
  // visible-ASCII test comes first, so a header that is not even text is refused as such.
  constexpr const char* kInvalidName = "Invalid native export filename.";
  if (!is_visible_ascii_or_tab(*name)) return base::err(kInvalidName);
  auto decoded = base::base64_decode(*name);
  if (!decoded) return base::err(kInvalidName);
  std::string text(decoded->begin(), decoded->end());
  if (!base::is_valid_utf8(text)) return base::err(kInvalidName);
  auto bytes = binary_body(call.payload);
  if (!bytes) return base::err("Native export content must be binary.");
  return NamedFileRequest{std::move(text), std::move(*bytes)};
}

base::Result<DownloadSaveRequest> check_download_save_request(const host::IpcCall& call) {
  DownloadSaveRequest request;
  // A missing header compares unequal to "1", so it means false, as "true" does. Neither of these
  // two headers can fail the call.
  request.ask = call.headers.get("x-vozev-ask") == std::optional<std::string_view>("1");
  if (auto source = call.headers.get("x-vozev-source")) request.source = std::string(*source);
  auto file = check_named_file_request(call);
  if (!file) return std::move(file).take_error();
  request.file = std::move(file).value();
  return request;
}

}  // namespace rorer_edazuri::commands
