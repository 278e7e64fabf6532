#pragma once
// Regular expressions over UTF-8 text (PCRE2, Unicode-aware classes and word boundaries, "$" at
// the end of the text only). Patterns are compiled once and shared read-only; every search has a
// match limit, a depth and heap limit and a bounded JIT stack, so a hostile text cannot make a
// search run without end. A search that stops on one of those limits says so: it is not taken for
// "no more matches", so that a caller hiding secrets can fail closed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::base {

// The most one search may cost: the backtracking steps of one search, and the machine stack the
// compiled matcher may grow to. The stack is sized so that a line of 16,384 bytes (the longest a
// phase log keeps) inside a quoted value or a cookie header still matches whole.
inline constexpr std::uint32_t kRegexMatchLimit = 10'000'000;
inline constexpr std::size_t kRegexJitStackBytes = 1024 * 1024;

class Regex {
 public:
  // Compiles `pattern`; a pattern that does not compile is a programming error and throws.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  class Searcher;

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
    std::optional<std::pair<std::size_t, std::size_t>> span(std::string_view name) const;

   private:
    friend class Regex;
    friend class Searcher;
    const Regex* owner_ = nullptr;
    std::string_view subject_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    const std::size_t* ovector_ = nullptr;
    std::size_t pairs_ = 0;
  };

  // One search at a time over a subject, keeping the last match (valid until the next search).
  class Searcher {
   public:
    enum class Found { match, none, limit };
    explicit Searcher(const Regex& regex);
    ~Searcher();
    Searcher(const Searcher&) = delete;
    Searcher& operator=(const Searcher&) = delete;
    // The leftmost match in `subject` that begins at or after `from`; `limit` when the search gave
    // up on a limit (not the same as finding nothing).
    Found find(std::string_view subject, std::size_t from);
    const Match& match() const { return match_; }

   private:
    const Regex& regex_;
    void* data_ = nullptr;
    Match match_;
  };

  // How a run of searches ended: at the end of the text, or on a limit. On a limit, `stopped_at`
  // is where the search that gave up had begun; nothing from there on was searched.
  struct ScanEnd {
    bool hit_limit = false;
    std::size_t stopped_at = 0;
  };

  // Each non-overlapping match in `subject` from `from` on, left to right; the search goes on after
  // the end of the last. Text before `from` is still seen by look-behinds and word boundaries; the
  // subject's end is the end of the text for "$" and look-aheads.
  ScanEnd for_each_match(std::string_view subject, const std::function<void(const Match&)>& on_match,
                         std::size_t from = 0) const;
  // Where the search after `match` begins: its end, or one character on after an empty match.
  static std::size_t after_match(std::string_view subject, const Match& match);

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace rorer_edazuri::base
