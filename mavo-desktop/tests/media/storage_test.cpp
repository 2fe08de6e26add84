// Local data: the storage figures and the vacuum on a real account store, and pictures
// saved into the Pictures folder under cleaned names that never replace a file.
#include <sys/stat.h>

#include <fstream>

#include "../chat/chat_fixture.h"
#include "mavo/desktop/commands/media/media.h"
#include "mavo/tools/test_pictures.h"

namespace mavo::desktop::test {
namespace {

namespace pic = tools::pictures;

using StorageTest = ChatTest;

TEST_F(StorageTest, FiguresAndTheVacuum) {
  core::CoreState nobody;
  EXPECT_EQ(error_of(run(storage_usage(nobody))), "no account");
  EXPECT_EQ(error_of(run(clear_cache(nobody))), "no account");
  auto& alice = account(0);
  auto empty = run(storage_usage(alice.core));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["media"], 0);
  EXPECT_EQ((*empty)["files"], 0);
  const uint64_t total = (*empty)["total"], cache = (*empty)["cache"];
  EXPECT_EQ((*empty)["other"].get<uint64_t>(), total - cache);
  std::vector<std::string> keys;
  for (auto it = empty->begin(); it != empty->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 5u);

  // Pictures in the saved chat count as media; deleted ones do not.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(alice.c().saved_add_image(std::string(200'000, 'a' + i), 1, 1, "", ""));
  auto full = run(storage_usage(alice.core));
  ASSERT_TRUE(full);
  // The stored picture text, as the database counts its characters.
  EXPECT_GE((*full)["media"].get<uint64_t>(), 600'000u);
  EXPECT_LT((*full)["media"].get<uint64_t>(), 601'000u);
  ASSERT_TRUE(alice.c().store->connection().sql_execute("UPDATE messages SET deleted = 1"));
  auto after_delete = run(storage_usage(alice.core));
  EXPECT_EQ((*after_delete)["media"], 0);
  ASSERT_TRUE(alice.c().store->connection().sql_execute("DELETE FROM messages"));
  auto freed = run(storage_usage(alice.core));
  ASSERT_TRUE(freed);
  // The store vacuums itself as rows go, so the vacuum finds little or nothing to give
  // back: never a negative number, and the file does not grow.
  auto gained = run(clear_cache(alice.core));
  ASSERT_TRUE(gained) << gained.error();
  EXPECT_TRUE(gained->is_number_unsigned());
  auto vacuumed = run(storage_usage(alice.core));
  EXPECT_LE((*vacuumed)["total"].get<uint64_t>(), (*freed)["total"].get<uint64_t>());
  EXPECT_EQ((*freed)["total"].get<uint64_t>() - (*vacuumed)["total"].get<uint64_t>(), gained->get<uint64_t>());
  EXPECT_EQ((*vacuumed)["cache"], 0);
  EXPECT_EQ(*run(clear_cache(alice.core)), 0);
}

TEST(Gallery, BaseNamesAndExtensions) {
  struct Case {
    const char* name;
    std::string want;
  };
  const std::vector<Case> names = {
      {"photo.final.jpg", "photofinal"}, {"Фото 1.png", "Фото1"}, {"a/b\\c.png", "abc"},  {"CON.png", "image"},
      {"Lpt1.jpg", "image"},             {"nul", "image"},        {"com10.png", "com10"}, {"console.png", "console"},
      {".jpg", "image"},                 {"...", "image"},        {"", "image"},          {"!!!.png", "image"},
      {"x-y_z², 三.gif", "x-y_z²三"},    {"../../.bashrc", "image"},
  };
  for (const auto& c : names) EXPECT_EQ(gallery_base_name(c.name), c.want) << c.name;
  using B = std::vector<uint8_t>;
  EXPECT_EQ(gallery_extension(pic::png(2, 2)), "png");
  EXPECT_EQ(gallery_extension(pic::jpeg(2, 2)), "jpg");
  EXPECT_EQ(gallery_extension(pic::gif(2, 2, 1)), "gif");
  EXPECT_EQ(gallery_extension(pic::webp(2, 2, false)), "webp");
  EXPECT_EQ(gallery_extension(B{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}), "jpg");
  EXPECT_EQ(gallery_extension(B{'G', 'I', 'F'}), "jpg");
  EXPECT_EQ(gallery_extension(B{}), "jpg");
}

TEST(Gallery, ThePicturesFolderFromTheUserDirs) {
  const fs::path home = "/home/u";
  EXPECT_EQ(pictures_folder("XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home), fs::path("/home/u/Bilder"));
  EXPECT_EQ(pictures_folder("# c\nXDG_DESKTOP_DIR=\"$HOME/D\"\nXDG_PICTURES_DIR=\"/srv/pics\"\n", home),
            fs::path("/srv/pics"));
  // Set to the home folder itself, relative, absent or no file: ~/Pictures.
  EXPECT_EQ(pictures_folder("XDG_PICTURES_DIR=\"$HOME/\"\n", home), fs::path("/home/u/Pictures"));
  EXPECT_EQ(pictures_folder("XDG_PICTURES_DIR=\"pics\"\n", home), fs::path("/home/u/Pictures"));
  EXPECT_EQ(pictures_folder("", home), fs::path("/home/u/Pictures"));
  EXPECT_EQ(pictures_folder(std::nullopt, home), fs::path("/home/u/Pictures"));
  EXPECT_EQ(pictures_folder(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(error_of(save_to_gallery(std::nullopt, {1}, "x")), "unknown path");
}

TEST(Gallery, SavingNeverReplacesAFile) {
  const fs::path pics = fresh_dir("gallery");
  const auto png = pic::png(4, 4);
  auto first = save_to_gallery(pics, png, "x.jpg");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->get<std::string>(), (pics / "Mavo" / "x.png").string());
  auto second = save_to_gallery(pics, pic::jpeg(4, 4), "x.png");
  ASSERT_TRUE(second) << second.error();
  auto third = save_to_gallery(pics, png, "x");
  ASSERT_TRUE(third);
  EXPECT_EQ(second->get<std::string>(), (pics / "Mavo" / "x.jpg").string());
  EXPECT_EQ(third->get<std::string>(), (pics / "Mavo" / "x (1).png").string());
  std::ifstream in(pics / "Mavo" / "x.png", std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), png);
  // A link planted at the name is not written through.
  fs::create_symlink("/etc/hostname", pics / "Mavo" / "y.jpg");
  auto beside = save_to_gallery(pics, {}, "y");
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->get<std::string>(), (pics / "Mavo" / "y (1).jpg").string());
  EXPECT_EQ(fs::file_size(beside->get<std::string>()), 0u);
  // A file where the folder should be.
  const fs::path blocked = fresh_dir("blocked");
  std::ofstream(blocked / "Mavo") << "x";
  EXPECT_FALSE(save_to_gallery(blocked, png, "x"));
  fs::remove_all(pics);
  fs::remove_all(blocked);
}

}  // namespace
}  // namespace mavo::desktop::test
