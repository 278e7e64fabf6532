#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build metadata) with their
// precedence order: a pre-release sorts before its release, build metadata is ignored.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::base {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
  std::string build;             // without the "+"

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  bool is_prerelease() const { return !pre.empty(); }

  // Precedence: the build metadata does not take part.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace rorer_edazuri::base
