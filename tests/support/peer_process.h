#pragma once
// A real peer program (nginx, squid, tinyproxy, a SOCKS server, socat) started by a test on a
// loopback port of its own, in a process group of its own, with its output kept in a file; it is
// stopped by its pid when the test ends.
//
// Beside it, the hosts file (and the name server) such peers resolve test names from: the command
// is run in a private mount namespace with the files bind-mounted over /etc/hosts (and
// /etc/resolv.conf), so the machine's own are untouched.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rorer_edazuri::testkit {

class PeerProcess {
 public:
  // Starts `argv` (a path or a name found on PATH) with its output to `log`.
  PeerProcess(std::vector<std::string> argv, std::filesystem::path log);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until <address>:<port> (IPv4) accepts a connection; false when the peer ended or the
  // limit passed.
  bool wait_until_listening(const std::string& address, std::uint16_t port,
                            std::chrono::milliseconds limit = std::chrono::seconds(90));
  // The peer's output so far, for a failure message.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// Runs a program to its end with its output to `output` (none: the test's own); its exit code.
int run_program(std::vector<std::string> argv, const std::filesystem::path& output = {});

// Whether this process may make mount namespaces (root); tests that need one skip otherwise.
bool can_use_private_hosts();
// `command` run with `hosts` as its /etc/hosts, and `resolv_conf` (when given) as its
// /etc/resolv.conf.
std::vector<std::string> with_private_hosts(const std::filesystem::path& hosts, std::vector<std::string> command,
                                            const std::filesystem::path& resolv_conf = {});
// Whether a program is installed (found on PATH or in the system folders).
bool program_installed(const std::string& name);

}  // namespace rorer_edazuri::testkit
