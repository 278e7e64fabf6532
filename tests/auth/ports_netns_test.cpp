// Tests on the backend's fixed ports, each in a network namespace of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/backend/backend_activity.h"
#include "app/backend/desktop_auth.h"
#include "app/backend/owned_backend_verification.h"
#include "app/backend/preflight_backend.h"
#include "auth_fixture.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"
#include "support/netns.h"
#include "support/studio_standin.h"

namespace rorer_edazuri {
namespace {

namespace fs = std::filesystem;
using preflight::backend::BackendPortVerdict;
using K = preflight::backend::BackendVerdictKind;

// Must come first in a test, before any server starts, because a socket belongs to the network
// namespace in which it was created. It is a macro because GTEST_SKIP returns from the function it
// stands in, which has to be the test body. The do-while makes it a single statement.
#define ENTER_PRIVATE_NETWORK()                                          \
  do {                                                                   \
    std::string why;                                                     \
    if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why; \
  } while (0)

TEST(BackendPreflightScan, JudgesEveryBackendOnTheUsualPorts) {
  ENTER_PRIVATE_NETWORK();
  testkit::TempHome home;
  testkit::own_install_id(home);
  fs::path other = home.home() / "other-studio";
  testkit::write_file(other / "share" / "studio_install_id", std::string(64, 'e'));
  testkit::RunningStandin ours(home, {.port = 8890});
  testkit::RunningStandin foreign_install(home, {.port = 8895, .studio_home = other});
  testkit::RunningStandin careless(home, {.port = 8900, .faults = "accept_any_secret"});

  auto verdicts = preflight::backend::check_backend_capabilities({});
  std::vector<BackendPortVerdict> expected = {
      {K::attachable, 8890, std::nullopt},
      {K::not_attachable, 8895, "studio_root_id_mismatch"},
      {K::blocking, 8900, "desktop_login_probe_failed"},
  };
  EXPECT_EQ(verdicts, expected);
  // Blocking outranks attachable although it comes last in the list. Once 8900 is left out below,
  // the attachable 8890 is chosen.
  EXPECT_EQ(preflight::backend::choose_verdict(verdicts), expected[2]);
  // A port left out is probed but gets no verdict.
  EXPECT_EQ(preflight::backend::run_backend_preflight({8900}), expected[0]);
}

// A listener on 127.0.0.1:<port> that answers every request with `answer`, run as `uid` (a forked
// child that changes user before it binds), so the socket table names that user as its owner.
class ListenerAs {
 public:
  // Returns only when the child is listening, so a caller may connect at once. On failure it
  // throws, and because the destructor does not run for an object whose constructor threw, the
  // child is killed and reaped here.
  ListenerAs(uid_t uid, std::uint16_t port, const std::string& answer) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The user id is changed last, since a process that has given up root may no longer change
      // its groups. When the uid is already the current one, the whole step is skipped and no root
      // is needed.
      if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(3);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int reuse = 1;  // the listener of the case before may have left connections waiting out their close
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      // The byte is written only after listen has succeeded. Leaving with _exit keeps the forked
      // child from running the test program's exit handlers and flushing its copied buffers.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) _exit(4);
      (void)!::write(ready[1], "r", 1);
      // The request is read once and not parsed, so health and login paths get the same bytes
      // back.
      char request[8192];
      for (;;) {
        int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) continue;
        (void)!::read(connection, request, sizeof request);
        (void)!::write(connection, answer.data(), answer.size());
        ::close(connection);
      }
    }
    ::close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    // poll wakes for the byte and also for end of file, and the read tells them apart: 1 means
    // listening, 0 means the child has gone. The parent closed its own write end above, without
    // which an early exit of the child would go unnoticed for the full 60 seconds.
    const bool listening = ::poll(&wait, 1, 60'000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!listening) {
      // Holds the raw word from waitpid, not the exit code: a child that left with 3 is reported
      // as 768, and one that left with 4 as 1024.
      int status = 0;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      throw std::runtime_error("the listener did not start (exit status " + std::to_string(status) + ")");
    }
  }
  // The child loops forever, so it has to be killed. Waiting for it means that its listening
  // socket is closed before the next case binds the same port.
  ~ListenerAs() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same pid a second time, when the number may already belong to
  // another process.
  ListenerAs(const ListenerAs&) = delete;
  ListenerAs& operator=(const ListenerAs&) = delete;

 private:
  pid_t pid_ = -1;
};

// A backend that names this install on a usual port is told apart by whose it is: one of this user
// owned by another application is another window's; one that another user of the computer runs
// is theirs, whatever owner it reports.
TEST(BackendPreflightScan, ABackendOfAnotherUserIsToldApartFromAnotherWindowsOne) {
  ENTER_PRIVATE_NETWORK();
  // Checked before anything is set up, because two of the three rows change to another user, which
  // the child can do only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  testkit::TempHome home;
  const std::string install_id = testkit::own_install_id(home);
  const std::string foreign_owner = desktop_backend_owner::new_owner_token();
  const base::Json owned = testkit::owned_health_document(install_id, foreign_owner);
  base::Json unowned = owned;
  unowned.erase("desktop_owner");
  constexpr uid_t kNobody = 65534;
  // The first two rows carry the same health document and differ only in the uid, so the change
  // from "desktop_owned_backend_active" to "other_user_backend_active" can come only from the
  // socket's owner. The third drops the reported owner and must keep the code of the second.
  struct Case {
    const char* name;
    uid_t uid;
    // A reference, so both documents have to outlive the table.
    const base::Json& health;
    BackendPortVerdict verdict;
    const char* sentence;  // what the user reads when a repair is refused for it
  };
  const Case cases[] = {
      {"another application of this user", ::geteuid(), owned, {K::blocking, 8888, "desktop_owned_backend_active"},
       "Quit the other desktop app instance"},
      {"another user, reporting an owner", kNobody, owned, {K::blocking, 8888, "other_user_backend_active"},
       "of another user of this computer is running on port 8888"},
      {"another user, reporting none", kNobody, unowned, {K::blocking, 8888, "other_user_backend_active"},
       "ask that user to quit BRIX Bot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerAs listener(c.uid, 8888,
                        testkit::LoopbackServer::answer(200, "OK", base::dump_json(c.health),
                                                        "Content-Type: application/json\r\n"));
    auto verdicts = preflight::backend::check_backend_capabilities({});
    ASSERT_EQ(verdicts, std::vector<BackendPortVerdict>{c.verdict});
    // The callback has no answer for any port, so the wording must come from the verdict itself.
    auto sentence = backend_activity::blocking_sentence(verdicts, [](std::uint16_t) { return std::nullopt; });
    ASSERT_TRUE(sentence.has_value());
    EXPECT_NE(sentence->find(c.sentence), std::string::npos) << *sentence;
  }
}

// Nothing listens in the fresh namespace, and passing no port makes the verification walk its
// default range. The log shows which ports it tried.
TEST(OwnedBackendScan, SilentDefaultPortsAreEachSkippedInOrder) {
  ENTER_PRIVATE_NETWORK();
  testkit::TempHome home;
  std::string token = desktop_backend_owner::new_owner_token();
  auto record = testkit::write_owner_record(home, token, 1, 8888);
  testkit::CapturedLog log;
  auto check = desktop_backend_owner::verify_owned_backend(record, std::chrono::seconds(2), std::nullopt, false);
    ASSERT_TRUE(std::holds_alternative<desktop_backend_owner::NotFound>(check));
    EXPECT_EQ(std::get<desktop_backend_owner::NotFound>(check).reason, "owned_backend_not_found");
    std::vector<std::string> skipped;
    for (const auto& r : log.records()) {
      if (r.message.find("Desktop-owned backend probe skipped port") != std::string::npos) {
        // The text from " after" onwards is cut off, so that the comparison covers the port and
        // not the rest of the message.
        skipped.push_back(r.message.substr(0, r.message.find(" after")));
      }
    }
    // From 8888 to 8908 with both ends included: 8908 - 8888 + 1 = 21.
    ASSERT_EQ(skipped.size(), 21u);
    EXPECT_EQ(skipped.front(), "Desktop-owned backend probe skipped port 8888");
    EXPECT_EQ(skipped.back(), "Desktop-owned backend probe skipped port 8908");
}

TEST(DesktopAuthDiscovery, FindsAnAttachableBackendAndAdoptsItsPort) {
  ENTER_PRIVATE_NETWORK();
  testkit::AuthApp app;
  {
    auto nothing = app.invoke("desktop_auth");
    EXPECT_EQ(nothing.error, desktop_auth::kNotReadyText);
  }
  testkit::own_install_id(app.home);
  testkit::RunningStandin standin(app.home, {.port = 8891});
  testkit::write_desktop_secret(app.home.studio_home(), "discovered-secret");
  auto answer = app.invoke("desktop_auth");
  ASSERT_TRUE(answer.value.contains("access_token")) << answer.error;
  // Discovery has to leave its result behind in two places, the backend state and the diagnostics,
  // and both must name the same port.
  EXPECT_EQ(app.state->data.lock()->validated_port, std::optional<std::uint16_t>(8891));
  auto backend = app.diagnostics->data.lock()->backend;
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->backend_kind, "attached_external");
  EXPECT_EQ(backend->reported_port, std::optional<std::uint16_t>(8891));
}

}  // namespace
}  // namespace rorer_edazuri
