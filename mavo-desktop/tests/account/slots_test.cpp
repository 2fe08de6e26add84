/*
 * Drives the account slot commands directly on temporary folders and checks both what they answer
 * and what they leave on disk. The slot list lives in accounts.json, and the tests compare its raw
 * bytes around refused calls, so a failed command that still rewrites the file is caught.
 * Switching is checked through the three things it touches together: the active slot, the session
 * drop callback and the unlocked secret. The remaining tests cover how a slot id becomes a store
 * path, how store files are removed and how recovery phrases are made and checked.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "account_test_util.h"
#include "mavo/desktop/commands/account/account.h"
#include "mavo/desktop/commands/account/accounts.h"

namespace mavo::desktop {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, which the byte-for-byte comparisons below rely on. A
// file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
// Replaces the whole content but does not create the parent folder, so a caller has to make sure
// it exists; a failed write goes unreported here.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

class Slots : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay declared after dir, because members are initialised in declaration order and this
  // one uses dir.path().
  DataFolders folders = DataFolders::fixed(dir.path() / "app.mavo.desktop");
  fs::path file() { return dir.path() / "app.mavo.desktop" / "accounts.json"; }
};

TEST_F(Slots, AddListRemoveUpToThree) {
  // No accounts.json has been written yet: a missing file counts as an empty list, not as an
  // error.
  EXPECT_EQ(*accounts_list(folders), nlohmann::json::array());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = accounts_add_slot(folders);
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(id->get<std::string>().size(), 8u);
    ids.push_back(*id);
  }
  // Taken at the limit of three, to show that the refused fourth add leaves the file untouched.
  const std::string before = read_text(file());
  EXPECT_EQ(accounts_add_slot(folders).error(), "Достигнут лимит в 3 аккаунта");
  EXPECT_EQ(read_text(file()), before);
  auto list = *accounts_list(folders);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], (nlohmann::json{{"id", ids[1]}, {"mavo_id", nullptr}, {"display_name", ""}, {"avatar", nullptr}}));
  // Removing the middle of three slots shows that the others keep their order: the third moves
  // from index 2 to index 1.
  ASSERT_TRUE(accounts_remove(folders, ids[1]));
  list = *accounts_list(folders);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], ids[0]);
  EXPECT_EQ(list[1]["id"], ids[2]);
  // Pretty-printed with two blanks, no newline at the end.
  const std::string text = read_text(file());
  EXPECT_TRUE(text.starts_with("{\n  \"slots\": [\n    {\n"));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(Slots, UpdateChangesTheFirstLineOfAnIdAndRemoveDropsAll) {
  // An id without a line gets one added, even when the file does not exist yet. This call also
  // creates the folder that write_text needs next.
  update_account_slot(folders, "", "MAVO-1", "Ann", std::nullopt);
  EXPECT_EQ((*accounts_list(folders))[0]["id"], "");
  // Two lines share the id "a". The update fills in only the first and leaves "x" in the second,
  // while the removal takes both, so of three lines only "b" remains.
  write_text(file(), R"({"slots":[{"id":"a","display_name":"one"},{"id":"a","mavo_id":"x"},{"id":"b","extra":1}]})");
  update_account_slot(folders, "a", "MAVO-2", "Two", "pic");
  auto list = *accounts_list(folders);
  EXPECT_EQ(list[0], (nlohmann::json{{"id", "a"}, {"mavo_id", "MAVO-2"}, {"display_name", "Two"}, {"avatar", "pic"}}));
  EXPECT_EQ(list[1]["mavo_id"], "x");
  EXPECT_EQ(list[2]["display_name"], "");
  ASSERT_TRUE(accounts_remove(folders, "a"));
  EXPECT_EQ(accounts_list(folders)->size(), 1u);
}

// A file that cannot be understood is never replaced: every slot it lists must survive.
TEST_F(Slots, DamagedFileIsNeverOverwritten) {
  fs::create_directories(file().parent_path());
  // Four kinds of damage: JSON cut off midway, an entry without its id, bytes that are not JSON
  // text, and an object where the array of slots belongs.
  for (std::string_view damaged : {std::string_view(R"({"slots":[{"id":"a"},{"id":"b")"),
                                   std::string_view("{\"slots\":[{\"display_name\":\"no id\"}]}"),
                                   std::string_view("\xff\xfe"), std::string_view(R"({"slots":{"id":"a"}})")}) {
    write_text(file(), damaged);
    EXPECT_FALSE(accounts_list(folders));
    EXPECT_FALSE(accounts_add_slot(folders));
    EXPECT_FALSE(accounts_remove(folders, "a"));
    // The result is not looked at here; the byte comparison below is what shows that the update
    // wrote nothing.
    update_account_slot(folders, "c", "MAVO-3", "C", std::nullopt);
    EXPECT_FALSE(remove_account_slot(folders, "a"));
    EXPECT_EQ(read_text(file()), damaged);
  }
}

TEST_F(Slots, WriteLeavesNoTemporaryAndSurvivesAStaleOne) {
  fs::create_directories(file().parent_path());
  // Stands for a write that was interrupted earlier: the leftover must neither block the next
  // write nor end up in the list.
  write_text(fs::path(file()).concat(".tmp"), "torn half-written");
  ASSERT_TRUE(accounts_add_slot(folders));
  EXPECT_FALSE(fs::exists(fs::path(file()).concat(".tmp")));
  EXPECT_EQ(accounts_list(folders)->size(), 1u);
}

TEST_F(Slots, SwitchDropsTheSessionAndTheUnlockedSecret) {
  ActiveSlot slot;
  slot.set("");
  UnlockState unlock;
  unlock.set_unlocked(base::SecretBytes::from_text("secret"));
  int drops = 0;
  auto drop = [&] { ++drops; };
  // An unknown id is refused before anything changes, so the session is not dropped and the secret
  // stays held.
  EXPECT_EQ(accounts_switch(folders, slot, unlock, drop, "deadbeef").error(), "unknown account slot");
  EXPECT_EQ(drops, 0);
  EXPECT_TRUE(unlock.holds_secret());
  auto id = accounts_add_slot(folders)->get<std::string>();
  ASSERT_TRUE(accounts_switch(folders, slot, unlock, drop, id));
  EXPECT_EQ(slot.get(), id);
  EXPECT_EQ(drops, 1);
  EXPECT_FALSE(unlock.holds_secret());
  // The empty id can be switched to although the file lists only the slot added above.
  ASSERT_TRUE(accounts_switch(folders, slot, unlock, drop, ""));
  EXPECT_EQ(slot.get(), "");
}

TEST(ActiveSlotStart, FollowsMavoProfile) {
  {
    testing::EnvVar p("MAVO_PROFILE", std::nullopt);
    EXPECT_EQ(ActiveSlot().get(), "");
  }
  testing::EnvVar p("MAVO_PROFILE", "work");
  ActiveSlot slot;
  EXPECT_EQ(slot.get(), "work");
  ::setenv("MAVO_PROFILE", "other", 1);
  EXPECT_EQ(slot.get(), "work");  // read once, on first use
}

TEST(DataFolder, StorePaths) {
  TempDir dir;
  DataFolders portable;
  portable.portable = [&] { return std::optional<fs::path>(dir.path() / "data"); };
  portable.per_user = [&]() -> std::expected<fs::path, std::string> { return dir.path() / "roaming"; };
  // The portable folder wins when both are offered, and its stores sit one level deeper, under
  // "store". The empty id maps straight to mavo.db, any other to a "profile-" folder of its own.
  EXPECT_EQ(*store_path(portable, ""), dir.path() / "data" / "store" / "mavo.db");
  EXPECT_EQ(*store_path(portable, "ab12cd34"), dir.path() / "data" / "store" / "profile-ab12cd34" / "mavo.db");
  EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "store"));
  auto fixed = DataFolders::fixed(dir.path() / "roaming");
  EXPECT_EQ(*store_path(fixed, ""), dir.path() / "roaming" / "mavo.db");
  EXPECT_EQ(*store_path(fixed, "w"), dir.path() / "roaming" / "profile-w" / "mavo.db");
  // Asking for a path does not create the profile folder.
  EXPECT_FALSE(fs::exists(dir.path() / "roaming" / "profile-w"));
  // A slot id cannot lead out of the folder.
  EXPECT_FALSE(store_path(fixed, "../../etc"));
  // A portable "store" that cannot be made falls back to the per-user folder.
  fs::create_directories(dir.path() / "blocked");
  // A plain file under that name makes creating the folder fail whatever rights the test runs
  // with.
  write_text(dir.path() / "blocked" / "store", "a file, not a folder");
  portable.portable = [&] { return std::optional<fs::path>(dir.path() / "blocked"); };
  EXPECT_EQ(*store_path(portable, ""), dir.path() / "roaming" / "mavo.db");
  DataFolders none;
  none.portable = [] { return std::optional<fs::path>(); };
  none.per_user = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no home")); };
  EXPECT_EQ(store_path(none, "").error(), "no home");
}

TEST(DataFolder, RemoveStoreFilesIgnoresMissingCompanions) {
  TempDir dir;
  const fs::path db = dir.path() / "mavo.db";
  write_text(db, "x");
  write_text(fs::path(db).concat("-wal"), "x");
  remove_store_files(db);
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(fs::path(db).concat("-wal")));
  remove_store_files(db);  // nothing left: still fine
}

TEST(Mnemonic, GenerateAndValidate) {
  // Only two lengths come out: 23 still gives 12 words, while 24 and anything above, such as 1000,
  // gives 24.
  for (auto [asked, words] : std::initializer_list<std::pair<uint64_t, size_t>>{{12, 12}, {0, 12}, {23, 12}, {24, 24}, {1000, 24}}) {
    auto phrase = *generate_mnemonic(asked);
    ASSERT_EQ(phrase.size(), words);
    EXPECT_EQ(*validate_mnemonic(phrase), (nlohmann::json{{"valid", true}, {"badWords", nlohmann::json::array()}}));
  }
  // Bad words are reported by index from zero, so "thnk" is 2. The empty word at 4 is not
  // reported, though the phrase is still invalid.
  auto words = nlohmann::json::parse(R"(["legal","winner","thnk","year","","sausage","worth","useful","legal","winner","thank","yellow"])");
  EXPECT_EQ(*validate_mnemonic(words), (nlohmann::json{{"valid", false}, {"badWords", {2}}}));
  // Matching is case-sensitive: "Legal" is a bad word at index 0.
  words = nlohmann::json::parse(R"(["Legal","winner","thank","year","wave","sausage","worth","useful","legal","winner","thank","yellow"])");
  EXPECT_EQ((*validate_mnemonic(words))["badWords"], nlohmann::json({0}));
  // Blanks around a word are tolerated. Every word here is known, but ending in "thank" instead of
  // "yellow" breaks the checksum, so the phrase is invalid with no bad word to point at.
  words = nlohmann::json::parse(R"([" legal ","winner","thank","year","wave","sausage","worth","useful","legal","winner","thank","thank"])");
  EXPECT_EQ(*validate_mnemonic(words), (nlohmann::json{{"valid", false}, {"badWords", nlohmann::json::array()}}));
}

TEST(HasAccount, LooksOnlyAtTheStoreFile) {
  TempDir dir;
  auto folders = DataFolders::fixed(dir.path());
  ActiveSlot slot;
  slot.set("");
  EXPECT_EQ(*has_account(folders, slot), false);
  // An empty file is enough for a yes, so the answer does not depend on the store being readable.
  write_text(dir.path() / "mavo.db", "");
  EXPECT_EQ(*has_account(folders, slot), true);
}

}  // namespace
}  // namespace mavo::desktop
