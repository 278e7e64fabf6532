#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex.h"

#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace rorer_edazuri::base {

namespace {

// Enough for every pattern of ours on texts of a few MiB; a search past it ends without a match.
constexpr std::uint32_t kMatchLimit = 10'000'000;

}  // namespace

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Compiled() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error,
                                  &offset, nullptr);
  if (!compiled_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("bad regular expression at " + std::to_string(offset) + ": " +
                           reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);
  compiled_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(compiled_->context, kMatchLimit);
}

Regex::~Regex() = default;

std::optional<std::pair<std::size_t, std::size_t>> Regex::Match::span(int number) const {
  if (number < 0 || static_cast<std::size_t>(number) >= pairs_) return std::nullopt;
  std::size_t from = ovector_[2 * number];
  std::size_t to = ovector_[2 * number + 1];
  if (from == PCRE2_UNSET || to == PCRE2_UNSET) return std::nullopt;
  return std::make_pair(from, to);
}

std::optional<std::string_view> Regex::Match::group(int number) const {
  auto s = span(number);
  if (!s) return std::nullopt;
  return subject_.substr(s->first, s->second - s->first);
}

std::optional<std::string_view> Regex::Match::group(std::string_view name) const {
  std::string key(name);
  int number = pcre2_substring_number_from_name(owner_->compiled_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0) return std::nullopt;
  return group(number);
}

void Regex::for_each_match(std::string_view text, const std::function<void(const Match&)>& on_match) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  std::size_t start = 0;
  while (start <= text.size()) {
    int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data,
                         compiled_->context);
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Match match;
    match.owner_ = this;
    match.subject_ = text;
    match.begin_ = ovector[0];
    match.end_ = ovector[1];
    match.ovector_ = ovector;
    match.pairs_ = pcre2_get_ovector_count(data);
    on_match(match);
    if (match.end_ > match.begin_) {
      start = match.end_;
    } else {
      // An empty match moves on by one character.
      start = match.end_ + 1;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    }
  }
  pcre2_match_data_free(data);
}

bool Regex::search(std::string_view text) const {
  bool found = false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  found = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                      compiled_->context) >= 0;
  pcre2_match_data_free(data);
  return found;
}

std::string Regex::replace(std::string_view text,
                           const std::function<std::optional<std::string>(const Match&)>& replacement,
                           std::uint64_t& count) const {
  std::string out;
  std::size_t copied = 0;
  bool replaced = false;
  for_each_match(text, [&](const Match& match) {
    auto with = replacement(match);
    if (!with) return;
    replaced = true;
    out.append(text.substr(copied, match.begin() - copied));
    out.append(*with);
    copied = match.end();
    ++count;
  });
  if (!replaced) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace rorer_edazuri::base
