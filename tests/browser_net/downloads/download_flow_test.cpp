// Browser downloads from the tab's start to the placed file, on the headless back end: every pair
// of the engine's end and the user's answer in both orders, the expiry, the refusals, the names,
// placement across file systems and downloads of one address.

#include <barrier>
#include <filesystem>
#include <string>
#include <thread>

#include "app/browser_net/downloads/download_folder.h"
#include "app/browser_net/downloads/download_list.h"
#include "app/browser_net/downloads/download_prompts.h"
#include "base/time_limit.h"
#include "browser_net/downloads/download_fixture.h"
#include "platform/file_facts.h"
#include "platform/file_origin.h"
#include "support/capture_log.h"

namespace rorer_edazuri::testkit {
namespace {

namespace fs = std::filesystem;
namespace bd = browser_downloads;
namespace bw = browser_webview;

// The query and fragment let tests tell where the full address is kept and where it is cut: page
// events carry it whole, while the file's mark drops both and log lines must not contain "token".
constexpr const char* kUrl = "https://files.example.com/get/report.pdf?token=1#x";

using DownloadFlow = DownloadFixture;

// Runs 2 ends × 4 answers × 2 orders = 16 cases in one application, so files and events of earlier
// cases are still there when a later one checks its own.
TEST_F(DownloadFlow, EveryEndMeetsEveryAnswerInEitherOrder) {
  enum class Answer { folder, dialog, dialog_cancelled, refuse };
  // `completed` false means the engine reports a failure; `answer_first` true means the user
  // decides while the download is still running.
  struct Case {
    bool completed;
    Answer answer;
    bool answer_first;
  };
  std::vector<Case> cases;
  for (bool completed : {true, false}) {
    for (Answer answer : {Answer::folder, Answer::dialog, Answer::dialog_cancelled, Answer::refuse}) {
      for (bool answer_first : {true, false}) cases.push_back({completed, answer, answer_first});
    }
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "completed=" << c.completed << " answer=" << static_cast<int>(c.answer)
                                      << " answer_first=" << c.answer_first);
    // A tab of its own keeps a case clear of the limit of five starts a minute per tab, which 16
    // starts in one tab would pass.
    const std::string tab = "t" + std::to_string(n++);
    // Counted before the start, so index `before` is this case's prompt and whatever follows it is
    // the outcome.
    const auto before = browser_events().size();
    auto started = start(tab, kUrl, "report.pdf");
    ASSERT_FALSE(started.prompt_id.empty());
    const fs::path chosen = home_.home() / "chosen" / (tab + ".pdf");
    if (c.answer == Answer::dialog) {
      // The old content differs from the download's, so reading "PDF t2" back from this path
      // proves that the file was replaced.
      write_file(chosen, "an older file the user chose to replace");
      dialogs().answer_pick({chosen});
    }
    if (c.answer == Answer::dialog_cancelled) dialogs().answer_pick({});
    // Two flags carry the four answers: folder is allow without ask, both dialog answers are allow
    // with ask, and refuse is neither.
    const bool allow = c.answer != Answer::refuse;
    const bool ask = c.answer == Answer::dialog || c.answer == Answer::dialog_cancelled;
    auto end = [&] { c.completed ? complete(started, "PDF " + tab) : fail(started); };
    if (c.answer_first) {
      ASSERT_EQ(error_of(decide(started.prompt_id, allow, ask)), "");
      // Nothing is placed before the download ends, except that a refusal stops it at once.
      EXPECT_EQ(started.download->cancelled(), !allow);
      // An allowed prompt stays in the map until its download ends, while a refused one has
      // already left it. That is why `end()` is skipped after a refusal.
      EXPECT_TRUE(downloads().pending.lock()->contains(started.prompt_id) == allow);
      if (allow) end();
    } else {
      end();
      ASSERT_EQ(error_of(decide(started.prompt_id, allow, ask)), "");
    }
    ASSERT_TRUE(finished(started.prompt_id));
    std::vector<base::Json> fresh;
    // `finished` looks at the map and the staging folder and says nothing about events, so the
    // outcome is awaited separately. `fresh` is rebuilt on each poll and keeps the last reading
    // for the checks below.
    ASSERT_TRUE(eventually([&] {
      auto all = browser_events();
      fresh.assign(all.begin() + static_cast<long>(before) + 1, all.end());  // after its prompt
      const bool expect_event = allow;
      return fresh.size() == (expect_event ? 1u : 0u);
    }));
    if (!allow) continue;  // refused: nothing is written and nothing is sent
    const auto& event = fresh.front();
    EXPECT_EQ(event["tabId"], tab);
    EXPECT_EQ(event["url"], kUrl);
    // A failed download gives the same event for all three allowing answers. Even with the dialog
    // set to be cancelled it is a "download" with success false, not a "downloadCancelled".
    if (!c.completed) {
      EXPECT_EQ(event, (base::Json{{"kind", "download"}, {"tabId", tab}, {"url", kUrl}, {"name", "report.pdf"},
                                   {"path", nullptr}, {"size", nullptr}, {"done", true}, {"success", false},
                                   {"downloadId", nullptr}, {"marked", nullptr}, {"promptId", started.prompt_id}}));
    } else if (c.answer == Answer::dialog_cancelled) {
      EXPECT_EQ(event, (base::Json{{"kind", "downloadCancelled"}, {"tabId", tab}, {"url", kUrl},
                                   {"promptId", started.prompt_id}}));
    } else {
      // The name comes from the event because it may have been numbered: t0 and t1 both save
      // report.pdf to the download folder, so t1's file is "report (2).pdf". A file chosen in the
      // dialog keeps its exact path.
      const fs::path placed = c.answer == Answer::dialog ? chosen : download_dir() / event["name"].get<std::string>();
      EXPECT_EQ(event["kind"], "download");
      EXPECT_EQ(event["success"], true);
      // The page gets no path for a saved file, just a `downloadId`; the application resolves that
      // id to the place on disk.
      EXPECT_EQ(event["path"], nullptr);
      EXPECT_EQ(event["size"], ("PDF " + tab).size());
      EXPECT_EQ(read_file(placed), "PDF " + tab);
      EXPECT_EQ(bd::download_path(app(), downloads(), event["downloadId"].get<std::string>()), placed);
      // The mark carries the source without its query and fragment, where the file system keeps it.
      const auto mark = platform::file_origin_url(placed);
      // `marked` must agree with what can be read back from the file, so the check holds on file
      // systems with and without support for the mark.
      EXPECT_EQ(event["marked"], mark.has_value());
      if (mark) {
        EXPECT_EQ(*mark, "https://files.example.com/get/report.pdf");
      }
    }
  }
}

TEST_F(DownloadFlow, ExpiryRefusesSilentlyAndStopsTheEngine) {
  // Set before the first start and held to the end of the test, so both prompts expire after 100
  // ms with nobody answering.
  base::ScopedTimeLimit lifetime(bd::kPromptLifetime, std::chrono::milliseconds(100));
  // Ended first: at expiry it is finished silently, and a late answer finds nothing.
  auto ended = start("a", kUrl, "a.bin");
  complete(ended, "data");
  ASSERT_TRUE(finished(ended.prompt_id));
  // Success from `finished` means the prompt has left the map, so the id is no longer known. The
  // reply about an earlier answer needs a refused prompt that is still in the map, as in the next
  // test.
  EXPECT_EQ(error_of(decide(ended.prompt_id, true, false)), "Unknown download.");
  // Still running at expiry: cancelled in the engine; a late answer is refused as answered.
  auto running = start("b", kUrl, "b.bin");
  ASSERT_TRUE(eventually([&] { return running.download->cancelled(); }));
  ASSERT_TRUE(finished(running.prompt_id));
  EXPECT_EQ(error_of(decide(running.prompt_id, true, false)), "Unknown download.");
  EXPECT_TRUE(events_of("download").empty());
  EXPECT_FALSE(fs::exists(download_dir() / "a.bin"));
}

TEST_F(DownloadFlow, AnAnswerWhileTheExpiredDownloadRunsIsAlreadyAnswered) {
  auto started = start("a", kUrl, "a.bin");
  {
    // The download is stuck (its cancel is not yet heard): the prompt stays, refused.
    auto pending = downloads().pending.lock();
    // Without this handle the expiry cannot reach the engine's download, while `started` still
    // holds it and can complete it later. The block ends the lock before the calls below look into
    // the same map.
    pending->at(started.prompt_id).download.reset();
  }
  // Called directly, so the test does not wait for the prompt's lifetime to run out.
  bd::expire_download_prompt(app(), downloads(), started.prompt_id);
  EXPECT_EQ(error_of(decide(started.prompt_id, true, false)), "This download was already answered.");
  // The late end removes the refused prompt and its staging folder, and still no event reaches the
  // page.
  complete(started, "late");
  ASSERT_TRUE(finished(started.prompt_id));
  EXPECT_TRUE(events_of("download").empty());
}

TEST_F(DownloadFlow, AnAnswerAndTheExpiryAtOneInstantFinishOnce) {
  // The winner is left to chance, so the race is run 20 times. A new tab and file name per round
  // make the checks speak of that round alone.
  for (int round = 0; round < 20; ++round) {
    const std::string tab = "r" + std::to_string(round);
    auto started = start(tab, kUrl, tab + ".bin");
    // With the download already complete, whichever of the answer and the expiry comes first can
    // finish it at once.
    complete(started, "x");
    const auto before = events_of("download").size();
    // Both threads wait here until the other has arrived, which brings the two calls as close
    // together as possible.
    std::barrier meet(2);
    base::Status answered;
    std::thread answer([&] {
      meet.arrive_and_wait();
      answered = bd::answer_prompt(app(), downloads(), started.prompt_id, true, false);
    });
    std::thread expire([&] {
      meet.arrive_and_wait();
      bd::expire_download_prompt(app(), downloads(), started.prompt_id);
    });
    // Joining comes before `answered` is read, since the other thread writes it without a lock.
    answer.join();
    expire.join();
    ASSERT_TRUE(finished(started.prompt_id));
    // The answer won (one kept file, one event) or the expiry did (nothing at all).
    const auto expected = answered ? 1u : 0u;
    ASSERT_TRUE(eventually([&] { return events_of("download").size() == before + expected; }));
    // The count may be right just before a second event arrives, so it is read again after another
    // pass through the main thread.
    driver_->on_main([] {});
    EXPECT_EQ(events_of("download").size(), before + expected);
    EXPECT_EQ(fs::exists(download_dir() / (tab + ".bin")), answered.ok());
  }
}

TEST_F(DownloadFlow, SameNamesAreNumberedAndTheEventsSayWhich) {
  for (int i = 0; i < 3; ++i) {
    auto started = start("t" + std::to_string(i), kUrl, "report.pdf");
    complete(started, "copy " + std::to_string(i));
    ASSERT_EQ(error_of(decide(started.prompt_id, true, false)), "");
    // Waiting for the event before the next start fixes the order in which the names are taken:
    // the plain name, then (2), then (3).
    ASSERT_TRUE(eventually([&] { return events_of("download").size() == static_cast<std::size_t>(i + 1); }));
  }
  const auto events = events_of("download");
  const std::vector<std::string> names = {"report.pdf", "report (2).pdf", "report (3).pdf"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["name"], names[i]);
    EXPECT_EQ(read_file(download_dir() / names[i]), "copy " + std::to_string(i));
  }
}

TEST_F(DownloadFlow, PlacementOnAnotherFileSystemLeavesNoTemporaryFile) {
  // /dev/shm is a memory file system of its own: no hard link reaches it from the home folder.
  std::error_code ec;
  const fs::path other = fs::path("/dev/shm") / home_.home().filename();
  fs::create_directories(other, ec);
  const auto there = platform::file_facts(other);
  const auto here = platform::file_facts(home_.home());
  // Two paths on one device would not exercise the copy between file systems, so the test is
  // skipped unless the device numbers differ.
  if (ec || !there || !here || there->device == here->device) GTEST_SKIP() << "no second file system";
  // This folder lies outside the temporary home, and a failed ASSERT returns early, so a
  // destructor removes it. The `error_code` overload keeps a failed removal from throwing there.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{other};
  ASSERT_TRUE(bd::save_download_folder(app(), downloads(), other));
  auto started = start("t", kUrl, "big.bin");
  // 3 MiB and 17 bytes is 3,145,745, an odd size, so copying in blocks of a power of two ends with
  // a partly filled block.
  const std::string content(3 * 1024 * 1024 + 17, 'z');
  complete(started, content);
  ASSERT_EQ(error_of(decide(started.prompt_id, true, false)), "");
  ASSERT_TRUE(eventually([&] { return events_of("download").size() == 1; }));
  EXPECT_EQ(events_of("download")[0]["success"], true);
  EXPECT_EQ(read_file(other / "big.bin"), content);
  for (const auto& entry : fs::directory_iterator(other)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".vozev-export-")) << entry.path();
  }
}

TEST_F(DownloadFlow, RefusalsBeyondTheLimitsAreReportedAsFailed) {
  // Each refusal also leaves a line with its cause for the support report, naming where the
  // download came from by its origin alone: its path and query may hold a token.
  testkit::CapturedLog log;
  // Finds the first message with the cause and checks on that same line that the origin is present
  // and the token is not.
  auto logged = [&](const std::string& cause) {
    for (const auto& message : log.messages()) {
      if (message.find(cause) != std::string::npos) {
        EXPECT_NE(message.find("https://files.example.com"), std::string::npos) << message;
        EXPECT_EQ(message.find("token"), std::string::npos) << message;
        return true;
      }
    }
    return false;
  };
  // A download refused at its start never had a prompt, so a null `promptId` tells its event from
  // those of prompted downloads.
  auto refused_events = [&] {
    std::size_t count = 0;
    for (const auto& event : events_of("download")) count += event["promptId"].is_null() ? 1 : 0;
    return count;
  };
  // A tab with three unanswered prompts gets no fourth.
  std::vector<Started> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(start("busy", kUrl, "w.bin"));
    // Completed but left unanswered, these count as open prompts and not as running downloads, so
    // the fourth start meets the prompt limit and not the one on running downloads.
    complete(waiting.back(), "w");
  }
  auto fourth = start("busy", kUrl, "w.bin");
  EXPECT_TRUE(fourth.prompt_id.empty());
  EXPECT_TRUE(fourth.download->cancelled());
  EXPECT_EQ(refused_events(), 1u);
  EXPECT_TRUE(logged("cancelled: the tab already has 3 unanswered download prompts"));
  EXPECT_EQ(events_of("download").back(),
            (base::Json{{"kind", "download"}, {"tabId", "busy"}, {"url", kUrl}, {"name", "w.bin"}, {"path", nullptr},
                        {"size", nullptr}, {"done", true}, {"success", false}, {"downloadId", nullptr},
                        {"marked", nullptr}, {"promptId", nullptr}}));
  // Answering one lets the next through.
  ASSERT_EQ(error_of(decide(waiting[0].prompt_id, false, false)), "");
  auto next = start("busy", kUrl, "w.bin");
  EXPECT_FALSE(next.prompt_id.empty());
  // Were this one left running, it would be the third with x and y, and z would be refused.
  complete(next, "n");

  // Three downloads running anywhere: a fourth is refused until one ends.
  std::vector<Started> running;
  // One download in each of three tabs stays far from the limits per tab, so the next refusal can
  // come from the shared limit alone.
  for (const char* tab : {"x", "y", "z"}) running.push_back(start(tab, kUrl, "r.bin"));
  EXPECT_TRUE(start("other", kUrl, "r.bin").prompt_id.empty());
  EXPECT_EQ(refused_events(), 2u);
  EXPECT_TRUE(logged("cancelled: 3 downloads are already in progress"));
  complete(running[0], "r");
  EXPECT_FALSE(start("other", kUrl, "r.bin").prompt_id.empty());
}

TEST_F(DownloadFlow, FiveStartsAMinutePerTab) {
  auto five_starts = [&](const char* tab) {
    for (int i = 0; i < 5; ++i) {
      auto started = start(tab, kUrl, "q.bin");
      ASSERT_FALSE(started.prompt_id.empty());
      complete(started, "q");
      // Each download is ended and refused before the next start, so neither open prompts nor
      // running downloads add up and the starts alone are counted.
      ASSERT_EQ(error_of(decide(started.prompt_id, false, false)), "");
    }
  };
  five_starts("quick");
  testkit::CapturedLog log;
  EXPECT_TRUE(start("quick", kUrl, "q.bin").prompt_id.empty());
  EXPECT_TRUE(log.contains("cancelled: the tab started 5 downloads in the last 60 seconds"));
  EXPECT_FALSE(start("another", kUrl, "q.bin").prompt_id.empty());
  // A closed tab's starts go with it: a tab opened again under its id starts afresh.
  five_starts("closed");
  ASSERT_EQ(error_of(driver_->invoke("browser_view_close", base::Json{{"tabId", "closed"}})), "");
  EXPECT_FALSE(start("closed", kUrl, "q.bin").prompt_id.empty());
  // Closing one tab clears that tab's starts and leaves the count of "quick" as it was.
  EXPECT_TRUE(start("quick", kUrl, "q.bin").prompt_id.empty());
  // Once the window has passed the tab may start again.
  base::ScopedTimeLimit window(bw::kDownloadStartWindow, std::chrono::milliseconds(0));
  EXPECT_FALSE(start("quick", kUrl, "q.bin").prompt_id.empty());
}

TEST_F(DownloadFlow, DownloadsOfOneAddressWithoutReportedPathsBothSucceed) {
  auto first = start("a", kUrl, "same.bin");
  auto second = start("b", kUrl, "same.bin");
  // They end in the reverse of their starting order and report no path, so neither the address nor
  // the order can tell them apart. The prompt id written into each file shows a mix-up.
  for (const auto* started : {&second, &first}) {
    write_file(*started->download->destination(), "content of " + started->prompt_id);
    driver_->on_main([&] { started->download->finish_without_path(); });
    ASSERT_EQ(error_of(decide(started->prompt_id, true, false)), "");
  }
  ASSERT_TRUE(eventually([&] { return events_of("download").size() == 2; }));
  for (const auto& event : events_of("download")) {
    EXPECT_EQ(event["success"], true);
    auto path = bd::download_path(app(), downloads(), event["downloadId"].get<std::string>());
    ASSERT_TRUE(path);
    EXPECT_EQ(read_file(*path), "content of " + event["promptId"].get<std::string>());
  }
}

TEST_F(DownloadFlow, TheMainWebviewsDownloadsAreCancelled) {
  testkit::CapturedLog log;
  auto download = driver_->backend().start_download("main", kUrl, "x.bin");
  driver_->on_main([] {});
  EXPECT_TRUE(download->cancelled());
  EXPECT_FALSE(download->destination());
  // Unlike a refused start in a tab, this one sends the page no failed event; the log line is the
  // trace it leaves.
  EXPECT_TRUE(browser_events().empty());
  EXPECT_TRUE(log.contains("in the webview main was cancelled: only the browser's tabs download files"));
}

TEST_F(DownloadFlow, TheEnginesWordsOnAFailedDownloadAreKept) {
  testkit::CapturedLog log;
  auto started = start("e", kUrl, "report.pdf");
  ASSERT_FALSE(started.prompt_id.empty());
  fail(started);
  // The line names the download by its prompt id and the source by its origin, and is written
  // although the prompt has not been answered.
  EXPECT_TRUE(log.contains("The download " + started.prompt_id +
                           " from https://files.example.com failed in the engine: the connection was reset"));
}

TEST_F(DownloadFlow, TheRunsFirstDownloadEmptiesTheStagingFolder) {
  write_file(staging_dir() / "0123" / "left.bin", "old");
  const fs::path outside = home_.home() / "keep" / "mine.txt";
  write_file(outside, "mine");
  // A link inside the staging folder tests that emptying it removes the link itself and does not
  // follow it into "keep".
  fs::create_directory_symlink(outside.parent_path(), staging_dir() / "link");
  auto first = start("a", kUrl, "con.txt");
  EXPECT_FALSE(fs::exists(staging_dir() / "0123"));
  EXPECT_EQ(read_file(outside), "mine");  // the link went, not what it pointed at
  // Its name was made safe; a later download leaves the first one's folder alone.
  EXPECT_EQ(first.download->destination()->filename(), "_con.txt");
  // An empty suggested name falls back to "download". This second start must not empty the staging
  // folder again, because the first download is still running there.
  auto second = start("b", kUrl, "");
  EXPECT_TRUE(fs::exists(first.download->destination()->parent_path()));
  EXPECT_EQ(second.download->destination()->filename(), "download");
}

}  // namespace
}  // namespace rorer_edazuri::testkit
