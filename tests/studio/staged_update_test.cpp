// Recovery of a staged runtime update at start-up, on real folders: the studio home holds the
// Python environment, its parent holds the runtimes that live beside it, and .update-prev holds
// what the update set aside and the state file that says how far it got.

#include <gtest/gtest.h>

#include <map>

#include "app/studio/staged_update.h"
#include "host/task_pool.h"
#include "platform/process.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::staged_update {
namespace {

namespace fs = std::filesystem;

class StagedUpdate : public ::testing::Test {
 protected:
  fs::path studio() const { return root.path() / "studio"; }
  fs::path prev() const { return studio() / ".update-prev"; }
  fs::path beside(const std::string& name) const { return root.path() / name; }

  // A live entry (or its backup) holding one file that names its generation.
  static void entry(const fs::path& folder, const std::string& generation) {
    testkit::write_file(folder / "generation", generation);
  }
  static std::string generation(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder / "generation", ec)) return "(gone)";
    return testkit::read_file(folder / "generation");
  }
  // The live runtime of a user: the environment, llama.cpp beside it and a studio venv.
  void live_runtime() {
    entry(studio() / "vozev_studio", "new");
    entry(beside("llama.cpp"), "new");
    entry(studio() / ".venv_t5_530", "new");
    entry(beside("node"), "new");
  }
  bool quarantines_gone() const {
    return testkit::eventually([&] { return rollback_quarantines(studio()).empty(); }, std::chrono::seconds(20));
  }

  testkit::TempDir root;
  // Declared after the folder, so the deletions it runs are joined before the folder goes.
  host::WorkerPool pool{"cleanup", 0, 2};
  base::TaskSpawner on_pool = [this](std::function<void()> task) { pool.spawn(std::move(task)); };
};

TEST_F(StagedUpdate, AFinishedBackupIsDeletedAndTheLiveRuntimeKept) {
  for (const char* state : {"CONFIRMED.json", "ROLLED_BACK.json"}) {
    live_runtime();
    entry(prev() / "vozev_studio", "old");
    testkit::write_file(prev() / state, "{}");
    ASSERT_TRUE(recover_staged_update(studio(), false, on_pool).ok()) << state;
    EXPECT_FALSE(fs::exists(prev())) << state << ": moved aside at once";
    EXPECT_EQ(generation(studio() / "vozev_studio"), "new") << state;
    EXPECT_EQ(generation(beside("llama.cpp")), "new") << state;
    EXPECT_TRUE(quarantines_gone()) << state << ": deleted in the background";
  }
}

TEST_F(StagedUpdate, AnUnconfirmedUpdateIsRolledBackFromItsBackups) {
  live_runtime();
  entry(prev() / "vozev_studio", "old");
  entry(prev() / "llama.cpp", "old");
  // The list names what existed before the update.
  testkit::write_file(prev() / "PENDING.json", R"({"previous_entries": ["vozev_studio", "llama.cpp", ".venv_t5_530"]})");
  // The update made this venv; the runtime before it had none.
  entry(studio() / ".venv_t5_550", "new");
  ASSERT_TRUE(recover_staged_update(studio(), false, on_pool).ok());
  EXPECT_EQ(generation(studio() / "vozev_studio"), "old");
  EXPECT_EQ(generation(beside("llama.cpp")), "old");
  EXPECT_EQ(generation(studio() / ".venv_t5_530"), "new") << "listed, the update did not replace it: kept";
  EXPECT_FALSE(fs::exists(studio() / ".venv_t5_550")) << "not listed: the update created it";
  EXPECT_FALSE(fs::exists(prev()));
  EXPECT_TRUE(quarantines_gone());
}

TEST_F(StagedUpdate, NothingLiveIsSetAsideWithoutABackup) {
  struct Case {
    std::string what;
    std::string pending;  // the state file's text; empty: no state file
    std::vector<std::string> backups;
    std::map<std::string, std::string> expected;  // live entry -> generation afterwards
    bool warned = false;  // the state file is named in a warning
  };
  const std::vector<Case> cases = {
      {"an empty list and no backups", R"({"previous_entries": []})", {},
       {{"vozev_studio", "new"}, {"llama.cpp", "new"}, {".venv_t5_530", "new"}}},
      // A cut-off state file with one backup: only that entry goes back; before the mend the
      // environment, the venvs and llama.cpp were all set aside and deleted.
      {"a truncated state file with one backup", R"({"previous_entr)", {"vozev_studio"},
       {{"vozev_studio", "old"}, {"llama.cpp", "new"}, {".venv_t5_530", "new"}},
       true},
      {"no state file with one backup", "", {"vozev_studio"},
       {{"vozev_studio", "old"}, {"llama.cpp", "new"}, {".venv_t5_530", "new"}}},
      // Beside the studio home a live entry is only ever replaced by its own backup.
      {"a listed entry beside the home without its backup",
       R"({"previous_entries": ["llama.cpp", "vozev_studio", ".venv_t5_530"]})",
       {"vozev_studio"},
       {{"vozev_studio", "old"}, {"llama.cpp", "new"}, {".venv_t5_530", "new"}, {"node", "new"}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root.path());
    live_runtime();
    fs::create_directories(prev());
    if (!c.pending.empty()) testkit::write_file(prev() / "PENDING.json", c.pending);
    for (const auto& name : c.backups) entry(prev() / name, "old");
    testkit::CapturedLog log;
    ASSERT_TRUE(recover_staged_update(studio(), false, on_pool).ok()) << c.what;
    EXPECT_EQ(log.contains(log::Level::Warn, (prev() / "PENDING.json").string() + " is not a record of the update"),
              c.warned)
        << c.what;
    for (const auto& [name, expected] : c.expected) {
      fs::path live = name == "llama.cpp" || name == "node" ? beside(name) : studio() / name;
      EXPECT_EQ(generation(live), expected) << c.what << ": " << name;
    }
    EXPECT_FALSE(fs::exists(prev())) << c.what;
    EXPECT_TRUE(quarantines_gone()) << c.what;
  }
}

TEST_F(StagedUpdate, AFailedMoveIsUndoneAndTheBackupKept) {
  live_runtime();
  entry(prev() / "vozev_studio", "old");
  entry(prev() / "llama.cpp", "old");
  testkit::write_file(prev() / "PENDING.json", R"({"previous_entries": ["llama.cpp", "vozev_studio"]})");
  int moves = 0;
  EntryMover third_fails = [&](const fs::path& from, const fs::path& to,
                               std::vector<std::pair<fs::path, fs::path>>& undo) -> base::Status {
    if (++moves == 3) return base::err("no room for " + from.filename().string());
    return move_runtime_entry(from, to, undo);
  };
  auto status = recover_staged_update(studio(), false, on_pool, third_fails);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "no room for vozev_studio");
  EXPECT_EQ(generation(beside("llama.cpp")), "new") << "the first two moves are undone";
  EXPECT_EQ(generation(studio() / "vozev_studio"), "new");
  EXPECT_EQ(generation(prev() / "llama.cpp"), "old") << "the backup stays for the next start";
  EXPECT_TRUE(fs::exists(prev() / "PENDING.json"));
}

TEST_F(StagedUpdate, ARuntimeInUseDefersTheDecision) {
  testkit::install_standin(studio());
  entry(prev() / "vozev_studio", "old");
  testkit::write_file(prev() / "PENDING.json", R"({"previous_entries": ["vozev_studio"]})");
  EXPECT_FALSE(runtime_in_use(studio()));

  platform::Command sleeper(testkit::standin_python(studio()));
  sleeper.arg("-c").arg("import time; time.sleep(60)").new_process_group();
  auto child = platform::spawn(sleeper);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(testkit::eventually([&] { return runtime_in_use(studio()); }));
  ASSERT_TRUE(recover_staged_update(studio(), true, on_pool).ok());
  EXPECT_TRUE(fs::exists(studio() / "vozev_studio" / "bin" / "vozev")) << "the live environment is untouched";
  EXPECT_EQ(generation(prev() / "vozev_studio"), "old");
  platform::kill_process_tree(child->pid());
  (void)child->wait();
}

}  // namespace
}  // namespace rorer_edazuri::staged_update
