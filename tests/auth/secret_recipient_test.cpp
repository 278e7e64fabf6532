/*
 * Tests the check that decides, from the kernel's socket tables, which process would receive the
 * desktop secret on a port. The first test feeds the table parser fixed text. The next two open
 * real listeners and compare their holder with a recorded pid. The last confirms that the HTTP
 * shutdown consults this check before it connects.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/backend/backend_stop.h"
#include "app/backend/secret_recipient.h"
#include "auth_fixture.h"
#include "platform/listening_sockets.h"
#include "support/loopback_server.h"
#include "support/studio_standin.h"

namespace rorer_edazuri {
namespace {

using desktop_backend_owner::check_secret_recipient;
using Kind = desktop_backend_owner::SecretRecipient::Kind;

// In these tables state 0A is a listening socket and 01 an established connection, and both
// address and port are hexadecimal. A row counts if it listens on the wanted port at an address
// that takes connections to 127.0.0.1.
TEST(ListeningSockets, ReadsTheKernelTablesForLoopbackListenersOnly) {
  // Port 0x22B8 = 8888. Addresses as the kernel prints them: 127.0.0.1 is 0100007F.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:22B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1\n"
      "   1: 00000000:22B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4343 1\n"
      "   2: 0200A8C0:22B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4444 1\n"
      "   3: 0100007F:22B8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 4545 1\n"
      "   4: 0100007F:22B9 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4646 1\n"
      "   5: garbage\n";
  // Rows 0 and 1 pass. Row 2 has another address, row 3 is a connection, row 4 has port 22B9,
  // which is 8889, and row 5 must be skipped without spoiling the rest.
  auto v4 = platform::parse_tcp_table(tcp, false, 8888);
  ASSERT_EQ(v4.size(), 2u);  // the loopback and the wildcard listener; not 192.168.0.2, not a connection
  EXPECT_EQ(v4[0].inode, 4242u);
  EXPECT_EQ(v4[0].uid, 1000u);
  EXPECT_EQ(v4[1].inode, 4343u);

  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:22B8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 5151 1\n"
      "   1: 0000000000000000FFFF00000100007F:22B8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 5252 1\n"
      "   2: 00000000000000000000000001000000:22B8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 5353 1\n";
  auto v6 = platform::parse_tcp_table(tcp6, true, 8888);
  ASSERT_EQ(v6.size(), 2u);  // the dual-stack wildcard and the mapped loopback; ::1 never takes IPv4
  EXPECT_EQ(v6[0].inode, 5151u);
  EXPECT_EQ(v6[1].inode, 5252u);
}

TEST(SecretRecipient, OnlyTheRecordedProcessTreeMayReceiveTheSecret) {
  testkit::LoopbackServer server([](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(200, "OK", ""); });
  // This test process holds the listening socket.
  EXPECT_EQ(check_secret_recipient(server.port(), static_cast<std::uint32_t>(::getpid())).kind, Kind::ours);
  // Without a recorded pid there is no process to compare with, and this listener is accepted.
  EXPECT_EQ(check_secret_recipient(server.port(), std::nullopt).kind, Kind::ours);

  testkit::Bystander other;
  // The listener is the same as before and only the expected pid changes, so the refusal comes
  // from the process comparison alone.
  auto refused = check_secret_recipient(server.port(), static_cast<std::uint32_t>(other.pid()));
  EXPECT_EQ(refused.kind, Kind::not_ours);
  EXPECT_EQ(refused.reason, "the process listening on 127.0.0.1:" + std::to_string(server.port()) +
                                " is not the backend this application started");

  // An empty port has a kind of its own, so callers can tell "no one there" from "someone else
  // there".
  EXPECT_EQ(check_secret_recipient(testkit::free_loopback_port(), std::nullopt).kind, Kind::nothing_listens);
}

TEST(SecretRecipient, AListenerInAChildOfTheRecordedProcessIsOurs) {
  testkit::TempHome home;
  std::uint16_t port = testkit::free_loopback_port();
  testkit::RunningStandin standin(home, {.port = port});
  // The stand-in holds the socket itself; the test process is its parent, so it counts as well.
  EXPECT_EQ(check_secret_recipient(port, static_cast<std::uint32_t>(standin.pid())).kind, Kind::ours);
  EXPECT_EQ(check_secret_recipient(port, static_cast<std::uint32_t>(::getpid())).kind, Kind::ours);
}

// The stranger would accept any login and hand out tokens, so nothing in its answers could stop
// the shutdown.
TEST(SecretRecipient, TheHttpShutdownSendsNoSecretToAStranger) {
  testkit::TempHome home;
  testkit::write_desktop_secret(home.studio_home(), "canary-shutdown-secret");
  testkit::LoopbackServer stranger([](const testkit::SeenRequest&) {
    return testkit::LoopbackServer::answer(200, "OK", R"({"access_token":"a","refresh_token":"r"})");
  });
  testkit::Bystander recorded;
  EXPECT_FALSE(process::request_http_shutdown(stranger.port(), "Adopted backend", static_cast<std::uint32_t>(recorded.pid())));
  // Stricter than looking for the secret in the traffic: not even a connection may be opened, so
  // the decision has to be made before any request.
  EXPECT_EQ(stranger.connections_accepted(), 0);
}

}  // namespace
}  // namespace rorer_edazuri
