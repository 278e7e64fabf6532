/*
 * Keeps a yes or no per web origin for microphone use and answers pages' media requests from it,
 * asking the user when there is none. A request first looks for a kept decision; without one it
 * joins the queue of its origin, and the request that opens the queue shows the dialog on a
 * blocking task, whose result settles the whole queue. One mutex guards the decisions, the queues
 * and the file path. A reset drops the decision and then revokes the access the open page holds.
 */
#include "app/browser/webview_permissions.h"

#include <fmt/format.h>

#include <utility>

#include "app/browser/deliverer.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/url.h"
#include "host/app.h"

namespace rorer_edazuri::webview_permissions {

namespace {

constexpr std::string_view kLog = "rorer_edazuri::webview_permissions";
// These two words are also what the file stores: if they change, entries already saved are skipped
// when read, and their origins are asked again.
constexpr std::string_view kGranted = "granted";
constexpr std::string_view kDenied = "denied";

// The app's own scheme, whose pages are served as http(s) pages are.
std::string_view app_scheme() {
  // Static, because the returned view points into this string and must stay valid after the call.
  static const std::string scheme(host::kAppOrigin.substr(0, host::kAppOrigin.find(':')));
  return scheme;
}

}  // namespace

// The result is a key compared as plain text: a reset forgets under this string what a request
// stored under its own origin, so both must be spelled alike. For an app-scheme page with host
// localhost and port 8080 it is the scheme followed by "://localhost:8080".
base::Result<std::string> permission_origin(std::string_view url) {
  auto fail = [&] { return base::err(fmt::format("{}{}", kNoOrigin, url)); };
  auto parsed = base::Url::parse(url);
  if (!parsed) return fail();
  const auto& scheme = parsed->scheme();
  if (scheme == "http" || scheme == "https") {
    auto origin = parsed->origin().serialize();
    // Opaque origins all serialize to "null"; as a key it would make unrelated pages share one
    // decision.
    if (origin == "null") return fail();
    return origin;
  }
  // The browser's origin of a page of the app's scheme is opaque, but the engine treats the
  // scheme as secure and keys the page's permissions by scheme, host and port like an http one.
  if (scheme != app_scheme() || !parsed->host() || parsed->hostname().empty()) return fail();
  std::string origin = scheme + "://" + parsed->hostname();
  if (parsed->port()) origin += ":" + std::to_string(*parsed->port());
  return origin;
}

void MicrophoneDecisions::use_file(std::filesystem::path file) {
  // Filled without the lock, so requests are not held up while the file is read and parsed.
  std::map<std::string, bool> read;
  auto text = base::read_small_file(file);
  bool damaged = !text;
  // A read that succeeds with no content is not damage: the map stays empty and no file is set
  // aside.
  if (text && *text) {
    auto record = base::parse_json(**text);
    damaged = !record || !record->is_object() || !record->contains("origins") || !(*record)["origins"].is_object();
    if (!damaged) {
      for (const auto& item : (*record)["origins"].items()) {
        const auto& state = item.value();
        // One bad entry does not spoil the record. It is skipped, its origin counts as undecided,
        // and the next save leaves it out of the file.
        if (!state.is_string()) continue;
        const auto text = state.get<std::string>();
        if (text == kGranted || text == kDenied) read[item.key()] = text == kGranted;
      }
    }
  }
  // What cannot be read is kept aside; the decisions start over (the user is asked again).
  if (damaged) (void)base::set_aside_damaged(file, "it is not a record of microphone decisions", kLog);
  // Path and decisions change under one lock, so no save can write the old decisions to the new
  // file. Decisions held before this call are replaced, not merged.
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = std::move(file);
  decisions_ = std::move(read);
}

// No value means undecided, which differs from false, a kept refusal.
std::optional<bool> MicrophoneDecisions::decision(const std::string& origin) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = decisions_.find(origin);
  if (it == decisions_.end()) return std::nullopt;
  return it->second;
}

base::Status MicrophoneDecisions::record(const std::string& origin, bool granted) {
  std::lock_guard<std::mutex> lock(mutex_);
  decisions_[origin] = granted;
  return save_locked();
}

base::Status MicrophoneDecisions::forget(const std::string& origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing was kept for this origin, so the file is already right and is not rewritten.
  if (decisions_.erase(origin) == 0) return {};
  return save_locked();
}

// The caller must hold the mutex, which is not recursive, so it is not locked here. The whole map
// is written each time; without a file, decisions live in memory only and saving succeeds.
base::Status MicrophoneDecisions::save_locked() {
  if (!file_) return {};
  base::Json origins = base::Json::object();
  for (const auto& [origin, granted] : decisions_) origins[origin] = std::string(granted ? kGranted : kDenied);
  auto written = base::atomic_write(*file_, base::dump_json(base::Json{{"origins", origins}}) + "\n");
  if (!written) {
    return base::err(fmt::format("The microphone decisions could not be saved: {}", written.error()));
  }
  return {};
}

// True only for the request that opens the queue: of two in a row, the first sees size 1 and gets
// true, the second sees 2 and gets false. Whoever gets true must see that settle is called, or the
// queue is never answered.
bool MicrophoneDecisions::join_question(const std::string& origin, host::MediaAccessAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& waiting = waiting_[origin];
  waiting.push_back(std::move(answer));
  return waiting.size() == 1;
}

void MicrophoneDecisions::settle(const std::string& origin, bool granted, bool remember) {
  // The answers are moved out and run after the lock is released, since one that came back into
  // this object would otherwise deadlock.
  std::vector<host::MediaAccessAnswer> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (remember) {
      decisions_[origin] = granted;
      // A decision that cannot be written still holds for this run.
      (void)save_locked();
    }
    if (auto it = waiting_.find(origin); it != waiting_.end()) {
      waiting = std::move(it->second);
      // With the entry gone, the next undecided request finds a size of 1 again and asks anew.
      waiting_.erase(it);
    }
  }
  for (auto& answer : waiting) base::run_guarded([&] { answer(granted); });
}

void reset_microphone(host::AppHandle& app, BrowserViews& views, std::shared_ptr<MicrophoneDecisions> decisions,
                      const std::string& caller_label, host::Responder responder) {
  auto caller = app.get_webview(caller_label);
  if (!caller) return (void)responder.reject(fmt::format("The webview {} is gone.", caller_label));
  auto origin = permission_origin(caller->url());
  if (!origin) return (void)responder.reject(origin.error());
  auto delivery = browser_webview::Deliverer::make(views, std::move(responder));
  auto done = delivery->completion<base::Status>(
      host::reply_status,
      base::err(std::string(kResetDidNotAnswer)));
  app.spawn_blocking([decisions = std::move(decisions), caller = std::move(caller), origin = std::move(*origin),
                      done = std::move(done)] {
    // Forgetting comes first: if it fails, the page's access is left alone and the error is the
    // reply. A failed revoke is only logged, and the reply is still success.
    auto forgotten = decisions->forget(origin);
    if (forgotten) {
      // The engine also remembers the access it gave the open document; without this the page
      // would keep recording until it reloads.
      if (auto revoked = caller->revoke_microphone(); !revoked) {
        log::warn(kLog, "The microphone decision of {} is forgotten, but {}.", origin, revoked.error());
      } else {
        log::info(kLog, "The microphone decision of {} is forgotten; its next request asks again.", origin);
      }
    }
    done(std::move(forgotten));
  });
  delivery->arm_deadline(kResetLimit, base::err(std::string(kResetDidNotAnswer)));
}

host::MessageDialog microphone_question(const std::string& app_name, const std::string& origin) {
  host::MessageDialog dialog;
  dialog.title = app_name;
  dialog.message = fmt::format("{} wants to use your microphone. Allow it?", origin);
  dialog.level = host::MessageDialog::Level::info;
  dialog.ok_label = "Allow";
  dialog.cancel_label = "Don't allow";
  return dialog;
}

// Both callbacks share the decisions, but the application is held by reference and must outlive
// the handler and any open question.
host::PermissionHandler permission_handler(host::AppHandle& app, std::shared_ptr<MicrophoneDecisions> decisions) {
  host::PermissionHandler handler;
  handler.media_access = [&app, decisions](const host::MediaAccessRequest& request, host::MediaAccessAnswer answer) {
    // The front end records voice; nothing of the shell's needs a camera.
    if (request.camera || !request.microphone || request.origin.empty()) return answer(false);
    if (auto kept = decisions->decision(request.origin)) return answer(*kept);
    // The answer now belongs to the queue, and only settle calls it.
    if (!decisions->join_question(request.origin, std::move(answer))) return;  // already being asked
    // The dialog call returns the user's choice, so it waits on a blocking task while this
    // callback returns at once.
    app.spawn_blocking([&app, decisions, origin = request.origin] {
      bool granted = app.dialogs().message(microphone_question(app.name(), origin));
      // A question the application's exit took away was never answered: it is asked again next time.
      decisions->settle(origin, granted, !app.dialogs().closed());
    });
  };
  handler.state_query = [decisions](const host::PermissionQuery& query, host::PermissionStateAnswer answer) {
    // Other permissions are left unanswered here; false says so to the caller.
    if (query.name != "microphone") return false;
    auto kept = decisions->decision(query.origin);
    // Asking for the state never opens a dialog: an undecided origin reads as prompt.
    answer(!kept ? host::PermissionState::prompt
                 : (*kept ? host::PermissionState::granted : host::PermissionState::denied));
    return true;
  };
  return handler;
}

}  // namespace rorer_edazuri::webview_permissions
