#include "app/diagnostics/json_web_keys.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "app/diagnostics/key_material.h"

namespace rorer_edazuri::diagnostics::redaction {

namespace {

constexpr std::array<std::string_view, 8> kPrivateMembers = {"d", "p", "q", "dp", "dq", "qi", "k", "oth"};
// How far from its "kty" an object whose opening or closing brace was cut away is read.
constexpr std::size_t kOpenObjectReach = 65'536;

// A quote as the text spells it: a double quote or an apostrophe with the backslashes that escape
// it (none in JSON, one inside a JSON string, more when escaped again).
std::optional<std::string_view> quote_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] == '\\') ++end;
  if (end >= text.size() || (text[end] != '"' && text[end] != '\'')) return std::nullopt;
  return text.substr(at, end + 1 - at);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A member's name at `at` ("<quote>name<quote>:"): the name, its quote and where its value begins.
struct Member {
  std::string_view name;
  std::string_view quote;
  std::size_t value = 0;
};

std::optional<Member> member_at(std::string_view text, std::size_t at) {
  const auto quote = quote_at(text, at);
  if (!quote) return std::nullopt;
  std::size_t i = at + quote->size();
  const std::size_t name_begin = i;
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) ++i;
  if (i == name_begin || text.substr(i, quote->size()) != *quote) return std::nullopt;
  const std::string_view name = text.substr(name_begin, i - name_begin);
  i += quote->size();
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  while (i < text.size() && is_blank(text[i])) ++i;
  return Member{name, *quote, i};
}

bool is_value_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-_+/=").find(c) != std::string_view::npos;
}

// An object that holds a "kty" member: from its opening brace (or where the text began, when the
// brace was cut away) to its closing brace (or as far as it may reach).
struct KeyObject {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::vector<KeyObject> key_objects(std::string_view text) {
  struct Open {
    std::size_t at;
    bool object;
    bool key = false;
  };
  std::vector<Open> open;
  std::vector<KeyObject> found;
  // A "kty" outside every bracket: its object's opening brace was cut away; the object ends at
  // the first closing brace that has no opening one.
  std::optional<std::size_t> cut_open;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '{' || c == '[') {
      open.push_back({at, c == '{'});
    } else if (c == '}' || c == ']') {
      if (!open.empty()) {
        if (open.back().key) found.push_back({open.back().at, at + 1});
        open.pop_back();
      } else if (cut_open) {
        found.push_back({*cut_open, at + 1});
        cut_open.reset();
      }
    } else if ((c == '"' || c == '\\' || c == '\'') && text.substr(at, 12).find("kty") != std::string_view::npos) {
      auto member = member_at(text, at);
      if (!member || member->name != "kty") continue;
      if (!open.empty() && open.back().object) {
        open.back().key = true;
      } else if (open.empty() && !cut_open) {
        cut_open = at > kOpenObjectReach ? at - kOpenObjectReach : 0;
      }
      at = member->value - 1;
    }
  }
  if (cut_open) found.push_back({*cut_open, std::min(text.size(), *cut_open + 2 * kOpenObjectReach)});
  for (const auto& left : open) {
    if (left.key) found.push_back({left.at, std::min(text.size(), left.at + kOpenObjectReach)});
  }
  return found;
}

struct Replacement {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string with;
};

// Where a bracketed value that begins at `at` ends (after its closing bracket), or `end`.
std::size_t bracket_end(std::string_view text, std::size_t at, std::size_t end) {
  std::size_t depth = 0;
  for (std::size_t i = at; i < end; ++i) {
    if (text[i] == '[' || text[i] == '{') ++depth;
    if ((text[i] == ']' || text[i] == '}') && --depth == 0) return i + 1;
  }
  return end;
}

// The private members' values of one object, at its own level (the members of nested objects are
// their own objects' business).
void private_values(std::string_view text, const KeyObject& object, std::vector<Replacement>& out) {
  std::size_t depth = 0;
  const std::size_t first = text[object.begin] == '{' ? object.begin + 1 : object.begin;
  for (std::size_t i = first; i < object.end; ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
      continue;
    }
    if (c == '}' || c == ']') {
      // Past the brace of an object that was cut: only the object's own closing brace ends it.
      if (depth > 0) --depth;
      continue;
    }
    if (depth != 0 || (c != '"' && c != '\'' && c != '\\')) continue;
    const auto member = member_at(text, i);
    if (!member) continue;
    const bool secret = std::find(kPrivateMembers.begin(), kPrivateMembers.end(), member->name) != kPrivateMembers.end();
    std::size_t v = member->value;
    if (!secret) {
      i = v - 1;
      continue;
    }
    if (v < object.end && (text[v] == '[' || text[v] == '{')) {
      const std::size_t end = bracket_end(text, v, object.end);
      out.push_back({v, end, std::string(member->quote) + std::string(kRedactedPrivateKey) + std::string(member->quote)});
      i = end - 1;
      continue;
    }
    if (auto quote = quote_at(text, v); quote && v + quote->size() <= object.end) v += quote->size();
    std::size_t end = v;
    while (end < object.end && is_value_char(text[end])) ++end;
    if (end > v) out.push_back({v, end, std::string(kRedactedPrivateKey)});
    i = std::max(end, v) - 1;
  }
}

}  // namespace

std::string redact_json_web_keys(std::string_view text, std::uint64_t& count) {
  if (text.find("kty") == std::string_view::npos) return std::string(text);
  std::vector<Replacement> replacements;
  std::set<std::size_t> seen;
  for (const auto& object : key_objects(text)) {
    std::vector<Replacement> values;
    private_values(text, object, values);
    // A value already found through another object (a key inside a cut one) counts once.
    bool added = false;
    for (auto& value : values) {
      if (!seen.insert(value.from).second) continue;
      replacements.push_back(std::move(value));
      added = true;
    }
    if (added) ++count;
  }
  if (replacements.empty()) return std::string(text);
  std::sort(replacements.begin(), replacements.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& r : replacements) {
    if (r.from < copied) continue;
    out.append(text.substr(copied, r.from - copied));
    out.append(r.with);
    copied = r.to;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace rorer_edazuri::diagnostics::redaction
