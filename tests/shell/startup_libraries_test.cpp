// What the shell's executable maps before its first line runs: the HTTP stack is opened at the
// first request, not at every start.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace rorer_edazuri {
namespace {

// The libraries the dynamic loader maps for `executable`, as it lists them when asked to trace
// instead of running the program.
std::string libraries_mapped_at_start(const std::string& executable) {
  std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + executable + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string listing;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) listing.append(buffer, n);
  pclose(pipe);
  return listing;
}

TEST(ShellExecutable, StartsWithoutTheHttpAndTlsLibraries) {
  const std::string listing = libraries_mapped_at_start(BRIX_BOT_EXE);
  ASSERT_NE(listing.find("libc.so.6"), std::string::npos) << "the loader did not list the libraries:\n" << listing;
  for (const char* library : {"libcurl.so", "libssl.so", "libgnutls.so", "libp11-kit.so", "libldap"}) {
    EXPECT_EQ(listing.find(library), std::string::npos) << library << " is mapped at start:\n" << listing;
  }
}

}  // namespace
}  // namespace rorer_edazuri
