/*
 * Exercises a registry store that keeps hives, keys and typed values in one file inside a folder.
 * Each test but the last opens it on temporary folders of its own, writes through a handle, and
 * reads back through that handle, another one or the raw file. Reads answer in two layers: the
 * outer result says whether the operation worked, the inner optional whether the value was there,
 * so an absent value is a success holding nothing. The last test lets the store find its folder
 * from a temporary home instead.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/capture_log.h"
#include "support/temp_home.h"

namespace rorer_edazuri::platform {
namespace {

constexpr auto kUser = RegistryHive::current_user;
constexpr auto kMachine = RegistryHive::local_machine;

TEST(RegistryStore, EveryTypeRoundTripsThroughTheFileAndSurvivesANewStore) {
  testkit::TempDir dir;
  // The order counts, since the names and the whole list are later compared in sequence. The
  // entries sit at the edges of their types: an empty string inside a list, integers with the top
  // bit set, an empty value name. The binary entry passes its length of 4 because a bare literal
  // would end at the zero after the first byte.
  const std::vector<std::pair<std::string, RegistryValue>> values = {
      {"Text", RegistryValue::string("\"C:\\Program Files\\BRIX Bot\\brix.exe\" --hidden")},
      {"Expand", RegistryValue::expand_string("%USERPROFILE%\\x")},
      {"Multi", RegistryValue::multi_string({"a", "", "c"})},
      {"Dword", RegistryValue::dword(0xffffffffu)},
      {"BigEndian", RegistryValue::dword_big_endian(0x01020304u)},
      {"Qword", RegistryValue::qword(0xfedcba9876543210ull)},
      {"Binary", RegistryValue::binary(std::string("\x02\x00\xff\x00", 4))},
      {"", RegistryValue::string("the default value")},
  };
  {
    // This handle is gone at the end of the block, so the reads below go through a newly opened
    // one.
    auto store = open_file_registry(dir.path());
    for (const auto& [name, value] : values) ASSERT_TRUE(store->set_value(kUser, "Software\\Test", name, value));
  }
  auto reopened = open_file_registry(dir.path());
  for (const auto& [name, value] : values) {
    auto read = reopened->get_value(kUser, "Software\\Test", name);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->has_value()) << name;
    EXPECT_EQ(**read, value) << name;
  }
  auto names = reopened->value_names(kUser, "Software\\Test");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), values.size());
  EXPECT_EQ(names->front(), "Text");
  // The other hive is a different place.
  EXPECT_FALSE(reopened->get_value(kMachine, "Software\\Test", "Text")->has_value());
  // One read gives the same values, in their order, found without regard to case.
  auto all = reopened->key_values(kUser, "software\\test");
  ASSERT_TRUE(all && all->has_value());
  // Compares names as well as values, so the spelling and order of the writes must both come back.
  EXPECT_EQ((*all)->values, values);
  ASSERT_NE((*all)->find("bigendian"), nullptr);
  EXPECT_EQ(*(*all)->find("bigendian"), RegistryValue::dword_big_endian(0x01020304u));
  EXPECT_EQ((*all)->find("Missing"), nullptr);
  EXPECT_FALSE(reopened->key_values(kUser, "Software\\Other")->has_value());
}

TEST(RegistryStore, KeysAndNamesMatchWithoutCaseAndKeepTheFirstSpelling) {
  testkit::TempDir dir;
  auto store = open_file_registry(dir.path());
  ASSERT_TRUE(store->set_value(kUser, "Software\\Microsoft\\Run", "BRIX Bot", RegistryValue::string("one")));
  // The leading, doubled and trailing backslashes drop out, leaving SOFTWARE, microsoft, run: the
  // same key as above. The write therefore replaces the string with a dword, type included, while
  // the name stays "BRIX Bot".
  ASSERT_TRUE(store->set_value(kUser, "\\SOFTWARE\\microsoft\\\\run\\", "brix bot", RegistryValue::dword(7)));
  auto read = store->get_value(kUser, "software\\MICROSOFT\\Run", "Brix Bot");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, RegistryValue::dword(7));
  EXPECT_EQ(*store->value_names(kUser, "Software\\Microsoft\\Run"), std::vector<std::string>{"BRIX Bot"});
  // Writing a value created its parents.
  EXPECT_TRUE(*store->key_exists(kUser, "software"));
  EXPECT_TRUE(*store->key_exists(kUser, "Software\\Microsoft"));
  // A textual prefix of an existing key is not a key; only whole path components count.
  EXPECT_FALSE(*store->key_exists(kUser, "Software\\Micro"));
  // There is no star here: a path made only of separators names no key and fails outright, rather
  // than answering "does not exist".
  EXPECT_FALSE(store->key_exists(kUser, "\\\\"));
}

TEST(RegistryStore, DeletesAreQuietForWhatIsMissingAndTakeSubkeysAlong) {
  testkit::TempDir dir;
  auto store = open_file_registry(dir.path());
  EXPECT_TRUE(store->delete_value(kUser, "Software\\Nowhere", "x"));
  EXPECT_TRUE(store->delete_key(kUser, "Software\\Nowhere"));
  ASSERT_TRUE(store->create_key(kUser, "Software\\A\\B\\C"));
  // "Software\AB" begins with the text "Software\A" but is its sibling, so deleting A below must
  // leave it in place.
  ASSERT_TRUE(store->set_value(kUser, "Software\\AB", "kept", RegistryValue::string("x")));
  ASSERT_TRUE(store->set_value(kUser, "Software\\A", "v", RegistryValue::string("x")));
  ASSERT_TRUE(store->delete_value(kUser, "Software\\A", "V"));
  EXPECT_FALSE(store->get_value(kUser, "Software\\A", "v")->has_value());
  // Losing its last value does not remove a key.
  EXPECT_TRUE(*store->key_exists(kUser, "Software\\A"));
  ASSERT_TRUE(store->delete_key(kUser, "software\\a"));
  EXPECT_FALSE(*store->key_exists(kUser, "Software\\A"));
  EXPECT_FALSE(*store->key_exists(kUser, "Software\\A\\B\\C"));
  EXPECT_TRUE(store->get_value(kUser, "Software\\AB", "kept")->has_value());
  EXPECT_TRUE(*store->key_exists(kUser, "Software"));
}

TEST(RegistryStore, ADamagedFileIsReportedAndNeverOverwritten) {
  // Three depths of damage: text that is not JSON, JSON whose top level is not an object, and a
  // key holding a number where its values belong.
  for (std::string damaged : {"{not json", "[1,2]", "{\"HKEY_CURRENT_USER\": {\"K\": 5}}"}) {
    testkit::TempDir dir;
    testkit::write_file(dir.path() / kRegistryFileName, damaged);
    auto store = open_file_registry(dir.path());
    auto written = store->set_value(kUser, "Software\\Other", "x", RegistryValue::string("y"));
    auto read = store->get_value(kUser, "K", "v");
    // Either call may be the one that reports the damage, so one failure is enough; the file must
    // stay byte for byte the same regardless.
    bool failed = !written || !read;
    EXPECT_TRUE(failed) << damaged;
    if (!written) {
      EXPECT_NE(written.error().find("registry.json"), std::string::npos) << written.error();
    }
    EXPECT_EQ(testkit::read_file(dir.path() / kRegistryFileName), damaged);
  }
  // One malformed value fails its own reads only.
  testkit::TempDir dir;
  testkit::write_file(dir.path() / kRegistryFileName,
                      R"({"HKEY_CURRENT_USER": {"K": {"v": {"type": "REG_DWORD", "data": -1}, "w": {"type": "REG_SZ", "data": "ok"}}}})");
  auto store = open_file_registry(dir.path());
  EXPECT_FALSE(store->get_value(kUser, "K", "v"));
  EXPECT_EQ(**store->get_value(kUser, "K", "w"), RegistryValue::string("ok"));
  // Reading a whole key needs each of its values, so the bad "v" fails this call although "w"
  // reads well alone.
  EXPECT_FALSE(store->key_values(kUser, "K"));
}

TEST(RegistryStore, AnEmptyFileIsSetAsideWithOneWarningAndTheStoreStartsAfresh) {
  testkit::TempDir dir;
  const auto file = dir.path() / kRegistryFileName;
  testkit::write_file(file, "");
  testkit::CapturedLog log;
  auto store = open_file_registry(dir.path());
  // Two reads and a write may log only one record between them: once the empty file has been moved
  // aside, nothing is left to warn about.
  for (int read = 0; read < 2; ++read) {
    auto exists = store->key_exists(kUser, "Software\\Other");
    ASSERT_TRUE(exists) << exists.error();
    EXPECT_FALSE(*exists);
  }
  ASSERT_TRUE(store->set_value(kUser, "Software\\Other", "x", RegistryValue::string("y")));
  EXPECT_EQ(**store->get_value(kUser, "Software\\Other", "x"), RegistryValue::string("y"));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, file.string() + " is damaged (it is empty); it was moved to " + file.string() +
                                    ".damaged and the default takes its place.");
  EXPECT_EQ(testkit::read_file(file.string() + ".damaged"), "");
}

TEST(RegistryStore, ADwordMustFitInThirtyTwoBits) {
  testkit::TempDir dir;
  auto store = open_file_registry(dir.path());
  for (auto type : {RegistryType::dword, RegistryType::dword_big_endian}) {
    // Built as a qword and then relabelled, the value carries 4294967296, one past the largest
    // 32-bit number, under a 32-bit type.
    auto too_big = RegistryValue::qword(1ull << 32);
    too_big.type = type;
    EXPECT_FALSE(store->set_value(kUser, "K", "v", too_big));
  }
  // The refusal comes before anything reaches the disk, so not even an empty store file appears.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kRegistryFileName));
}

TEST(RegistryStore, ConcurrentWritersOfTwoStoresLoseNoValue) {
  testkit::TempDir dir;
  auto first = open_file_registry(dir.path());
  auto second = open_file_registry(dir.path());
  // Both stores rewrite the same file, so a writer working from a stale copy would drop the
  // other's values. The prefixes keep the names apart, a0 to a39 and b0 to b39, which makes 80 the
  // only count without loss.
  auto writer = [&](std::shared_ptr<Registry> store, std::string prefix) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->set_value(kUser, "K", prefix + std::to_string(i), RegistryValue::dword(i)));
  };
  std::thread a(writer, first, "a"), b(writer, second, "b");
  a.join();
  b.join();
  EXPECT_EQ(first->value_names(kUser, "K")->size(), 80u);
}

TEST(RegistryStore, TheUserStoreLivesInTheRoamingConfigurationFolder) {
  // The home must be in place before the store is opened, because the store's folder is worked out
  // from it.
  testkit::TempHome home;
  auto store = open_user_registry();
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE((*store)->set_value(kUser, "K", "v", RegistryValue::string("x")));
  EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "brix-registry" / kRegistryFileName));
}

}  // namespace
}  // namespace rorer_edazuri::platform
