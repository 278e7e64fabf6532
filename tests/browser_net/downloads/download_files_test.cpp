// The download list and its file, the download folder, page files saved as downloads and the
// commands on finished downloads, through the commands where the front end reaches them.

#include <filesystem>
#include <future>
#include <string>

#include "app/browser_net/downloads/download_folder.h"
#include "app/browser_net/downloads/download_list.h"
#include "base/crypto.h"
#include "base/json.h"
#include "browser_net/downloads/download_fixture.h"
#include "platform/file_origin.h"
#include "support/capture_log.h"

namespace rorer_edazuri::testkit {
namespace {

namespace fs = std::filesystem;
namespace bd = browser_downloads;
using host::IpcAnswer;

// Writes n as 32 lower-case hex digits padded with zeros, so hex_id(7) is 31 zeros and a 7, and a
// loop counter gives distinct, well-formed ids. The buffer holds the 32 digits and the terminator.
std::string hex_id(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

TEST(DownloadListText, ReadsAllOrNothing) {
  const std::string id = hex_id(7), upper = "ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  // The first case mixes both accepted entry shapes: an object, whose unknown key is ignored, and
  // an [id, path] pair. The upper-case id must come back in its own case. Of the bad ids, "abc"
  // fails on length, while the 31 letters and a "g" have the right length and fail on the last
  // character alone.
  const Case cases[] = {
      {R"([{"id":")" + id + R"(","path":"/a","extra":1},[")" + upper + R"(","/b"]])", {id, upper}},
      // Bad ids go one by one.
      {R"([{"id":"abc","path":"/a"},{"id":")" + id + R"(","path":"/b"},{"id":")" + std::string(31, 'a') + "g" +
           R"(","path":"/c"}])",
       {id}},
      // Anything else wrong empties the whole list.
      {R"([{"id":")" + id + R"(","path":"/a","path":"/b"}])", {}},
      {R"([{"id":")" + id + R"(","path":"/a"}] x)", {}},
      {R"([{"id":")" + id + R"(","path":5}])", {}},
      {R"([{"id":")" + id + R"("}])", {}},
      {R"({"id":")" + id + R"(","path":"/a"})", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    // Ids are collected in file order and compared as a list, so a case also fails on reordered
    // entries. Paths are not compared here.
    for (const auto& entry : bd::parse_download_entries_text(c.text)) ids.push_back(entry.id);
    EXPECT_EQ(ids, c.ids) << c.text;
  }
}

using DownloadFiles = DownloadFixture;

// The tests use this path both ways: they write it to seed the list before the first command, and
// parse it afterwards to see what was stored.
fs::path list_file(const TempHome& home) { return home.data_dir() / "dev.pelmo.vozev" / "browser-downloads.json"; }

// New entries go to the end and the cut is made at the front. With 1000 seeded entries, 0 to 999,
// one more makes 1001, so entry 0 drops out and "/files/1" becomes the first.
TEST_F(DownloadFiles, TheListKeepsTheNewestThousand) {
  auto list = base::Json::array();
  for (int i = 0; i < 1000; ++i) list.push_back({{"id", hex_id(i)}, {"path", "/files/" + std::to_string(i)}});
  write_file(list_file(home_), base::dump_json(list));
  auto newest = bd::record_finished_download(app(), downloads(), "/files/new");
  auto stored = bd::parse_download_entries(list_file(home_));
  ASSERT_EQ(stored.size(), 1000u);
  EXPECT_EQ(stored.front().path, "/files/1");
  EXPECT_EQ(stored.back(), (bd::Entry{newest, "/files/new"}));
}

TEST_F(DownloadFiles, AnOversizedFileLoadsWholeAndIsCutAtTheNextRecord) {
  // Long paths: far more than a small record file may hold, and all of it must load.
  auto list = base::Json::array();
  // Each path has over 1500 characters, so 1500 entries make a file of more than 2 MB. The number
  // at the end keeps the paths distinct.
  for (int i = 0; i < 1500; ++i) list.push_back({{"id", hex_id(i)}, {"path", "/" + std::string(1500, 'p') + std::to_string(i)}});
  write_file(list_file(home_), base::dump_json(list));
  auto answer = driver_->invoke("browser_download_exists", base::Json{{"ids", {hex_id(0), hex_id(1499)}}});
  EXPECT_EQ(answer.value, (base::Json{false, false}));  // listed, but no such files
  // The exists command answers false for an unknown id as well as for a missing file, so its
  // answer alone can't show that the entries were loaded. Looking up the path of the oldest id
  // does.
  EXPECT_EQ(bd::download_path(app(), downloads(), hex_id(0)), fs::path("/" + std::string(1500, 'p') + "0"));
  bd::record_finished_download(app(), downloads(), "/files/new");
  auto stored = bd::parse_download_entries(list_file(home_));
  // The 1500 loaded entries and the new one make 1501. Cutting to 1000 drops the oldest 501, ids 0
  // to 500, which leaves 501 in front.
  ASSERT_EQ(stored.size(), 1000u);
  EXPECT_EQ(stored.front().id, hex_id(501));
}

TEST_F(DownloadFiles, ExistsForgetAndReveal) {
  const fs::path kept = download_dir() / "kept.txt", gone = download_dir() / "gone.txt";
  write_file(kept, "k");
  write_file(gone, "g");
  const auto kept_id = bd::record_finished_download(app(), downloads(), kept);
  const auto gone_id = bd::record_finished_download(app(), downloads(), gone);
  fs::remove(gone);
  // Answers match the ids by position. An unknown id and a recorded file that is gone are both
  // false, and a repeated id is answered each time, so the front end can pair the two arrays by
  // index.
  auto exists = driver_->invoke("browser_download_exists", base::Json{{"ids", {hex_id(3), kept_id, gone_id, kept_id}}});
  EXPECT_EQ(exists.value, (base::Json{false, true, false, true}));
  EXPECT_EQ(driver_->invoke("browser_download_exists", base::Json{{"ids", base::Json::array()}}).value, base::Json::array());

  // Reveal, unlike exists, tells the two failures apart: an id that isn't in the list, and a
  // listed one whose file is gone.
  EXPECT_EQ(error_of(driver_->invoke("browser_download_reveal", base::Json{{"id", hex_id(3)}})), "Unknown download.");
  EXPECT_EQ(error_of(driver_->invoke("browser_download_reveal", base::Json{{"id", gone_id}})),
            "The file was moved or deleted.");
  EXPECT_EQ(error_of(driver_->invoke("browser_download_reveal", base::Json{{"id", kept_id}})), "");
  EXPECT_EQ(driver_->backend().recorded_opener().requests().back(), "reveal " + kept.string());

  // Forgetting nothing known leaves the file alone; forgetting two is one rewrite.
  const auto before = fs::last_write_time(list_file(home_));
  // Setting the file's time back an hour makes a rewrite visible even if it follows at once, when
  // a coarse clock could give the same time again.
  fs::last_write_time(list_file(home_), before - std::chrono::hours(1));
  EXPECT_EQ(driver_->invoke("browser_download_forget", base::Json{{"ids", {hex_id(3)}}}).value, nullptr);
  EXPECT_EQ(fs::last_write_time(list_file(home_)), before - std::chrono::hours(1));
  // Forgetting works on the list alone, so an entry goes whether its file still exists, as with
  // kept_id, or not, as with gone_id.
  EXPECT_EQ(driver_->invoke("browser_download_forget", base::Json{{"ids", {kept_id, gone_id}}}).value, nullptr);
  EXPECT_TRUE(bd::parse_download_entries(list_file(home_)).empty());
  EXPECT_TRUE(fs::exists(kept));  // the file itself stays
}

TEST_F(DownloadFiles, OpenNeverRunsAProgramRevealShowsIt) {
  // The upper-case endings check that the extension is judged without regard to case. The files
  // hold only a few bytes, and the logged reason speaks of the name, not the content.
  const fs::path report = download_dir() / "report.PDF", setup = download_dir() / "Setup.EXE";
  write_file(report, "%PDF");
  write_file(setup, "MZ");
  const auto report_id = bd::record_finished_download(app(), downloads(), report);
  const auto setup_id = bd::record_finished_download(app(), downloads(), setup);
  auto& opener = driver_->backend().recorded_opener();
  EXPECT_EQ(error_of(driver_->invoke("browser_download_open", base::Json{{"id", report_id}})), "");
  EXPECT_EQ(opener.requests().back(), "path " + report.string());
  {
    // The block ends this capture before another one is started further down.
    testkit::CapturedLog log;
    EXPECT_EQ(error_of(driver_->invoke("browser_download_open", base::Json{{"id", setup_id}})),
              "Programs and scripts open from their folder.");
    EXPECT_TRUE(log.contains("Refused to open " + setup.string() + ": its name ends in a program or script extension"));
  }
  // The last request is still the report's, so the refused program never reached the opener.
  EXPECT_EQ(opener.requests().back(), "path " + report.string());
  EXPECT_EQ(error_of(driver_->invoke("browser_download_reveal", base::Json{{"id", setup_id}})), "");
  EXPECT_EQ(opener.requests().back(), "reveal " + setup.string());
  EXPECT_EQ(error_of(driver_->invoke("browser_download_open", base::Json{{"id", hex_id(9)}})), "Unknown download.");
  // The report opened earlier and its entry stays listed, so the error now is about the file and
  // not about an unknown download.
  fs::remove(report);
  testkit::CapturedLog log;
  EXPECT_EQ(error_of(driver_->invoke("browser_download_open", base::Json{{"id", report_id}})),
            "The file was moved or deleted.");
  EXPECT_TRUE(log.contains("Refused the download " + report_id + ": its file " + report.string() +
                           " was moved or deleted."))
      << testing::PrintToString(log.messages());
}

TEST_F(DownloadFiles, TheFolderFollowsTheStoredChoiceWhileItExists) {
  const fs::path folder_file = home_.data_dir() / "dev.pelmo.vozev" / "browser-download-folder.json";
  auto status = [&] { return driver_->invoke("browser_download_folder").value; };
  EXPECT_EQ(status(), (base::Json{{"path", download_dir().string()}, {"custom", false}}));

  const fs::path chosen = home_.home() / "mine";
  fs::create_directories(chosen);
  // The answer has to be queued before the pick command runs, because the command takes it as the
  // user's choice.
  dialogs().answer_pick({chosen});
  EXPECT_EQ(driver_->invoke("browser_download_folder_pick").value,
            (base::Json{{"path", chosen.string()}, {"custom", true}}));
  EXPECT_EQ(base::Json::parse(read_file(folder_file)), (base::Json{{"path", chosen.string()}}));
  // Cancelled: nothing changes.
  dialogs().answer_pick({});
  EXPECT_EQ(driver_->invoke("browser_download_folder_pick").value, nullptr);
  EXPECT_EQ(status()["custom"], true);
  // Gone, the download folder stands in; back, it counts again.
  fs::rename(chosen, home_.home() / "moved");
  // A missing folder does not erase the stored choice. That is why renaming it back is enough to
  // make it count again, without another pick.
  EXPECT_EQ(status(), (base::Json{{"path", download_dir().string()}, {"custom", false}}));
  fs::rename(home_.home() / "moved", chosen);
  EXPECT_EQ(status()["custom"], true);
  EXPECT_EQ(driver_->invoke("browser_download_folder_reset").value["custom"], false);
  // Reset removes the stored file instead of writing the default into it, and a second reset with
  // no file left is not an error.
  EXPECT_FALSE(fs::exists(folder_file));
  EXPECT_EQ(error_of(driver_->invoke("browser_download_folder_reset")), "");
}

TEST_F(DownloadFiles, AnInvalidOrStrayFolderFileCountsAsNoChoice) {
  const fs::path folder_file = home_.data_dir() / "dev.pelmo.vozev" / "browser-download-folder.json";
  const fs::path a_file = home_.home() / "plain.txt";
  write_file(a_file, "x");
  for (const std::string& text : {std::string(R"({"path": 5})"), std::string("{broken"),
                                 base::dump_json(base::Json{{"path", a_file.string()}})}) {
    // Each text gets a state of its own, so no round can rest on what an earlier one read.
    BrowserDownloads fresh;
    write_file(folder_file, text);
    EXPECT_EQ(bd::stored_download_folder(app(), fresh), std::nullopt) << text;
  }
  // The folder file also has an array form, with the path as its element, much like the pair form
  // of the list's entries.
  EXPECT_EQ(bd::parse_folder_file(R"(["/x"])"), fs::path("/x"));
}

// One save request. The name is plain text here, and save() encodes it; the headers are sent in
// addition to the name's.
struct Save {
  std::string name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class PageFileSave : public DownloadFixture {
 protected:
  IpcAnswer save(const Save& request) {
    // The file name travels base64-encoded in a header because the body is taken up by the file's
    // raw bytes.
    host::IpcHeaders headers{{"x-vozev-default-name", base::base64_encode(base::as_bytes(request.name))}};
    for (const auto& [name, value] : request.headers) headers.add(name, value);
    return driver_->invoke("browser_download_save", host::RawBody{request.body}, host::headless::main_caller(), headers);
  }
  // Whether the home's file system keeps an origin mark at all.
  bool marks_kept() {
    // Tries a real mark on an empty file. The probe lies in the home folder, so it can't collide
    // with the names saved in the download folder.
    const fs::path probe = home_.home() / "probe";
    write_file(probe, "");
    return platform::set_file_origin_url(probe, "https://a.example/").ok();
  }
};

TEST_F(PageFileSave, OnlyAskOfExactlyOneAsks) {
  // Values that a number parser or a trimming reader would take for one, "01" and " 1", must not
  // open the dialog: the header is compared as exact text. All four saves use the same name and
  // must still succeed.
  for (const char* ask : {"true", "01", " 1", "2"}) {
    auto answer = save({"a.txt", "x", {{"x-vozev-ask", ask}}});
    ASSERT_EQ(error_of(answer), "") << ask;
  }
  EXPECT_TRUE(dialogs().pickers_shown().empty());
  const fs::path chosen = home_.home() / "picked.txt";
  dialogs().answer_pick({chosen});
  auto asked = save({"a.txt", "picked", {{"x-vozev-ask", "1"}}});
  ASSERT_EQ(dialogs().pickers_shown().size(), 1u);
  EXPECT_EQ(dialogs().pickers_shown()[0].start_dir, download_dir());
  EXPECT_EQ(asked.value["name"], "picked.txt");
  EXPECT_EQ(read_file(chosen), "picked");
  // The id in the answer leads to the picked path, so later commands find the file outside the
  // download folder.
  EXPECT_EQ(bd::download_path(app(), downloads(), asked.value["id"].get<std::string>()), chosen);
  // Cancelled: null, nothing recorded.
  const auto recorded = bd::parse_download_entries(list_file(home_)).size();
  // No answer is queued for this dialog, which counts as a cancel.
  EXPECT_EQ(save({"b.txt", "x", {{"x-vozev-ask", "1"}}}).value, nullptr);
  EXPECT_EQ(bd::parse_download_entries(list_file(home_)).size(), recorded);
}

TEST_F(PageFileSave, OnlyWebPagesMarkTheFile) {
  const bool kept = marks_kept();
  // The unusable sources are other schemes, a relative path, a host with a non-ASCII letter and an
  // empty text. The usable one carries all that a mark must lose: user and password, query and
  // fragment. Scheme, host, port 8443 and path remain.
  const std::pair<std::string, bool> sources[] = {
      {"ftp://files.example.com/a", false}, {"file:///etc/passwd", false}, {"/relative/page", false},
      {"https://h\xc3\xa9.example/", false}, {"", false},
      {"https://user:pw@www.example.com:8443/p/a.html?q=1#top", true},
  };
  int n = 0;
  for (const auto& [source, usable] : sources) {
    const std::string name = "f" + std::to_string(n++) + ".bin";
    auto answer = save({name, "data", {{"x-vozev-source", source}}});
    ASSERT_EQ(error_of(answer), "") << source;
    const auto mark = platform::file_origin_url(download_dir() / name);
    if (!usable) {
      // "marked" has three values: null when the source gives nothing to mark with, otherwise true
      // or false for whether the file system kept the mark. An unusable source doesn't fail the
      // save.
      EXPECT_EQ(answer.value["marked"], nullptr) << source;
      EXPECT_EQ(mark, std::nullopt) << source;
    } else {
      EXPECT_EQ(answer.value["marked"], kept);
      if (kept) {
        EXPECT_EQ(mark, "https://www.example.com:8443/p/a.html");
      }
    }
  }
  // The answer's keys in their order.
  auto answer = save({"order.bin", "x", {}});
  // The order is checked on the answer's text, since looking keys up in the parsed value would not
  // show it.
  ASSERT_TRUE(answer.ordered_text);
  EXPECT_TRUE(answer.ordered_text->starts_with(R"({"id":")")) << *answer.ordered_text;
  EXPECT_NE(answer.ordered_text->find(R"(","name":"order.bin","marked":null})"), std::string::npos);
}

TEST_F(PageFileSave, ConcurrentSavesOfOneNameNeverOverwrite) {
  // The async policy puts each save on a thread of its own, so the two can overlap while choosing
  // a free name.
  auto first = std::async(std::launch::async, [&] { return save({"CON.txt", "one", {}}); });
  auto second = std::async(std::launch::async, [&] { return save({"CON.txt", "two", {}}); });
  auto a = first.get(), b = second.get();
  ASSERT_EQ(error_of(a), "");
  ASSERT_EQ(error_of(b), "");
  std::set<std::string> names{a.value["name"].get<std::string>(), b.value["name"].get<std::string>()};
  // CON is a reserved device name on Windows, so it gets an underscore, and the second file's
  // number goes before the extension. Either save may come first, so names and contents are
  // compared as sets.
  EXPECT_EQ(names, (std::set<std::string>{"_CON.txt", "_CON (2).txt"}));
  std::set<std::string> contents{read_file(download_dir() / "_CON.txt"), read_file(download_dir() / "_CON (2).txt")};
  EXPECT_EQ(contents, (std::set<std::string>{"one", "two"}));
}

TEST_F(PageFileSave, ABadBodyWritesNothing) {
  // The body is a JSON array instead of raw bytes. It is refused although the name header is
  // valid, and no file is left under that name.
  auto answer = driver_->invoke("browser_download_save", base::Json{1, 256}, host::headless::main_caller(),
                                {{"x-vozev-default-name", base::base64_encode(base::as_bytes(std::string("a.txt")))}});
  EXPECT_EQ(error_of(answer), "Native export content must be binary.");
  EXPECT_FALSE(fs::exists(download_dir() / "a.txt"));
  // Another webview is refused before anything of the request is read.
  auto other = driver_->invoke("browser_download_save", host::RawBody{"x"}, host::headless::caller("vozev-browser-t"));
  EXPECT_NE(error_of(other), "");
  // This request has no name header, so an error about the filename would mean that the headers
  // were read before the caller was checked.
  EXPECT_EQ(error_of(other).find("filename"), std::string::npos);
}

}  // namespace
}  // namespace rorer_edazuri::testkit
