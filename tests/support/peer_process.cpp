/*
 * Starts and stops real programs for tests, and builds the command that gives such a program its
 * own hosts file. PeerProcess forks a long-running peer into its own process group, can wait for
 * its port, and on destruction ends the whole group. run_program instead blocks until its program
 * exits. Both send output to a file when given one, which output() or the caller can read
 * afterwards.
 */
#include "support/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process_helpers.h"

namespace rorer_edazuri::testkit {

namespace {

bool accepts(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> argv, std::filesystem::path log) : log_(std::move(log)) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay untouched until exec. The list is
  // built before the fork, so the child need not allocate.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + log_.string());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Child and parent both set the process group, so it exists whichever of them runs first. If
  // exec fails, the child exits with 127, as a shell would.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(out);
}

PeerProcess::~PeerProcess() {
  // Nothing is left to stop once wait_until_listening has reaped the peer and set the pid to -1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Zero means the peer is still running. It gets ten seconds to act on SIGTERM before SIGKILL.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Workers the peer forked into its group (nginx, squid, dante) go with it.
  ::kill(-pid_, SIGKILL);
}

bool PeerProcess::wait_until_listening(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        int status = 0;
        // A peer that has ended stops the wait early by returning true; the pid of -1 then turns
        // the final result into false.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;  // ended: reported below
        }
        return accepts(address, port);
      },
      limit) &&
         pid_ > 0;
}

std::string PeerProcess::output() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int run_program(std::vector<std::string> argv, const std::filesystem::path& output) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  // With no output path the descriptor stays -1, and the program inherits the test's own output.
  int out = output.empty() ? -1 : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal has no exit code and gives -1; one that could not be executed
  // gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool can_use_private_hosts() { return ::geteuid() == 0 && program_installed("unshare"); }

std::vector<std::string> with_private_hosts(const std::filesystem::path& hosts, std::vector<std::string> command,
                                            const std::filesystem::path& resolv_conf) {
  // The shell receives the hosts path as $0 and the command as "$@". Paths and arguments are thus
  // never pasted into the script text and need no quoting.
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts.string()};
  if (!resolv_conf.empty()) {
    // Index 6 is the script. The resolver file becomes $1, and the shift drops it so that "$@" is
    // again the command alone.
    argv[6] = "mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"";
    argv.push_back(resolv_conf.string());
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

bool program_installed(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    if (::access((std::string(folder) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace rorer_edazuri::testkit
