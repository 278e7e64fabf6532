/*
 * Turns a version text into its parts, writes it back, and ranks two versions. Parsing works from
 * the right: build metadata is cut off first, then the pre-release, and what remains must be three
 * numbers. The comparison leans on what the parser refuses, above all leading zeros, so fields
 * filled by hand must keep the same form.
 */
#include "base/semver.h"

#include <algorithm>
#include <tuple>

#include "base/text.h"

namespace rorer_edazuri::base {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Leading zeros and values beyond 64 bits are refused: "0" passes, "01" does not. `text` is the
// whole version, used for the message only.
Result<std::uint64_t> numeric_part(std::string_view part, std::string_view text) {
  auto value = parse_u64(part);
  if (!is_digits(part) || !value || (part.size() > 1 && part.front() == '0')) {
    return err("\"" + std::string(text) + "\" is not a semantic version (major.minor.patch).");
  }
  return *value;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  const auto bad = [&] { return err("\"" + std::string(text) + "\" is not a semantic version (major.minor.patch)."); };
  SemVer v;
  std::string_view rest = text;
  // The plus is looked for first because build metadata may hold dashes: in "1.0.0+a-b" the dash
  // must not start a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    for (auto id : split(v.build, '.')) {
      if (!is_identifier(id)) return bad();
    }
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      // split() yields an empty part for a bare "1.2.3-" or a doubled dot, so both are refused
      // here.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id.front() == '0')) return bad();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return bad();
  auto major = numeric_part(core[0], text);
  auto minor = numeric_part(core[1], text);
  auto patch = numeric_part(core[2], text);
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  // A release outranks every pre-release of the same version.
  if (pre.empty() && other.pre.empty()) return std::strong_ordering::equal;
  if (pre.empty()) return std::strong_ordering::greater;
  if (other.pre.empty()) return std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(pre.size(), other.pre.size()); ++i) {
    const std::string& a = pre[i];
    const std::string& b = other.pre[i];
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
      // Digits are compared without conversion, so they may exceed 64 bits: without leading zeros
      // the longer one is the larger, as 10 over 9, and equal lengths compare as text.
      if (a.size() != b.size()) return a.size() <=> b.size();
      if (auto c = a.compare(b) <=> 0; c != 0) return c;
    } else if (a_num != b_num) {
      return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.compare(b) <=> 0; c != 0) {
      return c;
    }
  }
  // With the shared identifiers equal, the longer list ranks higher: "1.0.0-alpha" comes before
  // "1.0.0-alpha.1".
  return pre.size() <=> other.pre.size();
}

}  // namespace rorer_edazuri::base
