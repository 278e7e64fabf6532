/*
 * Drives the shell on its headless back end through the commands a page would call. A path is
 * dropped where that is required, registered for a token, and the token is then exchanged for a
 * lease or used to open, reveal or read the file, which is looked at again at that moment. The
 * tests also hold the running shell's intake state, so they can look into its tables and call the
 * intent functions directly with a chosen clock or a file swapped midway.
 */
#include <chrono>
#include <future>
#include <regex>

#include "app/native/native_attachments.h"
#include "app/native/native_intents.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "native/native_test_support.h"
#include "shell/shell_test_support.h"

namespace rorer_edazuri::native_test {
namespace {

using base::Json;
namespace intents = native_intents;

const std::string kDatasetDropText = "Datasets must come from a file dropped on the window.";
const std::string kAttachmentDropText = "Attachments must come from a file dropped on the window.";
const std::string kUnavailable(intents::kUnavailableText);
const std::string kChanged(intents::kChangedText);

class PathTokens : public ::testing::Test {
 protected:
  // Stands before `driver` so that the home exists when the shell starts and is removed after the
  // shell has gone.
  NativeHome f;
  std::unique_ptr<host::headless::HeadlessDriver> driver = testkit::start_shell();
  // Refers into the driver's app, so it is valid only as long as `driver` lives.
  NativeIntakeState& state = driver->app().state<NativeIntakeState>();

  host::IpcAnswer call(const std::string& name, Json args = Json::object()) { return driver->invoke(name, args); }
  // A failed registration is reported without ending the test, and the caller gets a null value;
  // check it before reading keys from it.
  Json registered(const std::string& command, const fs::path& path) {
    auto answer = call(command, {{"path", path.string()}});
    EXPECT_EQ(error_of(answer), "") << command << " " << path;
    return answer.kind == host::IpcAnswer::Kind::json ? json_of(answer) : Json();
  }
  // Gives an empty string when there is no token. It expects the token under "path", as intents
  // carry it; the answer for an artifact has it at the top level and is read directly.
  std::string token_of(const std::string& command, const fs::path& path) {
    Json intent = registered(command, path);
    return intent.contains("path") ? intent["path"]["token"].get<std::string>() : std::string();
  }
  // Returns the error, or an empty string on success; the lease itself is dropped.
  std::string consume(const std::string& token, const std::string& operation) {
    return error_of(call("consume_native_path_token", {{"token", token}, {"operation", operation}}));
  }
  void drop(const fs::path& path) { driver->drop_files("main", {path.string()}); }
};

TEST_F(PathTokens, ARegisteredModelIsOfferedAndLeasedForItsOperationsOnly) {
  const fs::path model = f.file(f.profile() / "Model.GGUF", 11);
  const auto before = base::unix_millis_now();
  Json intent = registered("register_native_model_path", model);
  const auto after = base::unix_millis_now();
  ASSERT_TRUE(intent.is_object());
  EXPECT_TRUE(std::regex_match(intent["id"].get<std::string>(), std::regex("intent_[0-9a-f]{48}")));
  EXPECT_EQ(intent["kind"], "model");
  EXPECT_EQ(intent["sourceKind"], "drop");
  EXPECT_EQ(intent["displayLabel"], "Model.GGUF");
  const Json& path = intent["path"];
  EXPECT_TRUE(std::regex_match(path["token"].get<std::string>(), std::regex("path_[0-9a-f]{48}")));
  EXPECT_EQ(path["allowedOperations"], Json({"validate-model", "load-model", "reveal"}));
  // The clock was read before and after the call, so the expiry must lie between those two
  // readings plus the lifetime, however slow the call was.
  EXPECT_GE(path["expiresAtMs"].get<std::uint64_t>(), before + intents::kTokenLifetimeMs);
  EXPECT_LE(path["expiresAtMs"].get<std::uint64_t>(), after + intents::kTokenLifetimeMs);
  EXPECT_EQ(path["sizeBytes"], 11);
  // The keys reach the page in their order.
  auto answer = call("register_native_model_path", {{"path", model.string()}});
  // The raw text is examined because comparing parsed values would not show the order of the keys.
  EXPECT_TRUE(answer.json_text().starts_with(R"({"id":"intent_)"));
  EXPECT_NE(answer.json_text().find(R"(,"kind":"model","sourceKind":"drop","path":{"token":"path_)"), std::string::npos);

  // This token comes from the first registration. The same file has been registered again since,
  // and the earlier token must still work.
  const std::string token = path["token"];
  // Using a token does not spend it: both calls succeed and yield different leases.
  auto first = call("consume_native_path_token", {{"token", token}, {"operation", "load-model"}});
  auto second = call("consume_native_path_token", {{"token", token}, {"operation", "load-model"}});
  ASSERT_EQ(error_of(first), "");
  EXPECT_NE(json_of(first)["nativePathLease"], json_of(second)["nativePathLease"]);
  EXPECT_EQ(json_of(first)["displayLabel"], "Model.GGUF");
  // The lease is signed with this run's secret.
  const std::string lease = json_of(first)["nativePathLease"];
  const auto dot = lease.find('.');
  EXPECT_EQ(lease.substr(dot + 1),
            base::base64url_encode(base::hmac_sha256(state.lease_secret(), base::as_bytes(lease.substr(0, dot)))));

  // The token is valid but was not granted these operations, which has an answer of its own,
  // different from that for an unknown token.
  EXPECT_EQ(consume(token, "dataset-import"), intents::kNotAllowedText);
  EXPECT_EQ(error_of(call("open_path_token", {{"token", token}})), intents::kNotAllowedText);
  EXPECT_EQ(error_of(call("reveal_path_token", {{"token", token}})), "");
  // The opener receives the canonical path, not the token or the text that was registered.
  EXPECT_EQ(driver->backend().recorded_opener().requests().back(), "reveal " + fs::canonical(model).string());
  // An intent returned straight to its caller is not queued for the page as well.
  EXPECT_EQ(json_of(call("drain_native_intents")), Json::array());
}

TEST_F(PathTokens, TokensAreMatchedExactlyAndExpireAtTheirEnd) {
  const std::string token = token_of("register_native_model_path", f.file(f.profile() / "m.gguf"));
  ASSERT_FALSE(token.empty());
  // Near misses and plain nonsense: a leading space, upper-case hex digits, 10,240 letters, and a
  // token of the right form that was not issued. They get the same answer, so a caller learns
  // nothing about which part was wrong.
  for (const std::string& other : {" " + token, "path_" + base::ascii_upper(token.substr(5)), std::string(10240, 'a'),
                                   std::string("path_") + std::string(48, '0')}) {
    EXPECT_EQ(consume(other, "load-model"), kUnavailable);
  }
  // Reveal and open never become leases, whatever the token.
  EXPECT_EQ(consume("never-issued", "reveal"), "Reveal/Open do not use backend path grants.");
  EXPECT_EQ(consume(token, "open"), "Reveal/Open do not use backend path grants.");
  // An unknown operation is refused by name while the arguments are read, with the list of known
  // ones.
  EXPECT_NE(consume(token, "steal").find("unknown variant `steal`, expected one of `validate-model`"),
            std::string::npos);

  // With the clock at 0 the grant is far from its end, so this lookup serves to learn the expiry.
  auto grant = intents::lookup_path_grant(state, token, NativePathOperation::reveal, 0);
  ASSERT_TRUE(grant.ok());
  const auto expiry = grant->expires_at_ms;
  // The expiry is exclusive: one millisecond earlier the token is good, at the exact moment it is
  // gone.
  EXPECT_TRUE(intents::lookup_path_grant(state, token, NativePathOperation::reveal, expiry - 1).ok());
  EXPECT_EQ(intents::lookup_path_grant(state, token, NativePathOperation::reveal, expiry).error(), kUnavailable);
  // The purge removed it for good.
  EXPECT_EQ(intents::lookup_path_grant(state, token, NativePathOperation::reveal, 0).error(), kUnavailable);
}

TEST_F(PathTokens, AFileReplacedByItsLookAlikeIsNoLongerTheFileThatWasChosen) {
  const fs::path notes = f.file(f.profile() / "notes.txt", 9);
  set_mtime_ms(notes, 1'650'000'000'000);
  // The attachment command accepts dropped files only, so the drop has to come before the
  // registration.
  drop(notes);
  const std::string attachment = token_of("register_native_attachment_path", notes);
  auto read = call("read_native_attachment_file", {{"token", attachment}});
  ASSERT_EQ(error_of(read), "");
  // Nine letters x make three groups of three bytes, each encoded as "eHh4", so there is no
  // padding.
  EXPECT_EQ(json_of(read), Json({{"name", "notes.txt"}, {"mimeType", "text/plain"}, {"base64", "eHh4eHh4eHh4"}}));

  // Another file, of the same size and time, takes the name.
  const fs::path twin = f.file(f.profile() / "twin.txt", 9);
  // Size and time now match the original, which leaves the file's identity as the one difference.
  // The twin is made while the original still exists, so the two cannot share an inode number.
  set_mtime_ms(twin, 1'650'000'000'000);
  fs::rename(twin, notes);
  EXPECT_EQ(error_of(call("read_native_attachment_file", {{"token", attachment}})), kChanged);
  EXPECT_EQ(consume(attachment, "attach"), kChanged);
  // Revealing just shows where the path is, so it goes on working after the file has been
  // replaced, unlike reading and attaching.
  EXPECT_EQ(error_of(call("reveal_path_token", {{"token", attachment}})), "");

  // A file that is gone answers the policy's own words.
  fs::remove(notes);
  EXPECT_EQ(error_of(call("reveal_path_token", {{"token", attachment}})),
            "Path is not available: No such file or directory");
}

TEST_F(PathTokens, ArtifactsOpenOnlyWhenTheirTypeIsOpenable) {
  const fs::path report = f.file(f.outputs() / "report.csv");
  auto artifact = call("register_artifact_path", {{"kind", "training-output"}, {"path", report.string()}});
  ASSERT_EQ(error_of(artifact), "");
  EXPECT_TRUE(artifact.json_text().starts_with(R"({"token":"path_)"));
  EXPECT_EQ(json_of(artifact)["allowedOperations"], Json({"reveal", "open"}));
  EXPECT_EQ(json_of(artifact)["kind"], "artifact");
  EXPECT_EQ(error_of(call("open_path_token", {{"token", json_of(artifact)["token"]}})), "");
  EXPECT_EQ(driver->backend().recorded_opener().requests().back(), "path " + fs::canonical(report).string());

  // A folder in the outputs gets a token too, but without the open operation.
  auto run = call("register_artifact_path", {{"kind", "training-output"}, {"path", f.folder(f.outputs() / "run1").string()}});
  ASSERT_EQ(error_of(run), "");
  EXPECT_EQ(error_of(call("open_path_token", {{"token", json_of(run)["token"]}})), intents::kNotAllowedText);
  // A folder is opened, not selected, when revealed.
  EXPECT_EQ(error_of(call("reveal_path_token", {{"token", json_of(run)["token"]}})), "");
  EXPECT_EQ(driver->backend().recorded_opener().requests().back(), "path " + fs::canonical(f.outputs() / "run1").string());

  // The kind is refused while the arguments are read, so the path /x plays no part in the answer.
  EXPECT_EQ(error_of(call("register_artifact_path", {{"kind", "outputs"}, {"path", "/x"}})),
            "invalid args `kind` for command `register_artifact_path`: unknown variant `outputs`, expected one of "
            "`training-output`, `export`, `dataset-upload`, `recipe-artifact`, `diagnostic-log`");
  // The profile exists, but the export folder has not been made, and the root is asked about
  // before the path's place.
  EXPECT_EQ(error_of(call("register_artifact_path", {{"kind", "export"}, {"path", f.profile().string()}})),
            "Artifact root is not available.");
}

TEST_F(PathTokens, DatasetsAndAttachmentsMustHaveBeenDropped) {
  const fs::path data = f.file(f.profile() / "data.csv");
  const fs::path doc = f.file(f.profile() / "doc.md");
  EXPECT_EQ(error_of(call("register_native_dataset_path", {{"path", data.string()}})), kDatasetDropText);
  EXPECT_EQ(error_of(call("register_native_attachment_path", {{"path", doc.string()}})), kAttachmentDropText);
  // A drop on a browser view counts for nothing.
  driver->drop_files("vozev-browser-1", {data.string()});
  EXPECT_EQ(error_of(call("register_native_dataset_path", {{"path", data.string()}})), kDatasetDropText);

  // Sent at once after the drop: the registration waits for the drop to be recorded.
  driver->drop_files("main", {data.string(), (f.profile() / "gone.csv").string(), doc.string()});
  // One path of that drop does not exist, and it must not spoil the two that do.
  EXPECT_EQ(error_of(call("register_native_dataset_path", {{"path", data.string()}})), "");
  EXPECT_EQ(error_of(call("register_native_attachment_path", {{"path", doc.string()}})), "");
  // The policy speaks first, dropped or not.
  const fs::path wrong = f.file(f.profile() / "data.tsv");
  // This file has been dropped, so its type is what remains to be refused.
  drop(wrong);
  EXPECT_TRUE(error_of(call("register_native_dataset_path", {{"path", wrong.string()}}))
                  .starts_with("Unsupported training dataset type."));

  // Good for 120 s from the drop, at whatever moment the drop was recorded.
  const fs::path canonical = fs::canonical(data);
  // The table stores when a drop ends, not when it began, so the lifetime is subtracted to get the
  // moment of the drop. The lock is held for this statement only and is free again for the calls
  // below.
  const std::uint64_t dropped_at = state.data.lock()->dropped.at(canonical) - intents::kDropLifetimeMs;
  EXPECT_TRUE(*intents::was_dropped_recently(state, canonical, dropped_at + 119'000));
  // This call also removes the expired entry, which the next line counts, so it has to come after
  // the check at 119 s.
  EXPECT_FALSE(*intents::was_dropped_recently(state, canonical, dropped_at + 121'000));
  EXPECT_EQ(state.data.lock()->dropped.count(canonical), 0u) << "an expired drop is swept away";
}

TEST_F(PathTokens, ADropStillBeingRecordedIsWaitedForWithinItsLimit) {
  const fs::path canonical = fs::canonical(f.file(f.profile() / "slow.csv"));
  {
    // A drop whose recording never comes settles when its ticket goes.
    auto ticket = intents::begin_drop(state);
    // Shortens the wait to 50 ms for this block, since the ticket is held throughout and the full
    // limit would otherwise be waited out.
    base::ScopedTimeLimit short_wait(intents::kPendingDropWait, std::chrono::milliseconds(50));
    EXPECT_FALSE(*intents::was_dropped_recently(state, canonical, base::unix_millis_now()));
  }
  // The ticket ended with the block, and the number of pending drops went down although nothing
  // was recorded.
  EXPECT_EQ(state.data.lock()->drops_pending, 0u);

  auto ticket = intents::begin_drop(state);
  // Asks from another thread while the second ticket is pending. The recording may come before or
  // after the question, and the answer must be yes in either order.
  auto asked = std::async(std::launch::async,
                          [&] { return *intents::was_dropped_recently(state, canonical, base::unix_millis_now()); });
  // Moving the ticket hands the pending drop over to the recording, which settles it.
  intents::record_dropped_paths(std::move(ticket), {canonical.string()}, base::unix_millis_now());
  EXPECT_TRUE(asked.get());
}

TEST_F(PathTokens, AFileSwappedAfterRegistrationIsNeverFollowedNorBlockedOn) {
  const fs::path canary = f.file(f.profile() / "canary" / "secret.txt", 9);
  // Started after the secret file was written, since the writing would itself count as a touch.
  // The later files go to another folder, so an event here can only mean that the link was
  // followed.
  OpenWatch canary_watch(canary.parent_path());
  const fs::path folder = f.folder(f.profile() / "drops");

  // Drops and registers a fresh file of nine bytes, then hands back its path and token so that the
  // caller can swap the file.
  auto registered_attachment = [&](const std::string& name) {
    const fs::path path = f.file(folder / name, 9);
    drop(path);
    return std::pair(path, token_of("register_native_attachment_path", path));
  };
  // Runs the command asynchronously, because opening a pipe for input can wait for a writer
  // without end; the limit turns that into a reported failure.
  auto read = [&](const std::string& token) {
    auto answer = driver->invoke_async("read_native_attachment_file", Json{{"token", token}});
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the read blocked";
    return error_of(answer.get());
  };

  auto [link_path, link_token] = registered_attachment("link.txt");
  // The name has to be free before the link is made, as creating a link does not replace a file.
  fs::remove(link_path);
  fs::create_symlink(canary, link_path);
  EXPECT_EQ(read(link_token), std::string(native_path_policy::kSymlinkText));

  auto [pipe_path, pipe_token] = registered_attachment("pipe.txt");
  fs::remove(pipe_path);
  ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0);
  EXPECT_EQ(read(pipe_token), std::string(native_path_policy::kSpecialFileText));

  // Swapped between the re-check and the open: the handle's identity gives it away, and a pipe in
  // its place is looked at, never opened.
  auto attach_grant = [&](const std::string& token) {
    return intents::lookup_path_grant(state, token, NativePathOperation::attach, base::unix_millis_now()).value();
  };
  const auto [swap_path, swap_token] = registered_attachment("swap.txt");
  const fs::path swap_file = swap_path;
  // The callback runs after the path has been checked again and before the file is opened, the gap
  // that a swap through the commands could not hit reliably.
  auto swapped = intents::read_attachment_blocking(attach_grant(swap_token), [&f = f, &folder, &swap_file] {
    const fs::path twin = f.file(folder / "twin.txt", 9);
    // Copies the time, and the size is nine as before, so size and time cannot tell the twin from
    // the original.
    fs::last_write_time(twin, fs::last_write_time(swap_file));
    fs::rename(twin, swap_file);
  });
  EXPECT_EQ(swapped.ok() ? "" : swapped.error(), kChanged);
  const auto [fifo_path, fifo_token] = registered_attachment("fifo.txt");
  // The lambda owns its copies of the path and the grant, as it runs on another thread. The grant
  // is looked up here, before the swap.
  auto piped = std::async(std::launch::async, [fifo = fifo_path, grant = attach_grant(fifo_token)] {
    return intents::read_attachment_blocking(grant, [&fifo] {
      fs::remove(fifo);
      ::mkfifo(fifo.c_str(), 0600);
    });
  });
  ASSERT_EQ(piped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the read blocked";
  auto piped_result = piped.get();
  // The pipe appeared after the re-check, so the opening step refuses it, with a more general text
  // than the re-check gives for a pipe already in place.
  EXPECT_EQ(piped_result.ok() ? "" : piped_result.error(), "Attachment is unavailable or too large.");

  // Counts for the whole test: none of the swaps led to the secret file being opened.
  EXPECT_TRUE(canary_watch.touched().empty());
}

}  // namespace
}  // namespace rorer_edazuri::native_test
