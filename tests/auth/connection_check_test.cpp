/*
 * Drives the HTTP shutdown of the stop path and the ownership verification against real sockets on
 * loopback ports, and checks that the desktop secret goes out only when an accepted process
 * listens at the far end. The secrets written to disk contain the word canary, so a search of the
 * bytes a listener received shows whether one got there. PortListener covers ports whose owner is
 * fixed before the call; HandingOverBackend covers a port that changes hands between the login and
 * the next request. Refusals are also matched against the captured log or the returned reason, so
 * a test cannot pass because of some unrelated failure.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "app/backend/backend_client.h"
#include "app/backend/backend_stop.h"
#include "app/backend/owned_backend_verification.h"
#include "auth_fixture.h"
#include "base/json.h"
#include "platform/process.h"
#include "support/capture_log.h"
#include "support/port_listener.h"
#include "support/studio_standin.h"

namespace rorer_edazuri {
namespace {

using namespace std::chrono_literals;
using testkit::ListenerForm;
using testkit::PortListener;

// Asks for a multi-user login and holds no tokens, so the shutdown that follows has only the
// secret to identify itself with. That makes the second request worth watching as well as the
// login.
const std::string kMultiLogin = R"({"login_required":true,"login_mode":"multi"})";

// Through the stop path's HTTP shutdown, whose login and shutdown both carry the secret.
TEST(BackendClient, TheSecretTravelsOnlyOnAConnectionThatEndsAtOurBackend) {
  // Selects the process id handed over as the recorded backend. With none the optional stays
  // empty, and only the user who owns the listener decides: the dual-stack row passes and the rows
  // of another user are refused.
  enum class Recipient { none, test_process, listener, bystander };
  struct Row {
    std::string name;
    std::optional<ListenerForm> form;  // none: nothing listens
    bool other_user;
    bool ours_beside;  // our own 127.0.0.1 listener on the same port as well
    Recipient recipient;
    std::string expect;  // "stopped", or what the failure line says
  };
  // The second row passes the test process as the recorded backend while the listener has a
  // process id of its own, so a child of the backend has to be accepted. The bystander row has the
  // same user and the same form as the first one and differs only in the process id, which alone
  // must turn "stopped" into a refusal.
  const Row rows[] = {
      {"ours on 127.0.0.1", ListenerForm::ipv4_loopback, false, false, Recipient::listener, "stopped"},
      {"ours on 0.0.0.0, in a child of the backend", ListenerForm::ipv4_any, false, false, Recipient::test_process,
       "stopped"},
      {"ours dual-stack, no backend process known", ListenerForm::ipv6_dual_stack, false, false, Recipient::none,
       "stopped"},
      {"ours, but not the recorded backend", ListenerForm::ipv4_loopback, false, false, Recipient::bystander,
       "is not the backend this application started"},
      {"another user's on 127.0.0.1", ListenerForm::ipv4_loopback, true, false, Recipient::none,
       "belongs to another user"},
      {"another user's IPv6-only [::] beside ours", ListenerForm::ipv6_only_any, true, true, Recipient::test_process,
       "stopped"},
      {"another user's [::ffff:0.0.0.0]", ListenerForm::ipv4_mapped_any, true, false, Recipient::none,
       "belongs to another user"},
      {"nothing", std::nullopt, false, false, Recipient::none, "connect to 127.0.0.1:"},
  };
  // Limits no busy machine can miss: a row that is refused is refused at once, whatever they are.
  base::ScopedTimeLimit accept(backend_client::kAcceptWaitLimit, 60s);
  base::ScopedTimeLimit connect(backend_client::kStopConnectLimit, 60s);
  base::ScopedTimeLimit io(backend_client::kStopIoLimit, 60s);
  base::ScopedTimeLimit exchange(backend_client::kStopExchangeLimit, 120s);
  testkit::TempHome home;
  testkit::write_desktop_secret(home.studio_home(), "canary-login-secret");
  // Supplies the process id of something other than the listener, for the row in which the user
  // matches but the process does not.
  testkit::Bystander bystander;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new port for each row keeps the listeners and connections of the previous row out of this
    // one.
    std::uint16_t port = testkit::free_loopback_port();
    std::optional<PortListener> listener;
    std::optional<PortListener> ours;
    if (row.form) {
      listener.emplace(*row.form, port, row.other_user ? std::optional<uid_t>(testkit::kOtherUser) : std::nullopt,
                       testkit::http_answer(200, kMultiLogin));
    }
    if (row.ours_beside) {
      ours.emplace(ListenerForm::ipv4_loopback, port, std::nullopt, testkit::http_answer(200, kMultiLogin));
    }
    std::optional<std::uint32_t> recipient;
    switch (row.recipient) {
      case Recipient::none: break;
      case Recipient::test_process: recipient = platform::current_process_id(); break;
      // Dereferences the optional listener, so a row may use this recipient only if it also has a
      // form. The row in which nothing listens uses none.
      case Recipient::listener: recipient = static_cast<std::uint32_t>(listener->pid()); break;
      case Recipient::bystander: recipient = static_cast<std::uint32_t>(bystander.pid()); break;
    }
    testkit::CapturedLog log;
    bool stopped = process::request_http_shutdown(port, "Spawned backend", recipient);
    EXPECT_EQ(stopped, row.expect == "stopped");
    // The fixed prefix with the port and the reason of the row are looked for separately, as other
    // text may stand between them.
    if (!stopped) {
      EXPECT_TRUE(log.contains(log::Level::Warn, "Spawned backend exact-port HTTP shutdown failed on port " +
                                                     std::to_string(port) + ": "));
      bool said = false;
      for (const auto& line : log.messages()) said = said || line.find(row.expect) != std::string::npos;
      EXPECT_TRUE(said) << row.expect << "\n" << testing::PrintToString(log.messages());
    }
    // Joins what both listeners received, and counts an absent one as having received nothing.
    std::string reached = (listener ? listener->received() : "") + (ours ? ours->received() : "");
    // Works in both directions: a row that stopped must have delivered the secret, and a refused
    // row must not have. Without the first half, a client that never sent anything would pass.
    EXPECT_EQ(reached.find("canary") != std::string::npos, stopped) << reached;
    if (row.ours_beside) {
      EXPECT_EQ(listener->received(), "") << "the IPv6-only listener never sees 127.0.0.1";
    }
  }
}

// credential_header gives either the complete header line or an error. A carriage return and line
// feed inside the value would end the header early and let the rest of the value stand as a header
// of its own, as "X-Injected: 1" would here.
TEST(BackendClient, ACredentialWithAControlCharacterNeverBecomesAHeader) {
  using Kind = backend_client::Credential::Kind;
  struct Row {
    Kind kind;
    std::string value;
    std::optional<std::string> header;
  };
  // The ü shows that bytes above the ASCII range are kept as they are, while 0x7f counts as a
  // control character. The value with the NUL is built with an explicit length of 3, because a
  // plain literal would end at the NUL and leave just "a".
  const Row rows[] = {
      {Kind::bearer_token, "tok", "Authorization: Bearer tok"},
      {Kind::desktop_secret, "s3cret ü", "X-Desktop-Secret: s3cret ü"},
      {Kind::desktop_secret, "a\r\nX-Injected: 1", std::nullopt},
      {Kind::bearer_token, "a\nb", std::nullopt},
      {Kind::bearer_token, std::string("a\0b", 3), std::nullopt},
      {Kind::desktop_secret, "a\x7f", std::nullopt},
  };
  for (const Row& row : rows) {
    auto header = backend_client::credential_header({row.kind, row.value});
    EXPECT_EQ(header.ok(), row.header.has_value()) << row.value;
    if (header) {
      EXPECT_EQ(*header, *row.header);
    } else {
      EXPECT_EQ(header.error().find(row.value), std::string::npos) << "the refusal never quotes it";
    }
  }
}

// The stop path refuses such a secret too, after a multi-user login, instead of sending it.
TEST(BackendClient, TheHttpShutdownNeverSendsASecretWithALineBreak) {
  testkit::TempHome home;
  // The break stands in the middle of the secret, so trimming the end of the file cannot remove
  // it.
  testkit::write_file(home.studio_home() / "auth" / ".desktop_secret", "canary\r\nX-Injected: yes\n");
  std::uint16_t port = testkit::free_loopback_port();
  PortListener backend(ListenerForm::ipv4_loopback, port, std::nullopt, testkit::http_answer(200, kMultiLogin));
  testkit::CapturedLog log;
  // The recorded backend is the listener itself, which lets the process check pass and leaves the
  // secret as the reason for the refusal.
  EXPECT_FALSE(process::request_http_shutdown(port, "Spawned backend", static_cast<std::uint32_t>(backend.pid())));
  EXPECT_TRUE(log.contains(log::Level::Warn, "cannot be sent in a request header"));
  // Looks for a real line break before the name. A login body may hold the same secret in JSON,
  // but there the break is written as backslash escapes and does not match.
  EXPECT_EQ(backend.received().find("\r\nX-Injected"), std::string::npos) << backend.received();
}

// A backend of ours on 127.0.0.1 that answers with `handler` and, once it has read the request
// that `hand_over_after` picks, lets its port go to a listener of another user before it answers,
// as a backend that exits between two requests would.
class HandingOverBackend {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  // The socket is bound and listening before the constructor returns, so a client may connect as
  // soon as it knows port(), even if the thread has not run yet.
  HandingOverBackend(Handler handler, std::function<bool(const std::string&)> hand_over_after)
      : handler_(std::move(handler)), hand_over_after_(std::move(hand_over_after)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // The accepted connections keep the port; the next listener may take it only with this set.
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays zero, which lets the kernel pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("the test backend could not listen");
    }
    // Reads back the port the kernel picked. Callers need it, and so does the listener that later
    // takes over the same number.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Comes last because serve() uses the descriptor and the port, which have to be set by then.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the descriptor is closed, so serve() cannot poll or accept on a
  // number that is already closed. After a hand-over the descriptor is -1 and is not closed a
  // second time.
  ~HandingOverBackend() {
    stopping_ = true;
    thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  // The listener of the other user that took the port, once it has.
  PortListener* thief() { return thief_ ? &*thief_ : nullptr; }

 private:
  // Serves one connection at a time and one request on each. The loop ends when the destructor
  // asks for it or when the port has been given away.
  void serve() {
    while (!stopping_ && listen_fd_ >= 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Waits at most 50 ms, so that a request to stop is noticed even if no client ever connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      // Collects the request until its head and the announced body are complete. A pause of 300 ms
      // or a closed connection ends the reading too, and the handler then gets what has arrived.
      for (;;) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 300) <= 0) break;
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto length_at = request.find("Content-Length: ");
        // A missing header gives npos, which is larger than end, so the length is 0; a match
        // inside the body is ignored the same way. The 16 is the length of "Content-Length: ".
        // With the head ending at 120 and a length of 20, reading stops at 120 + 4 + 20 = 144
        // bytes.
        std::size_t length = length_at < end ? std::stoul(request.substr(length_at + 16)) : 0;
        if (request.size() >= end + 4 + length) break;
      }
      std::string answer = handler_(request);
      // The port changes hands before the answer is written. The client cannot act on the answer
      // until then, so its next connection is certain to meet the new listener.
      if (hand_over_after_(request)) {
        ::close(listen_fd_);
        // Ends the loop in serve() and tells the destructor that there is nothing left to close.
        listen_fd_ = -1;
        thief_.emplace(ListenerForm::ipv4_loopback, port_, testkit::kOtherUser, testkit::http_answer(200, "{}"));
      }
      (void)!::write(client, answer.data(), answer.size());
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
  }

  Handler handler_;
  std::function<bool(const std::string&)> hand_over_after_;
  // Is -1 before the socket exists and again after the port was handed over.
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::optional<PortListener> thief_;
  std::thread thread_;
};

// Searching backwards from position 0 makes this a test of the prefix. The space after the path
// keeps longer paths from matching.
bool is_login(const std::string& request) { return request.rfind("POST /api/auth/desktop-login ", 0) == 0; }

TEST(BackendClient, TheHttpShutdownSendsNothingToAListenerThatTookThePortAfterTheLogin) {
  testkit::TempHome home;
  testkit::write_desktop_secret(home.studio_home(), "canary-shutdown-secret");
  // The login itself triggers the hand-over. The test process owns the first listener and is
  // passed as the recorded backend, so the login is let through and only the connection after it
  // can be refused.
  HandingOverBackend backend([](const std::string&) { return testkit::http_answer(200, kMultiLogin); }, is_login);
  testkit::CapturedLog log;
  bool stopped = process::request_http_shutdown(backend.port(), "Spawned backend", platform::current_process_id());
  EXPECT_FALSE(stopped) << "the shutdown was never sent, so the stop goes on with the console break";
  // Proves that the login arrived and the port changed hands. Without it the search below would
  // have no listener to look at.
  ASSERT_NE(backend.thief(), nullptr);
  EXPECT_EQ(backend.thief()->received().find("canary"), std::string::npos) << backend.thief()->received();
  EXPECT_TRUE(log.contains(log::Level::Warn, "Spawned backend exact-port HTTP shutdown failed on port " +
                                                 std::to_string(backend.port()) + ": the process listening on 127.0.0.1:" +
                                                 std::to_string(backend.port()) + " belongs to another user"));
}

TEST(BackendClient, TheVerificationSendsNoCredentialToAListenerThatTookThePortAfterTheLogin) {
  testkit::TempHome home;
  std::string token = desktop_backend_owner::new_owner_token();
  std::string id = testkit::own_install_id(home);
  testkit::write_desktop_secret(home.studio_home(), "canary-proof-secret");
  base::Json health = testkit::owned_health_document(id, token);
  // The handler refers to health, which is declared earlier and so outlives the serving thread.
  // The port is given up only after the login with the real secret; a login with the deliberately
  // invalid one leaves it in place.
  HandingOverBackend backend(
      [&](const std::string& request) {
        if (!is_login(request)) return testkit::http_answer(200, health.dump());
        // The invalid secret has to get a 401 here, since a backend that accepted it would not
        // have shown that it knows the right one.
        bool probe = request.find(desktop_backend_owner::kInvalidDesktopSecret) != std::string::npos;
        return testkit::http_answer(probe ? 401 : 200, kMultiLogin);
      },
      [](const std::string& request) { return is_login(request) && request.find("canary") != std::string::npos; });
  // Names this process and this port, so the record is true at first and becomes wrong only
  // through the hand-over.
  auto record = testkit::write_owner_record(home, token, platform::current_process_id(), backend.port());
  auto check = desktop_backend_owner::verify_owned_backend(record, 2s, backend.port(), true);
  auto* refused = std::get_if<desktop_backend_owner::Unmanageable>(&check);
  ASSERT_NE(refused, nullptr);
  // The reason must be the process. Another one would mean that the verification stopped before it
  // came to the changed listener.
  EXPECT_EQ(refused->reason, desktop_backend_owner::kProcessMismatch);
  ASSERT_NE(backend.thief(), nullptr);
  EXPECT_EQ(backend.thief()->received().find("canary"), std::string::npos) << backend.thief()->received();
}

}  // namespace
}  // namespace rorer_edazuri
