// The backend health probe against small loopback servers: which paths it asks, how it reads the
// health document, and how a failed request tells a time-out from a refusal.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/backend/health_probe.h"
#include "base/unique_fd.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"
#include "support/studio_standin.h"

namespace rorer_edazuri::health_probe {
namespace {

using namespace std::chrono_literals;
using testkit::LoopbackServer;

// The answer the test server gives on one of the two paths the probe may ask.
struct Route {
  int status;
  std::string body;
};

// Builds the expected outcome of a request that was answered. The last two fields are therefore
// fixed, and a row states only the flags it is about.
HealthProbeOutcome flags(bool healthy, bool warming = false, bool generating = false) {
  return HealthProbeOutcome{healthy, warming, generating, false, true};
}

const std::string kHealthy = R"({"status":"healthy","service":"Vozev UI Backend"})";

TEST(HealthProbe, ReadsTheLivenessOrHealthDocumentAsTheTableSays) {
  struct Case {
    const char* name;
    Route liveness;
    Route health;
    HealthProbeOutcome expected;
    // How many connections the probe may make: 1 when the liveness answer settles it, 2 when a 404
    // there sends it on to the health path.
    int requests;
  };
  // Only a 404 leads to the second path: liveness 503 is final although its body and the health
  // path both say healthy. Status and service must match exactly, so another case or a trailing
  // blank fails. Warming needs a real JSON true, either for torch or for hardware detection that
  // is not deferred. Generating counts only on a healthy backend. Rows with an empty health route
  // expect that path not to be asked.
  const std::vector<Case> cases = {
      {"liveness 404, health healthy", {404, "{}"}, {200, kHealthy}, flags(true), 2},
      {"liveness alive, former service name",
       {200, R"({"status":"alive","service":"Quorvel UI Backend"})"},
       {500, ""},
       flags(true),
       1},
      {"liveness 503", {503, kHealthy}, {200, kHealthy}, flags(false), 1},
      {"both 404", {404, ""}, {404, kHealthy}, flags(false), 2},
      {"status in another case", {200, R"({"status":"Healthy","service":"Vozev UI Backend"})"}, {}, flags(false), 1},
      {"service with a trailing blank", {200, R"({"status":"healthy","service":"Vozev UI Backend "})"}, {}, flags(false), 1},
      {"warming as a string",
       {200, R"({"status":"healthy","service":"Vozev UI Backend","torch_warm_in_progress":"true"})"},
       {},
       flags(true),
       1},
      {"torch warming",
       {200, R"({"status":"healthy","service":"Vozev UI Backend","torch_warm_in_progress":true})"},
       {},
       flags(true, true),
       1},
      {"hardware detection deferred",
       {200,
        R"({"status":"healthy","service":"Vozev UI Backend","hardware_detecting":true,"hardware_detection_deferred":true})"},
       {},
       flags(true),
       1},
      {"hardware detecting",
       {200,
        R"({"status":"healthy","service":"Vozev UI Backend","hardware_detecting":true,"hardware_detection_deferred":false})"},
       {},
       flags(true, true),
       1},
      {"generating",
       {200, R"({"status":"healthy","service":"Vozev UI Backend","inference_active":true})"},
       {},
       flags(true, false, true),
       1},
      {"generating but not healthy",
       {200, R"({"status":"busy","service":"Vozev UI Backend","inference_active":true})"},
       {},
       flags(false),
       1},
      {"an array", {200, "[1,2]"}, {}, flags(false), 1},
      {"a string", {200, "\"healthy\""}, {}, flags(false), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::CapturedLog log;
    LoopbackServer server([&](const testkit::SeenRequest& request) {
      // Any path other than liveness gets the health route, so a row's second answer is served
      // whatever the probe asks next.
      const Route& route = request.target == "/api/liveness" ? c.liveness : c.health;
      return LoopbackServer::answer(route.status, "X", route.body, "Content-Type: application/json\r\n");
    });
    auto result = probe_backend_health(2s, server.port());
    // An unhealthy answer is still a successful probe: ok() says that a response came, and the
    // outcome says what it meant.
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(*result.outcome, c.expected);
    EXPECT_EQ(server.connections_accepted(), c.requests);
    // The array and the string are valid JSON of the wrong shape, and the empty bodies come with
    // an error status; neither may be logged as unparseable.
    EXPECT_FALSE(log.contains("unparseable JSON"));
  }
}

TEST(HealthProbe, PlainTextIsAnsweredButNotHealthyAndLogged) {
  testkit::CapturedLog log;
  LoopbackServer server([](const testkit::SeenRequest&) { return LoopbackServer::answer(200, "OK", "ready"); });
  auto result = probe_backend_health(2s, server.port());
  // A body that is not JSON does not make the request fail. It reads as an answered but unhealthy
  // backend, and the log line is what tells it from a document that says so.
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result.outcome, flags(false));
  EXPECT_TRUE(log.contains(log::Level::Info, "Backend on port " + std::to_string(server.port()) +
                                                 " answered unparseable JSON: "));
}

// A socket that listens but never takes a connection: the kernel completes the connect, and
// nothing ever answers.
base::UniqueFd silent_listener(std::uint16_t& port) {
  // The caller must keep the returned descriptor for as long as it probes; once it closes,
  // connects are refused instead of left waiting.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  // The port stays 0 here so that bind picks a free one, which is handed back through the
  // reference parameter.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(HealthProbe, AFailedRequestIsAnErrorThatSaysWhetherItTimedOut) {
  auto refused = probe_backend_health(2s, testkit::free_loopback_port());
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.timed_out);
  EXPECT_NE(refused.error.find("refused"), std::string::npos) << refused.error;
  // folded() turns a failed result into a plain outcome. A refusal becomes the default one, the
  // same as if nothing were known about the backend.
  EXPECT_EQ(refused.folded(), HealthProbeOutcome{});

  std::uint16_t port = 0;
  // Held in a variable so that the socket stays open during the probe below.
  auto listener = silent_listener(port);
  // Nothing will ever answer, so the probe always uses up its whole limit; 200ms keeps that wait
  // short.
  auto silent = probe_backend_health(200ms, port);
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.timed_out) << silent.error;
  // A time-out folds to the default outcome with just this flag set, so callers can still tell a
  // silent backend from an absent one.
  HealthProbeOutcome timed_out;
  timed_out.timed_out = true;
  EXPECT_EQ(silent.folded(), timed_out);
}

}  // namespace
}  // namespace rorer_edazuri::health_probe
