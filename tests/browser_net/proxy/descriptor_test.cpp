// The proxy's descriptors and the rest of the shell: none of them reaches a program started later
// (WebKit starts its processes letting them keep every descriptor that is not close-on-exec), a
// closed tab's port stops accepting though such programs live on, and at a low limit on open
// files the proxy refuses at its share instead of taking the whole table.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "app/browser_net/proxy/descriptor_budget.h"
#include "app/browser_net/proxy/proxy_limits.h"
#include "base/fs.h"
#include "base/unique_fd.h"
#include "browser_net/proxy/dns_standin.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "support/capture_log.h"
#include "support/peer_process.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

extern char** environ;

namespace rorer_edazuri::testkit {
namespace {

using namespace std::chrono_literals;

// A program started the way WebKit starts its web and network processes: it keeps every
// descriptor that is not close-on-exec. It lives until the object is dropped.
class InheritingChild {
 public:
  InheritingChild() {
    char sleep[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    // posix_spawn returns once the child has run its program, so close-on-exec has taken effect.
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~InheritingChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  InheritingChild(const InheritingChild&) = delete;
  InheritingChild& operator=(const InheritingChild&) = delete;

  // What each of its descriptors refers to ("socket:[123]", "pipe:[45]", a path, ...), once the
  // program is loaded: its dynamic loader holds each library it maps for a moment after the exec.
  std::multiset<std::string> descriptors() const {
    std::multiset<std::string> held;
    eventually([&] {
      held = read_descriptors();
      return std::none_of(held.begin(), held.end(), [](const std::string& target) {
        return target.find(".so") != std::string::npos && target.front() == '/';
      });
    }, 30s);
    return held;
  }
  bool started() const { return pid_ > 0; }

 private:
  std::multiset<std::string> read_descriptors() const {
    std::multiset<std::string> held;
    std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return held;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256];
      ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target);
      if (n > 0) held.insert(std::string(target, static_cast<std::size_t>(n)));
    }
    ::closedir(dir);
    return held;
  }

  pid_t pid_ = -1;
};

// The C library reads its locale's files for a message on any thread, without close-on-exec, for
// a moment: a program started then holds that copy. They are never the proxy's.
bool opened_by_the_c_library(const std::string& target) {
  return target == "/etc/locale.alias" || target.starts_with("/usr/lib/locale/") ||
         target.starts_with("/usr/share/locale/");
}

std::string describe(const std::multiset<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += item + " ";
  return text;
}

TEST(Inheritance, AProgramStartedLaterHoldsNoneOfTheProxysDescriptors) {
  DnsStandIn dns;
  dns.answer("pub.test", {ip("93.184.216.34")});
  dns.stay_silent_for("hung.test");
  std::atomic<bool> release{false};
  // An origin that keeps every connection open until the test ends.
  ScriptedPeer origin([&](ScriptedPeer::Connection& c) {
    c.read_head();
    c.write("HTTP/1.1 200 OK\r\n\r\nhello");
    eventually([&] { return release.load(); }, 30s);
  });
  InheritingChild before;
  ASSERT_TRUE(before.started());
  {
    // The proxy's own resolver, so that its sockets are among those looked for.
    ProxyFixture fixture({dns.server()});
    fixture.route(ip("93.184.216.34"), origin.port());
    auto tab = fixture.proxy().start_view_proxy(base::Url::parse("http://127.0.0.1:9/")->origin());
    ASSERT_TRUE(tab);
    // A plain request and a tunnel (with its kernel pipes) relaying, and a lookup under way.
    TcpClient plain(fixture.public_port());
    plain.send("GET http://pub.test/ HTTP/1.1\r\n\r\n");
    ASSERT_NE(plain.read_until("hello").find("hello"), std::string::npos);
    TcpClient tunnel(fixture.public_port());
    tunnel.send("CONNECT pub.test:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    ASSERT_NE(tunnel.read_until("hello").find("hello"), std::string::npos);
    TcpClient looking_up(port_of((*tab)->address()));
    looking_up.send("GET http://hung.test/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return dns.queries_for("hung.test") > 0; }));

    InheritingChild after;
    ASSERT_TRUE(after.started());
    auto held = after.descriptors();
    auto baseline = before.descriptors();
    std::multiset<std::string> leaked;
    for (const auto& item : held) {
      if (baseline.count(item) < held.count(item) && !opened_by_the_c_library(item)) leaked.insert(item);
    }
    EXPECT_TRUE(leaked.empty()) << "a program started later holds: " << describe(leaked);
    release = true;
  }
}

TEST(Inheritance, AClosedTabsPortRefusesWhileOtherTabsProcessesLive) {
  ProxyFixture fixture;
  auto tab = fixture.proxy().start_view_proxy(base::Url::parse("http://127.0.0.1:9/")->origin());
  ASSERT_TRUE(tab);
  std::uint16_t port = port_of((*tab)->address());
  TcpClient open_connection(port);
  ASSERT_TRUE(open_connection.connected());
  // Another tab's process, started while the tab's listener and connection exist, outlives it.
  InheritingChild other_tab;
  ASSERT_TRUE(other_tab.started());
  tab->reset();
  EXPECT_TRUE(eventually([&] { return !TcpClient(port).connected(); }, 10s)) << "the closed tab's port still accepts";
  open_connection.read_to_end(10s);
  EXPECT_TRUE(open_connection.closed()) << "the closed tab's connection is still open";
}

// Lowers this process's soft limit on open files for the life of the object.
class ScopedOpenFileLimit {
 public:
  explicit ScopedOpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = soft <= saved_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

std::size_t open_descriptors() { return entries_in("/proc/self/fd"); }

// Takes every descriptor this process may still open.
std::vector<base::UniqueFd> every_free_descriptor() {
  std::vector<base::UniqueFd> taken;
  for (;;) {
    base::UniqueFd filler(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!filler) return taken;
    taken.push_back(std::move(filler));
  }
}

// A loopback server in a Python process of its own, so that its descriptors do not count against
// this one's limit: a thread of this process waiting in accept() would hold a descriptor of the
// table, and one that retries a refused accept() would take the first that is freed. It runs
// `handle(connection)`, which `handler` defines, on a thread of its own for each connection.
class PythonServer {
 public:
  explicit PythonServer(std::string_view handler)
      : process_({"python3", "-c", std::string(kListen) + std::string(handler) + kServe}, dir_.path() / "server.log") {}

  // The port it announced; 0 when it announced none in time.
  std::uint16_t port() {
    std::string announced;
    if (!eventually([&] { return (announced = process_.output()).find('\n') != std::string::npos; }, 60s)) return 0;
    return static_cast<std::uint16_t>(std::stoi(announced));
  }

 private:
  static constexpr const char* kListen = R"(
import socket, threading
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1024)
print(server.getsockname()[1], flush=True)
)";
  static constexpr const char* kServe = R"(
while True:
    connection, _ = server.accept()
    threading.Thread(target=handle, args=(connection,), daemon=True).start()
)";
  TempDir dir_;
  PeerProcess process_;
};

constexpr std::string_view kEcho = R"(
def handle(connection):
    with connection:
        while True:
            data = connection.recv(4096)
            if not data:
                return
            connection.sendall(data)
)";

// Answers a request's head with a page that says "origin".
constexpr std::string_view kOrigin = R"(
def handle(connection):
    with connection:
        head = b""
        while b"\r\n\r\n" not in head:
            data = connection.recv(4096)
            if not data:
                return
            head += data
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin")
)";

TEST(DescriptorBudget, TheProxyRefusesAtItsShareAndServesAgainOnceConnectionsClose) {
  TempDir dir;
  PythonServer echo(kEcho);
  const std::uint16_t echo_port = echo.port();
  ASSERT_NE(echo_port, 0) << "the echo server did not start";

  // A limit at which this process's own descriptors and the clients' fit in the reserve with
  // room to spare: the reserve is a quarter of the limit, the clients an eighth.
  rlim_t limit = std::max<rlim_t>(1024, 8 * (open_descriptors() + 64));
  ScopedOpenFileLimit lowered(limit);
  ASSERT_TRUE(lowered.ok()) << "the hard limit is below " << limit;
  CapturedLog log;
  ProxyFixture fixture;
  fixture.answer_name("echo.test", {ip("93.184.216.50")});
  fixture.route(ip("93.184.216.50"), echo_port);
  std::uint16_t port = fixture.public_port();

  std::vector<std::unique_ptr<TcpClient>> tunnels;
  auto open_tunnel = [&]() -> std::string {
    auto client = std::make_unique<TcpClient>(port);
    if (!client->connected()) return "not connected";
    client->send("CONNECT echo.test:443 HTTP/1.1\r\n\r\n");
    std::string head = client->read_until("\r\n\r\n");
    if (head != kEstablished) return head;
    client->send("ping");
    if (client->read_until("ping") != "ping") return "no echo";
    tunnels.push_back(std::move(client));
    return head;
  };
  // Each tunnel holds its two sockets and a kernel pipe for each direction; the last ones may
  // copy instead where the share has room for their sockets but not for pipes.
  const std::size_t per_tunnel = browser_proxy::kConnectionDescriptors + 2 * browser_proxy::kSplicePipeDescriptors;
  const std::size_t fitting = browser_proxy::descriptor_share(limit) / per_tunnel;
  std::string refusal;
  for (std::size_t i = 0; i < fitting + per_tunnel && refusal.empty(); ++i) {
    std::string answer = open_tunnel();
    if (answer != kEstablished) refusal = answer;
  }
  // At its share the proxy answers at once, and says so in its log.
  EXPECT_GE(tunnels.size(), fitting);
  EXPECT_EQ(refusal, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(log.contains("browser proxy refuses new connections with 503"));

  // The rest of the shell still has descriptors for its own work.
  std::vector<base::UniqueFd> files;
  for (int i = 0; i < 16; ++i) {
    auto path = dir.path() / ("note-" + std::to_string(i));
    ASSERT_TRUE(base::atomic_write(path, "kept"));
    files.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(files.back().valid()) << "file " << i;
  }
  files.clear();

  // One tunnel ends, and the next is served.
  tunnels.erase(tunnels.begin());
  EXPECT_TRUE(eventually([&] { return open_tunnel() == kEstablished; }, 10s));
}

// The rest of the shell has taken every descriptor there is: each connection that arrives is
// still told so at once and closed without a reset once its request is read, the next one too
// (the spare descriptor that answers them comes back each time), and once descriptors are free
// the listener serves as before.
TEST(DescriptorBudget, AFullDescriptorTableNeverWedgesTheListener) {
  ProxyFixture fixture;
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  std::uint16_t port = fixture.public_port();
  const std::string request = "GET http://pub.test/ HTTP/1.1\r\n\r\n";
  // Lanes that have not yet looked for a first connection would look while the table is filled.
  ASSERT_TRUE(eventually([&] { return fixture.lanes_asleep(); }, 30s)) << "the lanes never went idle";
  // The clients' sockets are made first; then every descriptor this process may have is taken.
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(clients.back().valid());
  }
  ScopedOpenFileLimit lowered(open_descriptors() + 64);
  ASSERT_TRUE(lowered.ok());
  std::vector<base::UniqueFd> fillers = every_free_descriptor();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<ReadToEnd> answers;
  for (auto& client : clients) {
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    answers.push_back(read_to_end(client.get(), 20s));
    // The browser closes too; the descriptor it frees is taken again, so the table stays full.
    client.reset();
    fillers.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  fillers.clear();
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.bytes, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.closed_cleanly);
  }
  // The origin starts only now: its accepting thread retries a refused accept at once, and would
  // take the descriptor the proxy frees for its answer.
  ScriptedPeer origin([](ScriptedPeer::Connection& c) {
    c.read_head();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin");
  });
  fixture.route(ip("93.184.216.34"), origin.port());
  std::string last = fixture.exchange(request);
  EXPECT_NE(last.find("origin"), std::string::npos) << last;
}

// The shell has one descriptor left: the connection is accepted with it, and nothing is left for
// the upstream's socket. The browser is told the shell is short of descriptors (503), not that
// the target failed (502), and the request is not carried.
TEST(DescriptorBudget, ARequestWithNoDescriptorLeftForItsUpstreamGets503) {
  PythonServer origin(kOrigin);
  const std::uint16_t origin_port = origin.port();
  ASSERT_NE(origin_port, 0) << "the origin did not start";
  CapturedLog log;
  // Proxies of earlier tests in this process may still hold such sockets of their own.
  const std::size_t socket_table_sockets_before = socket_table_sockets();
  ProxyFixture fixture;
  fixture.route(ip("93.184.216.34"), origin_port);
  const std::string request = "GET http://93.184.216.34/ HTTP/1.1\r\n\r\n";
  const std::uint16_t port = fixture.public_port();
  // Lanes take connections as they come: these are sent until every lane has served one and so
  // holds the socket that tells it who opened a connection. They are refused by the proxy
  // itself, so no upstream connection is left closing.
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(fixture.exchange("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n"), kForbidden);
    return socket_table_sockets() == socket_table_sockets_before + ProxyFixture::kLanes;
  }, 30s)) << "a lane never served a connection";
  // Each connection wakes every lane, and a lane woken for one that another took may still be in
  // accept(), which holds a descriptor of the table until it returns: the table is filled once
  // every lane is back asleep, or it would have a hole when that accept() ends.
  ASSERT_TRUE(eventually([&] { return fixture.lanes_asleep(); }, 30s)) << "the lanes never went idle";

  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  ScopedOpenFileLimit lowered(open_descriptors() + 64);
  ASSERT_TRUE(lowered.ok());
  std::vector<base::UniqueFd> fillers = every_free_descriptor();
  fillers.pop_back();  // the one the proxy accepts the connection with
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  auto answer = read_to_end(client.get(), 20s);
  fillers.clear();
  EXPECT_EQ(answer.bytes, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(log.contains("refuses new connections")) << "the connection was refused at its accept, not answered";
  EXPECT_NE(fixture.exchange(request).find("origin"), std::string::npos);
}

}  // namespace
}  // namespace rorer_edazuri::testkit
