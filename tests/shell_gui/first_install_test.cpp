// The first run as a new user meets it: the shell's registration and setup with the real front end
// on the GTK back end, in a temporary HOME where nothing is installed. The page shows the set-up
// screen; a click on Install (a button press on the page, as a user's) runs the real installer,
// whose steps reach the page as they come; once the install is complete the page starts the
// backend from the new environment and signs in to it. The backend's fixed port needs a private
// network namespace.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "app/backend/backend_client.h"
#include "app/context/context.h"
#include "app/shell/registration.h"
#include "app/shell/setup.h"
#include "gui/gui_harness.h"
#include "shell_gui/new_user.h"
#include "shell_gui/real_shell.h"
#include "shell/shell_test_support.h"
#include "support/studio_standin.h"

namespace rorer_edazuri::guitest {
namespace {

// Long enough for a real Python environment and a backend start on a loaded machine.
constexpr auto kInstallToRunning = std::chrono::minutes(4);

// Root writes into any folder its modes forbid, so for root a folder is made read-only by a
// read-only bind mount over it. That needs a mount namespace of this process's own, made before
// any thread starts (a namespace entered later would be the entering thread's alone, and the
// installer is started from another).
const bool kPrivateMounts = [] {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// A folder nobody may write into until `make_writable`.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~ReadOnlyFolder() { (void)make_writable(); }

  base::Status make_read_only() {
    if (::geteuid() != 0) {
      if (::chmod(folder_.c_str(), 0555) != 0) return base::err(std::strerror(errno));
      read_only_ = true;
      return {};
    }
    if (!kPrivateMounts) return base::err("no mount namespace of this test's own could be made");
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return base::err(std::string("the read-only bind mount failed: ") + std::strerror(errno));
    }
    read_only_ = mounted_ = true;
    return {};
  }
  base::Status make_writable() {
    if (!read_only_) return {};
    read_only_ = false;
    if (mounted_) {
      mounted_ = false;
      if (::umount2(folder_.c_str(), MNT_DETACH) != 0) return base::err(std::strerror(errno));
      return {};
    }
    if (::chmod(folder_.c_str(), 0755) != 0) return base::err(std::strerror(errno));
    return {};
  }

 private:
  std::filesystem::path folder_;
  bool read_only_ = false;
  bool mounted_ = false;
};

// What the page shows, read as a user reads it.
base::Json screen(host::Webview& view) {
  auto read = eval(view,
                   "(() => { const m = document.querySelector('main'); const text = s => "
                   "document.querySelector(s)?.textContent ?? null; return {screen: m?.className ?? null, "
                   "status: m?.dataset.status ?? null, location: text('.location .path'), error: text('.error'), "
                   "token: localStorage.getItem('vozev_auth_token'), path: location.pathname}; })()");
  return read ? *read : base::Json(nullptr);
}

// Turns the loop until the page shows `status` (the set-up screen with its location, or a running
// backend with a stored sign-in), with the last screen read in `shown` either way.
bool reaches(host::Webview& view, std::string_view status, base::Json& shown,
             std::chrono::milliseconds limit = kDeadline) {
  return spin_until(
      [&] {
        shown = screen(view);
        if (!shown.is_object() || shown["status"] != status) return false;
        if (status == "running") return shown["token"].is_string();
        if (status == "not-installed") return shown["location"].is_string();
        return true;
      },
      limit);
}

// Presses the set-up screen's main button (Install, Retry) once the window shows.
void press_main_button(host::gtk::GtkHostWebview& view) {
  // The front end shows the window once it has laid it out for the set-up screen.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view.view())); })) << "the window never showed";
  ASSERT_TRUE(click_element(view, "main.setup .actions button.primary")) << "no main button on the set-up screen";
}

TEST(FirstInstall, InstallFromTheSetUpScreenShowsItsStepsAndEndsSignedInToTheNewBackend) {
  if (auto why = shellgui::first_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  shellgui::NewUserHome home;
  const auto new_home = home.home() / ".brix-bot" / "studio";

  run_app({}, real_shell, [&](GuiContext& gui) {
    // The harness's hook stands in for the shell's: run the shell's own first.
    ASSERT_TRUE(shell::setup(gui.app).ok());
    auto view = gui.main_view();
    base::Json shown;
    ASSERT_TRUE(reaches(*view, "not-installed", shown)) << "the set-up screen never showed: " << shown.dump();
    EXPECT_EQ(shown["location"], new_home.string()) << "a new install goes beside the profile";

    // Every step line the page draws, in order, as the page itself sees its changes.
    ASSERT_TRUE(eval(*view,
                     "window.__steps = []; new MutationObserver(() => { const t = "
                     "document.querySelector('main.setup .step')?.textContent; if (t && t !== "
                     "window.__steps.at(-1)) window.__steps.push(t); }).observe(document.body, {childList: true, "
                     "subtree: true, characterData: true}); true"));
    ASSERT_NO_FATAL_FAILURE(press_main_button(*view));
    ASSERT_TRUE(reaches(*view, "running", shown, kInstallToRunning))
        << "the page did not reach a running, signed-in backend: " << shown.dump();
    EXPECT_EQ(shown["screen"], "backend");
    EXPECT_EQ(shown["path"], "/chat") << "a signed-in page goes to the chat";

    auto steps = eval(*view, "window.__steps");
    ASSERT_TRUE(steps && steps->is_array()) << (steps ? steps->dump() : steps.error());
    ASSERT_FALSE(steps->empty()) << "no step reached the page";
    EXPECT_EQ((*steps)[0], "Step 1: Checking this computer");
    // The installer's own steps, numbered as they came; the last line says the install finished.
    const std::set<std::string> script_steps = {"Checking this computer", "Creating the Python environment",
                                                "Installing the studio", "Finishing the set-up"};
    int number = 0;
    for (std::size_t i = 0; i < steps->size(); ++i) {
      const auto text = (*steps)[i].get<std::string>();
      if (text == "Finished") {
        EXPECT_EQ(i, steps->size() - 1) << steps->dump();
        continue;
      }
      auto colon = text.find(": ");
      ASSERT_TRUE(text.starts_with("Step ") && colon != std::string::npos) << text;
      int shown_number = std::stoi(text.substr(5, colon - 5));
      EXPECT_GT(shown_number, number) << steps->dump();
      number = shown_number;
      EXPECT_TRUE(script_steps.contains(text.substr(colon + 2))) << text;
    }
    EXPECT_GE(number, 2) << "the steps came one by one: " << steps->dump();

    // The backend that answers is the one the install just made.
    auto health = backend_client::exchange(8888, "GET", "/api/health", {}, {}, backend_client::stop_path_limits());
    ASSERT_TRUE(health.ok()) << health.error;
    auto document = base::parse_json(health.answer->body);
    ASSERT_TRUE(document.ok()) << health.answer->body;
    EXPECT_EQ((*document)["version"], testkit::kStandinBuild);
    EXPECT_TRUE(std::filesystem::is_regular_file(new_home / "vozev_studio" / "bin" / "vozev"));
  });
  // The exit stops what the shell started.
  EXPECT_FALSE(backend_client::port_accepts_connections(8888)) << "the backend outlived the shell";
}

// A first install into a default folder that cannot be written fails with the installer's own
// message; once the folder is writable, Retry runs the installer (the logs of the failed attempt
// do not make the folder "taken") and ends signed in. At no time does the page show the
// installer's protocol lines or a redaction placeholder: it speaks of the real folder.
TEST(FirstInstall, RetryAfterTheDefaultFolderBecomesWritableRunsTheInstall) {
  if (auto why = shellgui::first_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  shellgui::NewUserHome home;
  const auto new_home = home.home() / ".brix-bot" / "studio";
  std::filesystem::create_directories(new_home);
  ReadOnlyFolder folder(new_home);
  if (auto made = folder.make_read_only(); !made) GTEST_SKIP() << "cannot make a folder read-only here: " << made.error();

  run_app({}, real_shell, [&](GuiContext& gui) {
    ASSERT_TRUE(shell::setup(gui.app).ok());
    auto view = gui.main_view();
    base::Json shown;
    ASSERT_TRUE(reaches(*view, "not-installed", shown)) << "the set-up screen never showed: " << shown.dump();
    // Everything the page shows from here on, as it changes.
    ASSERT_TRUE(eval(*view,
                     "window.__raw = []; new MutationObserver(() => { const t = document.body.innerText; for (const "
                     "s of ['[TAURI:', '<studio_home>']) if (t.includes(s) && !window.__raw.includes(s)) "
                     "window.__raw.push(s); }).observe(document.body, {childList: true, subtree: true, "
                     "characterData: true}); true"));
    ASSERT_NO_FATAL_FAILURE(press_main_button(*view));
    ASSERT_TRUE(reaches(*view, "install-error", shown, kInstallToRunning))
        << "the install into a read-only folder did not fail: " << shown.dump();
    ASSERT_TRUE(shown["error"].is_string()) << shown.dump();
    EXPECT_NE(shown["error"].get<std::string>().find(new_home.string()), std::string::npos)
        << "the message names the real folder: " << shown.dump();

    ASSERT_TRUE(folder.make_writable());
    ASSERT_NO_FATAL_FAILURE(press_main_button(*view));
    ASSERT_TRUE(reaches(*view, "running", shown, kInstallToRunning)) << "Retry did not install and sign in: " << shown.dump();
    EXPECT_TRUE(std::filesystem::is_regular_file(new_home / "vozev_studio" / "bin" / "vozev"));
    auto raw = eval(*view, "window.__raw");
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(*raw, base::Json::array()) << "protocol text or a placeholder reached the page";
  });
}

// One installer line of 50 MiB with a request for elevation one MiB into it: the page gets a few
// KiB of it and keeps answering at once, the install ends, and the page starts the backend of the
// new environment and signs in to it.
TEST(FirstInstall, AFiftyMegabyteInstallerLineCostsThePageNothing) {
  if (auto why = shellgui::first_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  shellgui::NewUserHome home;
  home.env().set("INSTALL_STANDIN_FAULTS", "long_line=50");

  run_app({}, real_shell, [&](GuiContext& gui) {
    ASSERT_TRUE(shell::setup(gui.app).ok());
    auto view = gui.main_view();
    base::Json shown;
    ASSERT_TRUE(reaches(*view, "not-installed", shown)) << "the set-up screen never showed: " << shown.dump();

    using Clock = std::chrono::steady_clock;
    auto command_time = [&]() -> std::optional<Clock::duration> {
      auto asked = Clock::now();
      auto answer = eval_async(*view, "window.__BRIX_HOST__.invoke('get_close_to_tray').then(() => true)");
      if (!answer || *answer != true) return std::nullopt;
      return Clock::now() - asked;
    };
    // How long a command takes on this machine now, with nothing installing: a loaded machine
    // answers slower, and the limit grows with it.
    Clock::duration calm{};
    for (int i = 0; i < 20; ++i) calm = std::max(calm, command_time().value_or(Clock::duration{}));
    const auto limit = std::max<Clock::duration>(std::chrono::seconds(1), 10 * calm);

    ASSERT_NO_FATAL_FAILURE(press_main_button(*view));

    // A command from the page, again and again from the click until the installer announces its
    // second step (the line came before its first), timed from the test's side: a page held up by
    // the line would answer late or not at all. The page's own work at the end of the install is
    // not what is timed here.
    auto past_the_line = std::make_shared<std::atomic<bool>>(false);
    gui.app.listen("install-step", [past_the_line](const std::string&, const base::Json& payload) {
      if (payload == "Creating the Python environment") *past_the_line = true;
    });
    Clock::duration slowest{};
    int answered = 0;
    ASSERT_TRUE(spin_until(
        [&] {
          bool timed = !*past_the_line;
          auto took = command_time();
          if (timed && took) {
            slowest = std::max(slowest, *took);
            ++answered;
          }
          return reaches(*view, "running", shown, std::chrono::milliseconds(0));
        },
        kInstallToRunning))
        << "the page did not reach a running, signed-in backend: " << shown.dump();
    EXPECT_GT(answered, 0);
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    ::testing::Test::RecordProperty("calm_slowest_command_ms", std::to_string(ms(calm)));
    ::testing::Test::RecordProperty("slowest_command_ms", std::to_string(ms(slowest)));
    ::testing::Test::RecordProperty("commands_answered", std::to_string(answered));
    EXPECT_LT(ms(slowest), ms(limit))
        << "a command from the page waited behind the long line";
    auto text = eval(*view, "document.body.innerText.length");
    ASSERT_TRUE(text && text->is_number());
    EXPECT_LT(text->get<long>(), 64 * 1024) << "the page shows the long line";
    auto health = backend_client::exchange(8888, "GET", "/api/health", {}, {}, backend_client::stop_path_limits());
    EXPECT_TRUE(health.ok()) << health.error;
  });
}

}  // namespace
}  // namespace rorer_edazuri::guitest
