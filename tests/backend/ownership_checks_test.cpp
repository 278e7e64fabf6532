#include <gtest/gtest.h>

#include "app/backend/backend_state.h"
#include "app/backend/backend_stop.h"
#include "app/backend/backend_client.h"
#include "app/backend/owned_backend_verification.h"
#include "app/backend/process.h"
#include "backend/backend_fixture.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::desktop_backend_owner {
namespace {

using backend_client::credential_answer;
using backend_client::DesktopLoginOutcome;
using backend_client::MultiLoginOutcome;
using backend_client::login_response_error;
using backend_client::parse_raw_http_response;
using backend_client::port_accepts_connections;
using backend_client::probe_owned_port;

// The stop path's exchange, as the tests of its wire form call it.
base::Result<backend_client::RawHttpResponse> raw_http_request(std::uint16_t port, std::string_view method,
                                                               std::string_view path,
                                                               const std::vector<std::string>& headers,
                                                               std::string_view body) {
  // Folds the exchange's separate answer and error into one Result, under the limits of the stop
  // path. The answer is dereferenced only after ok(), and it is moved out because result ends with
  // this function.
  auto result = backend_client::exchange(port, method, path, headers, body, backend_client::stop_path_limits());
  if (!result.ok()) return base::err(result.error);
  return std::move(*result.answer);
}

// Reading the body and judging it are two steps in the client; joining them here lets a test state
// a case as one JSON text. The secret is not part of the body: it is handed in and comes back
// inside the multi-login outcome.
DesktopLoginOutcome parse_login_response(std::string_view body, std::string_view secret) {
  return credential_answer(backend_client::read_login_answer(body), secret);
}

using namespace std::chrono_literals;
using testkit::LoopbackServer;

TEST(LoopbackExchange, ParsesAnswersByTheirFirstTerminator) {
  struct Case {
    std::string bytes;
    // Also the expected verdict: a value means that the parse succeeds, an empty optional that it
    // fails.
    std::optional<std::uint16_t> status;
    // The body when status is set, otherwise the exact error text.
    std::string body_or_error;
  };
  // The head ends at the first CRLF CRLF, so the 500 row keeps its second blank line in the body,
  // while two bare line feeds end nothing. The status is the second word of the first line, and
  // the word before it is not checked: "whatever +204" gives 204. 70000 does not fit in 16 bits,
  // where it would wrap to 4464, so it counts as a missing status.
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1 200 OK\r\n\r\n", 200, ""},
           {"HTTP/1.1 200 OK\n\nbody", std::nullopt, "HTTP response missing header terminator"},
           {"HTTP/1.1 70000 X\r\n\r\n", std::nullopt, "HTTP response missing status"},
           {"HTTP/1.1\r\n\r\n", std::nullopt, "HTTP response missing status"},
           {"whatever +204 Fine\r\nX: y\r\n\r\n", 204, ""},
           {"HTTP/1.1 500 Boom\r\n\r\nbody\r\n\r\nmore", 500, "body\r\n\r\nmore"},
           {"HT", std::nullopt, "HTTP response missing header terminator"},
       }) {
    auto parsed = parse_raw_http_response(c.bytes);
    EXPECT_EQ(parsed.ok(), c.status.has_value()) << c.bytes;
    if (parsed) {
      EXPECT_EQ(parsed->status, *c.status);
      EXPECT_EQ(parsed->body, c.body_or_error);
    } else {
      EXPECT_EQ(parsed.error(), c.body_or_error);
    }
  }
}

TEST(LoopbackExchange, SendsTheExactRequestAndReadsUntilClose) {
  LoopbackServer server([](const testkit::SeenRequest&) { return LoopbackServer::answer(500, "Err", "oops"); });
  auto answer = raw_http_request(server.port(), "POST", "/api/x", {"X-One: 1"}, "data");
  ASSERT_TRUE(answer.ok()) << answer.error();
  // An HTTP error status is still a successful exchange: the status is passed on as data, and
  // failure is kept for a connection or answer that cannot be used.
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "oops");

  std::uint16_t closed = testkit::free_loopback_port();
  auto refused = raw_http_request(closed, "GET", "/", {}, {});
  ASSERT_FALSE(refused.ok());
  // rfind from position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix. The rest is the system's own reason and is left open.
  EXPECT_EQ(refused.error().rfind("connect to 127.0.0.1:" + std::to_string(closed) + ": ", 0), 0u);
  EXPECT_FALSE(port_accepts_connections(closed));
  EXPECT_TRUE(port_accepts_connections(server.port()));
}

TEST(LoopbackExchange, RequestHeadIsExactlyTheFiveLines) {
  std::string head;
  LoopbackServer server([&](const testkit::SeenRequest& seen) {
    // Captured by reference before the server answers, so head is filled by the time the exchange
    // has returned.
    head = seen.head;
    return LoopbackServer::answer(200, "OK", "");
  });
  ASSERT_TRUE(raw_http_request(server.port(), "GET", "/api/liveness", {}, {}).ok());
  // The captured head ends before the blank line. Content-Length is sent even for a GET without a
  // body, and Connection: close lets the client read until the server closes.
  EXPECT_EQ(head, "GET /api/liveness HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                      "\r\nContent-Length: 0\r\nConnection: close");
}

TEST(LoopbackExchange, LoginAnswers) {
  // Outcomes are told apart by their index in the variant: 0 for a body with an access token, 1
  // for MultiLoginOutcome, 2 for an answer that fits neither. A token wins even beside
  // login_required, but a null token counts as absent, so the mode then decides.
  auto kind = [](const DesktopLoginOutcome& o) { return o.index(); };
  EXPECT_EQ(kind(parse_login_response(R"({"access_token":"a","login_required":true})", "s")), 0u);
  EXPECT_EQ(kind(parse_login_response(R"({"login_required":true,"login_mode":"multi"})", "s")), 1u);
  EXPECT_EQ(std::get<MultiLoginOutcome>(parse_login_response(R"({"login_required":true,"login_mode":"multi"})", "s")).secret, "s");
  EXPECT_EQ(kind(parse_login_response(R"({"access_token":null,"login_required":true,"login_mode":"multi"})", "s")), 1u);
  // The multi-login outcome needs login_required to be true and the mode in exact lower case. An
  // empty body or a JSON array lands in the same refused outcome.
  for (std::string body : {R"({"login_required":false,"login_mode":"multi"})", R"({"login_required":true,"login_mode":"Multi"})",
                           R"({"signed_out":true})", "", "[]"}) {
    EXPECT_EQ(kind(parse_login_response(body, "s")), 2u) << body;
  }
  EXPECT_EQ(login_response_error("desktop_auth_token_response_invalid"),
            "desktop login response invalid: desktop_auth_token_response_invalid");
}

TEST(HealthDocument, StrictReadingOwnerAndCapabilities) {
  DesktopBackendMetadata record;
  // The two 64-character values differ, so a comparison that mixed up root id and token hash would
  // fail.
  record.studio_root_id = std::string(64, 'a');
  record.token_sha256 = std::string(64, 'b');
  // Built from the record's own values so that it matches. The extra member shows that unknown
  // keys are tolerated.
  std::string owned = R"({"status":"alive","service":"Vozev UI Backend","desktop_protocol_version":1,
    "desktop_manageability_version":7,"supports_desktop_auth":true,"supports_desktop_backend_ownership":true,
    "studio_root_id":")" + record.studio_root_id + R"(","desktop_owner":{"kind":"tauri","token_sha256":")" +
                      record.token_sha256 + R"("},"extra":[1]})";
  auto d = parse_liveness(owned);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_TRUE(liveness_is_owned(*d, record));
  EXPECT_EQ(liveness_capability_error(*d), std::nullopt);

  // Each text breaks one rule: 1.0 is not an integer, "true" in quotes is not a boolean, a key may
  // not repeat, 70000 is out of range, and nothing may follow the document.
  for (std::string bad : {R"({"desktop_protocol_version":1.0})", R"({"supports_desktop_auth":"true"})",
                          R"({"status":"a","status":"b"})", R"({"desktop_protocol_version":70000})", "{} x"}) {
    EXPECT_FALSE(parse_liveness(bad).ok()) << bad;
  }
  struct Case {
    std::string json;
    std::optional<std::string> code;
  };
  // One capability is wrong in each row and the others are good, so the code returned belongs to
  // that field. Manageability version 0 is too low where 1 is enough, and the last row leaves
  // ownership out: absent counts as unsupported.
  for (const auto& c : std::vector<Case>{
           {R"({"desktop_protocol_version":2,"supports_desktop_auth":true,"desktop_manageability_version":1,"supports_desktop_backend_ownership":true})", "desktop_protocol_incompatible"},
           {R"({"desktop_protocol_version":1,"supports_desktop_auth":false,"desktop_manageability_version":1,"supports_desktop_backend_ownership":true})", "desktop_auth_unsupported"},
           {R"({"desktop_protocol_version":1,"supports_desktop_auth":true,"desktop_manageability_version":0,"supports_desktop_backend_ownership":true})", "desktop_manageability_unsupported"},
           {R"({"desktop_protocol_version":1,"supports_desktop_auth":true,"desktop_manageability_version":1})", "desktop_backend_ownership_unsupported"},
       }) {
    EXPECT_EQ(liveness_capability_error(*parse_liveness(c.json)), c.code) << c.json;
  }
  // Status, service, root id and owner kind are all present here; the lack of a token hash alone
  // is enough to deny ownership.
  auto no_hash = parse_liveness(R"({"status":"healthy","service":"Vozev UI Backend","studio_root_id":")" +
                                record.studio_root_id + R"(","desktop_owner":{"kind":"tauri"}})");
  EXPECT_FALSE(liveness_is_owned(*no_hash, record));
  auto other_case = parse_liveness(R"({"status":"healthy","service":"vozev ui backend"})");
  EXPECT_FALSE(liveness_is_owned(*other_case, record));
}

TEST(OwnedBackendVerification, AgainstTheStandIn) {
  struct Case {
    std::string faults;
    bool login_proof;
    std::string outcome;  // "adoptable", "adoptable:<note>", or the reason
  };
  // The same faultless backend is plainly adoptable without the login proof and gets a note with
  // it. An old version is also just a note, but a version that cannot be read ends in a bare
  // reason. The secret is probed even when login_proof is false, as the accept_any_secret row
  // shows.
  for (const auto& c : std::vector<Case>{
           {"", false, "adoptable"},
           {"liveness_404", false, "adoptable"},
           {"", true, "adoptable:native_path_leases_unsupported"},
           {"multi_login", true, "adoptable:native_path_leases_unsupported"},
           {"version=2026.8.3", true, "adoptable:desktop_backend_version_too_old"},
           {"version=dev", true, "desktop_backend_version_invalid"},
           {"protocol=2", false, "desktop_protocol_incompatible"},
           {"accept_any_secret", false, "desktop_login_probe_failed"},
           {"wrong_owner", false, "owned_backend_owner_mismatch"},
           {"health_500", false, "owned_backend_not_found"},
       }) {
    SCOPED_TRACE(c.faults);
    testkit::BackendApp app(false);
    // The child takes its faults from the environment it is started with, so this has to come
    // before the spawn.
    app.home.env().set("STUDIO_STANDIN_FAULTS", c.faults);
    ASSERT_TRUE(process::spawn_backend(app.context, testkit::free_loopback_port()).ok());
    process::SpawnedBackend* spawned = nullptr;
    DesktopBackendOwnership ownership;
    {
      auto guard = app.state->data.lock();
      // This pointer leads into the guarded child slot and is good only while the guard is held;
      // the ownership is therefore copied for use after the block.
      spawned = std::get_if<process::SpawnedBackend>(&guard->child);
      ASSERT_NE(spawned, nullptr);
      ownership = spawned->ownership;
    }
    std::uint16_t port = ownership.metadata.requested_port;
    // Limits a slow start on a busy machine cannot miss: no row waits for a time-out.
    ASSERT_TRUE(testkit::eventually([&] { return port_accepts_connections(port); }, 60s));
    auto check = verify_owned_backend(ownership, 30s, port, c.login_proof);
    // Turns the three possible verdicts into the one text form the table uses.
    std::string got;
    if (auto* a = std::get_if<Adoptable>(&check)) {
      got = a->candidate.note ? "adoptable:" + *a->candidate.note : "adoptable";
      EXPECT_EQ(a->candidate.port, port);
      EXPECT_EQ(a->candidate.pid, ownership.metadata.backend_pid);
    } else if (auto* u = std::get_if<Unmanageable>(&check)) {
      got = u->reason;
      EXPECT_EQ(u->port, port);
    } else {
      got = std::get<NotFound>(check).reason;
    }
    EXPECT_EQ(got, c.outcome);
    // The port probe asks less than the verification. It also holds where the version or the login
    // probe was the obstacle, so a backend that may not be adopted is still recognised as owned.
    // It is false for another owner, protocol 2 and a failing health answer.
    EXPECT_EQ(probe_owned_port(ownership, port), c.outcome.rfind("adoptable", 0) == 0 ||
                                                     c.outcome.rfind("desktop_backend_version", 0) == 0 ||
                                                     c.outcome == "desktop_login_probe_failed");
    ASSERT_TRUE(process::stop_backend(*app.state, *app.shutdown, nullptr, true).ok());
  }
}

TEST(OwnedBackendVerification, EmptyListAndSkippedPorts) {
  testkit::CapturedLog log;
  DesktopBackendOwnership ownership;
  // With no ports there is nothing to ask. A closed port is skipped with a warning, so both
  // searches end with the same reason.
  EXPECT_EQ(std::get<NotFound>(probe_owned_backend(ownership, {}, 1s, false)).reason, "owned_backend_not_found");
  std::uint16_t closed = testkit::free_loopback_port();
  EXPECT_EQ(std::get<NotFound>(probe_owned_backend(ownership, {closed}, 1s, false)).reason, "owned_backend_not_found");
  EXPECT_TRUE(log.contains(log::Level::Warn, "Desktop-owned backend probe skipped port " + std::to_string(closed) +
                                                 " after liveness error: "));
  LoopbackServer text([](const testkit::SeenRequest&) { return LoopbackServer::answer(200, "OK", "ok"); });
  // A 200 whose body is not a health document is an error, whereas a 500 is the separate
  // alternative NoHealthDocument.
  EXPECT_TRUE(std::holds_alternative<base::Error>(fetch_liveness(text.port(), 1s)));
  LoopbackServer broken([](const testkit::SeenRequest&) { return LoopbackServer::answer(500, "E", ""); });
  EXPECT_TRUE(std::holds_alternative<NoHealthDocument>(fetch_liveness(broken.port(), 1s)));
  EXPECT_EQ(broken.connections_accepted(), 1) << "a 500 on /api/liveness asks nothing more";
}

}  // namespace
}  // namespace rorer_edazuri::desktop_backend_owner
