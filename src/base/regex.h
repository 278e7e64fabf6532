#pragma once
// Regular expressions over UTF-8 text (PCRE2, Unicode-aware classes and word boundaries, "$" at
// the end of the text only). Patterns are compiled once and shared read-only; every search has a
// match limit, so a hostile text cannot make a search run without end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::base {

class Regex {
 public:
  // Compiles `pattern`; a pattern that does not compile is a programming error and throws.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  class Match {
   public:
    std::size_t begin() const { return begin_; }
    std::size_t end() const { return end_; }
    std::string_view text() const { return subject_.substr(begin_, end_ - begin_); }
    // A group that took part in the match, by number or by name; nothing otherwise.
    std::optional<std::string_view> group(int number) const;
    std::optional<std::string_view> group(std::string_view name) const;
    // The span of a group within the subject.
    std::optional<std::pair<std::size_t, std::size_t>> span(int number) const;

   private:
    friend class Regex;
    const Regex* owner_ = nullptr;
    std::string_view subject_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    const std::size_t* ovector_ = nullptr;
    std::size_t pairs_ = 0;
  };

  // Each non-overlapping match from left to right; the search goes on after the end of the last.
  void for_each_match(std::string_view text, const std::function<void(const Match&)>& on_match) const;
  bool search(std::string_view text) const;

  // Every match replaced by what `replacement` answers for it (nothing: the match stays); the
  // number of replacements is added to `count`.
  std::string replace(std::string_view text, const std::function<std::optional<std::string>(const Match&)>& replacement,
                      std::uint64_t& count) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace rorer_edazuri::base
