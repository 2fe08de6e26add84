// The relay address the settings take: http(s) with a server, nothing else.
#include <gtest/gtest.h>

#include "mavo/desktop/commands/net/relay_address.h"

namespace mavo::desktop {
namespace {

// The scheme matches in upper case too, spaces around the address are tolerated, and a bracketed
// IPv6 host is fine. A port or a path does not make up for an empty host, and a space inside, a
// backslash or an @ before the host gets the address refused.
TEST(RelayAddress, OnlyHttpAddressesWithAServerAreTaken) {
  const struct {
    const char* url;
    bool taken;
  } cases[] = {
      {"https://relay.example.org", true},   {"http://127.0.0.1:8080", true},   {"HTTPS://Relay.Example/base/", true},
      {"  http://[::1]:9000  ", true},       {"ftp://relay.example.org", false}, {"relay.example.org", false},
      {"http://", false},                    {"https:///path", false},          {"http://:80", false},
      {"http://exa mple.org", false},        {"javascript:alert(1)", false},    {"file:///etc/passwd", false},
      {"http://host\\@evil", false},         {"http://@host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_relay_address(c.url), c.taken) << c.url;
}

}  // namespace
}  // namespace mavo::desktop

#include "mavo/desktop/testing/desktop_session.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/relay_process.h"
#include "test_support.h"

namespace mavo::desktop {
namespace {

using testing::HeadlessProcess;
using testing::KeyringSession;

// The loaded account follows a new relay address at once: its requests fail against an
// address where nothing listens and succeed again once the real relay is back in force.
TEST(RelayAddress, TheLoadedAccountSwitchesAtOnceAndBadAddressesAreRefused) {
  if (!KeyringSession::available()) GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon";
  if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay stand-in not built";
  // Declaration order matters: locals are destroyed in reverse, so the program goes before the
  // keyring and the relay, and their folder is removed last.
  test::TempDir dir;
  auto relay = tools::RelayProcess::start(dir.path() / "relay");
  ASSERT_TRUE(relay) << relay.error();
  KeyringSession keyring;
  std::filesystem::create_directories(dir.path() / "keyring");
  ASSERT_TRUE(keyring.start(dir.path() / "keyring"));
  // The bus address points the program at the keyring started above, which has to be running
  // before an account is created.
  auto m = HeadlessProcess::start({dir.path() / "data", {{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}}, {}, {}});
  ASSERT_TRUE(m) << m.error();
  auto& p = **m;
  const std::string url = (*relay)->http_url();
  EXPECT_EQ(p.call("relay_switch")["ok"], nullptr);  // no account: nothing to switch
  for (const char* bad : {"ftp://relay.example.org", "relay.example.org", "http://", "javascript:alert(1)"}) {
    EXPECT_EQ(p.call("set_relay", {{"url", bad}})["error"], std::string(kNotRelayAddress)) << bad;
  }
  ASSERT_EQ(p.call("set_relay", {{"url", url}})["ok"], nullptr);
  auto phrase = p.call("generate_mnemonic", {{"words", 12}})["ok"];
  auto made = p.call("create_account", {{"mnemonic", phrase}, {"firstName", "Ann"}, {"lastName", ""}, {"fresh", true}});
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  EXPECT_TRUE(p.call("chat_register").contains("ok"));

  // The address changes first, then relay_switch applies it to the loaded account. Since nothing
  // listens there, chat_register has to fail; a success would mean that the account still talks to
  // the old relay.
  ASSERT_EQ(p.call("set_relay", {{"url", HeadlessProcess::kNowhereRelay}})["ok"], nullptr);
  ASSERT_EQ(p.call("relay_switch")["ok"], nullptr);
  EXPECT_TRUE(p.call("chat_register").contains("error"));
  ASSERT_EQ(p.call("set_relay", {{"url", url}})["ok"], nullptr);
  ASSERT_EQ(p.call("relay_switch")["ok"], nullptr);
  // Same process and same account as before: coming back takes no restart and no second
  // create_account.
  auto again = p.call("chat_register");
  EXPECT_TRUE(again.contains("ok")) << again.dump();
}

}  // namespace
}  // namespace mavo::desktop
