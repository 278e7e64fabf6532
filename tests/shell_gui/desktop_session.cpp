/*
 * Forks the programs a desktop test needs (X server, session bus, window manager, tray and the
 * shell itself) and then observes the shell from outside through Xlib and D-Bus. A DesktopSession
 * has to come first: it puts the display number and bus address into the environment, which the
 * children forked later inherit and which XOpenDisplay(nullptr) reads. Constructors don't throw
 * when a program fails to start; they poll until a deadline and leave the outcome in a ready flag.
 * The query functions take a process id, open a connection of their own for the call and close it
 * again, so a caller can poll them while windows and menus come and go.
 */
#include "shell_gui/desktop_session.h"

#include "support/private_display.h"
#include "support/process_helpers.h"
#include "support/studio_standin.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace rorer_edazuri::shellgui {

namespace {

// In a forked child: runs `argv` with its output in `output`. It ends with the test, and never
// holds the test's own output open for ctest to wait on.
[[noreturn]] void exec_child(std::vector<std::string>& argv, const std::filesystem::path& output) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Stdout and stderr share one descriptor opened for appending, so the two streams keep their
  // order of writing and text already in the file stays.
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  // execvp wants a null-terminated array of pointers. These point into the strings of `argv`,
  // which must stay untouched until the exec. If the exec fails, _exit(127) leaves without running
  // the exit handlers and stdio flushes that the fork copied from the test.
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  ::execvp(raw[0], raw.data());
  ::_exit(127);
}

// Starts `argv` with the write end of a pipe in place of "{fd}" in its arguments, and answers the
// first line it writes there (a display number, a bus address).
pid_t start_with_line(std::vector<std::string> argv, std::string& line) {
  // A plain pipe stays open across exec, and the child depends on that: it writes to the
  // descriptor whose number stands in its arguments.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  for (auto& arg : argv) {
    // With 6 as the write end, "--print-address={fd}" becomes "--print-address=6". Only the first
    // "{fd}" of an argument is replaced.
    if (auto at = arg.find("{fd}"); at != std::string::npos) arg.replace(at, 4, std::to_string(fds[1]));
  }
  // A failed fork needs no branch of its own: the parent closes the only write end, reads end of
  // file at once, and returns -1 with an empty line.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    exec_child(argv, "/dev/null");
  }
  ::close(fds[1]);
  // The parent's copy of the write end must be closed by now. Then a child that dies without
  // writing gives end of file and an empty line, where an open copy would block the read for good.
  // Reading byte by byte stops right at the newline.
  line.clear();
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  // The child keeps running and belongs to the caller, who ends and reaps it with stop_child.
  return child;
}

// Ends a child and waits until it is gone, so no zombie stays and its display or socket is
// released on return. The guard matters because kill() with 0 or -1 addresses whole groups of
// processes. Setting the pid to -1 makes a second call do nothing.
void stop_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Opens a new connection, not GLib's shared one, which could belong to another bus. The message
// bus flag makes GDBus register with the bus and get a unique name, without which the calls below
// would not be routed. The caller unrefs the result; null means the bus could not be reached.
GDBusConnection* connect_bus(const std::string& address) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return bus;
}

// One blocking method call with a limit of 5 seconds. A floating `args` is consumed, so callers
// pass a fresh g_variant_new() and don't free it. The caller unrefs the reply; null stands for an
// error, a timeout or a reply whose type differs from `reply_type`, and a null `reply_type`
// accepts whatever comes.
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* interface,
               const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), interface, method, args,
                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                  nullptr, &error);
  if (error) g_error_free(error);
  return reply;
}

// The unique bus names the process holds.
std::vector<std::string> names_of(GDBusConnection* bus, pid_t pid) {
  std::vector<std::string> names;
  GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, "(as)");
  if (!reply) return names;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(reply, "(as)", &iter);
  // "&s" lends a pointer into `reply`, so the reply is released only after the loop and a matching
  // name is copied.
  while (g_variant_iter_next(iter, "&s", &name)) {
    // Unique names start with ':'. Skipping the well-known ones keeps a connection that owns
    // several names from being listed more than once.
    if (name[0] != ':') continue;
    GVariant* owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    // A client can leave the bus between the list and this question; it is passed over and the
    // search goes on.
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<pid_t>(owner_pid) == pid) names.emplace_back(name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return names;
}

// Walks the object tree of `dest` for the object that implements `interface`.
std::optional<std::string> find_object(GDBusConnection* bus, const std::string& dest, const std::string& path,
                                       const std::string& interface, int depth = 0) {
  // Bounds the recursion: the root is depth 0, so objects up to eight levels below it are asked
  // and deeper ones are not.
  if (depth > 8) return std::nullopt;
  GVariant* reply =
      call(bus, dest, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
  if (!reply) return std::nullopt;
  const char* xml = nullptr;
  // `xml` points into the reply, so it has to be parsed before the reply is released.
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_variant_unref(reply);
  if (!node) return std::nullopt;
  std::optional<std::string> found;
  // An object's own interfaces are checked before its children, and `found` stops both loops, so
  // the first match from the top wins.
  for (auto** iface = node->interfaces; iface && *iface && !found; ++iface) {
    if (std::string((*iface)->name) == interface) found = path;
  }
  for (auto** child = node->nodes; child && *child && !found; ++child) {
    // The root's slash is dropped to avoid a double one: "/" and "Menu" give "/Menu", then "/Menu"
    // and "1" give "/Menu/1".
    std::string child_path = (path == "/" ? "" : path) + "/" + (*child)->path;
    found = find_object(bus, dest, child_path, interface, depth + 1);
  }
  g_dbus_node_info_unref(node);
  return found;
}

// The two parts of a D-Bus address, connection name and object path. It serves the tray item as
// well as the menu.
struct MenuOwner {
  std::string name;
  std::string path;
};

// A process can hold several connections to the bus, so the object tree of each is searched until
// one has the interface.
std::optional<MenuOwner> object_owner(GDBusConnection* bus, pid_t pid, const std::string& interface) {
  for (const auto& name : names_of(bus, pid)) {
    if (auto path = find_object(bus, name, "/", interface)) return MenuOwner{name, *path};
  }
  return std::nullopt;
}

std::optional<MenuOwner> menu_owner(GDBusConnection* bus, pid_t pid) {
  return object_owner(bus, pid, "com.canonical.dbusmenu");
}

std::optional<std::string> string_property(GDBusConnection* bus, const MenuOwner& owner, const char* interface,
                                           const char* name) {
  // Properties.Get wraps the value in a variant, which has to be unboxed before its type can be
  // checked. A failed call and a value that is no string both come back as nothing.
  GVariant* reply = call(bus, owner.name, owner.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::optional<std::string> value;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) value = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return value;
}

}  // namespace

// A session bus that starts no services: nothing the shell asks for is activated behind the
// test's back (the accessibility bus would otherwise be started and time out on a busy machine).
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

DesktopSession::DesktopSession() {
  // A display of its own, even under a shared one: windows of parallel tests must not overlap
  // the windows other tests take screenshots of.
  std::string number;
  // Tries the candidates in turn. The server writes its display number once it is up, so an empty
  // or different answer means this candidate was not obtained, and the server is stopped before
  // the next try. If none works, `number` is empty and ready_ becomes false without any polling.
  for (int candidate : testkit::private_display_numbers()) {
    xvfb_ = start_with_line({"Xvfb", ":" + std::to_string(candidate), "-displayfd", "{fd}", "-screen", "0",
                            "1280x800x24", "-nolisten", "tcp",
                            // without it the server resets whenever its last client leaves, and a
                            // client connecting just then is refused
                            "-noreset"},
                           number);
    if (number == std::to_string(candidate)) break;
    stop_child(xvfb_);
    number.clear();
  }
  // Has to be set before the probe below, because XOpenDisplay(nullptr) takes the display from the
  // environment.
  env_.set("DISPLAY", ":" + number);
  ready_ = !number.empty() && testkit::eventually(
                                  [] {
                                    Display* display = XOpenDisplay(nullptr);
                                    if (display) XCloseDisplay(display);
                                    return display != nullptr;
                                  },
                                  kDeadline);
  testkit::write_file(config_dir_.path() / "bus.conf", kBusConfig);
  // --nofork keeps the daemon as the direct child, so bus_ is the process to stop later. If it
  // fails to start, the address stays empty, and ready() reports that.
  bus_ = start_with_line({"dbus-daemon", "--config-file=" + (config_dir_.path() / "bus.conf").string(), "--nofork",
                          "--print-address={fd}"},
                         bus_address_);
  env_.set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  // Xvfb has no GPU and no accessibility bus: WebKit and GTK are told so rather than finding out slowly.
  env_.set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  env_.set("NO_AT_BRIDGE", "1");
  // Keeps GTK on the private X server even when the tests are started from a Wayland session.
  env_.set("GDK_BACKEND", "x11");
}

// The children are stopped in the body, before the members are destroyed, so the bus never
// outlives the folder that holds its configuration.
DesktopSession::~DesktopSession() {
  stop_child(bus_);
  stop_child(xvfb_);
}

// The session is built on the first call, so a test binary that doesn't ask for one starts no
// server.
DesktopSession& in_process_session() {
  static DesktopSession session;
  return session;
}

// Windows come and go while the tree is read; an error about one that just went is no failure
// (Xlib's default handler would end the test process).
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Needs a ready DesktopSession: the child finds its display through the inherited DISPLAY. The
// probe opens a new connection at each attempt and counts a failed one as not ready yet.
WindowManager::WindowManager() {
  std::vector<std::string> argv = {"openbox", "--sm-disable"};
  pid_ = ::fork();
  if (pid_ == 0) exec_child(argv, "/dev/null");
  // A manager announces itself with a check window named on the root window.
  ready_ = pid_ > 0 && testkit::eventually(
                          [] {
                            Display* display = XOpenDisplay(nullptr);
                            if (!display) return false;
                            // With True the atom is only looked up, not created, so None means
                            // that nobody has used the name on this server yet.
                            Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
                            Atom type = None;
                            int format = 0;
                            unsigned long items = 0, after = 0;
                            unsigned char* data = nullptr;
                            bool found = check != None &&
                                         XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                                            XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
                                         items == 1;
                            // Xlib can return a buffer even when the property holds no items, so
                            // freeing depends on the pointer and not on `found`.
                            if (data) XFree(data);
                            XCloseDisplay(display);
                            return found;
                          },
                          kDeadline);
}

WindowManager::~WindowManager() { stop_child(pid_); }

// Starts the tray on the display in DISPLAY, then polls until the selection that stands for the
// system tray has an owner.
XEmbedTray::XEmbedTray() {
  std::vector<std::string> argv = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                   "--height", "24", "--SetDockType", "false", "--SetPartialStrut", "false"};
  pid_ = ::fork();
  if (pid_ == 0) exec_child(argv, "/dev/null");
  ready_ = pid_ > 0 && testkit::eventually(
                           [] {
                             Display* display = XOpenDisplay(nullptr);
                             if (!display) return false;
                             // The selection is named per screen: screen 0 gives
                             // "_NET_SYSTEM_TRAY_S0".
                             const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
                             bool owned = XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
                             XCloseDisplay(display);
                             return owned;
                           },
                           kDeadline);
}

XEmbedTray::~XEmbedTray() { stop_child(pid_); }

unsigned long XEmbedTray::icon_of(pid_t pid) const {
  // The handler applies to the whole process and must be in place before the first query, since a
  // window can vanish between being listed and being asked about.
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  // The icon is a window of the shell's that the tray took in: below the root, under a window of
  // the tray's process.
  std::function<Window(Window, bool)> search = [&](Window window, bool inside_tray) -> Window {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A window that has gone meanwhile gives 0 here and counts as having no children.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // Stays 0 for a window that names no process, which matches neither the shell nor the tray.
      pid_t owner = 0;
      if (pid_atom != None && XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                                                 &format, &items, &after, &data) == Success &&
          data && items == 1 && format == 32) {
        // Xlib delivers format 32 items as C longs, 8 bytes each on 64-bit Linux, so the value is
        // read as unsigned long and then narrowed.
        owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
      }
      if (data) XFree(data);
      // From the root, a window owned by pid_ turns `inside_tray` on for everything below it, and
      // the first window of `pid` met there is the icon. The shell's main window, directly under
      // the root, has the right owner but is not inside the tray, so it is searched and not
      // returned.
      found = inside_tray && owner == pid ? children[i] : search(children[i], inside_tray || owner == pid_);
    }
    if (children) XFree(children);
    return found;
  };
  Window icon = search(DefaultRootWindow(display), false);
  // The window belongs to another client, so its id stays usable after this connection closes.
  XCloseDisplay(display);
  return icon;
}

ShellProcess::ShellProcess(std::vector<std::string> args, std::filesystem::path output_file, bool whole_command_line)
    : output_file_(std::move(output_file)) {
  if (!whole_command_line) args.insert(args.begin(), BRIX_BOT_EXE);
  // Parent and child both call setpgid because either may run first. The group then exists before
  // the constructor returns, and the destructor can signal it through -pid_. The parent's call may
  // fail once the child has exec'd, which does no harm as the child has made the group by then.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    exec_child(args, output_file_);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);
}

ShellProcess::~ShellProcess() {
  // running() also reaps a shell that has already ended. One that still runs is killed with its
  // group and then waited for.
  if (pid_ > 0 && running()) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // WebKit's helpers end with their parent; any straggler of the group goes too.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

// Polls without blocking. The system hands out an exit status only once, so it is kept in
// exit_code_ the moment it arrives, and later calls answer from there.
bool ShellProcess::running() {
  if (exit_code_ || pid_ <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return true;
  // One number covers both endings: exit(3) gives 3, a death by SIGTERM gives -15.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return false;
}

// Gives the code as running() stored it, so a death by signal shows as a negative number. Nothing
// means that the limit passed or that the fork had failed.
std::optional<int> ShellProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!testkit::eventually([&] { return !running(); }, limit)) return std::nullopt;
  return exit_code_;
}

// Reaches the shell alone, not its group as the destructor's kill does, so ending the helpers is
// left to the shell.
void ShellProcess::signal(int number) { ::kill(pid_, number); }

// Reads the file anew at each call, so it can be polled while the shell runs. A file that can't be
// opened gives an empty string.
std::string ShellProcess::output() const {
  std::ifstream in(output_file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks only at direct children of the root window. That finds the shell's windows while no window
// manager has put them inside frames of its own.
std::optional<XWindow> main_x_window(pid_t pid) {
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  std::optional<XWindow> best;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (pid_atom != None && XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) != Success) {
        continue;
      }
      bool ours = data && items == 1 && format == 32 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data) XFree(data);
      if (!ours) continue;
      XWindowAttributes attributes;
      // The window may have been destroyed since its process id was read; it is then skipped.
      if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
      // GTK's leader window and the tray's fallback icon are small; the main window is the big one.
      if (best && attributes.width * attributes.height <= best->width * best->height) continue;
      // A hidden window is reported too, with `viewable` false, so a test can tell hidden from
      // absent.
      best = XWindow{children[i], attributes.map_state == IsViewable, attributes.width, attributes.height};
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  // If the widest claim left is under 100 pixels, only helper windows exist so far, and the main
  // window counts as not there yet.
  if (best && best->width < 100) return std::nullopt;
  return best;
}

// Reads the menu's top level. An empty list can mean no bus, no menu, a failed call or a menu
// without items, so callers that wait for the menu poll.
std::vector<TrayItem> tray_menu(const std::string& bus_address, pid_t pid) {
  std::vector<TrayItem> items;
  GDBusConnection* bus = connect_bus(bus_address);
  if (!bus) return items;
  if (auto owner = menu_owner(bus, pid)) {
    // The "^as" format reads a C array up to its null entry, so the last element is required.
    const char* wanted[] = {"label", "visible", nullptr};
    // Parent 0 is the menu's root and depth -1 asks for the whole tree. The reply holds a revision
    // number, then the root as id, properties and children.
    GVariant* layout = call(bus, owner->name, owner->path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, wanted), "(u(ia{sv}av))");
    if (layout) {
      // Index 1 skips the revision; in the root node, index 2 is the list of children.
      GVariant* root = g_variant_get_child_value(layout, 1);
      GVariant* children = g_variant_get_child_value(root, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // The children are an array of variants, so each has to be unboxed before its fields can
        // be read.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* entry = g_variant_get_variant(boxed);
        TrayItem item;
        GVariant* props = nullptr;
        // "@a{sv}" hands over a reference to the properties, released below; the null skips the
        // entry's own children.
        g_variant_get(entry, "(i@a{sv}@av)", &item.id, &props, nullptr);
        const char* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
        // An item that sends no "visible" property counts as visible. The variable is a gboolean
        // because GLib writes a full int through the pointer, which would overrun a bool.
        gboolean visible = TRUE;
        if (g_variant_lookup(props, "visible", "b", &visible)) item.visible = visible;
        items.push_back(item);
        g_variant_unref(props);
        g_variant_unref(entry);
        g_variant_unref(boxed);
      }
      g_variant_unref(children);
      g_variant_unref(root);
      g_variant_unref(layout);
    }
  }
  g_object_unref(bus);
  return items;
}

bool click_tray_item(const std::string& bus_address, pid_t pid, int item_id) {
  GDBusConnection* bus = connect_bus(bus_address);
  if (!bus) return false;
  bool sent = false;
  if (auto owner = menu_owner(bus, pid)) {
    // Event takes the item id, the event's name, a data variant and a timestamp; the data and the
    // time are placeholders here.
    GVariant* reply = call(bus, owner->name, owner->path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", item_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    // True means that the menu answered the call, not that the action behind the item has
    // finished.
    sent = reply != nullptr;
    if (reply) g_variant_unref(reply);
  }
  g_object_unref(bus);
  return sent;
}

std::optional<TrayIcon> tray_icon(const std::string& bus_address, pid_t pid) {
  GDBusConnection* bus = connect_bus(bus_address);
  if (!bus) return std::nullopt;
  std::optional<TrayIcon> icon;
  constexpr const char* kItem = "org.kde.StatusNotifierItem";
  if (auto owner = object_owner(bus, pid, kItem)) {
    auto name = string_property(bus, *owner, kItem, "IconName");
    auto theme_path = string_property(bus, *owner, kItem, "IconThemePath");
    // Both properties are needed to find the picture, so one missing gives nothing at all. An
    // empty string still counts as present.
    if (name && theme_path) icon = TrayIcon{*name, *theme_path};
  }
  g_object_unref(bus);
  return icon;
}

std::vector<WindowIconImage> window_icons(unsigned long window) {
  std::vector<WindowIconImage> icons;
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return icons;
  Atom icon_atom = XInternAtom(display, "_NET_WM_ICON", True);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so up to 1 << 24 of them, 64 MiB, are fetched in a single
  // request.
  if (icon_atom != None &&
      XGetWindowProperty(display, window, icon_atom, 0, 1 << 24, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data && format == 32) {
    // Format 32 comes as C longs: width, height, then width * height ARGB values, per picture.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    // A 16x16 picture takes 2 + 256 values: `at` goes from 0 to 2 past the header, then to 258,
    // where the next header would start. With 258 items in total the loop ends there.
    for (unsigned long at = 0; at + 2 <= items;) {
      WindowIconImage image{static_cast<int>(values[at]), static_cast<int>(values[at + 1]), {}};
      unsigned long count = static_cast<unsigned long>(image.width) * static_cast<unsigned long>(image.height);
      at += 2;
      // A picture that claims more pixels than remain ends the reading; the complete ones before
      // it are kept.
      if (at + count > items) break;
      for (unsigned long i = 0; i < count; ++i) {
        auto argb = static_cast<std::uint32_t>(values[at + i]);
        // Reorders ARGB to RGBA bytes: 0x80ff0000, a half-transparent red, becomes ff 00 00 80.
        image.rgba += static_cast<char>((argb >> 16) & 0xff);
        image.rgba += static_cast<char>((argb >> 8) & 0xff);
        image.rgba += static_cast<char>(argb & 0xff);
        image.rgba += static_cast<char>((argb >> 24) & 0xff);
      }
      at += count;
      icons.push_back(std::move(image));
    }
  }
  if (data) XFree(data);
  XCloseDisplay(display);
  return icons;
}

// The base class has been constructed by the time this body runs, so studio_home() already belongs
// to the temporary home.
StandinHome::StandinHome() { testkit::install_standin(studio_home()); }

std::string backend_session_logs(const std::filesystem::path& studio) {
  std::string all;
  std::error_code ec;
  // The error_code forms don't throw: a missing logs folder gives an empty string, and an error
  // midway ends the loop with the text read so far. Directory order is unspecified, so callers can
  // search the result but not rely on the order of the files.
  for (std::filesystem::directory_iterator it(studio / "logs", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".log") all += testkit::read_file(it->path());
  }
  return all;
}

std::optional<desktop_backend_owner::DesktopBackendMetadata> recorded_backend() {
  auto path = desktop_backend_owner::metadata_path();
  if (!path) return std::nullopt;
  auto record = desktop_backend_owner::parse_metadata(*path);
  // Two layers are checked: the outer one is empty when the parsing failed, the inner one when
  // there is no record. Both come back as nothing, which is why the value takes two dereferences.
  if (!record || !record->has_value()) return std::nullopt;
  return **record;
}

}  // namespace rorer_edazuri::shellgui
