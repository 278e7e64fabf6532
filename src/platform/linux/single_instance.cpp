/*
 * Lets the first process to claim a name own a lock and a Unix stream socket, and lets later
 * starts pass it their arguments and working folder. claim() takes the lock, clears the socket
 * path, listens and starts the thread that runs State::serve(). hand_over_to_primary() connects to
 * the same path, sends one JSON object, ends its sending side and waits for a one-byte
 * acknowledgement. The lock alone decides who is first; the socket only carries messages, so its
 * path may be cleared only while the lock is held.
 */
#include "platform/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "platform/named_lock.h"
#include "platform/runtime_dir.h"

namespace rorer_edazuri::platform {

namespace {

constexpr std::string_view kLog = "rorer_edazuri::platform";
// 1,048,576 bytes: a message of exactly this size passes, one byte more is refused.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kAck = 'k';

base::Result<std::filesystem::path> socket_path(const std::string& name) {
  auto dir = user_runtime_dir();
  if (!dir) return dir;
  auto path = *dir / (name + ".sock");
  // On Linux sun_path holds 108 bytes, one of them for the closing zero, so a path of 107 bytes
  // passes and one of 108 is refused here instead of being cut short in address_of().
  if (path.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return base::err(fmt::format("The socket path {} is too long for this system.", path.string()));
  }
  return path;
}

// Makes room for our socket. We hold the lock, so a socket left here belongs to an instance that
// died and is removed; anything else in its place (a folder, a file, a pipe) would make every
// start fail to listen, so it is set aside with a warning instead.
base::Status clear_socket_path(const std::filesystem::path& path) {
  struct stat info {};
  // lstat() does not follow links, so a symbolic link here is judged as itself and not as its
  // target. When it fails there is taken to be nothing to clear, and any real trouble with the
  // path shows at bind().
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (S_ISSOCK(info.st_mode)) {
    ::unlink(path.c_str());
    return {};
  }
  return base::set_aside_damaged(path, "it is not the single-instance socket", kLog);
}

sockaddr_un address_of(const std::filesystem::path& path) {
  // Zeroing the whole structure first keeps the path terminated, since strncpy() is allowed to
  // fill all but the last byte.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each turn, so interrupted polls cannot stretch the deadline. The cast
    // drops fractions: with 0.9 ms left the count is 0 and the wait is over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // A hang-up or socket error also counts as ready; the send or recv that follows reports it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE could end the
    // process. A send may take only part of the bytes, hence the loop.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the peer shuts down its sending side, at most kMaxMessage bytes.
std::optional<std::string> read_message(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string message;
  char buffer[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    // The message carries no length, so only the end of the stream marks it complete. A sender
    // that keeps its side open runs into the deadline and its bytes are dropped.
    if (got == 0) return message;
    message.append(buffer, static_cast<std::size_t>(got));
    if (message.size() > kMaxMessage) return std::nullopt;
  }
}

std::optional<HandOver> parse_hand_over(const std::string& text) {
  auto json = base::parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  HandOver hand_over;
  auto args = json->find("args");
  auto cwd = json->find("cwd");
  // Both keys are required and other keys are ignored: {"args": ["a"], "cwd": "/x"} is accepted,
  // while one argument that is not a string rejects the whole message.
  if (args == json->end() || !args->is_array() || cwd == json->end() || !cwd->is_string()) return std::nullopt;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    hand_over.args.push_back(arg.get<std::string>());
  }
  hand_over.cwd = cwd->get<std::string>();
  return hand_over;
}

}  // namespace

struct SingleInstance::State {
  State(NamedLock lock, base::UniqueFd listener, std::filesystem::path path, Callback callback)
      : lock(std::move(lock)), listener(std::move(listener)), path(std::move(path)), callback(std::move(callback)) {}
  // Members are destroyed in reverse order, so the lock goes last, after the listener has closed.
  NamedLock lock;
  base::UniqueFd listener;
  std::filesystem::path path;
  Callback callback;
  std::atomic<bool> stopping{false};
  base::NamedThread thread;

  void serve() {
    while (!stopping.load()) {
      pollfd entry{listener.get(), POLLIN, 0};
      // The 200 ms limit is how soon the loop notices `stopping` when nobody connects; a time-out
      // or a poll error just goes round to check the flag again.
      if (::poll(&entry, 1, 200) <= 0) continue;
      base::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      // Only this user's processes may hand over; the private folder should already ensure it.
      ucred credentials{};
      socklen_t length = sizeof(credentials);
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
          credentials.uid != ::getuid()) {
        log::warn(kLog, "refused a single-instance hand-over from another user");
        continue;
      }
      // One deadline covers both the reading and the acknowledgement. Peers are served one after
      // another, so a silent one holds up those queued behind it until this limit.
      auto deadline = std::chrono::steady_clock::now() + kHandOverLimit.get();
      auto message = read_message(peer.get(), deadline);
      auto hand_over = message ? parse_hand_over(*message) : std::nullopt;
      if (!hand_over) {
        log::warn(kLog, "ignored a malformed single-instance hand-over");
        continue;
      }
      // Acknowledged before the callback runs, so the sender need not wait for it: the byte
      // confirms a well-formed message, not that it was acted on. If the byte cannot be sent, the
      // hand-over still goes ahead.
      send_all(peer.get(), std::string_view(&kAck, 1), deadline);
      peer.reset();
      if (callback) base::run_guarded([&] { callback(std::move(*hand_over)); });
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() {
  // The order matters: the flag ends serve(), the join waits for it and for a callback still
  // running, and only then is the socket file removed. The lock is still held at that point, so
  // the file cannot belong to a successor.
  state_->stopping = true;
  state_->thread.join();
  std::error_code ignored;
  std::filesystem::remove(state_->path, ignored);
}

base::Result<SingleInstance::Claim> SingleInstance::claim(const std::string& name, Callback on_hand_over) {
  auto attempt = NamedLock::try_acquire(name);
  // Another holder is a normal outcome, not an error: the caller gets a Claim without an instance
  // and can go on to hand_over_to_primary().
  if (attempt.outcome == NamedLock::Outcome::Busy) return Claim{};
  if (attempt.outcome == NamedLock::Outcome::Failed) {
    return base::err(fmt::format("The single-instance lock could not be taken: {}", attempt.error));
  }
  auto path = socket_path(name);
  if (!path) return std::move(path).take_error();
  if (auto cleared = clear_socket_path(*path); !cleared) return std::move(cleared).take_error();
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = address_of(*path);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return base::err(fmt::format("The single-instance socket {} could not be opened: {}.", path->string(),
                                 std::strerror(errno)));
  }
  auto state = std::make_unique<State>(std::move(*attempt.lock), std::move(listener), *path, std::move(on_hand_over));
  // Moving the unique_ptr leaves the State where it is, so this pointer stays good for the thread;
  // the destructor joins before the State is freed.
  State* raw = state.get();
  auto thread = base::NamedThread::spawn("single-instance", [raw] { raw->serve(); });
  if (!thread) return std::move(thread).take_error();
  state->thread = std::move(thread).value();
  return Claim{std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)))};
}

base::Status hand_over_to_primary(const std::string& name, const HandOver& hand_over) {
  auto path = socket_path(name);
  if (!path) return std::move(path).take_error();
  base::Json message{{"args", hand_over.args}, {"cwd", hand_over.cwd}};
  auto text = base::dump_json(message);
  // Shared by the connection attempts, the sending and the wait for the acknowledgement, so the
  // stages do not each get a full limit.
  auto deadline = std::chrono::steady_clock::now() + kHandOverLimit.get();
  auto address = address_of(*path);
  // The first instance may hold the lock a moment before its socket listens: retry until the limit.
  for (;;) {
    // A fresh socket for each attempt, because the state of a socket after a failed connect() is
    // unspecified.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::err(fmt::format("No socket for the hand-over: {}.", std::strerror(errno)));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      if (!send_all(fd.get(), text, deadline)) return base::err("The running instance did not take the hand-over.");
      ::shutdown(fd.get(), SHUT_WR);
      char ack = 0;
      // recv() gives 0 when the first instance closes without acknowledging, as serve() does for a
      // malformed message or another user, and that is reported as unconfirmed.
      if (!wait_ready(fd.get(), POLLIN, deadline) || ::recv(fd.get(), &ack, 1, 0) != 1 || ack != kAck) {
        return base::err("The running instance did not confirm the hand-over.");
      }
      return {};
    }
    // Checked only after a failed attempt, so at least one is made. Every connect error is
    // retried, whatever its cause.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::err("The running instance could not be reached. Close it and start BRIX Bot again.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace rorer_edazuri::platform
