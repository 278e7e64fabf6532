// The fingerprint of the managed install, and the description of its llama.cpp runtime.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "app/studio/install_fingerprint.h"
#include "app/studio/llama_runtime.h"
#include "support/temp_home.h"

namespace rorer_edazuri::preflight::managed {
namespace {

namespace fs = std::filesystem;

// A managed environment of the POSIX layout in a temporary studio home.
struct Install {
  testkit::TempHome home;
  fs::path env = home.studio_home() / "vozev_studio";
  fs::path bin = env / "bin" / "vozev";
  fs::path site = env / "lib" / "python3.11" / "site-packages";

  Install() {
    testkit::write_file(bin, "#!/bin/sh\n");
    testkit::write_file(env / "bin" / "python", "interpreter");
    testkit::write_file(env / "pyvenv.cfg", "home = /usr/bin\n");
    fs::create_directories(site / "vozev-2026.10.11.dist-info");
  }
  ManagedInstallFingerprint take() const {
    auto f = inspect_managed_install(bin);
    if (!f) throw std::runtime_error("no fingerprint");
    return *f;
  }
};

void set_mtime(const fs::path& path, std::int64_t seconds) {
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

TEST(InstallFingerprint, DescribesTheExecutableTheMarkersAndTheInstallId) {
  Install install;
  testkit::write_file(install.home.studio_home() / "share" / "studio_install_id", std::string(64, 'c'));
  set_mtime(install.bin, 1760000000);
  auto f = install.take();
  EXPECT_EQ(f.bin_path, fs::canonical(install.bin).string());
  EXPECT_EQ(f.bin_size, 10u);
  EXPECT_EQ(f.bin_mtime_ms, 1760000000000u);
  EXPECT_EQ(f.studio_root_id, std::optional<std::string>(std::string(64, 'c')));
  EXPECT_EQ(f.marker_path, std::optional<std::string>("markers"));
  // pyvenv.cfg, bin/python, and the site-packages folder.
  EXPECT_EQ(f.marker_size, std::optional<std::uint64_t>(3));
  EXPECT_EQ(install.take(), f) << "the same install gives the same fingerprint";
}

TEST(InstallFingerprint, ChangesWhenTheInstallChangesAndOnlyThen) {
  struct Change {
    const char* what;
    std::function<void(Install&)> apply;
    bool changes;
  };
  const Change changes[] = {
      {"nothing", [](Install&) {}, false},
      {"a touched requirements file", [](Install& i) { testkit::write_file(i.env / "requirements.txt", "x\n"); }, true},
      {"a new package", [](Install& i) { fs::create_directories(i.site / "extra-1.0.dist-info"); }, true},
      {"a new egg", [](Install& i) { fs::create_directories(i.site / "old.egg-info"); }, true},
      {"an unrelated folder", [](Install& i) { fs::create_directories(i.site / "extra"); }, false},
      {"the tool's command module", [](Install& i) { testkit::write_file(i.site / "vozev_cli/commands/studio.py", "#"); }, true},
      {"a rebuilt executable", [](Install& i) { set_mtime(i.bin, 1760000999); }, true},
      {"a llama.cpp runtime", [](Install& i) { testkit::write_file(i.home.home() / ".vozev-ai/llama.cpp/llama-server", "x"); },
       true},
  };
  for (const auto& change : changes) {
    Install fresh;
    auto base = fresh.take();
    change.apply(fresh);
    EXPECT_EQ(fresh.take() != base, change.changes) << change.what;
  }
}

TEST(InstallFingerprint, ContentCountsOnlyForMarkerFilesUpTo64KiB) {
  Install install;
  const fs::path big = install.env / "uv.lock";
  const fs::path small = install.env / "pyvenv.cfg";
  testkit::write_file(big, std::string(70000, 'a'));
  set_mtime(big, 1760000000);
  set_mtime(small, 1760000000);
  auto before = install.take();
  // The same size and time: a large file's new content goes unseen, a small file's does not.
  testkit::write_file(big, std::string(70000, 'b'));
  set_mtime(big, 1760000000);
  EXPECT_EQ(install.take(), before);
  testkit::write_file(small, "home = /usr/lib\n");
  set_mtime(small, 1760000000);
  EXPECT_NE(install.take(), before);
}

TEST(InstallFingerprint, TheMarkerDigestOfABareSitePackagesFolder) {
  testkit::TempHome home;
  const fs::path env = home.studio_home() / "vozev_studio";
  const fs::path site = env / "lib" / "python3.11" / "site-packages";
  testkit::write_file(env / "bin" / "vozev", "x");
  fs::create_directories(site);
  // The interpreter and install files are missing: the one item is the folder.
  auto f = inspect_managed_install(env / "bin" / "vozev");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->marker_size, std::optional<std::uint64_t>(1));
  Fnv1a64 expected;
  expected.feed(site.string());
  expected.feed_u64_le(Fnv1a64::kOffsetBasis);
  EXPECT_EQ(f->marker_mtime_ms, std::optional<std::uint64_t>(expected.value()));
}

TEST(InstallFingerprint, WhatMakesItAbsentAndWhatOnlyLeavesFieldsOut) {
  testkit::TempHome home;
  const fs::path env = home.studio_home() / "vozev_studio";
  // No executable, but its interpreter: measured from the interpreter, named after the executable.
  testkit::write_file(env / "bin" / "python", "twelve bytes");
  auto from_python = inspect_managed_install(env / "bin" / "vozev");
  ASSERT_TRUE(from_python);
  EXPECT_EQ(from_python->bin_path, (env / "bin" / "vozev").string());
  EXPECT_EQ(from_python->bin_size, 12u);
  EXPECT_FALSE(from_python->studio_root_id);
  // Neither: no fingerprint.
  EXPECT_FALSE(inspect_managed_install(env / "nothing" / "vozev"));
  // An executable written before 1970: no fingerprint.
  testkit::write_file(env / "bin" / "vozev", "x");
  set_mtime(env / "bin" / "vozev", -86400);
  EXPECT_FALSE(inspect_managed_install(env / "bin" / "vozev"));
  // An environment with none of the candidates and no site-packages: no marker fields.
  testkit::write_file(home.home() / "lone" / "bin" / "vozev", "x");
  auto lone = inspect_managed_install(home.home() / "lone" / "bin" / "vozev");
  ASSERT_TRUE(lone);
  EXPECT_FALSE(lone->marker_path);
  EXPECT_FALSE(lone->marker_size);
  EXPECT_FALSE(lone->marker_mtime_ms);
}

// ---- the llama.cpp runtime ----

process::EnvContext context_with(const testkit::TempHome& home, std::map<std::string, std::string> env,
                                 std::optional<std::string> user = std::nullopt) {
  process::EnvContext context;
  context.home = home.home().string();
  context.current_dir = (home.home() / "cwd").string();
  context.user = std::move(user);
  context.lookup = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return context;
}

TEST(LlamaRuntime, ChoosesTheOverrideTheManagedRootOrTheStudioHome) {
  testkit::TempHome home;
  const fs::path env_root = home.studio_home() / "vozev_studio";
  const fs::path default_runtime = home.home() / ".vozev-ai" / "llama.cpp";
  const fs::path built = home.home() / "built";
  testkit::write_file(built / "build" / "bin" / "llama-server", "x");
  const fs::path empty = home.home() / "empty";
  fs::create_directories(empty);

  const struct {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<fs::path> expected;
  } cases[] = {
      {"no override", {}, default_runtime},
      {"an override holding a server", {{"VOZEV_LLAMA_CPP_PATH", " " + built.string() + " "}}, built},
      {"an override without a server", {{"VOZEV_LLAMA_CPP_PATH", empty.string()}}, default_runtime},
      {"a managed override", {{"VOZEV_LLAMA_CPP_PATH", empty.string()}, {"VOZEV_STUDIO_MANAGED_LLAMA_CPP_PATH", "1"}}, empty},
      {"a managed mark with a blank", {{"VOZEV_LLAMA_CPP_PATH", empty.string()}, {"VOZEV_STUDIO_MANAGED_LLAMA_CPP_PATH", " 1"}},
       default_runtime},
      {"a blank override", {{"VOZEV_LLAMA_CPP_PATH", "  "}}, default_runtime},
      {"home", {{"VOZEV_LLAMA_CPP_PATH", "~"}, {"VOZEV_STUDIO_MANAGED_LLAMA_CPP_PATH", "1"}}, home.home()},
      {"below home", {{"VOZEV_LLAMA_CPP_PATH", "~/built"}}, home.home() / "built"},
      {"relative", {{"VOZEV_LLAMA_CPP_PATH", "rel"}, {"VOZEV_STUDIO_MANAGED_LLAMA_CPP_PATH", "1"}},
       home.home() / "cwd" / "rel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locate_llama_runtime(env_root, context_with(home, c.env)), c.expected) << c.what;
  }
  // A sibling user's folder through "~name" when the home folder's name is this user's.
  std::string own_name = home.home().filename().string();
  auto sibling = locate_llama_runtime(
      env_root, context_with(home, {{"VOZEV_LLAMA_CPP_PATH", "~other/rt"}, {"VOZEV_STUDIO_MANAGED_LLAMA_CPP_PATH", "1"}},
                             own_name));
  EXPECT_EQ(sibling, home.home().parent_path() / "other" / "rt");
  // A custom studio home keeps its own runtime.
  testkit::write_file(home.home() / ".vozev-ai" / "desktop_studio_home", (home.home() / "custom").string());
  EXPECT_EQ(locate_llama_runtime(env_root, context_with(home, {})), home.home() / "custom" / "llama.cpp");
}

TEST(LlamaRuntime, AManagedStudioRootOutsideTheDefaultHomeUsesItsOwnRuntime) {
  testkit::TempHome home;
  const fs::path root = home.home() / "portable";
  const fs::path env_root = root / "vozev_studio";
  fs::create_directories(env_root);
  auto context = context_with(home, {});
  EXPECT_EQ(locate_llama_runtime(env_root, context), home.home() / ".vozev-ai" / "llama.cpp") << "not managed yet";

  testkit::write_file(root / "share" / "studio.conf", "");
  EXPECT_EQ(locate_llama_runtime(env_root, context), root / "llama.cpp");
  // A master root that is an ancestor wins; one that is not is ignored.
  testkit::write_file(root / "share" / ".vozev-master-root", "  " + home.home().string() + "\n");
  EXPECT_EQ(locate_llama_runtime(env_root, context), home.home() / "llama.cpp");
  fs::create_directories(home.home() / "elsewhere");
  testkit::write_file(root / "share" / ".vozev-master-root", (home.home() / "elsewhere").string());
  EXPECT_EQ(locate_llama_runtime(env_root, context), root / "llama.cpp");

  // Inside the default studio home the studio home's runtime applies.
  const fs::path inside = home.studio_home() / "vozev_studio";
  testkit::write_file(home.studio_home() / "share" / "studio.conf", "");
  EXPECT_EQ(locate_llama_runtime(inside, context), home.home() / ".vozev-ai" / "llama.cpp");
}

TEST(LlamaRuntime, ManagedRootTests) {
  testkit::TempDir dir;
  const fs::path root = dir.path();
  EXPECT_FALSE(is_managed_studio_root(root));
  const std::string markers = "rem vozev-managed-launcher\npython -c \"from vozev import app\"\n";
  testkit::write_file(root / "bin" / "vozev.cmd", markers);
  EXPECT_TRUE(is_managed_studio_root(root));
  testkit::write_file(root / "bin" / "vozev.cmd", markers + std::string(8193 - markers.size(), ' '));
  EXPECT_FALSE(is_managed_studio_root(root)) << "8193 bytes";
  testkit::write_file(root / "bin" / "vozev.cmd", "vozev-studio-managed-launcher from vozev_cli import app");
  EXPECT_TRUE(is_managed_studio_root(root));
  testkit::write_file(root / "bin" / "vozev.cmd", "vozev-managed-launcher only");
  EXPECT_FALSE(is_managed_studio_root(root));
  fs::remove(root / "bin" / "vozev.cmd");
  testkit::write_file(root / "real.cmd", markers);
  fs::create_symlink(root / "real.cmd", root / "bin" / "vozev.cmd");
  EXPECT_FALSE(is_managed_studio_root(root)) << "a link is never the launcher script";
  testkit::write_file(root / "bin" / "vozev", "native launcher");
  EXPECT_TRUE(is_managed_studio_root(root));
}

TEST(LlamaRuntime, SummarisesTheBuildFolderOrTheRuntimeFolder) {
  testkit::TempDir dir;
  const fs::path runtime = dir.path() / "llama.cpp";
  fs::create_directories(runtime);
  EXPECT_EQ(summarize_llama_runtime(runtime), "nobin:0:0:0:0:0|root:-,-");
  EXPECT_FALSE(summarize_llama_runtime(dir.path() / "missing"));

  const fs::path built = runtime / "build" / "bin";
  testkit::write_file(built / "libggml.so", std::string(100, 'x'));
  testkit::write_file(built / "libllama.so", std::string(20, 'x'));
  testkit::write_file(built / "llama-server", std::string(3, 'x'));
  fs::create_directories(built / "subfolder");
  fs::create_symlink(dir.path(), built / "link");
  testkit::write_file(runtime / "llama-server", "abcd");
  std::uint64_t sum = 0;
  for (std::string name : {"libggml.so", "libllama.so", "llama-server", "link"}) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : name) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x1000000001B3ull;
    }
    sum += h;
  }
  EXPECT_EQ(summarize_llama_runtime(runtime), "bin:3:123:1:0:" + std::to_string(sum) + "|root:1:4:0,-");
}

}  // namespace
}  // namespace rorer_edazuri::preflight::managed
