// Checking the feed and downloading the bundle through the real commands, against a local HTTPS
// update host: the answers, the progress events, the prepared bundle on disk, and every way a
// download can end.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "app/desktop_update/updater.h"
#include "app/native/native_path_lease.h"
#include "base/crypto.h"
#include "support/loopback_server.h"
#include "support/process_helpers.h"
#include "update_flow_fixture.h"

namespace rorer_edazuri::testkit {
namespace {

namespace fs = std::filesystem;
using base::Json;
using host::IpcAnswer;

std::vector<Json> download_events(host::headless::HeadlessDriver& driver) {
  driver.on_main([] {});  // events posted before the answer have been delivered after this
  std::vector<Json> events;
  for (const auto& e : driver.events()) {
    // Events sent to other webviews are left out, so the counts below are those of the main page
    // alone.
    if (e.event == "desktop-update-download" && e.webview_label == "main") events.push_back(e.payload);
  }
  return events;
}

// The payloads' text as the page received it, key order included.
std::vector<std::string> download_event_texts(host::headless::HeadlessDriver& driver) {
  driver.on_main([] {});
  std::vector<std::string> texts;
  for (const auto& e : driver.events()) {
    // Takes the text instead of the parsed payload, because comparing parsed objects would not
    // notice a changed key order.
    if (e.event == "desktop-update-download" && e.webview_label == "main") texts.push_back(e.text);
  }
  return texts;
}

TEST_F(UpdateFlowTest, CheckAnswersNullForTheSameOrAnOlderVersionAndRemovesAnyBundle) {
  auto driver = start();
  // The same version, a lower suffix and an earlier month. The last one needs the parts compared
  // as numbers: as text "9" would sort after "10" and look newer.
  for (const char* version : {"2026.10.11-brix.2", "2026.10.11-brix.1", "2026.9.30"}) {
    // Put in place before each check, so that its absence afterwards is the work of the check.
    write_file(paths().bundle, "old bundle");
    write_file(paths().metadata, "{}");
    feed_host->publish(version, "bundle");
    EXPECT_EQ(answered(driver->invoke("check_desktop_update")), nullptr) << version;
    EXPECT_FALSE(bundle_files_exist()) << version;
    // The arguments of status_of are the release on offer, whether its bundle is prepared, and
    // whether a download is running.
    EXPECT_EQ(status(*driver), status_of(std::nullopt, false, false));
  }
  // Nothing was downloaded for a check.
  EXPECT_EQ(feed_host->bundle_requests(), 0);
}

TEST_F(UpdateFlowTest, CheckAnswersTheNewerReleaseWithItsDateInOneFormAndTheFeedAsPublished) {
  auto driver = start();
  FeedDocument feed = feed_host->publish(std::string(kNewerVersion), "bundle");
  // The feed's date has milliseconds and a numeric offset; the answer below gives the same moment
  // in whole seconds with "Z".
  feed.pub_date = "2026-10-12T08:30:00.000+00:00";
  feed.notes = "Faster start-up.";
  feed.pypi_version = "2026.10.3";
  feed_host->set_feed(feed);
  auto answer = driver->invoke("check_desktop_update");
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::json) << answer.error;
  // Compared as text, since the order of the keys and the feed's own wording inside rawJson are
  // part of what is tested.
  EXPECT_EQ(*answer.ordered_text, R"({"currentVersion":"2026.10.11-brix.2","version":"2026.10.12",)"
                                  R"("date":"2026-10-12T08:30:00Z","body":"Faster start-up.","rawJson":)" +
                                      feed.text() + "}");
  EXPECT_EQ(status(*driver), status_of(std::string(kNewerVersion), false, false));

  // Without notes and date both are null; the updater plugin's check takes the same path.
  feed.pub_date.reset();
  feed.notes.reset();
  feed_host->set_feed(feed);
  auto plain = answered(driver->invoke("check_desktop_update"));
  EXPECT_EQ(plain["date"], nullptr);
  EXPECT_EQ(plain["body"], nullptr);
  auto plugin = answered(driver->invoke("plugin:updater|check"));
  EXPECT_EQ(plugin["version"], kNewerVersion);
  EXPECT_EQ(plugin["currentVersion"], kRunningVersion);
  EXPECT_EQ(plugin["rawJson"], plain["rawJson"]);
  // Only the type is checked; the number itself is not fixed.
  EXPECT_TRUE(plugin["rid"].is_number_integer());
}

TEST_F(UpdateFlowTest, ACheckThatFailsLeavesStateAndFilesAsTheyWere) {
  auto driver = start();
  // A release is checked and downloaded first, so that there is a state and a bundle which a
  // failing check could damage.
  feed_host->publish(std::string(kNewerVersion), sample_bundle(4000));
  answered(driver->invoke("check_desktop_update"));
  answered(driver->invoke("download_desktop_update"));
  // One feed is not JSON at all, the other is JSON with a version and nothing else; both must give
  // the same kind of message.
  for (const std::string feed : {"{not json", R"({"version":"2026.10.13"})"}) {
    feed_host->set_feed(feed);
    auto failed = driver->invoke("check_desktop_update");
    EXPECT_EQ(failed.kind, IpcAnswer::Kind::error);
    EXPECT_NE(failed.error.find("The update feed is not valid"), std::string::npos) << failed.error;
  }
  EXPECT_EQ(status(*driver), status_of(std::string(kNewerVersion), true, false));

  // A feed that cannot be reached: the configured address now points at a closed port.
  driver.reset();
  auto settings = feed_host->settings();
  settings.endpoint = "https://127.0.0.1:1/brix/desktop/latest.json";
  auto offline = start(settings);
  EXPECT_NE(offline->invoke("check_desktop_update").error.find("could not be read"), std::string::npos);
  // An unreachable feed says nothing about the release, so the bundle stays, unlike after an
  // answer that offers nothing newer.
  EXPECT_TRUE(fs::exists(paths().bundle));
  // And nothing but the manual check's fixed answer reaches a page without the network.
  EXPECT_EQ(answered(offline->invoke("check_desktop_manual_update")), nullptr);
}

// The check waits on the network: eight of them held by a feed that says nothing leave every other
// command free to answer.
TEST_F(UpdateFlowTest, ChecksHeldByASilentFeedLeaveTheOtherCommandsFree) {
  constexpr int kHeldChecks = 8;
  auto driver = start();
  Gate speak;
  // Counted by the handlers of several connections at once, hence atomic.
  std::atomic<int> waiting{0};
  feed_host->server().set_handler([&](const TlsRequest&) {
    ++waiting;
    // Longer than the 60 seconds the test allows for its own waits, so the checks are still held
    // while the other commands are tried.
    speak.wait(std::chrono::seconds(120));
    // Status 204 means there is no release on offer, so each check ends with null once it is let
    // go.
    return TlsReply::text(204, "");
  });
  std::vector<std::future<IpcAnswer>> checks;
  for (int i = 0; i < kHeldChecks; ++i) checks.push_back(driver->invoke_async("check_desktop_update"));
  // All eight reach the feed at once: none waits for a worker another one holds.
  EXPECT_TRUE(eventually([&] { return waiting == kHeldChecks; }, std::chrono::seconds(60))) << waiting;

  auto manual = driver->invoke_async("check_desktop_manual_update");
  // Waits with a limit instead of calling get() directly, so that a blocked command fails the test
  // and does not hang it.
  ASSERT_EQ(manual.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answered(manual.get()), nullptr);
  EXPECT_EQ(status(*driver), status_of(std::nullopt, false, false));
  // A wait of zero only asks for the state: all the checks must still be pending, which shows that
  // the answers above came while they were held.
  for (auto& check : checks) EXPECT_EQ(check.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  speak.open();
  for (auto& check : checks) {
    ASSERT_EQ(check.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answered(check.get()), nullptr);
  }
}

// A feed that trickles in a byte at a time never stalls, yet the whole request has its limit.
TEST_F(UpdateFlowTest, AFeedTrickledAByteAtATimeIsCutOffAtTheWholeRequestLimit) {
  // Shortens the limit to 1.5 seconds and must be in place before the request starts.
  base::ScopedTimeLimit whole(desktop_updater::kFeedRequestLimit, std::chrono::milliseconds(1500));
  auto driver = start();
  const std::string feed = feed_host->publish(std::string(kNewerVersion), "bundle").text();
  feed_host->server().set_handler([feed](const TlsRequest&) {
    auto reply = TlsReply::text(200, feed);
    reply.piece_size = 1;
    // A byte arrives every 100 ms, so the transfer never looks stalled, yet only about 15 bytes
    // fit into 1.5 seconds. A feed of 400 bytes would need 40 seconds.
    reply.before_piece = [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    return reply;
  });
  auto failed = driver->invoke("check_desktop_update");
  ASSERT_EQ(failed.kind, IpcAnswer::Kind::error) << "a feed of " << feed.size() << " bytes took its full time";
  EXPECT_NE(failed.error.find("The update feed could not be read: "), std::string::npos) << failed.error;
  EXPECT_EQ(status(*driver), status_of(std::nullopt, false, false));
}

TEST_F(UpdateFlowTest, DownloadReportsProgressAndPreparesTheBundleWithItsMetadata) {
  const std::string bundle = sample_bundle(1'500'000);
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "chunked, without Content-Length");
    // Without this the second round's check would adopt the bundle of the first, and the download
    // would answer without a request.
    desktop_updater::remove_prepared_bundle(paths().bundle, paths().metadata);
    auto driver = start();
    feed_host->publish(std::string(kNewerVersion), bundle);
    feed_host->set_bundle_reply([with_length](std::shared_ptr<const std::string> body) {
      auto reply = TlsReply::bytes(std::move(body));
      // When false, the client cannot know the total, so the events carry null for it.
      reply.content_length = with_length;
      reply.piece_size = 100'000;
      return reply;
    });
    answered(driver->invoke("check_desktop_update"));
    EXPECT_EQ(answered(driver->invoke("download_desktop_update")), nullptr);

    // The pieces curl hands over are smaller than the server's; the rule holds for any pieces: a
    // step of at least 512 KiB between events, and a last event at a known total.
    const auto events = download_events(*driver);
    // Two steps of 524,288 bytes fit into 1,500,000 and a third, at 1,572,864, does not. With a
    // known total one more event marks the end, which gives three; without it there are two.
    ASSERT_EQ(events.size(), with_length ? 3u : 2u);
    std::uint64_t previous = 0;
    for (const auto& event : events) {
      EXPECT_EQ(event["version"], kNewerVersion);
      EXPECT_EQ(event["total"], with_length ? Json(1'500'000) : Json(nullptr));
      const auto downloaded = event["downloaded"].get<std::uint64_t>();
      // The closing event is exempt from the step rule: fewer than 512 KiB may remain for it.
      if (downloaded != 1'500'000) {
        EXPECT_GE(downloaded - previous, 524'288u);
      }
      previous = downloaded;
    }
    if (with_length) {
      EXPECT_EQ(events.back()["downloaded"], 1'500'000);
    }
    // Pages read the keys in the order version, downloaded, total.
    const auto texts = download_event_texts(*driver);
    ASSERT_EQ(texts.size(), events.size());
    EXPECT_EQ(texts.back(), fmt::format(R"({{"version":"{}","downloaded":{},"total":{}}})", kNewerVersion,
                                        events.back()["downloaded"].get<std::uint64_t>(),
                                        with_length ? "1500000" : "null"));

    EXPECT_EQ(read_file(paths().bundle), bundle);
    // The exact text is pinned: key order, two-space indent, no newline at the end, and the digest
    // of the bundle in lowercase hex.
    EXPECT_EQ(read_file(paths().metadata), "{\n  \"version\": \"2026.10.12\",\n  \"size\": 1500000,\n  \"sha256\": \"" +
                                               native_path_lease::hex_lower(base::sha256(bundle)) + "\"\n}");
    EXPECT_EQ(status(*driver), status_of(std::string(kNewerVersion), true, false));
    // Prepared: a second download answers at once, without a request or an event.
    const int requests = feed_host->bundle_requests();
    EXPECT_EQ(answered(driver->invoke("download_desktop_update")), nullptr);
    EXPECT_EQ(feed_host->bundle_requests(), requests);
    EXPECT_EQ(download_events(*driver).size(), events.size());
  }
}

TEST_F(UpdateFlowTest, ASecondDownloadIsRefusedAndACheckMeanwhileMakesTheFirstOneWriteNothing) {
  auto driver = start();
  feed_host->publish(std::string(kNewerVersion), sample_bundle(300'000));
  Gate gate;
  feed_host->set_bundle_reply([&gate](std::shared_ptr<const std::string> body) {
    auto reply = TlsReply::bytes(std::move(body));
    reply.before_piece = [&gate](std::size_t sent) {
      // The first piece goes out and the next one waits, so the download is under way, though not
      // finished, until the gate opens.
      if (sent > 0) gate.wait();
    };
    return reply;
  });
  // A download takes its release from an earlier check, so before any check it is refused.
  EXPECT_EQ(driver->invoke("download_desktop_update").error, "No desktop update has been checked.");
  answered(driver->invoke("check_desktop_update"));
  auto first = driver->invoke_async("download_desktop_update");
  // Once the request has reached the host, the first download is certain to be running and the
  // second call meets it.
  ASSERT_TRUE(eventually([&] { return feed_host->bundle_requests() == 1; }));
  EXPECT_EQ(driver->invoke("download_desktop_update").error, "Desktop update download is already running.");
  EXPECT_EQ(status(*driver), status_of(std::string(kNewerVersion), false, true));

  // The check now finds nothing newer and clears the release while its bytes are still on the way.
  feed_host->publish("2026.10.1", "older");
  EXPECT_EQ(answered(driver->invoke("check_desktop_update")), nullptr);
  gate.open();
  // The overtaken download ends with null, not with an error, and the absent files show that its
  // result was dropped.
  EXPECT_EQ(answered(first.get()), nullptr);
  EXPECT_FALSE(bundle_files_exist());
  EXPECT_EQ(status(*driver), status_of(std::nullopt, false, false));
  EXPECT_EQ(feed_host->bundle_requests(), 1);
}

TEST_F(UpdateFlowTest, ADownloadThatFailsWritesNothingAndAllowsTheNextOne) {
  auto driver = start();
  const std::string bundle = sample_bundle(200'000);
  const FeedDocument feed = feed_host->publish(std::string(kNewerVersion), bundle);
  answered(driver->invoke("check_desktop_update"));
  // Lowers the stall limit to 1.5 seconds for the whole test, so that the first case ends soon.
  base::ScopedTimeLimit stall(desktop_updater::kStallLimit, std::chrono::milliseconds(1500));

  struct Case {
    const char* what;
    std::function<TlsReply(std::shared_ptr<const std::string>)> reply;
    const char* error;
  };
  const Case cases[] = {
      {"a server that stops sending",
       [](auto body) {
         auto reply = TlsReply::bytes(std::move(body));
         // Sends 50,000 of the 200,000 bytes and then keeps the connection silent.
         reply.stall_after = 50'000;
         return reply;
       },
       "stalled"},
      {"an error status", [](auto) { return TlsReply::text(503, "busy", "text/plain"); }, "HTTP status 503"},
      {"a bundle larger than an update may be",
       [](auto body) {
         auto reply = TlsReply::bytes(std::move(body));
         // One byte above the limit is only announced; the body is still the small one, so the
         // refusal has to come from the announced length.
         reply.claimed_length = desktop_updater::kMaxBundleBytes + 1;
         return reply;
       },
       "more than the 536870912 bytes an update may have"},
      {"other bytes than were signed",
       [](auto body) {
         // The body is shared and constant, so a copy is altered. Flipping one bit keeps the
         // length, which leaves the signature as the check that can notice it.
         auto changed = std::make_shared<std::string>(*body);
         (*changed)[1000] ^= 1;
         return TlsReply::bytes(std::move(changed));
       },
       "The update bundle failed its signature check: The signature does not match the signed data."},
  };
  for (const auto& c : cases) {
    feed_host->set_bundle_reply(c.reply);
    auto failed = driver->invoke("download_desktop_update");
    ASSERT_EQ(failed.kind, IpcAnswer::Kind::error) << c.what;
    EXPECT_NE(failed.error.find(c.error), std::string::npos) << c.what << ": " << failed.error;
    EXPECT_FALSE(bundle_files_exist()) << c.what;
    // The release is still on offer and no download counts as running; otherwise the next case
    // would be refused before its request.
    EXPECT_EQ(status(*driver), status_of(std::string(kNewerVersion), false, false)) << c.what;
  }

  // A trusted comment whose "version:" entry does not name the release is refused as well, with a
  // sentence that says what it names.
  const std::pair<const char*, const char*> comments[] = {
      {"timestamp:1\tversion:2026.10.99", "its trusted comment names version 2026.10.99, not 2026.10.12."},
      {"timestamp:1\tversion:", "its trusted comment has a \"version:\" entry that names no version; the release is "
                                "2026.10.12."},
      {"version: file:bundle", "names no version"},
  };
  feed_host->set_bundle_reply([](auto body) { return TlsReply::bytes(std::move(body)); });
  for (const auto& [comment, error] : comments) {
    FeedDocument signed_otherwise = feed;
    // Signs the right bytes with the right key, so the signature itself holds and the refusal
    // comes from the comment alone. In the last case a space follows "version:" at once, which
    // leaves the entry empty.
    signed_otherwise.signature = base64_text(feed_host->key().sign(bundle, comment));
    feed_host->set_feed(signed_otherwise);
    // A download uses the release as it was last checked, so a changed feed takes effect only
    // after another check.
    answered(driver->invoke("check_desktop_update"));
    auto refused = driver->invoke("download_desktop_update");
    EXPECT_NE(refused.error.find(error), std::string::npos) << comment << ": " << refused.error;
    EXPECT_FALSE(bundle_files_exist()) << comment;
  }

  // With the first feed restored the same run succeeds, so none of the refusals above left
  // anything behind that blocks it.
  feed_host->set_feed(feed);
  answered(driver->invoke("check_desktop_update"));
  EXPECT_EQ(answered(driver->invoke("download_desktop_update")), nullptr);
  EXPECT_EQ(status(*driver), status_of(std::string(kNewerVersion), true, false));
}

TEST_F(UpdateFlowTest, OnlyHttpsAddressesAreRequestedRedirectsIncluded) {
  // Serves plain http and counts its connections. The count must stay at zero: an address is
  // refused before a connection is made, not after.
  LoopbackServer plain([](const SeenRequest&) { return LoopbackServer::answer(200, "OK", "bundle"); });
  auto driver = start();
  FeedDocument feed = feed_host->publish(std::string(kNewerVersion), "bundle");
  feed.url = plain.url("/bundle");
  feed_host->set_feed(feed);
  // The check itself accepts the release; its http address is refused when the download starts.
  answered(driver->invoke("check_desktop_update"));
  EXPECT_NE(driver->invoke("download_desktop_update").error.find("is not an https address"), std::string::npos);

  feed_host->publish(std::string(kNewerVersion), "bundle");
  // Here the feed names an https address and only the redirect leads to plain http, so each hop
  // has to be tested.
  feed_host->set_bundle_reply([&plain](auto) { return TlsReply::redirect(plain.url("/bundle")); });
  answered(driver->invoke("check_desktop_update"));
  auto redirected = driver->invoke("download_desktop_update");
  EXPECT_NE(redirected.error.find("only https addresses may be requested"), std::string::npos) << redirected.error;
  EXPECT_EQ(plain.connections_accepted(), 0);
  EXPECT_FALSE(bundle_files_exist());

  // A certificate the settings do not trust is refused too.
  driver.reset();
  auto untrusting = feed_host->settings();
  // Without the extra CA file the local host's certificate has no trusted issuer, and the check
  // fails.
  untrusting.extra_ca_file.reset();
  auto strict = start(untrusting);
  EXPECT_EQ(strict->invoke("check_desktop_update").kind, IpcAnswer::Kind::error);
}

TEST_F(UpdateFlowTest, ANewRunAdoptsAnIntactBundleOfTheSameVersionAndRemovesAnAlteredOne) {
  const std::string bundle = sample_bundle(50'000);
  feed_host->publish(std::string(kNewerVersion), bundle);
  {
    // The inner block ends this run before the next begins, so only the files on disk pass from
    // one to the other.
    auto first_run = start();
    answered(first_run->invoke("check_desktop_update"));
    answered(first_run->invoke("download_desktop_update"));
  }
  const int requests = feed_host->bundle_requests();
  {
    auto second_run = start();
    // The bundle is on disk, but until a check has named a release it can be neither installed nor
    // reported.
    EXPECT_EQ(second_run->invoke("install_desktop_update").error, "No desktop update has been checked.");
    EXPECT_EQ(status(*second_run), status_of(std::nullopt, false, false));
    answered(second_run->invoke("check_desktop_update"));
    // The check compares the files with the release on offer and takes them over, so the download
    // below needs no request.
    EXPECT_EQ(status(*second_run), status_of(std::string(kNewerVersion), true, false));
    EXPECT_EQ(answered(second_run->invoke("download_desktop_update")), nullptr);
    EXPECT_EQ(feed_host->bundle_requests(), requests);
    // Removed behind the application's back: not downloaded, though the release stays.
    fs::remove(paths().bundle);
    EXPECT_EQ(status(*second_run), status_of(std::string(kNewerVersion), false, false));
  }
  write_file(paths().bundle, bundle);
  std::string altered = bundle;
  // One flipped bit leaves the size as it was, so the bundle can be told from the intact one only
  // by its content.
  altered[10] ^= 1;
  write_file(paths().bundle, altered);
  auto third_run = start();
  answered(third_run->invoke("check_desktop_update"));
  EXPECT_FALSE(bundle_files_exist());
  EXPECT_EQ(status(*third_run), status_of(std::string(kNewerVersion), false, false));

  // A bundle of an earlier release is removed when the feed offers a later one.
  answered(third_run->invoke("download_desktop_update"));
  // The same bytes under a later version: the prepared bundle is removed because of its version,
  // not its content.
  feed_host->publish("2026.10.13", bundle);
  EXPECT_EQ(answered(third_run->invoke("check_desktop_update"))["version"], "2026.10.13");
  EXPECT_FALSE(bundle_files_exist());
}

}  // namespace
}  // namespace rorer_edazuri::testkit
