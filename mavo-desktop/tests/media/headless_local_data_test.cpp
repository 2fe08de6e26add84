// The local data commands through `Mavo --headless`: pictures land in the Pictures folder
// that the user-dirs file names, never over a file, and the account commands want one.
#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding.h"
#include "mavo/desktop/testing/folder.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/test_pictures.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;
using testing::Folder;
using testing::HeadlessProcess;
namespace fs = std::filesystem;

TEST(HeadlessMedia, GalleryAndTheAccountCommands) {
  Folder dir("mavo-media-e2e");
  const fs::path home = dir.path / "home";
  fs::create_directories(home / "config");
  // Written before the program starts. The saves below are expected under home / "Bilder", so
  // $HOME here has to resolve to the data home given in the options.
  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  HeadlessProcess::Options o;
  o.data_home = home;
  auto started = HeadlessProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  auto& m = **started;

  for (const char* cmd : {"storage_usage", "clear_cache", "story_list"}) {
    EXPECT_EQ(m.call(cmd, json::object())["error"], "no account") << cmd;
  }
  // The id is given so that the answer is about the account, not a missing argument.
  EXPECT_EQ(m.call("story_viewers", {{"id", "x"}})["error"], "no account");
  const std::string png = base::base64_encode(tools::pictures::png(8, 8));
  // Only the last part of the name counts, and the ending follows the PNG bytes: "../../evil.jpg"
  // is saved as "evil.png" inside Mavo.
  const json first = m.call("save_to_gallery", {{"bytes", png}, {"name", "../../evil.jpg"}});
  // "evil" also leads to "evil.png", which now exists, so this save gets " (1)" before the ending.
  const json second = m.call("save_to_gallery", {{"bytes", png}, {"name", "evil"}});
  EXPECT_EQ(first["ok"], (home / "Bilder" / "Mavo" / "evil.png").string()) << first.dump();
  EXPECT_EQ(second["ok"], (home / "Bilder" / "Mavo" / "evil (1).png").string()) << second.dump();
  // The size matches the decoded picture; base64 text would be longer.
  EXPECT_EQ(fs::file_size(home / "Bilder" / "Mavo" / "evil.png"), tools::pictures::png(8, 8).size());
  EXPECT_TRUE(m.call("save_to_gallery", {{"name", "x"}})["error"].get<std::string>().find("bytes") != std::string::npos);
}

}  // namespace
}  // namespace mavo::desktop
