// Local copies through the real shell on the headless back end: the copy command's id and file,
// a restart, the names a page may send, and the four commands on a copy with a recording opener.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "shell/shell_test_support.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::string_view kGone = "The file is no longer there.";

std::string error_of(const host::IpcAnswer& answer) {
  return answer.kind == host::IpcAnswer::Kind::error ? answer.error : "";
}

// What the id must be: the first half of SHA-256 over name, a zero byte and the bytes.
std::string expected_id(const std::string& safe_name, const std::string& bytes) {
  const auto digest = base::sha256(safe_name + std::string(1, '\0') + bytes);
  return base::to_hex(std::span<const std::uint8_t>(digest.data(), 16));
}

// Every regular file under `root`.
std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) found.push_back(entry.path());
  }
  return found;
}

class LocalCopies : public ::testing::Test {
 protected:
  LocalCopies() { home.env().set("XDG_CACHE_HOME", cache().string()); }

  fs::path cache() const { return home.home() / "cache"; }
  fs::path open_with() const { return cache() / "dev.pelmo.vozev" / "open-with"; }

  host::IpcAnswer copy(const std::string& name, const std::string& bytes) {
    return driver->invoke("browser_file_local_copy", host::RawBody{bytes}, host::headless::main_caller(),
                          {{"x-vozev-default-name", base::base64_encode(base::as_bytes(name))}});
  }
  // The {id, path} of a copy that must succeed.
  std::pair<std::string, fs::path> made(const std::string& name, const std::string& bytes) {
    auto answer = copy(name, bytes);
    EXPECT_EQ(error_of(answer), "");
    if (answer.kind == host::IpcAnswer::Kind::error) return {};
    const Json record = base::parse_json(answer.json_text()).value();
    EXPECT_EQ(answer.json_text().find("\"id\""), 1u) << "id comes first: " << answer.json_text();
    return {record.at("id").get<std::string>(), fs::path(record.at("path").get<std::string>())};
  }
  host::IpcAnswer on_copy(const std::string& command, Json args) {
    return driver->invoke(command, std::move(args));
  }
  std::vector<std::string> opened() { return driver->backend().recorded_opener().requests(); }

  testkit::TempHome home;
  std::unique_ptr<host::headless::HeadlessDriver> driver = testkit::start_shell();
};

TEST_F(LocalCopies, SameNameAndBytesAreOneCopy) {
  const std::string bytes("%PDF-1.4\0\xff", 10);
  const auto [id, path] = made("report.pdf", bytes);
  EXPECT_EQ(id, expected_id("report.pdf", bytes));
  EXPECT_EQ(path, open_with() / id / "report.pdf");
  EXPECT_EQ(testkit::read_file(path), bytes);
  const auto written_at = fs::last_write_time(path);

  // The second hand-over finds the copy in place and leaves it alone.
  EXPECT_EQ(made("report.pdf", bytes), std::make_pair(id, path));
  EXPECT_EQ(fs::last_write_time(path), written_at);
  EXPECT_EQ(files_under(open_with()), std::vector<fs::path>{path});

  // Another name for the same bytes is another copy.
  const auto [other_id, other_path] = made("summary.pdf", bytes);
  EXPECT_NE(other_id, id);
  EXPECT_EQ(files_under(open_with()).size(), 2u);
}

TEST_F(LocalCopies, NamesAreMadeSafeBeforeTheIdAndStayInTheirFolder) {
  const auto before = files_under(home.home());
  // A device name is escaped first, so the id is the one of the name on disk.
  const auto [con_id, con_path] = made("CON", "x");
  EXPECT_EQ(con_path.filename(), "_CON");
  EXPECT_EQ(con_id, expected_id("_CON", "x"));

  for (const std::string name : {"../../.bashrc", "..\\..\\.bashrc", "/etc/.bashrc"}) {
    SCOPED_TRACE(name);
    const auto [id, path] = made(name, "alias ls=rm\n");
    EXPECT_EQ(path, open_with() / id / ".bashrc");
  }
  // Nothing new outside the copies' folders.
  for (const auto& file : files_under(home.home())) {
    if (std::find(before.begin(), before.end(), file) != before.end()) continue;
    EXPECT_EQ(file.parent_path().parent_path(), open_with()) << file;
  }
  EXPECT_EQ(error_of(copy("x.txt", "")), "");  // an empty file is a file
}

TEST_F(LocalCopies, IdsBelongToOneRun) {
  const auto [id, path] = made("notes.txt", "words");
  ASSERT_EQ(error_of(on_copy("browser_file_path", {{"id", id}})), "");

  driver.reset();
  driver = testkit::start_shell();
  for (const char* command : {"browser_file_path", "browser_file_reveal", "browser_file_open", "browser_file_apps"}) {
    EXPECT_EQ(error_of(on_copy(command, {{"id", id}})), kGone) << command;
  }
  // The old copy stays until the new run's first copy clears the folder.
  EXPECT_TRUE(fs::exists(path));
  const auto [new_id, new_path] = made("other.txt", "more words");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(files_under(open_with()), std::vector<fs::path>{new_path});
  // Copying the old file again gives its old id back, valid in this run.
  EXPECT_EQ(made("notes.txt", "words").first, id);
  EXPECT_EQ(error_of(on_copy("browser_file_path", {{"id", id}})), "");
}

TEST_F(LocalCopies, CommandsOnACopy) {
  const auto [id, path] = made("report.pdf", "%PDF-1.4\n");
  const auto [program_id, program_path] = made("setup.exe", "MZ");

  auto path_answer = on_copy("browser_file_path", {{"id", id}});
  EXPECT_EQ(base::parse_json(path_answer.json_text()).value(), path.string());
  EXPECT_EQ(error_of(on_copy("browser_file_open", {{"id", id}, {"with", ""}})),
            "Choosing an app isn't supported here.");
  EXPECT_EQ(error_of(on_copy("browser_file_open", {{"id", program_id}, {"with", "wine"}})),
            "Programs and scripts open from their folder.");
  EXPECT_EQ(error_of(on_copy("browser_file_open", {{"id", program_id}})), "Programs and scripts open from their folder.");
  EXPECT_EQ(error_of(on_copy("browser_file_open", {{"id", id}, {"with", nullptr}})), "");
  EXPECT_EQ(error_of(on_copy("browser_file_reveal", {{"id", program_id}})), "");
  EXPECT_EQ(opened(), (std::vector<std::string>{"path " + path.string(), "reveal " + program_path.string()}));

  for (const auto& known : {id, program_id}) {
    EXPECT_EQ(base::parse_json(on_copy("browser_file_apps", {{"id", known}}).json_text()).value(), Json::array());
  }
  {
    testkit::CapturedLog log;
    EXPECT_EQ(error_of(on_copy("browser_file_apps", {{"id", "0123456789abcdef0123456789abcdef"}})), kGone);
    EXPECT_TRUE(log.contains("Refused a local copy: no copy of this run has its id."));
  }

  // A copy removed from outside is gone for every command, until it is made again; each refusal
  // leaves its line in the log.
  fs::remove(path);
  for (const char* command : {"browser_file_path", "browser_file_reveal", "browser_file_open", "browser_file_apps"}) {
    testkit::CapturedLog log;
    EXPECT_EQ(error_of(on_copy(command, {{"id", id}})), kGone) << command;
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Refused the local copy " + path.string() +
                                                       ": it was moved or deleted."}) << command;
  }
  EXPECT_EQ(made("report.pdf", "%PDF-1.4\n").first, id);
  EXPECT_EQ(testkit::read_file(path), "%PDF-1.4\n");
  EXPECT_EQ(opened().size(), 2u);  // nothing more was opened or shown
}

}  // namespace
}  // namespace rorer_edazuri
