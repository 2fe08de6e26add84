// The window's first start on a device whose keyring is locked: the account is there,
// only its secret can't be read. The page says so and what to do; it never offers a
// new account over the existing one.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e_support.h"
#include "mavo/desktop/testing/desktop_session.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/desktop/testing/keyring_session.h"
#include "mavo/tools/relay_process.h"

namespace mavo::desktop::e2e {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessProcess;
using testing::KeyringSession;
using testing::Xvfb;

bool tools_present() {
  return fs::exists(kDriverProgram) && fs::exists("/usr/bin/Xvfb") && KeyringSession::available();
}

TEST(LockedKeyring, FirstStartShowsTheKeyringErrorNotOnboarding) {
  if (!tools_present()) GTEST_SKIP() << "needs WebKitWebDriver, Xvfb, dbus-run-session and gnome-keyring-daemon";
  if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay stand-in not built";
  TempFolder dir;
  const fs::path out = fs::path(MAVO_TEST_OUTPUT_DIR) / "LockedKeyringFirstStart";
  fs::remove_all(out);
  fs::create_directories(out);
  auto relay = tools::RelayProcess::start(dir.path() / "relay");
  ASSERT_TRUE(relay) << relay.error();
  const fs::path home = dir.path() / "window";
  auto window_env = home_env(home);

  // An earlier session: the keyring open, an account made by the same installation.
  {
    KeyringSession open;
    ASSERT_TRUE(open.start(home, home / "run")) << "no Secret Service could be started";
    auto headless = HeadlessProcess::start(headless_options(home, open.address()));
    ASSERT_TRUE(headless) << headless.error();
    auto& mavo = **headless;
    ASSERT_EQ(mavo.call("set_relay", {{"url", (*relay)->http_url()}}).value("ok", nlohmann::json(1)), nullptr);
    auto phrase = mavo.call("generate_mnemonic", {{"words", 12}});
    ASSERT_TRUE(phrase.contains("ok")) << phrase.dump();
    auto made = mavo.call("create_account", {{"mnemonic", phrase["ok"]}, {"firstName", "Ann"}, {"lastName", ""},
                                             {"avatar", nullptr}, {"fresh", true}});
    ASSERT_TRUE(made.contains("ok") && made["ok"].is_object()) << made.dump();
    EXPECT_EQ(mavo.finish(), 0);
    open.stop();
  }

  // This session: nobody unlocks the keyring.
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  KeyringSession locked;
  ASSERT_TRUE(locked.start_locked(home));
  window_env.insert(window_env.end(), {"DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=" + locked.address(),
                                       "GTK_THEME=Adwaita", "ASAN_OPTIONS=detect_leaks=0"});
  DrivenProgram program;
  auto started = program.start(window_env, out / "program.log");
  ASSERT_TRUE(started) << started.error();
  auto& p = program.page();

  // Whichever the page settles on first: the error, or onboarding's choices.
  auto settled = p.wait_for(xpath("//p[@role='alert'] | //*[contains(concat(' ', @class, ' '), ' choice ')]"), 120s);
  ASSERT_TRUE(settled) << settled.error();
  auto alert = p.wait_for(xpath("//p[@role='alert' and contains(., 'locked')]"), 1s);
  if (!alert) {
    if (auto text = p.page_text()) std::cerr << "The page showed:\n" << *text << "\n";
  }
  ASSERT_TRUE(alert) << alert.error();
  auto text = p.text(*alert);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("Unlock your keyring"), std::string::npos) << *text;
  EXPECT_NE(text->find("try again"), std::string::npos) << *text;
  EXPECT_TRUE(p.wait_for(button("Try again"), 5s));
  // No first start: neither onboarding's choices nor its buttons.
  EXPECT_TRUE(p.find_all(css(".choice")).value_or(std::vector<std::string>{"?"}).empty());
  EXPECT_TRUE(p.find_all(button("Create a new account")).value_or(std::vector<std::string>{"?"}).empty());
}

}  // namespace
}  // namespace mavo::desktop::e2e
