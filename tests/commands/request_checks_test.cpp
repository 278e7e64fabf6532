/*
 * Runs the checks that raw-body commands make on a request before doing any work, on calls built
 * by hand and without an application. A check reads the payload and the headers and gives either
 * the parsed request or the exact error text. The save-chunk check also takes a function that
 * decides whether a token belongs to an open export, so the tests can supply their own.
 */
#include "app/commands/request_checks.h"

#include <gtest/gtest.h>

namespace rorer_edazuri::commands {
namespace {

// The fixed name suits the chunk tests; a test that needs another command overwrites it
// afterwards.
host::IpcCall request(host::IpcPayload payload, host::IpcHeaders headers) {
  host::IpcCall call;
  call.name = "append_native_file_save_chunk";
  call.payload = std::move(payload);
  call.headers = std::move(headers);
  return call;
}

// Plays the part of the open exports: "tok-1" is the one token that is known.
auto open_export(const std::string& token) { return token == "tok-1"; }

TEST(SaveChunkRequest, ChecksRunInOrderAndTheSizeLimitIsInclusive) {
  const std::string limit(kMaxNativeExportChunk, 'x');
  struct Case {
    host::IpcPayload payload;
    host::IpcHeaders headers;
    std::string error;  // empty: accepted
  };
  // DEL and bytes outside ASCII make a token invalid, while "tok-2" is well formed but not open
  // and gets a different text. Header names match in either case. The body may also be a JSON
  // array of byte values: 0 and 255 are accepted, 256 is not. A body of exactly the limit passes
  // and one byte more is too large.
  const Case cases[] = {
      {host::RawBody{"a"}, {}, "Native export token is missing."},
      {host::RawBody{"a"}, {{"x-vozev-save-token", "tok\x7f"}}, "Invalid native export token."},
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
  // The array arrives as the bytes 00 ff 07. The expected string gives its length because its
  // first byte is NUL and would otherwise end it at once.
  EXPECT_EQ(bytes->bytes, std::string("\x00\xff\x07", 3));
}

// The three raw-body commands that take a file name read it the same way.
TEST(NamedFileRequest, NameHeaderIsStrictStandardBase64OfUtf8) {
  const std::string invalid = "Invalid native export filename.";
  struct Case {
    host::IpcHeaders headers;
    host::IpcPayload payload;
    std::string error;
    std::string name;
  };
  // An empty name header counts as present and gives an empty name; a missing one is an error. In
  // "YS50eHR=" the last group carries 18 bits for two bytes: Q is 010000, R is 010001, so R sets
  // one of the two unused bits and is refused. "/w==" is correct base64 but decodes to the byte
  // FF, which fails as UTF-8.
  const Case cases[] = {
      // A missing name is reported before a bad body.
      {{}, base::Json::object(), "Native export filename is missing.", ""},
      {{{"x-vozev-default-name", "YS50eHQ="}}, host::RawBody{"a"}, "", "a.txt"},
      {{{"X-Vozev-Default-Name", "Y2Fmw6kgbWVudS50eHQ="}}, host::RawBody{"a"}, "", "caf\xc3\xa9 menu.txt"},
      {{{"x-vozev-default-name", "YS50eHQ="}}, base::Json::object(), "Native export content must be binary.", ""},
      {{{"x-vozev-default-name", ""}}, host::RawBody{""}, "", ""},
      {{{"x-vozev-default-name", "YS50eHQ"}}, host::RawBody{"a"}, invalid, ""},          // no padding
      {{{"x-vozev-default-name", "YS50 eHQ="}}, host::RawBody{"a"}, invalid, ""},        // a blank
      {{{"x-vozev-default-name", "YS50eHQ=\n"}}, host::RawBody{"a"}, invalid, ""},       // a line break
      {{{"x-vozev-default-name", "YS50eH\xc3\xa9="}}, host::RawBody{"a"}, invalid, ""},  // not ASCII
      {{{"x-vozev-default-name", "%51%51=="}}, host::RawBody{"a"}, invalid, ""},         // percent-encoding
      {{{"x-vozev-default-name", "YS50eHR="}}, host::RawBody{"a"}, invalid, ""},         // leftover bits set
      {{{"x-vozev-default-name", "YS5_eHQ="}}, host::RawBody{"a"}, invalid, ""},         // URL-safe alphabet
      {{{"x-vozev-default-name", "/w=="}}, host::RawBody{"a"}, invalid, ""},             // 0xFF is not UTF-8
  };
  for (const char* command : {"save_native_file", "browser_file_local_copy", "browser_download_save"}) {
    for (const auto& c : cases) {
      auto call = request(c.payload, c.headers);
      call.name = command;
      std::string error;
      std::string name;
      // The two checks return different types, and the download one keeps the name inside its file
      // member, so each branch reduces its result to an error and a name. These calls carry no ask
      // or source header, which is no error for a download.
      if (call.name == "browser_download_save") {
        auto checked = check_download_save_request(call);
        error = checked ? "" : checked.error();
        name = checked ? checked->file.file_name : "";
      } else {
        auto checked = check_named_file_request(call);
        error = checked ? "" : checked.error();
        name = checked ? checked->file_name : "";
      }
      // The first case has no headers, so the list is tested before its first entry is read.
      EXPECT_EQ(error, c.error) << command << " " << (c.headers.entries().empty() ? "" : c.headers.entries()[0].second);
      EXPECT_EQ(name, c.name);
    }
  }
}

TEST(SaveChunkRequest, TheTokenHeaderAdmitsBlanksAndTabs) {
  // The function accepts exactly a blank and a tab, so the check passes only if the token gets
  // there untrimmed.
  auto checked = check_save_chunk_request(request(host::RawBody{"a"}, {{"x-vozev-save-token", " \t"}}),
                                          [](const std::string& token) { return token == " \t"; });
  EXPECT_TRUE(checked);
}

TEST(DownloadSaveRequest, AskOnlyForExactlyOne) {
  // Values other than "1" do not fail the request, they just leave ask false; " 1" shows that the
  // header is not trimmed. The first entry is spelled as a pair because it fixes the element type
  // for the others.
  for (auto [ask, expected] : {std::pair{"1", true}, {"0", false}, {"true", false}, {" 1", false}}) {
    auto checked = check_download_save_request(
        request(host::RawBody{"a"}, {{"x-vozev-ask", ask}, {"x-vozev-default-name", "Zi5iaW4="}, {"x-vozev-source", "https://a/"}}));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->ask, expected) << ask;
    EXPECT_EQ(checked->source, "https://a/");
  }
}

}  // namespace
}  // namespace rorer_edazuri::commands
