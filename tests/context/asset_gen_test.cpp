// The generator's pieces and a full round trip through the runtime table: what the build writes
// is what the shell reads back.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app/context/asset_table.h"
#include "asset_gen.h"
#include "base/crypto.h"

namespace rorer_edazuri {
namespace {

using asset_gen::SourceFile;

// The cases pin the tag rules: names match in either case, a src attribute in either case drops
// the script, data-src does not count as src, and a '>' inside a quoted value does not end the
// tag. The body comes back with its line breaks, since a hash over trimmed text would differ. A
// script that is never closed gives nothing.
TEST(InlineScripts, FindsOnlyScriptsWithoutSource) {
  struct Case {
    const char* html;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"<html><body>no scripts</body></html>", {}},
      {"<script src=\"/a.js\"></script><script>one()</script>", {"one()"}},
      {"<SCRIPT type='text/javascript' data-x='a>b'>\n two()\n</Script >", {"\n two()\n"}},
      {"<scripts>not a script</scripts><script>three()</script>", {"three()"}},
      {"<script data-src=\"x\">four()</script>", {"four()"}},
      {"<script SRC=/x.js>ignored</script><script>five()", {}},
      {"<script>a</script><script>b</script>", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_gen::inline_scripts(c.html), c.expected) << c.html;
}

TEST(CspHashSource, IsTheBase64DigestInQuotes) {
  // SHA-256 of "abc" is well known.
  EXPECT_EQ(asset_gen::csp_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // The length is fixed for any input: 8 characters of "'sha256-", 44 of base64 for the 32 digest
  // bytes, and the closing quote make 53.
  EXPECT_EQ(asset_gen::csp_hash_source("abc").size(), 53u);
}

// Holds a built table the way the generated source lays it out.
struct RuntimeTable {
  // The views and pointers gathered here refer to built_ and the other members, so built_ is
  // filled first and the struct must not be copied: data_ in a copy would still point into the
  // source.
  explicit RuntimeTable(asset_gen::BuiltTable built) : built_(std::move(built)) {
    for (const auto& e : built_.entries) {
      entries_.push_back({e.path, e.offset, e.compressed_size, e.expanded_size});
    }
    for (const auto& h : built_.script_hashes) hashes_.push_back(h);
    for (const auto& [page, list] : built_.page_hashes) {
      page_lists_.emplace_back(list.begin(), list.end());
      // Keeps a pointer into the inner vector just added. When page_lists_ grows later, the inner
      // vectors are moved and keep their heap buffers, so the pointers stored earlier stay valid.
      pages_.push_back({page, page_lists_.back().data(), page_lists_.back().size()});
    }
    for (const auto& d : built_.displacements) displacements_.push_back({d[0], d[1]});
    // Taken last, once the vectors have stopped growing, because a later push_back could move the
    // storage these pointers name.
    data_ = context::AssetTableData{
        reinterpret_cast<const unsigned char*>(built_.blob.data()), built_.blob.size(),
        entries_.data(), entries_.size(),
        reinterpret_cast<const std::uint32_t(*)[2]>(displacements_.data()), displacements_.size(),
        built_.hash_key, hashes_.data(), hashes_.size(), pages_.data(), pages_.size(), {}};
  }
  // The table reads storage owned by this struct, so the struct has to outlive it.
  context::AssetTable table() const { return context::AssetTable(data_); }

  asset_gen::BuiltTable built_;
  std::vector<context::EmbeddedEntry> entries_;
  std::vector<std::string_view> hashes_;
  std::vector<std::vector<std::string_view>> page_lists_;
  std::vector<context::EmbeddedPageHashes> pages_;
  std::vector<std::array<std::uint32_t, 2>> displacements_;
  context::AssetTableData data_{};
};

TEST(BuildTable, RoundTripsEveryFileAndFindsNothingElse) {
  // The fixed seed gives the same 700 bodies in each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<SourceFile> files;
  for (int i = 0; i < 700; ++i) {
    std::string body(static_cast<std::size_t>(rng() % 3000), '\0');
    for (auto& c : body) c = static_cast<char>('a' + rng() % 7);
    // The remainder picks the type: file-0.js, file-1.png, file-2.mjs. That makes 234 .js and 233
    // .mjs files, 467 scripts that must appear in the hash list.
    const char* ext = i % 3 == 0 ? ".js" : i % 3 == 1 ? ".png" : ".mjs";
    files.push_back({"/assets/file-" + std::to_string(i) + ext, body});
  }
  // Shared content is stored once; an empty file still round-trips.
  files.push_back({"/copy-a.png", "same bytes"});
  files.push_back({"/copy-b.png", "same bytes"});
  files.push_back({"/empty.txt", ""});
  files.push_back({"/index.html", "<html><script>boot()</script></html>"});

  auto built = asset_gen::build_table(files, 5);
  ASSERT_TRUE(built.ok()) << built.error();
  const RuntimeTable runtime(std::move(*built));
  const auto table = runtime.table();

  ASSERT_EQ(table.entries().size(), files.size());
  for (const auto& f : files) {
    const auto got = table.get(f.path);
    ASSERT_TRUE(got.has_value()) << f.path;
    EXPECT_EQ(*got, f.bytes) << f.path;
  }
  // Near misses of stored paths: other case, one letter short, no leading slash, and a number one
  // past the last file.
  for (const char* absent : {"/Index.html", "/index.htm", "index.html", "/", "", "/assets/file-700.js"}) {
    EXPECT_EQ(table.find(absent), nullptr) << absent;
  }
  EXPECT_EQ(table.find("/copy-a.png")->offset, table.find("/copy-b.png")->offset);

  std::vector<std::string> expected_hashes;
  for (const auto& f : files) {
    if (f.path.ends_with(".js") || f.path.ends_with(".mjs")) expected_hashes.push_back(asset_gen::csp_hash_source(f.bytes));
  }
  std::sort(expected_hashes.begin(), expected_hashes.end());
  const auto hashes = table.csp_hashes("/index.html");
  // The page's list is the sorted hashes of the 467 script files followed by its own inline
  // script, 468 in total. A page without an inline script, or one the table does not know, gets
  // just the 467.
  ASSERT_EQ(hashes.size(), expected_hashes.size() + 1);
  EXPECT_TRUE(std::equal(expected_hashes.begin(), expected_hashes.end(), hashes.begin()));
  EXPECT_EQ(hashes.back(), asset_gen::csp_hash_source("boot()"));
  EXPECT_EQ(table.csp_hashes("/other.html").size(), expected_hashes.size());
}

TEST(BuildTable, EmptyFolderGivesATableThatFindsNothing) {
  auto built = asset_gen::build_table({}, 5);
  ASSERT_TRUE(built.ok());
  const RuntimeTable runtime(std::move(*built));
  EXPECT_FALSE(runtime.table().get("/index.html").has_value());
  EXPECT_TRUE(runtime.table().csp_hashes("/index.html").empty());
}

TEST(BuildTable, SamePathsGiveTheSameTable) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 50; ++i) files.push_back({"/f" + std::to_string(i), std::to_string(i)});
  auto a = asset_gen::build_table(files, 5);
  auto b = asset_gen::build_table(files, 5);
  ASSERT_TRUE(a.ok() && b.ok());
  // Key, displacements and blob must be equal across two builds of one input; a key drawn at
  // random for each build would fail here.
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->displacements, b->displacements);
  EXPECT_EQ(a->blob, b->blob);
}

}  // namespace
}  // namespace rorer_edazuri
