/*
 * Scans the usual ports for running backends, judges each one found and reduces the judgements to
 * a single verdict. The scan narrows in steps: a round of connects finds the listening ports,
 * parallel health requests keep those that answer as a healthy studio backend, and `judge` then
 * takes these one at a time. It compares install id, listening user, ownership record,
 * capabilities and login behaviour in that order, and the first test that settles the matter
 * decides. `choose_verdict` ranks the results by kind, then by their order in the list. No result
 * is kept between runs.
 */
#include "app/backend/preflight_backend.h"

#include <algorithm>
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "app/backend/desktop_backend_owner.h"
#include "app/backend/preflight_version.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/loopback_connection.h"
#include "platform/process.h"

namespace rorer_edazuri::preflight::backend {

namespace owner = desktop_backend_owner;

namespace {

// Given to the connect pass and again to the limits of the requests after it, so a whole scan can
// last longer than this one figure.
constexpr auto kScanTimeout = std::chrono::seconds(2);

// A missing key and a value of the wrong type look the same to the caller, but an empty string is
// returned as present.
std::optional<std::string> text_member(const base::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> flag_member(const base::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint16_t> u16_member(const base::Json& o, const char* key) {
  auto it = o.find(key);
  // Only a whole non-negative number counts: 1.0 is not a protocol version.
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  // Read at full width before the range test: 65535 is accepted and 65536 is not. Narrowing first
  // would turn 65537 into 1, which would pass as the expected protocol version.
  auto value = it->get<std::uint64_t>();
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A missing or null field is left empty, so an object with neither field still gives an owner.
// `owner_match` treats that the same as no owner at all, which is also where an unreadable owner
// such as a numeric "kind" ends up.
std::optional<DesktopOwnerHealth> owner_member(const base::Json& o) {
  auto it = o.find("desktop_owner");
  if (it == o.end() || !it->is_object()) return std::nullopt;
  DesktopOwnerHealth owner;
  for (auto [key, field] : {std::pair{"kind", &owner.kind}, std::pair{"token_sha256", &owner.token_sha256}}) {
    auto member = it->find(key);
    if (member == it->end() || member->is_null()) continue;
    // A wrong type for either field makes the whole owner unreadable.
    if (!member->is_string()) return std::nullopt;
    *field = member->get<std::string>();
  }
  return owner;
}

// Tells a well-formed id of another install from a value that is no id. Upper-case digits are
// refused, and the length is tested first, so 63 valid digits fail too.
bool is_lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// In `judge` only `same` leads on to further tests and only `other_install` is a definite no; the
// other three become an ambiguous verdict.
enum class RootMatch { no_own_id, root_missing, same, other_install, root_malformed };

// Equality is tested before the shape, so an id equal to our own counts as the same install even
// if it is not 64 hex digits. The shape only sorts the ids that differ.
RootMatch root_match(const std::optional<std::string>& own_id, const BackendIdentity& identity) {
  if (!own_id) return RootMatch::no_own_id;
  if (!identity.studio_root_id) return RootMatch::root_missing;
  if (*identity.studio_root_id == *own_id) return RootMatch::same;
  if (is_lower_hex_64(*identity.studio_root_id)) return RootMatch::other_install;
  return RootMatch::root_malformed;
}

// `foreign` means that an owner is reported but cannot be tied to this install's record;
// `other_instance` means that it matches the record, but the record names another application
// process.
enum class OwnerMatch { no_owner, foreign, this_process, other_instance };

// Every failure to read or confirm the record ends in `foreign`, never in `no_owner`: once a
// backend reports an owner, doubt counts against attaching to it.
OwnerMatch owner_match(const BackendIdentity& identity) {
  const auto& reported = identity.desktop_owner;
  if (!reported || (!reported->kind && !reported->token_sha256)) return OwnerMatch::no_owner;
  // The record is read afresh: a backend started or stopped since the scan began changes it.
  auto path = owner::metadata_path();
  if (!path) return OwnerMatch::foreign;
  auto read = owner::parse_metadata(*path);
  if (!read || !read->has_value()) return OwnerMatch::foreign;
  const owner::DesktopBackendMetadata& record = **read;
  if (!owner::record_is_valid(record)) return OwnerMatch::foreign;
  // The record must carry the install id as it reads now; a record left from a different id says
  // nothing about this install's backend.
  auto install_id = owner::read_install_id();
  if (!install_id || *install_id != record.studio_root_id) return OwnerMatch::foreign;
  if (!owner::owner_matches_record(record, identity.studio_root_id, reported->kind, reported->token_sha256)) {
    return OwnerMatch::foreign;
  }
  // The record's `app_pid` separates our own backend from that of another running instance: a
  // record with 4100 gives `this_process` in process 4100 and `other_instance` in process 4200.
  const auto self = static_cast<std::uint32_t>(platform::current_process_id());
  return record.app_pid == self ? OwnerMatch::this_process : OwnerMatch::other_instance;
}

// Whether the socket table shows the port's listener under another user than ours. Nothing to say
// (false) when the port cannot be reached or the table cannot be asked.
bool listener_of_another_user(const backend_client::ExchangeLimits& limits, std::uint16_t port) {
  auto connection = platform::LoopbackConnection::open(port, limits.connect);
  if (!connection.ok()) return false;
  auto end = platform::accepted_end_of(*connection.value);
  // The tests run left to right: a failed lookup and an empty result both stop before the user id
  // is read, and both give false.
  return end && end->has_value() && (*end)->uid != platform::current_user_id();
}

// The login probe with the fixed wrong secret: a backend that checks desktop secrets answers 401.
std::optional<std::string> login_probe_code(const backend_client::ExchangeLimits& limits, std::uint16_t port) {
  // A request that failed has no status and so equals neither 401 nor 404. It shares the last code
  // with answers such as 200, which would mean that the wrong secret was let in.
  auto status = send_invalid_secret_probe(limits, port);
  if (status == std::optional<long>(401)) return std::nullopt;
  if (status == std::optional<long>(404)) return std::string("desktop_login_not_found");
  return std::string("desktop_login_probe_failed");
}

// The first test that fails fixes the verdict, so the order decides which code is reported. The
// login probe comes last and goes only to ports that have passed everything else.
BackendPortVerdict judge(const backend_client::ExchangeLimits& limits, std::uint16_t port, const BackendIdentity& identity,
                         const std::optional<std::string>& own_id) {
  switch (root_match(own_id, identity)) {
    // Not blocking, so another install's backend on one port does not keep `choose_verdict` from
    // taking an attachable one on another.
    case RootMatch::other_install:
      return {BackendVerdictKind::not_attachable, port, "studio_root_id_mismatch"};
    case RootMatch::no_own_id:
    case RootMatch::root_missing:
    case RootMatch::root_malformed:
      return {BackendVerdictKind::ambiguous, port, "ambiguous_root_external_backend_active"};
    case RootMatch::same:
      break;
  }
  // Any user may listen on a loopback port and name any install: one of another user is theirs,
  // whoever it says owns it, and the user is told so rather than to close a window of their own.
  if (listener_of_another_user(limits, port)) {
    return {BackendVerdictKind::blocking, port, std::string(kOtherUserBackendCode)};
  }
  OwnerMatch match = owner_match(identity);
  if (match == OwnerMatch::other_instance || match == OwnerMatch::foreign) {
    return {BackendVerdictKind::blocking, port, "desktop_owned_backend_active"};
  }
  // A backend of our own that fails a test is ours to replace; an unowned one stands in the way.
  BackendVerdictKind failing =
      match == OwnerMatch::no_owner ? BackendVerdictKind::blocking : BackendVerdictKind::not_attachable;
  // The same fault weighs differently by owner: protocol version 2 on an unowned backend is
  // blocking, on one owned by this process it is merely not attachable.
  if (auto code = capability_error_code(identity)) return {failing, port, std::move(code)};
  // Lease support is demanded only of a backend that this process owns; an unowned one can be
  // attachable without it.
  if (match == OwnerMatch::this_process && identity.native_path_leases_supported != std::optional<bool>(true)) {
    return {BackendVerdictKind::not_attachable, port, "native_path_leases_unsupported"};
  }
  if (auto code = login_probe_code(limits, port)) return {failing, port, std::move(code)};
  return {BackendVerdictKind::attachable, port, std::nullopt};
}

}  // namespace

std::string_view verdict_kind_name(BackendVerdictKind kind) {
  switch (kind) {
    case BackendVerdictKind::none: return "none";
    case BackendVerdictKind::attachable: return "attachable";
    case BackendVerdictKind::not_attachable: return "not_attachable";
    case BackendVerdictKind::blocking: return "blocking";
    case BackendVerdictKind::ambiguous: return "ambiguous";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a number.
  return "none";
}

// A document that is not an object gives an identity with every field empty, which then fails the
// first capability test.
BackendIdentity read_backend_identity(const base::Json& document) {
  BackendIdentity identity;
  if (!document.is_object()) return identity;
  identity.studio_root_id = text_member(document, "studio_root_id");
  identity.version = text_member(document, "version");
  identity.desktop_owner = owner_member(document);
  identity.desktop_protocol_version = u16_member(document, "desktop_protocol_version");
  identity.desktop_manageability_version = u16_member(document, "desktop_manageability_version");
  identity.supports_desktop_auth = flag_member(document, "supports_desktop_auth");
  identity.supports_desktop_backend_ownership = flag_member(document, "supports_desktop_backend_ownership");
  identity.native_path_leases_supported = flag_member(document, "native_path_leases_supported");
  // The backend explains itself only when it says outright that it cannot do desktop sign-in.
  if (identity.supports_desktop_auth == std::optional<bool>(false)) {
    identity.desktop_auth_stale_reason = text_member(document, "desktop_auth_stale_reason");
  }
  return identity;
}

// The first two tests let the backend's own reason replace the default code. As
// `read_backend_identity` fills that reason only when desktop sign-in is reported false, protocol
// version 2 with sign-in true still gives "desktop_protocol_incompatible".
std::optional<std::string> capability_error_code(const BackendIdentity& identity) {
  if (identity.desktop_protocol_version != std::optional<std::uint16_t>(1)) {
    return identity.desktop_auth_stale_reason.value_or("desktop_protocol_incompatible");
  }
  if (identity.supports_desktop_auth != std::optional<bool>(true)) {
    return identity.desktop_auth_stale_reason.value_or("desktop_auth_unsupported");
  }
  // Any manageability version from 1 up will do, whereas the protocol version must be exactly 1.
  if (!identity.desktop_manageability_version || *identity.desktop_manageability_version == 0) {
    return std::string("desktop_manageability_unsupported");
  }
  if (identity.supports_desktop_backend_ownership != std::optional<bool>(true)) {
    return std::string("desktop_backend_ownership_unsupported");
  }
  // A missing or empty version is not held against the backend; the version gate runs only when
  // there is text to compare.
  if (identity.version && !identity.version->empty()) {
    return preflight::version::backend_version_reason(identity.version);
  }
  return std::nullopt;
}

// Every way to fail, from no connection to a healthy answer under an unknown service name, gives
// nothing, so the port drops out of the scan without a verdict.
std::optional<BackendIdentity> probe_backend_identity(const backend_client::ExchangeLimits& limits, std::uint16_t port) {
  auto started = std::chrono::steady_clock::now();
  auto answer = backend_client::exchange(port, "GET", "/api/health", {}, {}, limits);
  if (!answer.ok() || answer.answer->status < 200 || answer.answer->status > 299) return std::nullopt;
  auto document = base::parse_json(answer.answer->body);
  if (!document) return std::nullopt;
  bool healthy = false;
  bool service = false;
  if (document->is_object()) {
    healthy = text_member(*document, "status") == std::optional<std::string>("healthy");
    auto name = text_member(*document, "service");
    service = name == std::optional<std::string>("Vozev UI Backend") ||
              name == std::optional<std::string>("Quorvel UI Backend");
  }
  // Logged before the rejection below, so an answer that is JSON but not ours leaves a line too,
  // while a failed request or unreadable body does not. The level is tested first to spare the
  // time calculation when the line would not be written.
  if (log::enabled(log::Level::Info)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(kLogTarget, "Desktop preflight: health probe on port {} healthy={} service={} in {}ms", port, healthy,
              service, ms.count());
  }
  if (!healthy || !service) return std::nullopt;
  return read_backend_identity(*document);
}

// Keeps the port with its identity, because the collected results no longer show which port each
// future belonged to.
std::optional<std::pair<std::uint16_t, BackendIdentity>> probe_port_task(const backend_client::ExchangeLimits& limits,
                                                                         std::uint16_t port) {
  auto identity = probe_backend_identity(limits, port);
  if (!identity) return std::nullopt;
  return std::pair{port, std::move(*identity)};
}

std::optional<long> send_invalid_secret_probe(const backend_client::ExchangeLimits& limits, std::uint16_t port) {
  auto answer = backend_client::invalid_secret_login(port, kPreflightProbeSecret, limits);
  if (!answer.ok()) return std::nullopt;
  return answer.answer->status;
}

// Excluded ports are neither connected to nor judged, so a backend on one of them cannot block or
// be chosen.
std::vector<BackendPortVerdict> check_backend_capabilities(const std::vector<std::uint16_t>& excluded_ports) {
  auto limits = backend_client::ExchangeLimits::within(kScanTimeout);
  std::vector<std::uint16_t> ports;
  // The counter is wider than a port so that it can step past the last one: a 16-bit counter would
  // wrap to 0 after 65535 and never end if the range reached that far.
  for (std::uint32_t port = kFirstPort; port <= kLastPort; ++port) {
    if (std::find(excluded_ports.begin(), excluded_ports.end(), port) == excluded_ports.end()) {
      ports.push_back(static_cast<std::uint16_t>(port));
    }
  }
  // One pass of connects finds the ports where anything listens, all waited for at once; usually
  // none, and then the scan is over without a thread or a request. Only those are asked who they
  // are, each on its own, side by side.
  const std::vector<std::uint16_t> answering =
      platform::loopback_ports_accepting(ports, std::chrono::duration_cast<std::chrono::milliseconds>(kScanTimeout));
  std::vector<std::future<std::optional<std::pair<std::uint16_t, BackendIdentity>>>> probes;
  for (std::uint16_t port : answering) {
    // The limits and the port are captured by value, so each thread works on its own copies and
    // not on the loop variable.
    probes.push_back(std::async(std::launch::async, [limits, port] { return probe_port_task(limits, port); }));
  }
  std::vector<std::pair<std::uint16_t, BackendIdentity>> found;
  // Results are taken in launch order, whichever probe finishes first, which keeps `found` in the
  // order of `answering`. `get` rethrows what a probe threw, so the catch is inside the loop and
  // one failure does not lose the others.
  for (auto& probe : probes) {
    try {
      if (auto result = probe.get()) found.push_back(std::move(*result));
    } catch (const std::exception&) {
      // a failed probe says nothing about its port
    }
  }
  if (found.empty()) return {};
  // Read once, and only when there is something to judge. Without an id every backend found is
  // judged ambiguous.
  auto own_id = owner::read_install_id();
  std::vector<BackendPortVerdict> verdicts;
  for (const auto& [port, identity] : found) verdicts.push_back(judge(limits, port, identity, own_id));
  return verdicts;
}

// The first verdict of each kind is kept, then the kinds are ranked. With 8888 attachable and 8890
// blocking the result is 8890; with 8889 and 8895 both attachable and nothing blocking it is 8889,
// if the list is in port order.
BackendPortVerdict choose_verdict(const std::vector<BackendPortVerdict>& verdicts) {
  std::optional<BackendPortVerdict> attachable;
  std::optional<BackendPortVerdict> not_attachable;
  std::optional<BackendPortVerdict> blocking;
  for (const BackendPortVerdict& v : verdicts) {
    switch (v.kind) {
      case BackendVerdictKind::attachable:
        if (!attachable) attachable = v;
        break;
      case BackendVerdictKind::not_attachable:
        if (!not_attachable) not_attachable = v;
        break;
      case BackendVerdictKind::blocking:
        if (!blocking) blocking = v;
        break;
      case BackendVerdictKind::ambiguous:
        // An ambiguous port leaves only this log line; if all ports are ambiguous, the result is
        // the same as when none was found.
        log::info(kLogTarget, "Desktop preflight: skipping port {} ({})", v.port, v.code.value_or(""));
        break;
      case BackendVerdictKind::none:
        break;
    }
  }
  if (blocking) return *blocking;
  if (attachable) return *attachable;
  if (not_attachable) return *not_attachable;
  // The default verdict: kind none, port 0 and no code.
  return {};
}

BackendPortVerdict run_backend_preflight(const std::vector<std::uint16_t>& excluded_ports) {
  return choose_verdict(check_backend_capabilities(excluded_ports));
}

}  // namespace rorer_edazuri::preflight::backend
