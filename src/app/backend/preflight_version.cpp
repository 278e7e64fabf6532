/*
 * Turns the version text a backend reports into numbers and a suffix, orders two such versions,
 * and answers with a reason string when the version is not acceptable. The text is cut at its
 * first two dots; what follows the patch digits goes to the suffix reader, and a failure in any
 * part rejects the whole text. Comparison works on parsed values, so both reason functions parse
 * the reported text and a constant from the header first. The check against the expected build
 * runs the floor check before its own and relies on it having shown that the text is present and
 * parses.
 */
#include "app/backend/preflight_version.h"

#include "base/text.h"
#include "base/version_text.h"

namespace rorer_edazuri::preflight::version {

namespace {

using Kind = VersionSuffix::Kind;

// One or more digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> read_number(std::string_view piece) {
  // Nothing after a prefix counts as 0, so with the empty prefix used here "2026..4" would
  // otherwise pass with minor 0.
  if (piece.empty()) return std::nullopt;
  auto number = base::parse_prefixed_number(piece, "");
  if (number.kind != base::PrefixedNumber::Kind::Number) return std::nullopt;
  return number.value;
}

// The number after one of two spellings of a word (".post" or "post"); nothing after the word
// counts as 0. Absent when the text begins with neither.
base::PrefixedNumber number_after_word(std::string_view text, std::string_view dotted, std::string_view bare) {
  if (text.starts_with(dotted)) return base::parse_prefixed_number(text, dotted);
  return base::parse_prefixed_number(text, bare);
}

// An empty result means an unreadable suffix; having no suffix is a valid release. The first
// character settles "+" and "-", then the words are tried, then the single letters.
std::optional<VersionSuffix> read_suffix(std::string_view suffix) {
  if (suffix.empty()) return VersionSuffix{Kind::release, 0, {}};
  if (suffix.front() == '+') {
    if (!base::is_valid_prerelease(suffix.substr(1))) return std::nullopt;
    // The metadata is checked for form and then dropped, so no comparison can depend on it.
    return VersionSuffix{Kind::build, 0, {}};
  }
  if (suffix.front() == '-') {
    std::string_view list = suffix.substr(1);
    if (!base::is_valid_prerelease(list)) return std::nullopt;
    // Lower case makes the later byte comparison ignore case: "-RC.1" equals "-rc.1".
    return VersionSuffix{Kind::prerelease, 0, base::ascii_lower(list)};
  }
  const struct {
    std::string_view dotted;
    std::string_view bare;
    Kind kind;
  } words[] = {{".post", "post", Kind::post}, {".dev", "dev", Kind::dev}, {".rc", "rc", Kind::rc}};
  for (const auto& word : words) {
    auto number = number_after_word(suffix, word.dotted, word.bare);
    if (number.kind == base::PrefixedNumber::Kind::Absent) continue;
    // A word that matched but has a bad number rejects the suffix instead of letting another kind
    // try it.
    if (number.kind == base::PrefixedNumber::Kind::Invalid) return std::nullopt;
    return VersionSuffix{word.kind, number.value, {}};
  }
  // The letters have no dotted spelling: "a1" is alpha 1, while ".a1" matches nothing and is
  // rejected.
  auto alpha = base::parse_prefixed_number(suffix, "a");
  if (alpha.kind == base::PrefixedNumber::Kind::Number) return VersionSuffix{Kind::alpha, alpha.value, {}};
  if (alpha.kind == base::PrefixedNumber::Kind::Invalid) return std::nullopt;
  auto beta = base::parse_prefixed_number(suffix, "b");
  if (beta.kind == base::PrefixedNumber::Kind::Number) return VersionSuffix{Kind::beta, beta.value, {}};
  return std::nullopt;
}

bool carries_number(Kind kind) {
  return kind == Kind::dev || kind == Kind::alpha || kind == Kind::beta || kind == Kind::rc || kind == Kind::post;
}

}  // namespace

int VersionSuffix::rank() const {
  switch (kind) {
    case Kind::dev: return 0;
    case Kind::alpha: return 1;
    case Kind::beta: return 2;
    case Kind::rc:
    case Kind::prerelease: return 3;
    case Kind::release:
    case Kind::build: return 4;
    case Kind::post: return 5;
  }
  return 4;
}

std::optional<BackendVersion> parse_backend_version(std::string_view text) {
  text = base::trim(text);
  auto first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  auto second_dot = text.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  auto major = read_number(text.substr(0, first_dot));
  // For "2026.10.11rc2" the dots are at 4 and 7, so the minor is the 7 - 4 - 1 = 2 characters
  // "10". Later dots belong to the suffix.
  auto minor = read_number(text.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!major || !minor) return std::nullopt;
  std::string_view rest = text.substr(second_dot + 1);
  // The suffix may follow with no separator, so the digits are counted: "11rc2" gives patch 11 and
  // suffix "rc2".
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  auto patch = base::parse_u64(rest.substr(0, digits));
  if (!patch) return std::nullopt;
  auto suffix = read_suffix(rest.substr(digits));
  if (!suffix) return std::nullopt;
  return BackendVersion{*major, *minor, *patch, std::move(*suffix)};
}

std::strong_ordering compare_backend_versions(const BackendVersion& a, const BackendVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Reached with equal numbers: "2026.8.4rc1" (rank 3) sorts below "2026.8.4" (rank 4), and
  // "2026.8.4.post1" (rank 5) above it.
  if (auto c = a.suffix.rank() <=> b.suffix.rank(); c != 0) return c;
  const VersionSuffix& x = a.suffix;
  const VersionSuffix& y = b.suffix;
  if (x.kind == Kind::prerelease && y.kind == Kind::prerelease) return x.text.compare(y.text) <=> 0;
  if (x.kind == y.kind && carries_number(x.kind)) return x.number <=> y.number;
  // rc against a pre-release, and a release against a build: equal.
  return std::strong_ordering::equal;
}

std::optional<std::string> backend_version_reason(const std::optional<std::string>& version) {
  if (!version) return std::string("desktop_backend_version_missing");
  auto parsed = parse_backend_version(*version);
  // The constant must stay parseable, because its result is dereferenced without a test.
  auto floor = parse_backend_version(MINIMUM_BACKEND_VERSION);
  if (parsed && compare_backend_versions(*parsed, *floor) >= 0) return std::nullopt;
  // Empty text has no dots and never parses, so it must be caught before the next test to count as
  // missing. Text of white space alone is not empty here and is reported as invalid.
  if (version->empty()) return std::string("desktop_backend_version_missing");
  if (!parsed) return std::string("desktop_backend_version_invalid");
  return std::string("desktop_backend_version_too_old");
}

std::optional<std::string> expected_backend_version_reason(const std::optional<std::string>& version) {
  // Returning early here is what makes both dereferences of the version below valid.
  if (auto reason = backend_version_reason(version)) return reason;
  auto parsed = parse_backend_version(*version);
  auto expected = parse_backend_version(EXPECTED_BACKEND_BUILD);
  // The expected build ranks as a release, so plain "2026.10.11" passes, while "2026.10.11rc1" and
  // "2026.9.0" are outdated.
  if (compare_backend_versions(*parsed, *expected) < 0) return std::string("desktop_backend_version_outdated");
  return std::nullopt;
}

}  // namespace rorer_edazuri::preflight::version
