/*
 * Turns the text of an update feed into a release to offer, or into nothing when the running
 * version is current. newer_release parses the text, has parse_feed check its fields, compares the
 * versions and then copies the entry for this machine's target into a Release. Failures come back
 * as errors, kept apart from the empty success that means no update. release_date_text later
 * formats the date for display.
 */
#include "app/desktop_update/feed.h"

#include <fmt/format.h>

#include "base/semver.h"

namespace rorer_edazuri::desktop_updater {

namespace {

base::Error invalid(std::string_view why) { return base::err(fmt::format("The update feed is not valid: {}", why)); }

}  // namespace

base::Result<ChannelMetadata> parse_feed(const base::Json& document) {
  if (!document.is_object()) return invalid("it is not a JSON object.");
  ChannelMetadata feed;
  auto version = base::require_string(document, "version");
  if (!version) return invalid(version.error());
  feed.version = std::move(*version);
  auto notes = base::optional_string(document, "notes");
  if (!notes) return invalid(notes.error());
  feed.notes = std::move(*notes);
  auto pypi_version = base::optional_string(document, "pypi_version");
  if (!pypi_version) return invalid(pypi_version.error());
  feed.pypi_version = std::move(*pypi_version);
  auto pub_date = base::optional_string(document, "pub_date");
  if (!pub_date) return invalid(pub_date.error());
  // The outer result has been checked above; this tests the optional inside it. A missing date is
  // accepted, but one that does not parse rejects the feed.
  if (*pub_date) {
    auto date = parse_release_date(**pub_date);
    if (!date) return invalid(fmt::format("\"pub_date\": {}", date.error()));
    feed.pub_date = *date;
  }
  auto platforms = document.find("platforms");
  if (platforms == document.end()) return invalid("The field \"platforms\" is missing.");
  if (!platforms->is_object()) {
    return invalid(fmt::format("The field \"platforms\" must be an object, not {}.", base::describe_json_type(*platforms)));
  }
  // Every platform entry is checked, not just the one for this machine, so a malformed entry for
  // another target fails the entire feed.
  for (const auto& [target, entry] : platforms->items()) {
    if (!entry.is_object()) return invalid(fmt::format("the platform \"{}\" is not an object.", target));
    auto url = base::require_string(entry, "url");
    if (!url) return invalid(fmt::format("platform \"{}\": {}", target, url.error()));
    auto signature = base::require_string(entry, "signature");
    if (!signature) return invalid(fmt::format("platform \"{}\": {}", target, signature.error()));
    feed.platforms.emplace(target, ChannelPlatform{std::move(*url), std::move(*signature)});
  }
  return feed;
}

base::Result<std::optional<Release>> newer_release(std::string_view feed_text, std::string_view current_version,
                                                   std::string_view target) {
  auto document = base::parse_json_strict_ordered(feed_text);
  if (!document) return invalid(document.error());
  // The check works on a converted copy because the ordered document itself is moved into raw_json
  // at the end.
  auto feed = parse_feed(base::Json(*document));
  if (!feed) return std::move(feed).take_error();
  auto offered = base::SemVer::parse(feed->version);
  if (!offered) return invalid(fmt::format("its version: {}", offered.error()));
  auto current = base::SemVer::parse(current_version);
  if (!current) return base::err(fmt::format("The running version cannot be compared: {}", current.error()));
  // Equal and older versions count as no update: running 1.2.0, a feed with 1.2.0 or 1.1.9 gives
  // nothing, while 1.10.0 is newer because the parts compare as numbers. Returning before the
  // platform lookup means a feed without this target is an error only when it has something newer.
  if (!(*offered > *current)) return std::optional<Release>{};
  auto entry = feed->platforms.find(target);
  if (entry == feed->platforms.end()) {
    return base::err(fmt::format("The update feed offers version {} but nothing for this machine ({}).", feed->version, target));
  }
  Release release;
  release.current_version = std::string(current_version);
  release.version = feed->version;
  release.date = feed->pub_date;
  release.notes = feed->notes;
  release.raw_json = std::move(*document);
  release.target = std::string(target);
  release.url = entry->second.url;
  release.signature = entry->second.signature;
  return std::optional<Release>{std::move(release)};
}

base::Result<std::optional<std::string>> release_date_text(const Release& release) {
  // No date is a success with an empty value; an error means a date exists but could not be
  // formatted.
  if (!release.date) return std::optional<std::string>{};
  auto text = format_release_date(*release.date);
  if (!text) return std::move(text).take_error();
  return std::optional<std::string>{std::move(*text)};
}

}  // namespace rorer_edazuri::desktop_updater
