// Opens one path through the GTK back end's opener and reports the answer: "opened", or the error
// sentence and exit code 3. Run by the desktop-services tests in a HOME of the test's making,
// since GLib reads the desktop's folders only once per process.

#include <cstdio>

#include "host/gtk/gtk_services.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  rorer_edazuri::host::gtk::DesktopOpener opener;
  auto opened = opener.open_path(argv[1], std::nullopt);
  std::printf("%s\n", opened ? "opened" : opened.error().c_str());
  return opened ? 0 : 3;
}
