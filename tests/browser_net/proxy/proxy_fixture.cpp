/*
 * Implements the loopback ends the proxy tests talk through, a bounded client and a scripted
 * server, together with a fixture that starts a proxy whose name answers, dialling and settings
 * come from state the test controls. A request goes from the client to the proxy, which asks the
 * resolver hook for addresses and the dial hook for the real target, often the scripted server.
 * The hooks share one mutex-guarded state with the fixture's setters and getters, so a test may
 * change answers while the proxy runs. Separate helpers count sockets by matching the kernel's
 * tables with this process's descriptors.
 */
#include "browser_net/proxy/proxy_fixture.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "base/fs.h"
#include "base/text.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::testkit {

using Clock = std::chrono::steady_clock;

namespace {

// Answers a blocking descriptor that the caller must close, or -1 when nobody accepts on the port.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One read of what is there, waiting at most until `deadline`; 0 at the end, -1 on time-out.
long read_some(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
  // The time left is worked out anew on each pass, so a signal that interrupts the wait cannot
  // stretch the deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A remainder under one millisecond is cut to 0 and counts as timed out. Stopping here also
    // keeps a negative value from poll(), which would take it as no limit.
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    long n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A failed read, such as a reset, is reported as the end like an orderly close, so callers see
    // a negative result for a time-out only.
    return n < 0 ? 0 : n;
  }
}

}  // namespace

// A failed connect does not throw: fd_ stays -1, which connected() reports and the destructor
// skips.
TcpClient::TcpClient(std::uint16_t port) : fd_(connect_loopback(port)) {}
TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop drops what was taken and sends the
    // rest. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
    // would end the test process.
    long n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TcpClient::read_until(std::string_view marker, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  char buffer[16384];
  // The search covers all of pending_ on each pass, so a marker split between two reads is still
  // found.
  while (pending_.find(marker) == std::string::npos && !closed_) {
    long n = read_some(fd_, buffer, sizeof buffer, deadline);
    if (n < 0) break;
    if (n == 0) closed_ = true;
    pending_.append(buffer, static_cast<std::size_t>(std::max(n, 0L)));
  }
  // Hands over everything and leaves pending_ empty, including bytes that came after the marker: a
  // later read does not see them again.
  return std::exchange(pending_, {});
}

std::string TcpClient::read_to_end(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  char buffer[16384];
  while (!closed_) {
    // On a time-out closed_ stays false and the bytes so far are still answered, which is how a
    // caller tells a slow peer from a finished one.
    long n = read_some(fd_, buffer, sizeof buffer, deadline);
    if (n < 0) break;
    if (n == 0) closed_ = true;
    pending_.append(buffer, static_cast<std::size_t>(std::max(n, 0L)));
  }
  return std::exchange(pending_, {});
}

// Closes only the sending half: the peer reads an end of stream while this client can still read
// its answer.
void TcpClient::shut_down_sending() { ::shutdown(fd_, SHUT_WR); }

// ScriptedPeer

std::string ScriptedPeer::Connection::take(std::size_t n) {
  // Both calls stop at the end of the buffer, so asking for more than is there answers what there
  // is.
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

std::string ScriptedPeer::Connection::read_exact(std::size_t n) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  while (buffered_.size() < n) {
    // Reads no more than is still missing. With n = 6000 and nothing buffered, the first read asks
    // for 4096 bytes at most; if they all come, the next asks for 1904.
    long got = read_some(fd_, buffer, std::min(sizeof buffer, n - buffered_.size()), deadline);
    if (got <= 0) break;
    peer_.record(std::string_view(buffer, static_cast<std::size_t>(got)));
    buffered_.append(buffer, static_cast<std::size_t>(got));
  }
  return take(n);
}

std::string ScriptedPeer::Connection::read_head() {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  for (;;) {
    auto end = buffered_.find("\r\n\r\n");
    // Takes the head with its four closing bytes and leaves the start of a body in buffered_ for
    // the next read call.
    if (end != std::string::npos) return take(end + 4);
    long got = read_some(fd_, buffer, sizeof buffer, deadline);
    // On a close or time-out before the blank line, the script gets the unfinished head rather
    // than an error.
    if (got <= 0) return take(buffered_.size());
    peer_.record(std::string_view(buffer, static_cast<std::size_t>(got)));
    buffered_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string ScriptedPeer::Connection::read_to_end() {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  for (;;) {
    long got = read_some(fd_, buffer, sizeof buffer, deadline);
    if (got <= 0) return take(buffered_.size());
    peer_.record(std::string_view(buffer, static_cast<std::size_t>(got)));
    buffered_.append(buffer, static_cast<std::size_t>(got));
  }
}

void ScriptedPeer::Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ScriptedPeer::Connection::shut_down_sending() { ::shutdown(fd_, SHUT_WR); }

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname() reads it back; parallel
  // tests cannot collide on a fixed number.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted peer cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Taken after accept4() returns, since holding it through the wait would block record() and
      // the getters. stopping_ is then checked under the same lock that the destructor sets it
      // under, so no worker starts after that.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      ++connections_;
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        // The worker shuts its connection down when the script returns but leaves the descriptor
        // open. The number stays in open_fds_, so it must not be reused before the destructor has
        // finished with it.
        Connection connection(fd, *this);
        script_(connection);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  });
}

ScriptedPeer::~ScriptedPeer() {
  {
    // Shutting the connections down wakes workers blocked in a read. The lock ends with this block
    // because the acceptor and record() need it to finish, and joining them while holding it would
    // deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // accept() does not wake for a shutdown on every kernel: a last connection does.
  int waker = connect_loopback(port_);
  // The acceptor goes first: it alone adds to workers_ and open_fds_, so both can be walked
  // without the lock afterwards. Descriptors are closed last, once no worker can use them.
  acceptor_.join();
  if (waker >= 0) ::close(waker);
  for (auto& worker : workers_) worker.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
}

void ScriptedPeer::record(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.append(bytes);
}

std::string ScriptedPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

int ScriptedPeer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

// ProxyFixture

struct ProxyFixture::Seams {
  // Guards every field below; the hooks run on the proxy's threads while the test calls the
  // setters and getters.
  std::mutex mutex;
  // For each name, the answers in turn, each a whole list of addresses; `lookups` counts how many
  // turns a name has used.
  std::map<std::string, std::vector<std::vector<base::IpAddress>>> names;
  std::map<std::string, std::size_t> lookups;
  std::optional<std::vector<base::IpAddress>> probe_answer;
  int probes = 0;
  // Keyed by the address's text without a port, as is passed_through, so one entry covers every
  // port of the address.
  std::map<std::string, std::uint16_t> routes;
  std::set<std::string> passed_through;
  std::vector<browser_proxy::SocketAddress> dialled;
  browser_proxy::SystemProxyConfig settings;
  std::chrono::milliseconds unknown_name_delay{0};
  int unknown_running = 0;
};

namespace {

// This process's sockets, by inode: the kernel's tables list every process's.
std::set<std::string> sockets_of_this_process() {
  std::set<std::string> ours;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code unreadable;
    // A descriptor may close between the listing and this call; the link then reads as empty and
    // is passed over.
    std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    // Keeps the digits between the brackets: "socket:[12345]" has 14 characters, so 5 are taken
    // from position 8, giving "12345".
    if (target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  return ours;
}

// Hands each row of a table of /proc/net (the heading too) to `row`, split into its fields; false
// when the table cannot be read.
bool for_each_row(const std::string& table, const std::function<void(const std::vector<std::string_view>&)>& row) {
  auto text = base::read_file(table);
  if (!text) return false;
  for (std::string_view line : base::split(*text, '\n')) {
    std::vector<std::string_view> fields;
    for (std::string_view field : base::split(line, ' ')) {
      // Columns are padded with runs of spaces, which split into empty fields; dropping them keeps
      // the field numbers stable. The views point into `text`, so `row` must copy whatever it
      // wants to keep.
      if (!field.empty()) fields.push_back(field);
    }
    row(fields);
  }
  return true;
}

}  // namespace

int held_connections_to(std::uint16_t port) {
  std::set<std::string> ours = sockets_of_this_process();
  // Rows of "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."; addresses as
  // hexadecimal "ADDR:PORT". State 0A is a listener.
  int held = 0;
  bool read = for_each_row("/proc/net/tcp", [&](const std::vector<std::string_view>& fields) {
    // Skips the heading and any row too short to have an inode field.
    if (fields.size() < 10 || fields[0] == "sl") return;
    auto remote_port = fields[2].substr(fields[2].find(':') + 1);
    if (std::stoi(std::string(remote_port), nullptr, 16) != port || fields[3] == "0A") return;
    held += ours.contains(std::string(fields[9]));
  });
  // An unreadable table gives -1, so a test waiting for 0 does not take it for a table without
  // connections.
  return read ? held : -1;
}

std::size_t socket_table_sockets() {
  std::set<std::string> ours = sockets_of_this_process();
  // Rows of "sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode"; Eth is the netlink protocol.
  const std::string socket_table = std::to_string(NETLINK_SOCK_DIAG);
  std::size_t held = 0;
  for_each_row("/proc/net/netlink", [&](const std::vector<std::string_view>& fields) {
    // The table lists netlink sockets of every protocol, so the protocol is checked before the
    // inode.
    if (fields.size() < 10 || fields[1] != socket_table) return;
    held += ours.contains(std::string(fields[9]));
  });
  return held;
}

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

std::size_t entries_in(const std::string& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    // Only counts entries, so "." and "..", which the iterator skips, are not included; a folder
    // that cannot be opened gives 0.
    ++count;
  }
  return count;
}

void spawn_detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// Throws on text that is not an address, so a mistyped literal fails the test where it stands.
base::IpAddress ip(std::string_view text) {
  auto parsed = base::IpAddress::parse(text);
  if (!parsed) throw std::invalid_argument(std::string(text));
  return *parsed;
}

ProxyFixture::ProxyFixture(base::TaskSpawner blocking) : ProxyFixture(std::move(blocking), {}) {}

ProxyFixture::ProxyFixture(std::vector<std::string> dns_servers, std::optional<std::size_t> lookup_share)
    : ProxyFixture(spawn_detached, std::move(dns_servers), lookup_share) {}

ProxyFixture::ProxyFixture(base::TaskSpawner blocking, std::vector<std::string> dns_servers,
                           std::optional<std::size_t> lookup_share)
    : seams_(std::make_shared<Seams>()) {
  browser_proxy::ProxyOptions options;
  options.io_threads = kLanes;
  if (lookup_share) options.lookup_share = *lookup_share;
  options.blocking = std::move(blocking);
  options.dns_servers = std::move(dns_servers);
  // The resolver hook is installed only when no name servers were given. The test reads
  // options.dns_servers because the parameter has already been moved from.
  if (options.dns_servers.empty()) {
    // Each hook captures the shared pointer by value rather than the fixture, so a hook still
    // running after the fixture is gone has valid state.
    options.resolve = [seams = seams_](const std::string& host,
                                       std::uint16_t) -> base::Result<std::vector<base::IpAddress>> {
      std::unique_lock<std::mutex> lock(seams->mutex);
      // Only a name that has no answers and is not a probe takes the slow path, and only when a
      // delay is set.
      if (!host.starts_with("vozev-") && !seams->names.contains(host) && seams->unknown_name_delay.count() > 0) {
        auto delay = seams->unknown_name_delay;
        ++seams->unknown_running;
        // The lock is released for the sleep, or one slow name would stall every other lookup, the
        // dialler and the test's own getters. The delay was copied beforehand because a setter may
        // change it meanwhile.
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
        --seams->unknown_running;
        return base::err("no answer");
      }
      if (host.starts_with("vozev-") && host.ends_with(".com")) {
        ++seams->probes;
        if (!seams->probe_answer) return base::err("no such name");
        return *seams->probe_answer;
      }
      auto found = seams->names.find(host);
      if (found == seams->names.end()) return base::err("no such name");
      std::size_t turn = seams->lookups[host]++;
      // The last list repeats once the turns run out: with two lists, lookups use indexes 0, 1, 1
      // and so on.
      return found->second[std::min(turn, found->second.size() - 1)];
    };
  }
  options.dial = [seams = seams_](const browser_proxy::SocketAddress& target) -> std::optional<browser_proxy::SocketAddress> {
    std::lock_guard<std::mutex> lock(seams->mutex);
    // Recorded before the decision, so dialled() also shows addresses that are then refused.
    seams->dialled.push_back(target);
    // Checked before the routes, so an address in both sets is dialled unchanged.
    if (seams->passed_through.contains(target.ip.to_string())) return target;
    auto found = seams->routes.find(target.ip.to_string());
    if (found == seams->routes.end()) return std::nullopt;
    return browser_proxy::SocketAddress{base::IpAddress::v4(127, 0, 0, 1), found->second};
  };
  options.settings = [seams = seams_] {
    std::lock_guard<std::mutex> lock(seams->mutex);
    return seams->settings;
  };
  proxy_ = std::make_unique<BrowserProxy>(std::move(options));
}

ProxyFixture::~ProxyFixture() = default;

void ProxyFixture::answer_name(const std::string& name, std::vector<base::IpAddress> addresses) {
  answer_name_in_turn(name, {std::move(addresses)});
}

// `answers` needs at least one list, because the resolver hook falls back to the last. Replacing a
// name's answers keeps its count of lookups: after two lookups, a new pair of lists starts at its
// second.
void ProxyFixture::answer_name_in_turn(const std::string& name, std::vector<std::vector<base::IpAddress>> answers) {
  std::lock_guard<std::mutex> lock(seams_->mutex);
  seams_->names[name] = std::move(answers);
}

void ProxyFixture::fail_unknown_names_after(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(seams_->mutex);
  seams_->unknown_name_delay = delay;
}

int ProxyFixture::unknown_lookups_running() const {
  std::lock_guard<std::mutex> lock(seams_->mutex);
  return seams_->unknown_running;
}

void ProxyFixture::answer_probe(std::optional<std::vector<base::IpAddress>> addresses) {
  std::lock_guard<std::mutex> lock(seams_->mutex);
  seams_->probe_answer = std::move(addresses);
}

int ProxyFixture::probes() const {
  std::lock_guard<std::mutex> lock(seams_->mutex);
  return seams_->probes;
}

void ProxyFixture::route(const base::IpAddress& address, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(seams_->mutex);
  seams_->routes[address.to_string()] = port;
}

void ProxyFixture::pass_through(const base::IpAddress& address) {
  std::lock_guard<std::mutex> lock(seams_->mutex);
  seams_->passed_through.insert(address.to_string());
}

std::vector<browser_proxy::SocketAddress> ProxyFixture::dialled() const {
  std::lock_guard<std::mutex> lock(seams_->mutex);
  return seams_->dialled;
}

bool ProxyFixture::dialled_ip(const base::IpAddress& address) const {
  // dialled() returns a copy made under the lock, so the loop runs without holding it.
  for (const auto& target : dialled()) {
    if (target.ip == address) return true;
  }
  return false;
}

void ProxyFixture::use_settings(browser_proxy::SystemProxyConfig settings) {
  std::lock_guard<std::mutex> lock(seams_->mutex);
  seams_->settings = std::move(settings);
}

bool ProxyFixture::lanes_asleep() const {
  std::size_t asleep = 0;
  for (const auto& thread : threads_of_this_process()) {
    if (!thread.name.starts_with("browser-proxy-")) continue;
    // One busy lane settles the answer, so the rest are not looked at.
    if (!asleep_in_event_wait(thread)) return false;
    ++asleep;
  }
  // Comparing with the full number keeps a lane whose thread is not yet there, or not yet named,
  // from passing as asleep.
  return asleep == kLanes;
}

std::uint16_t ProxyFixture::public_port() {
  auto address = proxy_->shared_proxy_address();
  // Throws the proxy's error when the listener cannot start, which ends the test with the cause
  // instead of a connection to a wrong port.
  if (!address) throw std::runtime_error(address.error());
  return static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
}

std::string ProxyFixture::exchange(std::string_view request) {
  TcpClient client(public_port());
  client.send(request);
  // Returns when the proxy closes, or after the default limit with what has arrived; a request
  // that keeps its connection open therefore costs the whole limit.
  return client.read_to_end();
}

}  // namespace rorer_edazuri::testkit
