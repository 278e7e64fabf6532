// The backend activity check: the verdict on a recorded process, the pid records of a port, the
// sentence a finding of the port scan gives, and the held backend's port.

#include <gtest/gtest.h>

#include <map>

#include "app/backend/backend_activity.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/capture_log.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::backend_activity {
namespace {

using namespace std::chrono_literals;
using process_identity::InterpreterCheck;
using preflight::backend::BackendPortVerdict;
using preflight::backend::BackendVerdictKind;

// Processes as a table: their start time and where their image lies.
struct FakeProcess {
  // The cases measure a recorded start time against this default of 1000.0.
  double start = 1000.0;
  InterpreterCheck image = InterpreterCheck::ManagedInterpreter;
  // Unset where the process offers no identity text; then a record can be matched by its start
  // time alone.
  std::optional<std::string> identity;
};
// The four probes share one heap copy of the table, because they are called after the parameter is
// gone. Apart from is_running they look up with at(), which throws for a pid that is not in the
// table, so the code under test has to ask is_running before it asks anything else about an absent
// process.
ProcessProbes table_probes(std::map<std::uint32_t, FakeProcess> table) {
  auto shared = std::make_shared<std::map<std::uint32_t, FakeProcess>>(std::move(table));
  ProcessProbes probes;
  probes.is_running = [shared](std::uint32_t pid) { return shared->contains(pid); };
  probes.start_time = [shared](std::uint32_t pid) { return std::optional<double>(shared->at(pid).start); };
  probes.identity_text = [shared](std::uint32_t pid) { return shared->at(pid).identity; };
  probes.runs_managed_interpreter = [shared](std::uint32_t pid) { return shared->at(pid).image; };
  return probes;
}

// A record has to match the live process before the place of its image counts. With NoIdentity
// there is nothing to compare, so pids 11 and 12 are judged by their image alone.
TEST(BackendActivity, TheVerdictOnARecordedProcess) {
  using process_identity::LinuxIdentity;
  using process_identity::NoIdentity;
  using process_identity::StartTime;
  // Pid 99 is left out on purpose and stands for a process that has ended. Only pid 10 carries an
  // identity text, which the LinuxIdentity cases compare.
  auto probes = table_probes({{10, {1000.0, InterpreterCheck::ManagedInterpreter, "linux:b:7"}},
                              {11, {1000.0, InterpreterCheck::InsideStudio, {}}},
                              {12, {1000.0, InterpreterCheck::Foreign, {}}},
                              {13, {1000.0, InterpreterCheck::Uninspectable, {}}}});
  struct Case {
    std::uint32_t pid;
    process_identity::ProcessIdentity record;
    RecordedProcessVerdict expected;
  };
  // Start times match with some slack: 1000.9 is 0.9 away from the process's 1000.0 and is
  // accepted, while 998.5 is 1.5 away and means another process. Identity texts must be equal, so
  // linux:b:8 does not match linux:b:7.
  const std::vector<Case> cases = {
      {99, NoIdentity{}, RecordedProcessVerdict::not_live},
      {10, StartTime{1000.9}, RecordedProcessVerdict::managed_interpreter},
      {10, StartTime{998.5}, RecordedProcessVerdict::not_live},
      {10, LinuxIdentity{"linux:b:7"}, RecordedProcessVerdict::managed_interpreter},
      {10, LinuxIdentity{"linux:b:8"}, RecordedProcessVerdict::not_live},
      {11, NoIdentity{}, RecordedProcessVerdict::inside_studio},
      {12, NoIdentity{}, RecordedProcessVerdict::elsewhere},
      {13, StartTime{1000.0}, RecordedProcessVerdict::image_unknown},
  };
  for (const auto& c : cases) {
    // Pid 10 appears in several cases, so the index of the record's alternative is printed too, to
    // tell a failing one from the others.
    EXPECT_EQ(judge_recorded_process(c.pid, c.record, probes), c.expected) << c.pid << " " << c.record.index();
  }
}

// Two kinds of file can name a backend: studio-<port>-<pid>.pid, which counts for its own port
// only, and studio.pid, which names no port and is held to stricter rules.
TEST(BackendActivity, ThePidRecordsOfAPort) {
  struct Case {
    const char* name;
    // File name to content, written into a fresh studio folder for each case.
    std::map<std::string, std::string> files;
    std::map<std::uint32_t, FakeProcess> processes;
    // The pid that is expected for port 8900, or nothing when no file names a live backend there.
    std::optional<std::uint32_t> expected;
    bool warned = false;  // studio.pid holds something else than a process id and is named in a warning
  };
  // None of these four has an identity text, so a start time in a record is what ties it to the
  // process: 1000.2 in the files matches 1000.0 here.
  const FakeProcess managed{1000.0, InterpreterCheck::ManagedInterpreter, {}};
  const FakeProcess inside{1000.0, InterpreterCheck::InsideStudio, {}};
  // An image that cannot be read still counts for a record with a port in its name, but not for
  // studio.pid.
  const FakeProcess unknown{1000.0, InterpreterCheck::Uninspectable, {}};
  const FakeProcess elsewhere{1000.0, InterpreterCheck::Foreign, {}};
  // The pid comes from the file name: studio-8900-+12.pid gives 12 although the file is empty.
  // 4294967296 is one more than a 32-bit pid can hold and is refused, and pid 12 is live in that
  // case so that a misread -12 or 1x would have something to find. A port record for 8888 that
  // names 4242 ties that process to 8888, so studio.pid no longer offers it for 8900. Pids 0 and 1
  // are passed over without a warning, even though the table says they run.
  const std::vector<Case> cases = {
      {"a live managed interpreter", {{"studio-8900-4242.pid", "4242\n1000.2\n"}}, {{4242, managed}}, 4242},
      {"its process is gone", {{"studio-8900-4242.pid", "4242\n1000.2\n"}}, {}, std::nullopt},
      {"another port's record", {{"studio-8901-4242.pid", "4242\n1000.2\n"}}, {{4242, managed}}, std::nullopt},
      {"a record whose image cannot be read", {{"studio-8900-4242.pid", "4242\n"}}, {{4242, unknown}}, 4242},
      {"a record running elsewhere", {{"studio-8900-4242.pid", "4242\n"}}, {{4242, elsewhere}}, std::nullopt},
      {"names without a process id",
       {{"studio-8900-.pid", ""}, {"studio-8900-+.pid", ""}, {"studio-8900--12.pid", ""}, {"studio-8900-1x.pid", ""},
        {"studio-8900-4294967296.pid", ""}},
       {{12, managed}},
       std::nullopt},
      {"a plus sign", {{"studio-8900-+12.pid", ""}}, {{12, managed}}, 12},
      {"studio.pid inside the studio", {{"studio.pid", "4242\r\nmore\n"}}, {{4242, inside}}, 4242},
      {"studio.pid with a port record", {{"studio.pid", "4242\n"}, {"studio-8888-4242.pid", ""}}, {{4242, inside}},
       std::nullopt},
      {"studio.pid whose image cannot be read", {{"studio.pid", "4242\n"}}, {{4242, unknown}}, std::nullopt},
      {"studio.pid of a gone port record", {{"studio.pid", " 77 \n"}, {"studio-8900-4242.pid", "4242\n"}},
       {{77, managed}}, 77},
      {"studio.pid 1", {{"studio.pid", "1\n"}}, {{1, managed}}, std::nullopt},
      {"studio.pid 0", {{"studio.pid", "0\n"}}, {{0, managed}}, std::nullopt},
      {"studio.pid -5", {{"studio.pid", "-5\n"}}, {}, std::nullopt, true},
      {"studio.pid abc", {{"studio.pid", "abc\n"}}, {}, std::nullopt, true},
      {"studio.pid with an empty first line", {{"studio.pid", "\n4242\n"}}, {{4242, inside}}, std::nullopt, true},
      {"studio.pid empty", {{"studio.pid", ""}}, {}, std::nullopt},
      // Larger than any process id the backend writes: not its file, and not read whole.
      {"studio.pid of 5000 bytes", {{"studio.pid", "4242\n" + std::string(5000, ' ')}}, {{4242, inside}},
       std::nullopt, true},
  };
  // Folder and log are made anew for each case, so neither a file nor a warning carries over to
  // the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir studio;
    for (const auto& [name, content] : c.files) testkit::write_file(studio.path() / name, content);
    testkit::CapturedLog log;
    EXPECT_EQ(recorded_live_backend(studio.path(), 8900, table_probes(c.processes)), c.expected);
    // The comparison works both ways: a case that expects no warning fails when one naming
    // studio.pid is logged.
    EXPECT_EQ(log.contains(log::Level::Warn, (studio.path() / "studio.pid").string()), c.warned);
  }
  // A studio folder that does not exist gives no pid and does not throw.
  EXPECT_EQ(recorded_live_backend("/nonexistent/studio", 8900, table_probes({})), std::nullopt);
}

// The same check with real processes and system_probes instead of the table, so that start times
// and image paths come from the operating system.
TEST(BackendActivity, ARecordedManagedInterpreterOfThisMachineIsALiveBackend) {
  testkit::TempDir studio;
  testkit::install_standin(studio.path());
  auto child = platform::spawn(platform::Command(testkit::standin_python(studio.path())).arg("-c").arg(
      "import time; time.sleep(60)"));
  ASSERT_TRUE(child.ok());
  auto started = platform::process_start_time(child->pid());
  ASSERT_TRUE(started.has_value());
  auto probes = system_probes(studio.path());
  // The record holds the pid on its first line and the start time on its second, cut to three
  // decimals; the slack in the comparison covers the rounding.
  testkit::write_file(studio.path() / fmt::format("studio-8900-{}.pid", child->pid()),
                      fmt::format("{}\n{:.3f}\n", child->pid(), *started));
  EXPECT_EQ(recorded_live_backend(studio.path(), 8900, probes), std::optional<std::uint32_t>(child->pid()));
  // The same process id with a start time two seconds away is another process.
  testkit::write_file(studio.path() / fmt::format("studio-8900-{}.pid", child->pid()),
                      fmt::format("{}\n{:.3f}\n", child->pid(), *started + 2.0));
  EXPECT_EQ(recorded_live_backend(studio.path(), 8900, probes), std::nullopt);

  // A program from outside the studio home, alive but not a backend of this install.
  auto sleeper = platform::spawn(platform::Command("sleep").arg("60"));
  ASSERT_TRUE(sleeper.ok());
  // Port 8901 keeps this record apart from the first child's, which names port 8900.
  testkit::write_file(studio.path() / fmt::format("studio-8901-{}.pid", sleeper->pid()), "x\n");
  EXPECT_EQ(recorded_live_backend(studio.path(), 8901, probes), std::nullopt) << "a process running elsewhere";
  // Both children would sleep on for up to a minute, so they are killed, and wait then collects
  // their exit status.
  for (auto* c : {&*child, &*sleeper}) {
    platform::kill_process_tree(c->pid());
    (void)c->wait();
  }
}

// The findings are taken in order and the first one that blocks decides the sentence; a finding
// that does not block is passed over and the next one is looked at.
TEST(BackendActivity, TheFirstBlockingFindingGivesItsSentence) {
  const std::string terminal =
      "A BRIX Bot server for this install is already running from a terminal on port 8888. Stop that server, or run "
      "`vozev studio update` from that terminal before using desktop repair/update.";
  const std::string desktop_owned =
      "A desktop-owned BRIX Bot server for this install is already running on port 8891. Quit the other desktop app "
      "instance, then try again.";
  const std::string ambiguous =
      "A BRIX Bot server is already running on port 8900, and this app cannot confirm which install it belongs to. "
      "Stop that server, then try again.";
  auto kind = [](BackendVerdictKind k, std::uint16_t port, std::optional<std::string> code = std::nullopt) {
    return BackendPortVerdict{k, port, std::move(code)};
  };
  std::vector<std::uint16_t> asked;
  // Stands in for the lookup of pid records: port 8900 has the live backend 4242, and every other
  // port has none.
  auto recorded = [&](std::uint16_t port) -> std::optional<std::uint32_t> {
    asked.push_back(port);
    if (port == 8900) return 4242;
    return std::nullopt;
  };
  struct Case {
    const char* name;
    std::vector<BackendPortVerdict> findings;
    std::optional<std::string> expected;
  };
  // The order shows in the desktop app's case: 8891 comes before 8888, so its sentence is given
  // and not the terminal's. An ambiguous finding blocks only with a live record: 8900 has one and
  // stops the update, 8901 has none, so the search goes on to 8888. A blocking finding without a
  // code gives no sentence.
  const std::vector<Case> cases = {
      {"nothing answers", {}, std::nullopt},
      {"a terminal's backend", {kind(BackendVerdictKind::attachable, 8888)}, terminal},
      {"another install's and a blocking one without a code",
       {kind(BackendVerdictKind::not_attachable, 8889, "studio_root_id_mismatch"), kind(BackendVerdictKind::blocking, 8890)},
       std::nullopt},
      {"another desktop app's",
       {kind(BackendVerdictKind::blocking, 8891, "desktop_owned_backend_active"), kind(BackendVerdictKind::attachable, 8888)},
       desktop_owned},
      {"a failed login probe", {kind(BackendVerdictKind::blocking, 8888, "desktop_login_probe_failed")}, terminal},
      {"an unknown install with a live record",
       {kind(BackendVerdictKind::ambiguous, 8900, "ambiguous_root_external_backend_active")},
       ambiguous},
      {"an unknown install with none, then a terminal's",
       {kind(BackendVerdictKind::ambiguous, 8901, "ambiguous_root_external_backend_active"),
        kind(BackendVerdictKind::attachable, 8888)},
       terminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blocking_sentence(c.findings, recorded), c.expected);
  }
  // The capture starts after the loop above, so the log lines checked below come from these two
  // calls alone.
  testkit::CapturedLog log;
  blocking_sentence({kind(BackendVerdictKind::ambiguous, 8900, "ambiguous_root_external_backend_active")}, recorded);
  blocking_sentence({kind(BackendVerdictKind::ambiguous, 8901, "ambiguous_root_external_backend_active")}, recorded);
  // The blocked case names the recorded pid and the port, the other one the port and the finding's
  // code.
  EXPECT_TRUE(log.contains(log::Level::Info, "Desktop preflight: mutation blocked by local backend 4242 on port 8900"));
  EXPECT_TRUE(log.contains(log::Level::Info,
                           "Desktop preflight: mutation may proceed past port 8901 (ambiguous_root_external_backend_"
                           "active): no live backend of this install is recorded there"));
}

// A fresh state holds nothing and knows no port; adoption supplies both at once, since the
// candidate brings its port along.
TEST(BackendActivity, TheHeldBackendAndItsKnownPort) {
  BackendProcess state;
  EXPECT_EQ(backend_is_held(state).value(), false);
  EXPECT_EQ(backend_known_port(state).value(), std::nullopt);
  process::AdoptionCandidate candidate;
  candidate.port = 8890;
  ASSERT_TRUE(process::adopt_owned_backend(state, candidate).ok());
  EXPECT_EQ(backend_is_held(state).value(), true);
  EXPECT_EQ(backend_known_port(state).value(), std::optional<std::uint16_t>(8890));
  // The exception leaves the block while the guard is alive, so the guard is destroyed during
  // unwinding, and that marks the lock as poisoned.
  try {
    auto guard = state.data.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  // The backend adopted above is still in the state, but both questions now answer with an error
  // and not with a value that a failed holder may have left half changed.
  EXPECT_EQ(backend_is_held(state).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(backend_known_port(state).error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace rorer_edazuri::backend_activity
