// The GUI tests' own main: GTK is initialised once for the whole executable. Without a display it
// starts a private Xvfb on a free display of its own and stops it at the end.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/private_display.h"

namespace {

// Starts Xvfb on display `number` and waits until it accepts connections; -1 when it could not
// (another server holds that display's lock).
pid_t start_xvfb_on(int number) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    // The server ends with the tests even when they crash, and never holds their output open: a
    // runner waiting for the output to end would otherwise wait for its time limit.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    std::string display = ":" + std::to_string(number);
    std::string fd = std::to_string(pipe_fds[1]);
    execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string answered;
  char c;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') answered += c;
  close(pipe_fds[0]);
  if (child < 0) return -1;
  if (answered != std::to_string(number)) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

pid_t start_private_xvfb() {
  for (int number : rorer_edazuri::testkit::private_display_numbers()) {
    pid_t server = start_xvfb_on(number);
    if (server > 0) {
      setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
      return server;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  pid_t xvfb = -1;
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) xvfb = start_private_xvfb();
  // Xvfb has no GPU and no accessibility bus; WebKit is told so rather than finding out slowly.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("NO_AT_BRIDGE", "1", 0);
  setenv("GDK_BACKEND", "x11", 1);
  // What GTK remembers between runs (the file chooser's size, among others) stays in memory: the
  // tests neither read nor change the settings of the user who runs them.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "gui_tests: no X display could be opened\n");
    if (xvfb > 0) kill(xvfb, SIGTERM);
    return 1;
  }
  int result = RUN_ALL_TESTS();
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return result;
}
