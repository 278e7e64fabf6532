// The GUI tests' own main: GTK is initialised once for the whole executable. Without a display it
// starts a private Xvfb (its display number chosen by the server itself, so parallel runs never
// collide) and stops it at the end.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

pid_t start_private_xvfb() {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    std::string fd = std::to_string(pipe_fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string number;
  char c;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(pipe_fds[0]);
  if (child < 0 || number.empty()) return -1;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return child;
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
