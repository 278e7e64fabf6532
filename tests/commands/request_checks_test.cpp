#include "app/commands/request_checks.h"

#include <gtest/gtest.h>

namespace rorer_edazuri::commands {
namespace {

host::IpcCall request(host::IpcPayload payload, host::IpcHeaders headers) {
  host::IpcCall call;
  call.name = "append_native_file_save_chunk";
  call.payload = std::move(payload);
  call.headers = std::move(headers);
  return call;
}

auto open_export(const std::string& token) { return token == "tok-1"; }

TEST(SaveChunkRequest, ChecksRunInOrderAndTheSizeLimitIsInclusive) {
  const std::string limit(kMaxNativeExportChunk, 'x');
  struct Case {
    host::IpcPayload payload;
    host::IpcHeaders headers;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {host::RawBody{"a"}, {}, "Native export token is missing."},
      {host::RawBody{"a"}, {{"x-vozev-save-token", "tok 1"}}, "Invalid native export token."},
      {host::RawBody{"a"}, {{"x-vozev-save-token", "t\xc3\xa9"}}, "Invalid native export token."},
      {host::RawBody{"a"}, {{"x-vozev-save-token", "tok-2"}}, "That native export is no longer available."},
      {base::Json{{"bytes", 1}}, {{"x-vozev-save-token", "tok-1"}}, "Native export content must be binary."},
      {base::Json{1, 256}, {{"x-vozev-save-token", "tok-1"}}, "Native export content must be binary."},
      {host::RawBody{limit + "x"}, {{"X-Vozev-Save-Token", "tok-1"}}, "Native export chunk is too large."},
      {host::RawBody{limit}, {{"x-vozev-save-token", "tok-1"}}, ""},
      {base::Json{0, 255, 7}, {{"x-vozev-save-token", "tok-1"}}, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_save_chunk_request(request(c.payload, c.headers), open_export);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
  auto bytes = check_save_chunk_request(request(base::Json{0, 255, 7}, {{"x-vozev-save-token", "tok-1"}}), open_export);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->bytes, std::string("\x00\xff\x07", 3));
}

TEST(NamedFileRequest, NameHeaderMustBeVisibleAsciiAndDecodeToUtf8) {
  struct Case {
    host::IpcHeaders headers;
    host::IpcPayload payload;
    std::string error;
    std::string name;
  };
  const Case cases[] = {
      {{}, host::RawBody{"a"}, "Native export filename is missing.", ""},
      {{{"x-vozev-default-name", "a b.txt"}}, host::RawBody{"a"}, "Invalid native export filename.", ""},
      {{{"x-vozev-default-name", "bad%FF.txt"}}, host::RawBody{"a"}, "Invalid native export filename.", ""},
      {{{"x-vozev-default-name", "ok.txt"}}, base::Json::object(), "Native export content must be binary.", ""},
      {{{"x-vozev-default-name", "caf%C3%A9%20menu.txt"}}, host::RawBody{"a"}, "", "caf\xc3\xa9 menu.txt"},
      {{{"x-vozev-default-name", "100%.txt"}}, host::RawBody{"a"}, "", "100%.txt"},
  };
  for (const auto& c : cases) {
    auto checked = check_named_file_request(request(c.payload, c.headers));
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
    if (checked) {
      EXPECT_EQ(checked->file_name, c.name);
    }
  }
}

TEST(DownloadSaveRequest, AskOnlyForExactlyOne) {
  for (auto [ask, expected] : {std::pair{"1", true}, {"0", false}, {"true", false}, {" 1", false}}) {
    auto checked = check_download_save_request(
        request(host::RawBody{"a"}, {{"x-vozev-ask", ask}, {"x-vozev-default-name", "f.bin"}, {"x-vozev-source", "https://a/"}}));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->ask, expected) << ask;
    EXPECT_EQ(checked->source, "https://a/");
  }
}

}  // namespace
}  // namespace rorer_edazuri::commands
