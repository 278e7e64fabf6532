// The headless back end's snapshots, print dialog, profile clearing and site permissions: what
// the engine would answer, scripted by tests, always answered on the loop as the engine answers.

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "base/panic.h"
#include "host/headless/headless_backend.h"
#include "host/plugin_image.h"

namespace rorer_edazuri::host::headless {

namespace {

// The picture an engine without a screen takes: white, of the asked size.
base::Result<std::string> blank_png(double width, double height) {
  // At least one pixel each way: a width of 0.4 rounds to 0 and becomes 1, while 10.5 becomes 11.
  const auto w = static_cast<std::uint32_t>(std::max(1.0, std::round(width)));
  const auto h = static_cast<std::uint32_t>(std::max(1.0, std::round(height)));
  // Multiplied in 64 bits, since 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
  if (static_cast<std::uint64_t>(w) * h > kMaxImagePixels) {
    return base::err(fmt::format("A picture of {} x {} pixels is too large to take.", w, h));
  }
  // Four bytes a pixel, all 0xff, which is opaque white; a 2 x 3 picture takes 24 bytes.
  return encode_png(RgbaImage{w, h, std::string(std::size_t{w} * h * 4, '\xff')});
}

// One answer for a question the engine asked: the first wins, and one dropped unanswered gets
// the engine's default.
template <class T>
class OnceAnswer {
 public:
  OnceAnswer(std::shared_ptr<std::promise<T>> promise, T fallback)
      : promise_(std::move(promise)), fallback_(std::move(fallback)) {}
  // Runs when the last holder lets go. After an earlier answer it changes nothing; otherwise the
  // fallback keeps the future from ending in a broken promise.
  ~OnceAnswer() { give(fallback_); }
  void give(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A promise throws when it is set a second time, so later answers are dropped here.
    if (done_) return;
    done_ = true;
    promise_->set_value(std::move(value));
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::shared_ptr<std::promise<T>> promise_;
  T fallback_;
};

}  // namespace

// Picks the answer in three steps: an operation that record() refuses gets its error, otherwise
// the script decides, and without a script a blank picture is made. The callback is posted in each
// case, so it never runs inside this call.
void HeadlessWebview::snapshot(std::optional<LogicalRect> clip, std::function<void(base::Result<std::string>)> done) {
  std::optional<base::Result<std::string>> answer;
  SnapshotScript script;
  LogicalRect size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto status = record(clip ? fmt::format("snapshot clip {},{} {}x{}", clip->x, clip->y, clip->width, clip->height)
                              : std::string("snapshot"));
    if (!status) {
      answer = std::move(status).take_error();
    } else {
      // Script and size are copied out so that the script can run unlocked and use this view.
      // Without a clip the picture takes the view's bounds.
      script = snapshot_script_;
      size = clip.value_or(bounds_);
    }
  }
  if (!answer) answer = script ? script(clip) : std::optional(blank_png(size.width, size.height));
  if (!answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A script that returns nothing leaves the request pending until answer_held_snapshots(). On a
    // closed view the callback is dropped uncalled.
    if (!closed_) held_snapshots_.push_back(std::move(done));
    return;
  }
  backend_.post([done = std::move(done), answer = std::move(*answer)]() mutable {
    if (done) done(std::move(answer));
  });
}

void HeadlessWebview::print(std::function<void(base::Status)> opened) {
  std::optional<base::Status> answer;
  PrintScript script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto status = record("print");
    if (!status) {
      answer = std::move(status);
    } else {
      script = print_script_;
    }
  }
  if (!answer) answer = script ? script() : std::optional<base::Status>(base::Status{});
  if (!answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) held_prints_.push_back(std::move(opened));
    return;
  }
  // Read now, because the next statement moves the answer away. A failed opening is reported and
  // no dialog follows.
  const bool runs = static_cast<bool>(*answer);
  backend_.post([opened = std::move(opened), answer = std::move(*answer)]() mutable {
    if (opened) opened(std::move(answer));
  });
  // The dialog is modal: it runs after the opening was reported, on a later turn of the loop.
  if (runs) {
    // The task takes the backend and a copy of the label rather than the view, which may be gone
    // by the time it runs.
    backend_.post([&backend = backend_, label = config_.label] { backend.run_print_dialog(label); });
  }
}

void HeadlessWebview::script_snapshot(SnapshotScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_script_ = std::move(script);
}

void HeadlessWebview::script_print(PrintScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  print_script_ = std::move(script);
}

void HeadlessWebview::answer_held_snapshots(const base::Result<std::string>& answer) {
  decltype(held_snapshots_) held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the list under the lock, so each held callback is answered once, and a
    // snapshot held after this waits for the next call.
    held.swap(held_snapshots_);
  }
  for (auto& done : held) {
    backend_.post([done = std::move(done), answer] { done(answer); });
  }
}

void HeadlessWebview::answer_held_prints(const base::Status& answer) {
  decltype(held_prints_) held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Works as for held snapshots, but queues no dialog afterwards, even when the answer is a
    // success.
    held.swap(held_prints_);
  }
  for (auto& opened : held) {
    backend_.post([opened = std::move(opened), answer] { opened(answer); });
  }
}

void HeadlessBackend::clear_profile_data(const std::string& data_dir, std::function<void(base::Status)> done) {
  ClearScript script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the script is asked, so a clearing that fails or is never answered is listed
    // too.
    cleared_profiles_.push_back(data_dir);
    script = clear_script_;
  }
  auto answer = script ? script(data_dir) : std::optional<base::Status>(base::Status{});
  if (!answer) return;  // an engine that never answers: the callback goes unanswered
  post([done = std::move(done), answer = std::move(*answer)]() mutable {
    if (done) done(std::move(answer));
  });
}

void HeadlessBackend::script_profile_clearing(ClearScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  clear_script_ = std::move(script);
}

std::vector<std::string> HeadlessBackend::cleared_profiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cleared_profiles_;
}

void HeadlessBackend::replace_print_dialog(std::function<void(const std::string&)> dialog) {
  std::lock_guard<std::mutex> lock(mutex_);
  print_dialog_ = std::move(dialog);
}

void HeadlessBackend::run_print_dialog(const std::string& webview_label) {
  std::function<void(const std::string&)> dialog;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the dialog runs unlocked and may itself call the backend. With none set,
    // printing ends here without effect.
    dialog = print_dialog_;
  }
  if (dialog) base::run_guarded([&] { dialog(webview_label); });
}

std::future<bool> HeadlessBackend::request_media_access(MediaAccessRequest request) {
  // Shared because the queue stores std::function, which needs a copyable task, and a promise can
  // only be moved. The future must not be waited for on the loop's own thread, as the task that
  // fills it could then never run.
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  post([this, request = std::move(request), promise] {
    // The handler may keep its callback and decide after this task has returned. If it drops every
    // copy without deciding, the fallback denies access.
    auto answer = std::make_shared<OnceAnswer<bool>>(promise, false);
    bool taken = sink_ && sink_->on_media_access(request, [answer](bool granted) { answer->give(granted); });
    // Nobody decides: the engine denies.
    if (!taken) answer->give(false);
  });
  return future;
}

std::future<std::optional<PermissionState>> HeadlessBackend::query_permission(PermissionQuery query) {
  using State = std::optional<PermissionState>;
  auto promise = std::make_shared<std::promise<State>>();
  auto future = promise->get_future();
  post([this, query = std::move(query), promise] {
    // Two defaults differ here: a query that is taken but then dropped reads as prompt, while one
    // that nobody takes gives nothing.
    auto answer = std::make_shared<OnceAnswer<State>>(promise, State(PermissionState::prompt));
    bool taken = sink_ && sink_->on_permission_query(query, [answer](PermissionState state) { answer->give(state); });
    if (!taken) answer->give(std::nullopt);
  });
  return future;
}

}  // namespace rorer_edazuri::host::headless
