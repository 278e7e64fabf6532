// The feed document, the version order against the running version, release dates, and when
// download progress is announced.

#include <gtest/gtest.h>

#include "app/desktop_update/download_progress.h"
#include "app/desktop_update/feed.h"
#include "update_feed_host.h"

namespace rorer_edazuri::desktop_updater {
namespace {

using testkit::FeedDocument;
using testkit::kRunningVersion;

// Gives every field but the version a fixed value, so a case's outcome can depend only on how that
// version compares with the running one.
FeedDocument feed_for(std::string version) {
  return FeedDocument{std::move(version), "https://127.0.0.1/bundle", "c2ln", std::nullopt, std::nullopt, std::nullopt, "linux-x86_64"};
}

TEST(Feed, OnlyAVersionOfHigherPrecedenceIsNewer) {
  // Cases fall on both sides of the running version. As text "brix.10" would sort before "brix.2",
  // so only numeric comparison makes it newer; 2026.10.12-alpha wins because the three main
  // numbers are compared before any pre-release tag.
  const std::pair<const char*, bool> cases[] = {
      {"2026.10.11-brix.2", false},        // the same
      {"2026.10.11-brix.2+build.7", false},  // build metadata does not count
      {"2026.10.11-brix.1", false},
      {"2026.10.10", false},
      {"2026.10.11-brix.10", true},  // numeric identifiers compare as numbers
      {"2026.10.11-brix.3", true},
      {"2026.10.11", true},  // the release outranks its pre-releases
      {"2026.10.12-alpha", true},
      {"2027.1.1", true},
  };
  for (const auto& [version, newer] : cases) {
    auto found = newer_release(feed_for(version).text(), kRunningVersion, "linux-x86_64");
    // A release that is not newer is still a success, holding an empty optional; an error is kept
    // for a feed that cannot be used.
    ASSERT_TRUE(found.ok()) << version << ": " << found.error();
    EXPECT_EQ(found->has_value(), newer) << version;
  }
}

TEST(Feed, ANewerReleaseCarriesTheFeedAsReceived) {
  // The extra key, the second platform and the long form of the date are there to show that the
  // raw feed survives unaltered.
  const std::string text =
      R"({"version":"2026.10.12","pypi_version":"2026.10.3","notes":"Fixes","pub_date":"2026-10-12T08:30:00.000+00:00",)"
      R"("platforms":{"linux-x86_64":{"url":"https://h/b","signature":"c2ln"},"windows-x86_64":{"url":"https://h/w","signature":"eA=="}}})";
  auto found = newer_release(text, kRunningVersion, "linux-x86_64");
  ASSERT_TRUE(found.ok()) << found.error();
  // The first star opens the result, the second the optional release inside it.
  const Release& release = **found;
  EXPECT_EQ(release.current_version, kRunningVersion);
  EXPECT_EQ(release.url, "https://h/b");
  EXPECT_EQ(release.signature, "c2ln");
  EXPECT_EQ(release.notes, "Fixes");
  EXPECT_EQ(base::dump_json(release.raw_json), text);  // key order and the date's own text kept
  // Only this text is normalised: the feed's ".000+00:00" becomes "Z" here, while raw_json keeps
  // it.
  EXPECT_EQ(release_date_text(release).value(), "2026-10-12T08:30:00Z");
}

TEST(Feed, InvalidFeedsAreRefusedWithAReason) {
  // Each feed is paired with a fragment its error must contain. The bad versions and the bad date
  // come with empty platforms, so their expected reasons also require those checks to speak before
  // the search for this machine's entry.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "The update feed is not valid"},
      {"[]", "not a JSON object"},
      {R"({"platforms":{}})", "\"version\" is missing"},
      {R"({"version":"2026.10.12"})", "\"platforms\" is missing"},
      {R"({"version":"2026.10.12","platforms":[]})", "\"platforms\" must be an object"},
      {R"({"version":"2026.10.12","platforms":{"linux-x86_64":{"signature":"c2ln"}}})", "\"url\" is missing"},
      {R"({"version":"2026.10.12","platforms":{"linux-x86_64":{"url":"https://h/b"}}})", "\"signature\" is missing"},
      {R"({"version":7,"platforms":{}})", "\"version\" must be"},
      {R"({"version":"2026.10","platforms":{}})", "not a semantic version"},
      {R"({"version":"2026.10.12","pub_date":"12 Oct 2026","platforms":{}})", "RFC 3339"},
      {R"({"version":"2026.10.12","version":"2026.10.13","platforms":{}})", "repeats the key"},
      {R"({"version":"2026.10.12","platforms":{"windows-x86_64":{"url":"https://h/w","signature":"eA=="}}})",
       "nothing for this machine (linux-x86_64)"},
  };
  for (const auto& [text, reason] : cases) {
    auto found = newer_release(text, kRunningVersion, "linux-x86_64");
    ASSERT_FALSE(found.ok()) << text;
    EXPECT_NE(found.error().find(reason), std::string::npos) << text << " -> " << found.error();
  }
  // Optional fields may be missing or null; an older feed needs no entry for this machine.
  EXPECT_TRUE(newer_release(R"({"version":"2026.10.12","notes":null,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
                            kRunningVersion, "linux-x86_64")
                  .ok());
  // 2026.1.1 is below the running version, so the empty platforms object does no harm; a newer
  // version without an entry for this machine is refused above.
  EXPECT_TRUE(newer_release(R"({"version":"2026.1.1","platforms":{}})", kRunningVersion, "linux-x86_64").ok());
  // A release published in a leap second is a valid feed.
  auto leap = newer_release(
      R"({"version":"2026.10.12","pub_date":"2016-12-31T23:59:60Z","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
      kRunningVersion, "linux-x86_64");
  ASSERT_TRUE(leap.ok()) << leap.error();
  // Second 60 is kept as written and not carried into the next day.
  EXPECT_EQ(release_date_text(**leap).value(), "2016-12-31T23:59:60Z");
}

TEST(ReleaseDates, ReadStrictlyAndWrittenInOneForm) {
  // Each input is parsed and written again. Separator and zone letters become capitals, trailing
  // zeros of the fraction go (.250 gives .25), a tenth digit is dropped, and a zero offset becomes
  // Z while others stay. 15:59:60.5-08:00 and 00:29:60+00:30 both fall in 23:59 UTC, so their leap
  // seconds pass.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-10-12T08:30:00Z", "2026-10-12T08:30:00Z"},
      {"2026-10-12T08:30:00.000+00:00", "2026-10-12T08:30:00Z"},
      {"2026-10-12t08:30:00.250z", "2026-10-12T08:30:00.25Z"},
      {"2026-10-12 08:30:00.123456789-05:30", "2026-10-12T08:30:00.123456789-05:30"},
      {"2026-10-12T08:30:00.1234567891+02:00", "2026-10-12T08:30:00.123456789+02:00"},
      {"2024-02-29T00:00:00-00:00", "2024-02-29T00:00:00Z"},
      // Leap seconds, at the last minute of a day in UTC.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2016-12-31T15:59:60.5-08:00", "2016-12-31T15:59:60.5-08:00"},
      {"2017-01-01T00:29:60+00:30", "2017-01-01T00:29:60+00:30"},
  };
  for (const auto& [in, out] : cases) {
    auto date = parse_release_date(in);
    ASSERT_TRUE(date.ok()) << in << ": " << date.error();
    EXPECT_EQ(format_release_date(*date).value(), out) << in;
  }
  // 2025 has no 29 February, and 23:59:60+01:00 is 22:59:60 in UTC, so it is not at the end of a
  // UTC day.
  for (const char* bad : {"2026-10-12T08:30:00", "2026-10-12", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                          "2026-10-12T24:00:00Z", "2026-10-12T08:30:00.Z", "2026-10-12T08:30:00+2:00",
                          "2026-10-12T08:30:00Z trailing", "2016-12-31T12:00:60Z", "2016-12-31T23:59:61Z",
                          "2016-12-31T23:59:60+01:00"}) {
    EXPECT_FALSE(parse_release_date(bad).ok()) << bad;
  }
  // Filled in directly, without the parser, so the formatter itself has to refuse what the form
  // cannot hold, such as a five-digit year.
  ReleaseDate far;
  far.year = 10000;
  EXPECT_FALSE(format_release_date(far).ok());
  ReleaseDate odd_offset;
  // One hour and one second: an offset is written in hours and minutes, which leaves no place for
  // the odd second.
  odd_offset.offset_seconds = 3601;
  EXPECT_FALSE(format_release_date(odd_offset).ok());
}

// The announcements a download of `total_bytes` in pieces of `piece` makes.
std::vector<std::uint64_t> announcements(std::uint64_t total_bytes, std::uint64_t piece, bool length_known) {
  ProgressThrottle throttle;
  std::vector<std::uint64_t> events;
  for (std::uint64_t sent = 0; sent < total_bytes; sent += piece) {
    // The last piece is cut to what remains, so the pieces add up to exactly total_bytes.
    const std::uint64_t length = std::min(piece, total_bytes - sent);
    if (throttle.add(length, length_known ? std::optional<std::uint64_t>(total_bytes) : std::nullopt)) {
      // Records the running total after this piece, not the size of the piece.
      events.push_back(throttle.received());
    }
  }
  return events;
}

TEST(DownloadProgress, OneEventPer512KiBAndOneAtAKnownTotal) {
  // 512 KiB is 524,288 bytes, first passed at 600,000. The count restarts there: the next event is
  // due from 1,124,288 and comes at 1,200,000. The last 300,000 bytes are too few for another, so
  // 1,500,000 is announced only when the total is known.
  EXPECT_EQ(announcements(1'500'000, 100'000, true), (std::vector<std::uint64_t>{600'000, 1'200'000, 1'500'000}));
  EXPECT_EQ(announcements(1'500'000, 100'000, false), (std::vector<std::uint64_t>{600'000, 1'200'000}));
  // Small pieces never make more events; a total reached first is announced at once.
  EXPECT_EQ(announcements(3'000'000, 1'000, false).size(), 5u);
  EXPECT_EQ(announcements(300'000, 100'000, true), (std::vector<std::uint64_t>{300'000}));
  // Exactly 524,288 bytes are enough: the limit is inclusive, even without a known total.
  EXPECT_EQ(announcements(524'288, 524'288, false), (std::vector<std::uint64_t>{524'288}));
}

}  // namespace
}  // namespace rorer_edazuri::desktop_updater
