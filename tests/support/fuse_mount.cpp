/*
 * Mounts a FUSE folder from a forked helper and answers the kernel's requests for it there. The
 * parent opens the device, the option string, the read buffer and a status pipe, then forks; the
 * helper makes a private mount namespace, mounts, sends one errno value through the pipe and goes
 * on to serve. The parent waits for that value, so a FuseMount is handed out only once the mount
 * exists. Killing the helper ends both the server and the namespace that holds the mount.
 */
#include "support/fuse_mount.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace rorer_edazuri::testkit {

namespace {

// The kernel reads a reply in one write: header and body together.
template <class Body>
void reply(int fd, std::uint64_t unique, const Body& body) {
  struct {
    fuse_out_header header;
    Body body;
  } message{};
  // The length counts the header as well as the body, and the kernel matches the answer to its
  // request by the unique number.
  message.header.len = sizeof(message);
  message.header.unique = unique;
  message.body = body;
  (void)!::write(fd, &message, sizeof(message));
}

void reply_error(int fd, std::uint64_t unique, int error) {
  fuse_out_header header{};
  header.len = sizeof(header);
  // FUSE wants errors as negative errno values: ENOENT, which is 2, goes out as -2.
  header.error = -error;
  header.unique = unique;
  (void)!::write(fd, &header, sizeof(header));
}

// Serves the mount's one folder, empty, until the process ends. Runs in the forked helper: no
// allocation, system calls only.
[[noreturn]] void serve(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && (errno == EINTR || errno == ENOENT)) continue;  // ENOENT: a request was interrupted
    // Any other read error, or a read too short to hold a request header, also ends the helper.
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) _exit(0);  // the mount is gone
    fuse_in_header in{};
    std::memcpy(&in, buffer, sizeof(in));
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = 65536;
        out.max_write = 65536;
        out.time_gran = 1;
        reply(fd, in.unique, out);
        break;
      }
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        reply(fd, in.unique, out);
        break;
      }
      case FUSE_GETATTR: {
        // The validity time stays zero, so the kernel does not cache these attributes and asks
        // again.
        fuse_attr_out out{};
        out.attr.ino = FUSE_ROOT_ID;
        out.attr.mode = S_IFDIR | 0755;
        out.attr.nlink = 2;
        reply(fd, in.unique, out);
        break;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // no answer is awaited
      // Every name is reported missing, which is what makes the folder look empty to a lookup.
      case FUSE_LOOKUP:
        reply_error(fd, in.unique, ENOENT);
        break;
      default:
        reply_error(fd, in.unique, ENOSYS);
        break;
    }
  }
}

}  // namespace

std::unique_ptr<FuseMount> FuseMount::start(std::string& why) {
  std::unique_ptr<FuseMount> mount(new FuseMount());
  const std::string target = (mount->dir_.path() / "mnt").string();
  std::filesystem::create_directories(target);
  // Everything the helper needs is made before the fork: it only makes system calls.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  char data[200];
  // The helper inherits the descriptor under the same number, so the text stays right after the
  // fork. The root mode is octal: 40000 is the directory type bit.
  std::snprintf(data, sizeof(data), "fd=%d,rootmode=40000,user_id=%u,group_id=%u", fd, ::geteuid(), ::getegid());
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 1024 * 1024);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    why = std::string("pipe failed: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(status[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int error = 0;
    // Mount propagation is made private before mounting; otherwise the new mount could spread back
    // to the namespace the helper came from.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("brix-test", target.c_str(), "fuse.brix-test", MS_NOSUID | MS_NODEV, data) != 0) {
      error = errno;
    }
    (void)!::write(status[1], &error, sizeof(error));
    ::close(status[1]);
    if (error != 0) _exit(1);
    serve(fd, buffer.data(), buffer.size());
  }
  ::close(fd);
  ::close(status[1]);
  if (pid < 0) {
    ::close(status[0]);
    why = std::string("fork failed: ") + std::strerror(errno);
    return nullptr;
  }
  // Recorded before the result is known, so that the failure return below still kills and reaps
  // the helper.
  mount->helper_ = pid;
  int error = -1;
  // Blocks until the helper reports. The parent has closed its own write end, so a helper that
  // dies first gives end of file, not an endless wait.
  ssize_t got = ::read(status[0], &error, sizeof(error));
  ::close(status[0]);
  if (got != sizeof(error) || error != 0) {
    why = std::string("a FUSE mount could not be made: ") + (got == sizeof(error) ? std::strerror(error) : "the helper ended");
    return nullptr;  // the destructor ends the helper
  }
  return mount;
}

FuseMount::~FuseMount() {
  // Without a helper the value is -1, and kill would take that as every process it may signal.
  if (helper_ <= 0) return;
  ::kill(helper_, SIGKILL);
  ::waitpid(helper_, nullptr, 0);
}

std::filesystem::path FuseMount::path() const {
  // The leading slash must go, since joining an absolute path would discard what stands before it:
  // helper 1234 and /tmp/x give /proc/1234/root/tmp/x/mnt.
  return std::filesystem::path("/proc") / std::to_string(helper_) / "root" / (dir_.path() / "mnt").relative_path();
}

}  // namespace rorer_edazuri::testkit
