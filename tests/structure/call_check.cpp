/*
 * Finds forbidden names in C++ source text by looking at tokens, without parsing the program.
 * check_tree collects the source files under a folder, sorts them and passes the text of each to
 * check_source, which has a Lexer split it and then walks the tokens once. For a word, reach_of
 * looks back at the preceding tokens to tell how the name is qualified, and system_call_at weighs
 * that against the name lists. A hit becomes a Finding unless an allowance covers it or the same
 * thing was already reported on that line.
 */
#include "structure/call_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace rorer_edazuri::structure {

namespace fs = std::filesystem;

namespace {

// Functions of the C library and the operating system that no code of src/app calls: whether
// reached as `std::name`, `::name` or plainly, they compile as soon as any header declares them.
// Names no code of ours uses for its own functions, refused however they are reached.
constexpr std::array kSystemCalls = {
    // the environment
    "getenv", "secure_getenv", "setenv", "unsetenv", "putenv", "clearenv",
    // processes and signals
    "system", "popen", "pclose", "fork", "vfork", "clone", "execl", "execlp", "execle", "execv", "execvp", "execvpe",
    "execve", "fexecve", "posix_spawn", "posix_spawnp", "waitpid", "waitid", "wait3", "wait4", "killpg", "getpid",
    "getppid", "gettid", "getpgid", "getpgrp", "getsid", "setsid", "setpgid", "getuid", "geteuid", "getgid", "getegid",
    "setuid", "seteuid", "setgid", "setegid", "prctl", "ptrace", "_exit", "_Exit", "quick_exit", "signal", "raise",
    "sigaction", "sigprocmask", "pthread_sigmask", "pthread_kill", "sigwait", "sigwaitinfo", "signalfd", "alarm",
    // descriptors and files
    "openat", "creat", "pread", "pwrite", "readv", "writev", "lseek", "dup2", "dup3", "pipe2", "fcntl", "ioctl", "mmap",
    "munmap", "mprotect", "flock", "lockf", "fsync", "fdatasync", "ftruncate", "mkfifo", "mknod", "chmod", "fchmod",
    "chown", "fchown", "lchown", "fstat", "lstat", "fstatat", "statx", "faccessat", "readlink", "readlinkat",
    "symlinkat", "linkat", "unlinkat", "renameat", "chdir", "fchdir", "getcwd", "realpath", "umask", "sendfile",
    "fdopen", "fileno", "mkstemp", "mkdtemp", "tmpfile", "tmpnam", "isatty", "ttyname",
    // sockets and names
    "socketpair", "accept4", "sendto", "recvfrom", "sendmsg", "recvmsg", "setsockopt", "getsockopt", "getsockname",
    "getpeername", "getaddrinfo", "freeaddrinfo", "gethostbyname", "gethostname", "getnameinfo", "inet_pton",
    "inet_ntop", "ppoll", "pselect", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "eventfd",
    "timerfd_create", "timerfd_settime", "inotify_init", "inotify_init1", "inotify_add_watch",
    // users, libraries and the system
    "getpwuid", "getpwnam", "getpwuid_r", "getpwnam_r", "getgrgid", "getgrnam", "getlogin", "dlopen", "dlsym",
    "dlclose", "syscall", "sysconf", "uname", "getrlimit", "setrlimit", "prlimit", "setpriority", "usleep",
    "nanosleep", "clock_nanosleep", "setlocale"};

// System functions whose names are ordinary words that our own functions and members also bear
// (a reader's read(), a view's close()): refused when reached as `::name`, the global function.
constexpr std::array kGlobalOnlyCalls = {"open",  "close",  "read",   "write",  "pipe",  "dup",    "stat",
                                         "access", "unlink", "rename", "remove", "link",  "symlink", "mkdir",
                                         "rmdir", "truncate", "kill",  "wait",   "sleep", "pause",  "socket",
                                         "bind",  "listen", "accept", "connect", "send",  "recv",   "shutdown",
                                         "poll",  "select", "tee",    "splice"};

// Variables of the C library: refused wherever they are named.
constexpr std::array kSystemVariables = {"environ", "__environ"};

// The text of a string or character literal is held without its quotes and a header name without
// its brackets, so `extern "C"` gives the word extern and a literal whose text is C. The kind is
// what keeps the string "asio" apart from the word asio. `line` counts from 1 and is where the
// token begins, even when a literal runs over several lines.
struct Token {
  enum class Kind { word, punct, literal, header };
  Kind kind;
  std::string text;
  std::size_t line;
};

// The cast is needed because a plain char may be negative for bytes above 127, and passing such a
// value to the ctype functions is undefined. Digits are refused here but accepted by is_word_char,
// so 9a starts a number and a9 a word.
bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// The tokens of a source: comments dropped, literals kept as one token each (with their text
// for `extern "C"`), and the name an #include directive names as a header token.
class Lexer {
 public:
  // Keeps a view and not a copy, so the text must outlive the lexer. The tokens own their strings
  // and may outlive both.
  explicit Lexer(std::string_view code) : code_(code) {}

  // Every step consumes at least one character, which is what ends the loop. The tokens are moved
  // out of the member, so a Lexer serves for one run.
  std::vector<Token> run() {
    while (at_ < code_.size()) step();
    return std::move(tokens_);
  }

 private:
  // Gives '\0' past the end, so a loop over word characters or blanks stops there by itself. A
  // loop that waits for a certain character, such as a closing quote, would not, and has to test
  // at_ against the size as well.
  char peek(std::size_t ahead = 0) const { return at_ + ahead < code_.size() ? code_[at_ + ahead] : '\0'; }

  // The only place where at_ moves, so no line break is passed without being counted. Asking for
  // more than is left stops at the end, which lets skip_block_comment step over a closing mark
  // that may not be there.
  void advance(std::size_t count = 1) {
    for (std::size_t i = 0; i < count && at_ < code_.size(); ++i) {
      if (code_[at_] == '\n') {
        ++line_;
        line_start_ = true;
      }
      ++at_;
    }
  }

  // Runs after the characters of the token are consumed, so a line break inside a literal does not
  // leave line_start_ set. Blanks and comments do not come through here, so a # behind an indent
  // or a comment still opens a directive.
  void push(Token::Kind kind, std::string text, std::size_t line) {
    tokens_.push_back(Token{kind, std::move(text), line});
    line_start_ = false;
  }

  // Comments are tried before punctuation, or their slashes would become tokens and their words be
  // read as code. A dot before a digit goes to number(), so .5 is one literal while the dot in a.b
  // stays the mark of a member.
  void step() {
    const char c = peek();
    if (c == '\\' && peek(1) == '\n') return advance(2);  // a spliced line
    if (c == '\n' || std::isspace(static_cast<unsigned char>(c))) return advance();
    if (c == '/' && peek(1) == '/') return skip_line_comment();
    if (c == '/' && peek(1) == '*') return skip_block_comment();
    if (c == '#' && line_start_) return directive();
    if (is_word_start(c)) return word();
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
      return number();
    }
    if (c == '"' || c == '\'') return quoted(c);
    const std::size_t line = line_;
    // Only these two operators are kept whole, because reach_of looks for them. Others come out
    // one character at a time, so the >> in A<B<T>>::name leaves a single > before the ::, which
    // is what reach_of expects of a template.
    if ((c == ':' && peek(1) == ':') || (c == '-' && peek(1) == '>')) {
      std::string text(code_.substr(at_, 2));
      advance(2);
      return push(Token::Kind::punct, std::move(text), line);
    }
    advance();
    push(Token::Kind::punct, std::string(1, c), line);
  }

  // A backslash before the line break carries the comment on to the next line, so both are stepped
  // over together; otherwise the continued words would be checked as code.
  void skip_line_comment() {
    while (at_ < code_.size() && peek() != '\n') advance(peek() == '\\' && peek(1) == '\n' ? 2 : 1);
  }

  void skip_block_comment() {
    advance(2);
    while (at_ < code_.size() && !(peek() == '*' && peek(1) == '/')) advance();
    advance(2);
  }

  // Emits the # and the directive's name, and for an include the header as well. Whatever else
  // stands on the line is left to step(), so the body of a #define is checked like other code, and
  // an #include that names a macro gets no header token.
  void directive() {
    const std::size_t line = line_;
    advance();
    line_start_ = false;
    while (peek() == ' ' || peek() == '\t') advance();
    std::size_t start = at_;
    while (is_word_char(peek())) advance();
    const std::string name(code_.substr(start, at_ - start));
    push(Token::Kind::punct, "#", line);
    if (name.empty()) return;
    push(Token::Kind::word, name, line);
    if (name != "include" && name != "include_next" && name != "import") return;
    while (peek() == ' ' || peek() == '\t') advance();
    const char open = peek();
    if (open != '<' && open != '"') return;
    const char close = open == '<' ? '>' : '"';
    advance();
    start = at_;
    while (at_ < code_.size() && peek() != close && peek() != '\n') advance();
    push(Token::Kind::header, std::string(code_.substr(start, at_ - start)), line);
    if (peek() == close) advance();
  }

  void word() {
    const std::size_t line = line_;
    const std::size_t start = at_;
    while (is_word_char(peek())) advance();
    std::string text(code_.substr(start, at_ - start));
    static const std::set<std::string> prefixes = {"u8", "u", "U", "L", "R", "u8R", "uR", "UR", "LR"};
    // A prefix counts only when the quote follows it directly. Raw strings need their own reader:
    // quoted() would end R"(a " b)" at the inner quote and take the rest for code.
    if ((peek() == '"' || peek() == '\'') && prefixes.contains(text)) {
      if (text.back() == 'R' && peek() == '"') return raw_string(line);
      return quoted(peek());
    }
    push(Token::Kind::word, std::move(text), line);
  }

  // A number as the preprocessor reads one, digit separators and exponents with their sign included.
  void number() {
    const std::size_t line = line_;
    const std::size_t start = at_;
    for (;;) {
      // In 1'000 the quote is followed by a word character and so stays in the number. Left out,
      // it would open a character literal and hide the code up to the next quote or the end of the
      // line.
      const char c = peek();
      if ((c == 'e' || c == 'E' || c == 'p' || c == 'P') && (peek(1) == '+' || peek(1) == '-')) {
        advance(2);
      } else if (is_word_char(c) || c == '.' || (c == '\'' && is_word_char(peek(1)))) {
        advance();
      } else {
        break;
      }
    }
    push(Token::Kind::literal, std::string(code_.substr(start, at_ - start)), line);
  }

  // A string or character literal; an unterminated one ends with its line, as the compiler
  // would refuse it anyway.
  void quoted(char quote) {
    const std::size_t line = line_;
    advance();
    std::string text;
    while (at_ < code_.size() && peek() != quote && peek() != '\n') {
      // An escape is copied as a pair, so \" does not end the literal. A backslash before a line
      // break takes the same path and carries the literal on to the next line.
      if (peek() == '\\' && at_ + 1 < code_.size()) {
        text += code_.substr(at_, 2);
        advance(2);
        continue;
      }
      text += peek();
      advance();
    }
    if (peek() == quote) advance();
    push(Token::Kind::literal, std::move(text), line);
  }

  void raw_string(std::size_t line) {
    advance();  // the opening quote
    const std::size_t start = at_;
    while (at_ < code_.size() && peek() != '(' && peek() != '"' && peek() != '\n') advance();
    // For R"x(a " quote)x" the delimiter is x, so the end looked for is )x" and the quote in the
    // middle is plain text. With no such end, the literal takes the rest of the source.
    const std::string end = ")" + std::string(code_.substr(start, at_ - start)) + "\"";
    advance();  // the opening parenthesis
    const std::size_t body = at_;
    const std::size_t found = code_.find(end, at_);
    const std::size_t stop = found == std::string_view::npos ? code_.size() : found;
    std::string text(code_.substr(body, stop - body));
    // at_ still equals body here. The distance goes through advance() rather than being added to
    // at_, so that line breaks inside the raw text are counted for the tokens after it.
    advance(stop - at_ + (found == std::string_view::npos ? 0 : end.size()));
    push(Token::Kind::literal, std::move(text), line);
  }

  std::string_view code_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  bool line_start_ = true;
  std::vector<Token> tokens_;
};

template <std::size_t N>
bool listed(const std::array<const char*, N>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const char* listed) { return name == listed; });
}

// The ending slash decides between prefix and exact match. With "browser_net/proxy/", the file
// browser_net/proxy/tls/a.cpp is covered and browser_net/proxy_relay.cpp is not. The test for
// empty comes first because back() on an empty string is undefined.
bool allows(const Allowance& allowance, std::string_view what, std::string_view file) {
  if (allowance.what != what) return false;
  if (!allowance.where.empty() && allowance.where.back() == '/') return file.starts_with(allowance.where);
  return file == allowance.where;
}

// The words of the language: one before "::" (`return ::fork()`) qualifies nothing.
bool is_keyword(const std::string& word) {
  static const std::set<std::string> keywords = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
      "char", "char8_t", "char16_t", "char32_t", "class", "co_await", "co_return", "co_yield", "compl", "concept",
      "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "decltype", "default", "delete", "do",
      "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend",
      "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr",
      "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast", "requires",
      "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
      "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename", "union",
      "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq"};
  return keywords.contains(word);
}

// How a name is reached, from the tokens before it.
enum class Reach {
  member,     // a.name, a->name
  ours,       // ns::name, Type<T>::name: a function of ours or of a library
  standard,   // std::name
  global,     // ::name
  plain,      // name
};

// Looks back two tokens at most. For std::getenv it finds :: and then std, which gives standard;
// in `= ::getpid()` the token before :: is a plain sign, which gives global.
Reach reach_of(const std::vector<Token>& tokens, std::size_t at) {
  if (at == 0) return Reach::plain;
  const Token& before = tokens[at - 1];
  if (before.kind == Token::Kind::punct && (before.text == "." || before.text == "->")) return Reach::member;
  if (before.kind != Token::Kind::punct || before.text != "::") return Reach::plain;
  // Here the source opens with ::, so there is no qualifier, and at - 2 would wrap round to a huge
  // index.
  if (at < 2) return Reach::global;
  const Token& qualifier = tokens[at - 2];
  if (qualifier.kind == Token::Kind::word && !is_keyword(qualifier.text)) {
    return qualifier.text == "std" ? Reach::standard : Reach::ours;
  }
  // A template's arguments or a decltype() qualify the name as much as a namespace does.
  if (qualifier.kind == Token::Kind::punct && (qualifier.text == ">" || qualifier.text == ")")) return Reach::ours;
  return Reach::global;
}

bool followed_by_call(const std::vector<Token>& tokens, std::size_t at) {
  return at + 1 < tokens.size() && tokens[at + 1].kind == Token::Kind::punct && tokens[at + 1].text == "(";
}

std::string shown_name(Reach reach, const std::string& name) {
  if (reach == Reach::standard) return "std::" + name;
  if (reach == Reach::global) return "::" + name;
  return name;
}

// The name of the system function `tokens[at]` reaches, or nothing.
std::optional<std::string> system_call_at(const std::vector<Token>& tokens, std::size_t at) {
  const Token& token = tokens[at];
  if (token.kind != Token::Kind::word) return std::nullopt;
  const Reach reach = reach_of(tokens, at);
  if (reach == Reach::member || reach == Reach::ours) return std::nullopt;
  // Needs no parenthesis after it, since a variable is used by name alone: `extern char**
  // environ;` is enough.
  if (listed(kSystemVariables, token.text)) return token.text;
  if (listed(kSystemCalls, token.text)) {
    // A plain name is refused when called (or declared); a qualified one wherever it is named
    // (`using std::getenv;`, `&::getpid`).
    if (reach != Reach::plain || followed_by_call(tokens, at)) return token.text;
    return std::nullopt;
  }
  // Called or merely named, ::close is refused, while std::remove and a plain read() fall through
  // to no finding.
  if (reach == Reach::global && listed(kGlobalOnlyCalls, token.text)) return token.text;
  return std::nullopt;
}

constexpr std::string_view kRemedy =
    "put it behind an interface in src/platform, or allow the file in tests/structure/app_allowances.cpp with the "
    "reason";

}  // namespace

std::vector<Finding> check_source(std::string_view file, std::string_view code, const std::vector<Allowance>& allowed) {
  const std::vector<Token> tokens = Lexer(code).run();
  std::vector<Finding> findings;
  std::set<std::pair<std::size_t, std::string>> reported;
  // The allowance is asked first, then the pair of line and name: two ::getpid() on one line give
  // one finding, getpid and fork on one line give two.
  auto report = [&](const Token& token, const std::string& what, std::string text) {
    if (std::any_of(allowed.begin(), allowed.end(), [&](const Allowance& a) { return allows(a, what, file); })) return;
    if (!reported.emplace(token.line, what).second) return;
    findings.push_back(Finding{std::string(file), token.line, what, std::move(text)});
  };
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    const Token& token = tokens[at];
    if (token.kind == Token::Kind::header) {
      if (token.text == "asio.hpp" || token.text.starts_with("asio/")) {
        report(token, "asio", "<" + token.text + ">: Asio belongs to the browser proxy's folders; other code reaches the proxy through its interface");
      }
      continue;
    }
    if (token.kind != Token::Kind::word) continue;
    // A qualified asio is reported as well, and only a member such as x.asio passes.
    if (token.text == "asio" && reach_of(tokens, at) != Reach::member) {
      report(token, "asio", "Asio named outside the browser proxy's folders; other code reaches the proxy through its interface");
      continue;
    }
    // The next token must be a literal, so `extern const int` passes. Only the word extern is
    // consumed here: the loop still reaches the declared name, and `extern "C" int getpid();` is
    // reported both as a C declaration and as getpid.
    if (token.text == "extern" && at + 1 < tokens.size() && tokens[at + 1].kind == Token::Kind::literal &&
        tokens[at + 1].text != "C++") {
      report(token, "extern \"C\"",
             "extern \"" + tokens[at + 1].text + "\": a C function declared by hand in src/app; " + std::string(kRemedy));
      continue;
    }
    if (auto name = system_call_at(tokens, at)) {
      report(token, *name,
             shown_name(reach_of(tokens, at), *name) + ": an operating-system call in src/app; " + std::string(kRemedy));
    }
  }
  return findings;
}

bool is_source_file(const fs::path& path) {
  static const std::set<std::string> extensions = {".h",   ".hh",  ".hpp", ".hxx", ".h++", ".ipp", ".inl", ".inc",
                                                    ".tpp", ".tcc", ".ixx", ".cppm", ".c",  ".cc",  ".cpp", ".cxx",
                                                    ".c++", ".cp"};
  // Lowered before the lookup, so j.C is read like j.c. A name without an extension gives an empty
  // string, which is not in the set.
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extensions.contains(extension);
}

std::vector<Finding> check_tree(const fs::path& root, const std::vector<Allowance>& allowed) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && is_source_file(entry.path())) files.push_back(entry.path());
  }
  // The directory iterator promises no order, so the sort is what makes the list of findings the
  // same from run to run.
  std::sort(files.begin(), files.end());
  std::vector<Finding> findings;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream code;
    code << in.rdbuf();
    // Allowances are written relative to the root with forward slashes, so the path has to be
    // given in that form to match them.
    auto found = check_source(path.lexically_relative(root).generic_string(), code.str(), allowed);
    findings.insert(findings.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return findings;
}

}  // namespace rorer_edazuri::structure
