/*
 * Turns inspected paths into tokens that expire, and checks them again when they are used. A grant
 * is stored under its token, lookup_path_grant hands out a copy of it, and recheck_path_grant
 * compares that copy with the file system without taking the lock. Drops follow a second path:
 * begin_drop counts one as pending, record_dropped_paths stores its canonical paths, and the
 * ticket's destructor settles it, which wakes was_dropped_recently. The rest shapes grants and
 * intents as JSON and shows paths to the user.
 */
#include "app/native/native_intents.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "app/native/native_path_lease.h"
#include "app/native/native_refusal.h"
#include "base/crypto.h"
#include "base/text.h"
#include "platform/file_facts.h"

namespace {
// Every refusal of this file leaves a line under this target naming its cause.
constexpr std::string_view kRefusalLog = "rorer_edazuri::native_intents";
}  // namespace

namespace rorer_edazuri {

NativeIntakeState::NativeIntakeState() {
  auto bytes = base::random_bytes(lease_secret_.size());
  std::copy(bytes.begin(), bytes.end(), lease_secret_.begin());
}

namespace native_intents {

namespace fs = std::filesystem;

namespace {

base::Error fail(std::string_view text) { return native_refusal::refuse(kRefusalLog, std::string(text)); }

bool allows(const std::vector<NativePathOperation>& operations, NativePathOperation operation) {
  return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

void drop_expired_drops(IntakeData& data, std::uint64_t now_ms) {
  std::erase_if(data.dropped, [now_ms](const auto& entry) { return entry.second <= now_ms; });
}

base::OrderedJson optional_number(const std::optional<std::uint64_t>& value) {
  return value ? base::OrderedJson(*value) : base::OrderedJson(nullptr);
}

}  // namespace

// The caller must hold the lock on the data. Expiry is exclusive: a grant with expires_at_ms 1000
// is found at 999 and gone at 1000. An intent lives exactly as long as the grant it carries.
void purge_expired(IntakeData& data, std::uint64_t now_ms) {
  std::erase_if(data.grants, [now_ms](const auto& entry) { return entry.second.expires_at_ms <= now_ms; });
  std::erase_if(data.intents, [now_ms](const NativeIntent& intent) { return intent.path.expires_at_ms <= now_ms; });
}

base::Result<NativePathGrant> issue_path_token(NativeIntakeState& state, const InspectedNativePath& inspected,
                                               NativeSourceKind source, NativeIntakeCheck check, std::uint64_t now_ms) {
  NativePathGrant grant;
  grant.size_bytes = inspected.size_bytes;
  grant.modified_ms = inspected.modified_ms;
  grant.token = native_path_lease::random_token("path_");
  grant.canonical_path = inspected.canonical_path;
  grant.allowed_operations = inspected.allowed_operations;
  grant.display_label = inspected.display_label;
  grant.device_id = inspected.device_id;
  grant.file_id = inspected.file_id;
  grant.expires_at_ms = now_ms + kTokenLifetimeMs;
  grant.path_type = inspected.path_type;
  grant.kind = inspected.kind;
  grant.source_kind = source;
  grant.intake_check = check;
  auto data = state.data.lock();
  if (data.was_poisoned()) return fail(kPoisonText);
  // The map keeps its own copy, so changing the returned grant does not alter what the token
  // allows.
  data->grants.insert_or_assign(grant.token, grant);
  return grant;
}

// Registers the grant at once but only returns the intent; putting it in the queue is left to the
// caller.
base::Result<NativeIntent> issue_intent(NativeIntakeState& state, const InspectedNativePath& inspected,
                                        NativeSourceKind source, NativeIntakeCheck check, std::uint64_t now_ms) {
  auto grant = issue_path_token(state, inspected, source, check, now_ms);
  if (!grant) return std::move(grant).take_error();
  NativeIntent intent;
  intent.id = native_path_lease::random_token("intent_");
  intent.kind = grant->kind;
  intent.source_kind = source;
  intent.display_label = grant->display_label;
  // Moved last, because the kind and label above are still read from the grant.
  intent.path = std::move(*grant);
  return intent;
}

base::Result<NativePathGrant> lookup_path_grant(NativeIntakeState& state, std::string_view token,
                                                NativePathOperation operation, std::uint64_t now_ms) {
  auto data = state.data.lock();
  if (data.was_poisoned()) return fail(kPoisonText);
  // Purging first means an expired token gets the same answer as one that was never issued.
  purge_expired(*data, now_ms);
  auto found = data->grants.find(token);
  if (found == data->grants.end()) return fail(kUnavailableText);
  if (!allows(found->second.allowed_operations, operation)) return fail(kNotAllowedText);
  // Returned as a copy, so it stays valid after the lock is released. The token is not used up and
  // works again until it expires.
  return found->second;
}

// Runs the check used at registration again and compares the results in two steps: first what the
// path is and allows, then whether the file's contents could have changed.
base::Status recheck_path_grant(const NativePathGrant& grant, NativePathOperation operation) {
  auto fresh = native_path_policy::run_intake_check(grant.intake_check, grant.canonical_path);
  if (!fresh) return std::move(fresh).take_error();
  const bool same_thing = fresh->canonical_path == grant.canonical_path && fresh->kind == grant.kind &&
                          fresh->path_type == grant.path_type && allows(fresh->allowed_operations, operation);
  if (!same_thing) return fail(kChangedText);
  // Showing or opening a path does not depend on its contents. A file grown from 10 to 12 bytes
  // can still be revealed, while other operations fail below with kChangedText.
  if (operation == NativePathOperation::reveal || operation == NativePathOperation::open) return {};
  // Optional values are equal when both are absent; a size or time known on only one side counts
  // as a change.
  const bool same_file = fresh->size_bytes == grant.size_bytes && fresh->modified_ms == grant.modified_ms &&
                         fresh->device_id == grant.device_id && fresh->file_id == grant.file_id;
  if (!same_file) return fail(kChangedText);
  return {};
}

// Each queued intent is handed out once. The grants stay registered, so the tokens of drained
// intents keep working until they expire.
base::Result<std::vector<NativeIntent>> drain_intents(NativeIntakeState& state, std::uint64_t now_ms) {
  auto data = state.data.lock();
  if (data.was_poisoned()) return fail(kPoisonText);
  purge_expired(*data, now_ms);
  std::vector<NativeIntent> taken(std::make_move_iterator(data->intents.begin()),
                                  std::make_move_iterator(data->intents.end()));
  data->intents.clear();
  return taken;
}

DropTicket begin_drop(NativeIntakeState& state) {
  auto data = state.data.lock();
  // A poisoned state ignores drops: nothing will be recorded, so nothing is pending.
  if (data.was_poisoned()) return DropTicket();
  // Counted before the paths are resolved, so a registration arriving in between knows to wait.
  ++data->drops_pending;
  return DropTicket(state);
}

DropTicket::~DropTicket() {
  if (!state_) return;
  {
    auto data = state_->data.lock();
    // The count is unsigned: going below zero would wrap to a huge number and make later lookups
    // wait until their deadline.
    if (data->drops_pending > 0) --data->drops_pending;
  }
  state_->drops_settled.notify_all();
}

// Takes the ticket by value, so every way out of the function settles the drop.
void record_dropped_paths(DropTicket ticket, const std::vector<std::string>& paths, std::uint64_t dropped_at_ms) {
  if (!ticket.state_) return;
  // Resolved with no lock held: the file system may take its time over a slow mount.
  std::vector<fs::path> resolved;
  for (const auto& path : paths) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (!ec) resolved.push_back(std::move(canonical));  // gone or unreadable by now: nothing to vouch for
  }
  {
    auto data = ticket.state_->data.lock();
    if (data.was_poisoned()) return;  // the ticket still settles the drop
    drop_expired_drops(*data, dropped_at_ms);
    // The lifetime runs from the drop itself, not from the end of resolving. Dropping the same
    // file again replaces its expiry.
    for (auto& canonical : resolved) data->dropped[std::move(canonical)] = dropped_at_ms + kDropLifetimeMs;
  }
  // The ticket's end settles the drop and wakes registrations waiting for it.
}

// The path must already be canonical, since it is compared with canonical keys. Time spent waiting
// for the mutex also counts towards the deadline.
base::Result<bool> was_dropped_recently(NativeIntakeState& state, const fs::path& canonical, std::uint64_t now_ms) {
  const auto deadline = std::chrono::steady_clock::now() + kPendingDropWait.get();
  auto data = state.data.lock();
  if (data.was_poisoned()) return fail(kPoisonText);
  auto live = [&canonical, now_ms](const IntakeData& held) {
    auto found = held.dropped.find(canonical);
    return found != held.dropped.end() && found->second > now_ms;
  };
  // Stops early once this path is recorded, even if other drops are pending. After a timeout the
  // answer rests on what has been recorded so far.
  data.wait_until(state.drops_settled, deadline,
                  [&live](const IntakeData& held) { return held.drops_pending == 0 || live(held); });
  drop_expired_drops(*data, now_ms);
  return live(*data);
}

// The canonical path and the file's identifiers are left out of the record. An unknown size or
// time is written as null, so the keys are always present.
base::OrderedJson serialize_path_token(const NativePathGrant& grant) {
  base::OrderedJson operations = base::OrderedJson::array();
  for (auto operation : grant.allowed_operations) operations.push_back(native_path_lease::operation_name(operation));
  base::OrderedJson record = base::OrderedJson::object();
  record["token"] = grant.token;
  record["kind"] = wire_name(grant.kind);
  record["displayLabel"] = grant.display_label;
  record["allowedOperations"] = std::move(operations);
  record["expiresAtMs"] = grant.expires_at_ms;
  record["sizeBytes"] = optional_number(grant.size_bytes);
  record["modifiedMs"] = optional_number(grant.modified_ms);
  return record;
}

base::OrderedJson serialize_intent(const NativeIntent& intent) {
  base::OrderedJson record = base::OrderedJson::object();
  record["id"] = intent.id;
  record["kind"] = wire_name(intent.kind);
  record["sourceKind"] = wire_name(intent.source_kind);
  record["path"] = serialize_path_token(intent.path);
  record["displayLabel"] = intent.display_label;
  return record;
}

base::Status reveal_path(host::SystemOpener& opener, const fs::path& path) {
  auto facts = platform::file_facts(path);
  base::Status shown;
  if (facts && facts->type == platform::FileFacts::Type::regular) {
    shown = opener.reveal(path);
  } else if (facts && facts->type == platform::FileFacts::Type::directory) {
    shown = opener.open_path(path, std::nullopt);
  } else {
    shown = opener.open_path(path.has_parent_path() ? path.parent_path() : path, std::nullopt);
  }
  if (!shown) return native_refusal::refuse(kRefusalLog, "Failed to reveal path: " + shown.error());
  return {};
}

std::string display_path_text(const fs::path& path) {
  std::string text = base::utf8_lossy(path.native());
  // Tested before the shorter prefix, which also matches here. \\?\UNC\server\share loses 8
  // characters and becomes \\server\share, while \\?\C:\x loses 4 and becomes C:\x.
  if (text.starts_with(R"(\\?\UNC\)")) return R"(\\)" + text.substr(8);
  if (text.starts_with(R"(\\?\)")) return text.substr(4);
  return text;
}

}  // namespace native_intents
}  // namespace rorer_edazuri
