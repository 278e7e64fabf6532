#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex.h"

#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace rorer_edazuri::base {

namespace {

// Where the compiled matcher fails to run (no JIT on this machine), the interpreter keeps its
// backtracking on the heap: bounded here as the JIT stack is.
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;
constexpr std::uint32_t kDepthLimit = 1'000'000;
constexpr std::size_t kJitStackStartBytes = 64 * 1024;

// Each thread matches on its own JIT stack: one shared stack would be written by two searches at
// once. It is made on the thread's first search and freed when the thread ends.
class ThreadJitStack {
 public:
  ~ThreadJitStack() {
    if (stack_) pcre2_jit_stack_free(stack_);
  }
  pcre2_jit_stack* get() {
    if (!stack_) stack_ = pcre2_jit_stack_create(kJitStackStartBytes, kRegexJitStackBytes, nullptr);
    return stack_;
  }

 private:
  pcre2_jit_stack* stack_ = nullptr;
};

pcre2_jit_stack* this_threads_jit_stack(void*) {
  thread_local ThreadJitStack stack;
  // Null (no memory for it) makes the matcher use its small built-in stack: a long value then
  // stops on the stack limit, which the caller hears about.
  return stack.get();
}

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
  pcre2_set_match_limit(compiled_->context, kRegexMatchLimit);
  pcre2_set_depth_limit(compiled_->context, kDepthLimit);
  pcre2_set_heap_limit(compiled_->context, kHeapLimitKib);
  pcre2_jit_stack_assign(compiled_->context, this_threads_jit_stack, nullptr);
}

Regex::~Regex() = default;

std::optional<std::pair<std::size_t, std::size_t>> Regex::Match::span(int number) const {
  if (number < 0 || static_cast<std::size_t>(number) >= pairs_) return std::nullopt;
  std::size_t from = ovector_[2 * number];
  std::size_t to = ovector_[2 * number + 1];
  if (from == PCRE2_UNSET || to == PCRE2_UNSET) return std::nullopt;
  return std::make_pair(from, to);
}

std::optional<std::pair<std::size_t, std::size_t>> Regex::Match::span(std::string_view name) const {
  std::string key(name);
  int number = pcre2_substring_number_from_name(owner_->compiled_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0) return std::nullopt;
  return span(number);
}

std::optional<std::string_view> Regex::Match::group(int number) const {
  auto s = span(number);
  if (!s) return std::nullopt;
  return subject_.substr(s->first, s->second - s->first);
}

std::optional<std::string_view> Regex::Match::group(std::string_view name) const {
  auto s = span(name);
  if (!s) return std::nullopt;
  return subject_.substr(s->first, s->second - s->first);
}

Regex::Searcher::Searcher(const Regex& regex)
    : regex_(regex), data_(pcre2_match_data_create_from_pattern(regex.compiled_->code, nullptr)) {
  if (!data_) throw std::bad_alloc();
}

Regex::Searcher::~Searcher() { pcre2_match_data_free(static_cast<pcre2_match_data*>(data_)); }

Regex::Searcher::Found Regex::Searcher::find(std::string_view subject, std::size_t from) {
  auto* data = static_cast<pcre2_match_data*>(data_);
  int rc = pcre2_match(regex_.compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0,
                       data, regex_.compiled_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return Found::none;
  // The match, depth or heap limit, the JIT stack, or no memory: the search gave up, which is not
  // the same as finding nothing.
  if (rc < 0) return Found::limit;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  match_.owner_ = &regex_;
  match_.subject_ = subject;
  match_.begin_ = ovector[0];
  match_.end_ = ovector[1];
  match_.ovector_ = ovector;
  match_.pairs_ = pcre2_get_ovector_count(data);
  return Found::match;
}

std::size_t Regex::after_match(std::string_view subject, const Match& match) {
  if (match.end() > match.begin()) return match.end();
  // An empty match moves on by one character.
  std::size_t next = match.end() + 1;
  while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
  return next;
}

Regex::ScanEnd Regex::for_each_match(std::string_view subject, const std::function<void(const Match&)>& on_match,
                                     std::size_t from) const {
  Searcher searcher(*this);
  for (std::size_t start = from; start <= subject.size();) {
    auto found = searcher.find(subject, start);
    if (found == Searcher::Found::none) break;
    if (found == Searcher::Found::limit) return ScanEnd{true, start};
    on_match(searcher.match());
    start = after_match(subject, searcher.match());
  }
  return ScanEnd{};
}

}  // namespace rorer_edazuri::base
