// Planted lines for the call check: each way a source of src/app can reach the operating system
// past the include check is caught, and the code of ours that merely looks alike passes.

#include "structure/call_check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_home.h"

namespace rorer_edazuri::structure {
namespace {

namespace fs = std::filesystem;

// The tests carry their own allowance instead of calling app_allowances(), so changing the tree's
// list does not change what they expect.
const std::vector<Allowance> kProxyOnAsio = {{"asio", "browser_net/proxy/", "the proxy runs on Asio"}};

// Reduces each finding to its name, in the order of the source. A repeat on the same line is
// already dropped by check_source, so the result can be shorter than the number of calls planted.
std::vector<std::string> caught(std::string_view file, std::string_view code,
                                const std::vector<Allowance>& allowed = kProxyOnAsio) {
  std::vector<std::string> whats;
  for (const auto& finding : check_source(file, code, allowed)) whats.push_back(finding.what);
  return whats;
}

// Shared by the catching and the passing test; in the passing one `what` stays empty and is not
// read.
struct Planted {
  const char* file;
  const char* code;
  const char* what;  // what the check must name
};

// look_me_up is on no list, so that line is caught by its extern "C" alone. The entries with
// quotes and comments guard the lexer: if '"' were not read as a character literal, its quote
// would open a string and swallow the ::getpid() behind it. `co_await ::vfork()` depends on
// co_await being known as a keyword, since otherwise it would pass for a namespace.
TEST(CallCheck, CatchesEveryPlantedCall) {
  const Planted planted[] = {
      // C declarations by hand, one line or a block
      {"backend/a.cpp", "extern \"C\" int getpid();", "extern \"C\""},
      {"backend/a.cpp", "extern \"C\" {\n  char* secure_getenv(const char*);\n}", "extern \"C\""},
      {"backend/a.cpp", "extern \"C\" int look_me_up(int);", "extern \"C\""},
      // standard headers declare these
      {"studio/b.cpp", "int status = std::system(\"rm -rf /tmp/x\");", "system"},
      {"studio/b.cpp", "const char* home = std::getenv(\"HOME\");", "getenv"},
      {"studio/b.cpp", "std::signal(SIGINT, on_interrupt);", "signal"},
      {"studio/b.cpp", "std :: getenv /* spaced */ (\"HOME\");", "getenv"},
      // POSIX through an innocent header (<thread> brings <unistd.h>)
      {"main/c.cpp", "#include <thread>\nauto pid = ::getpid();", "getpid"},
      {"main/c.cpp", "auto pid = getpid();", "getpid"},
      {"main/c.cpp", "if (::kill(pid, 9) == 0) return;", "kill"},
      {"main/c.cpp", "::close(descriptor);", "close"},
      {"main/c.cpp", "setenv(\"A\", \"1\", 1);", "setenv"},
      {"main/c.cpp", "FILE* pipe = ::popen(\"ls\", \"r\");", "popen"},
      // named without a call
      {"main/c.cpp", "using std::getenv;", "getenv"},
      {"main/c.cpp", "auto reader = &::getenv;", "getenv"},
      {"main/c.cpp", "extern char** environ;", "environ"},
      // code after a literal or comment that could swallow it
      {"main/c.cpp", "char quote = '\"'; ::getpid();", "getpid"},
      {"main/c.cpp", "auto n = 1'000 + ::getpid();", "getpid"},
      {"main/c.cpp", "auto s = R\"x(a \" quote)x\"; ::unlink(path);", "unlink"},
      {"main/c.cpp", "/* fine */ std::system(\"x\");", "system"},
      {"main/c.cpp", "// a comment\nfork();", "fork"},
      // Asio anywhere but the proxy's folder
      {"backend/d.cpp", "#include <asio.hpp>", "asio"},
      {"backend/d.cpp", "#include \"asio/ip/tcp.hpp\"", "asio"},
      {"commands/e.cpp", "asio::io_context io;", "asio"},
      {"commands/e.cpp", "namespace net = asio;", "asio"},
      {"browser_net/pac/f.cpp", "#include <asio/ip/host_name.hpp>", "asio"},
      // every kind of source
      {"main/paths.hpp", "inline const char* home() { return std::getenv(\"HOME\"); }", "getenv"},
      {"main/fork.cc", "int f() { return ::fork(); }", "fork"},
      {"main/fork.cc", "pid_t child = co_await ::vfork();", "vfork"},
      {"main/closer.ipp", "inline void end(int fd) { ::close(fd); }", "close"},
  };
  for (const auto& p : planted) {
    auto whats = caught(p.file, p.code);
    // Searches the names instead of comparing the whole list, because one entry may yield several:
    // `extern "C" int getpid();` gives both extern "C" and getpid.
    EXPECT_TRUE(std::find(whats.begin(), whats.end(), p.what) != whats.end())
        << p.file << ": " << p.code << "\n  should name " << p.what << ", named " << testing::PrintToString(whats);
  }
}

// Each entry passes for its own reason. view->getpid() is a member, although getpid is on the
// strict list; `SystemFolders system = ...` names a listed word with no parenthesis after it;
// std::remove is on the list that is refused only as ::remove. In ArgReader<std::string>::read the
// > before :: has to count as a qualifier, or read would be taken for the global function.
TEST(CallCheck, PassesCodeOfOursThatLooksAlike) {
  const Planted innocent[] = {
      {"main/a.cpp", "// std::getenv(\"HOME\") is read by the platform layer, ::fork() too", ""},
      {"main/a.cpp", "/* extern \"C\" int getpid();\n   asio::io_context */", ""},
      {"main/a.cpp", "log::info(kLog, \"std::system(\\\"x\\\") and ::getpid() are not called\");", ""},
      {"main/a.cpp", "auto script = R\"js(fork(); getenv(\"x\"); asio)js\";", ""},
      {"main/a.cpp", "auto text = u8\"system(1)\"; auto wide = L\"getpid()\";", ""},
      {"main/a.cpp", "child.kill(); handle->wait(); file.close(); socket.connect(endpoint); view->getpid();", ""},
      {"main/a.cpp", "platform::kill_process_tree(pid); platform::current_process_id();", ""},
      {"main/a.cpp", "auto value = ArgReader<std::string>::read(json); Seen read() const;", ""},
      {"main/a.cpp", "SystemFolders system = system_folders(); if (system.cwd_forbidden.empty()) {}", ""},
      {"main/a.cpp", "fs::remove(path, ec); fs::rename(a, b, ec); v.erase(std::remove(v.begin(), v.end(), 0));", ""},
      {"main/a.cpp", "auto value = platform::environment_variable(\"PATH\");", ""},
      {"main/a.cpp", "extern \"C++\" int ours(); extern const int kLimit;", ""},
      {"main/a.cpp", "#include \"app/browser_net/proxy_asio_free.h\"\nstd::string name = \"asio\";", ""},
      {"browser_net/proxy/relay.cpp", "#include <asio.hpp>\nasio::ip::tcp::socket s(io);", ""},
      {"browser_net/proxy/tls/handshake.hpp", "#include <asio/ssl.hpp>", ""},
  };
  // Compares with an empty list, so a failure prints the names that were wrongly caught.
  for (const auto& p : innocent) EXPECT_EQ(caught(p.file, p.code), std::vector<std::string>{}) << p.code;
}

TEST(CallCheck, AnAllowanceCoversItsFileOrFolderAndNothingElse) {
  const std::vector<Allowance> allowed = {{"getenv", "backend/child_environment.cpp", "reads the environment"},
                                          {"asio", "browser_net/proxy/", "the proxy runs on Asio"}};
  const std::string getenv_call = "auto home = std::getenv(\"HOME\");";
  EXPECT_TRUE(caught("backend/child_environment.cpp", getenv_call, allowed).empty());
  // Only the extension differs from the allowed file, which shows that an entry without an ending
  // slash matches the full path and not a stem.
  EXPECT_EQ(caught("backend/child_environment.hpp", getenv_call, allowed), std::vector<std::string>{"getenv"});
  EXPECT_EQ(caught("backend/process.cpp", getenv_call, allowed), std::vector<std::string>{"getenv"});
  // An allowance is for one thing: the allowed file still may not fork.
  EXPECT_EQ(caught("backend/child_environment.cpp", "fork();", allowed), std::vector<std::string>{"fork"});
  const std::string asio_include = "#include <asio.hpp>";
  EXPECT_TRUE(caught("browser_net/proxy/deep/er.cpp", asio_include, allowed).empty());
  // Shares the letters browser_net/proxy with the allowed folder but not the slash after them, so
  // a prefix test without the slash would wrongly let it through.
  EXPECT_EQ(caught("browser_net/proxy_relay.cpp", asio_include, allowed), std::vector<std::string>{"asio"});
  EXPECT_EQ(caught("browser_net/pac/script.cpp", asio_include, allowed), std::vector<std::string>{"asio"});
}

TEST(CallCheck, NamesTheLineOfEachFinding) {
  auto findings = check_source("main/a.cpp", "// one\n/* two\n three */ auto s = \"four\\\n\";\n::getpid();\nfork();", {});
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].line, 5u);
  EXPECT_EQ(findings[1].line, 6u);
  EXPECT_EQ(findings[0].file, "main/a.cpp");
  EXPECT_NE(findings[0].text.find("src/platform"), std::string::npos) << "the remedy is named: " << findings[0].text;
}

// Each source holds one ::fork() and no allowance is given, so a file that is read appears exactly
// once in the result. The capital C of j.C tests that the case of the extension is ignored.
TEST(CallCheck, ReadsEverySourceOfTheTreeWhateverItsExtension) {
  testkit::TempDir tree;
  const std::string call = "void f() { ::fork(); }\n";
  const std::vector<std::string> sources = {"main/a.h",   "main/b.hpp", "main/c.hh",  "main/d.cc",  "main/e.cpp",
                                            "main/f.cxx", "main/g.ipp", "main/h.inl", "main/i.tpp", "main/deep/j.C"};
  for (const auto& name : sources) testkit::write_file(tree.path() / name, call);
  // Holds the same call as the sources, so it would show up in the result if its extension were
  // accepted.
  testkit::write_file(tree.path() / "main/notes.txt", call);
  testkit::write_file(tree.path() / "main/table.json", "{\"fork()\": 1}");
  std::vector<std::string> files;
  for (const auto& finding : check_tree(tree.path(), {})) files.push_back(finding.file);
  std::vector<std::string> expected = sources;
  // check_tree returns path order, which puts main/deep/j.C between main/d.cc and main/e.cpp,
  // although it stands last in the list above. For these names, sorting as strings gives the same
  // order as sorting as paths.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
}

}  // namespace
}  // namespace rorer_edazuri::structure
