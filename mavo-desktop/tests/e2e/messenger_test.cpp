// The real program under Xvfb, driven through its page as a person would (clicks and
// typing through WebKit's WebDriver), against the relay stand-in and, for chats, a
// second instance run headless. Each step leaves a screenshot in the output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "e2e_support.h"
#include "mavo/desktop/testing/desktop_session.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/relay_process.h"

namespace mavo::desktop::e2e {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessProcess;
using testing::KeyringSession;
using testing::Xvfb;

#define STEP(expr)                                                  \
  do {                                                              \
    auto step_result_ = (expr);                                     \
    ASSERT_TRUE(step_result_) << #expr << ": " << step_result_.error(); \
  } while (0)

constexpr auto kNetwork = 120s;  // steps that wait for the relay, under the sanitizers
constexpr const char* kPasscode = "246810";

bool have_tools() { return fs::exists(kDriverProgram) && fs::exists("/usr/bin/Xvfb") && std::system("command -v dbus-run-session gnome-keyring-daemon >/dev/null 2>&1") == 0; }

// The world of one driven program: display, keyring, relay and the session.
class Messenger : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "needs WebKitWebDriver, Xvfb, dbus-run-session and gnome-keyring-daemon";
    if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay stand-in not built";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    out_ = fs::path(MAVO_TEST_OUTPUT_DIR) / info->name();
    fs::remove_all(out_);
    fs::create_directories(out_);
    auto relay = tools::RelayProcess::start(dir_.path() / "relay");
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    fs::path home = dir_.path() / "window";
    auto env = home_env(home);
    ASSERT_TRUE(keyring_.start(home, home / "run")) << "no Secret Service could be started";
    env.insert(env.end(), {"DISPLAY=" + x_.display(), "DBUS_SESSION_BUS_ADDRESS=" + keyring_.address(),
                           "MAVO_APP_LOCK=1", "GTK_THEME=Adwaita",
                           "ASAN_OPTIONS=detect_leaks=0"});
    // WebKit's screenshots need its compositing: the variable must not turn it off.
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=0");
    auto started = program_.start(env, out_ / "program.log");
    ASSERT_TRUE(started) << started.error();
  }

  void TearDown() override {
    if (HasFailure() && relay_) {
      (void)page().screenshot(out_ / "failure.png");
      if (auto text = page().page_text()) std::cerr << "The page showed:\n" << *text << "\n";
    }
  }

  WebDriver& page() { return program_.page(); }
  Result<void> shot(const std::string& name) { return page().screenshot(out_ / (name + ".png")); }

  // First start: the relay address in the connection settings, then a new account with
  // the recovery-phrase check. Answers the phrase as the page showed it.
  Result<std::vector<std::string>> create_account(const std::string& first, const std::string& last) {
    auto& p = page();
    if (auto r = p.wait_for(css(".choice"), 90s); !r) return std::unexpected(r.error());
    if (auto r = shot("01-first-start"); !r) return std::unexpected(r.error());

    if (auto r = p.click(button("Connection settings")); !r) return std::unexpected(r.error());
    if (auto r = p.type(css("input[type=url]"), relay_->http_url()); !r) return std::unexpected(r.error());
    if (auto r = p.click(xpath("//section[h3='Relay']//button[normalize-space(.)='Save']")); !r) return std::unexpected(r.error());
    if (auto r = p.wait_for(xpath("//div[contains(@class,'toast') and contains(., 'Relay address saved')]")); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = p.press({keys::kEscape}); !r) return std::unexpected(r.error());
    if (auto r = p.wait_gone(css(".modal")); !r) return std::unexpected(r.error());

    if (auto r = p.click(button("Create a new account")); !r) return std::unexpected(r.error());
    if (auto r = p.type(field("First name"), first); !r) return std::unexpected(r.error());
    if (auto r = p.type(field("Last name"), last); !r) return std::unexpected(r.error());
    if (auto r = p.click(button("Continue")); !r) return std::unexpected(r.error());

    if (auto r = p.wait_for(css(".phrase-grid")); !r) return std::unexpected(r.error());
    auto cells = p.find_all(css(".phrase-grid .phrase-w"));
    if (!cells) return std::unexpected(cells.error());
    std::vector<std::string> words;
    for (const auto& c : *cells) {
      auto t = p.text(c);
      if (!t) return std::unexpected(t.error());
      words.push_back(*t);
    }
    if (words.size() != 12) return std::unexpected("the phrase has " + std::to_string(words.size()) + " words");
    if (auto r = shot("02-recovery-phrase"); !r) return std::unexpected(r.error());
    if (auto r = p.click(xpath("//label[contains(@class,'check')]/input")); !r) return std::unexpected(r.error());
    if (auto r = p.click(button("Continue")); !r) return std::unexpected(r.error());

    // The check asks for three of the words; a wrong one keeps the account from being made.
    if (auto r = p.wait_for(button("Create account")); !r) return std::unexpected(r.error());
    auto labels = p.find_all(xpath("//label[span[starts-with(normalize-space(.), 'Word ')]]"));
    if (!labels) return std::unexpected(labels.error());
    if (labels->size() != 3) return std::unexpected("the check asks for " + std::to_string(labels->size()) + " words");
    bool first_field = true;
    for (const auto& label : *labels) {
      auto t = p.text(label);
      if (!t) return std::unexpected(t.error());
      std::smatch m;
      if (!std::regex_search(*t, m, std::regex("Word (\\d+)"))) return std::unexpected("label " + *t);
      size_t n = std::stoul(m[1]);
      if (n < 1 || n > words.size()) return std::unexpected("label " + *t);
      auto input = p.find_all(xpath("//label[span[normalize-space(.)='Word " + std::to_string(n) + "']]//input"));
      if (!input || input->size() != 1) return std::unexpected("no field for word " + std::to_string(n));
      if (first_field) {
        if (auto r = p.type(input->front(), "zzzz"); !r) return std::unexpected(r.error());
        auto invalid = p.attribute(input->front(), "aria-invalid");
        if (!invalid || *invalid != std::optional<std::string>("true")) return std::unexpected("a wrong word was not marked");
        auto create = p.wait_for(button("Create account"));
        if (!create || p.enabled(*create).value_or(true)) return std::unexpected("the check let a wrong word pass");
        if (auto r = p.clear(input->front()); !r) return std::unexpected(r.error());
        first_field = false;
      }
      if (auto r = p.type(input->front(), words[n - 1]); !r) return std::unexpected(r.error());
    }
    if (auto r = p.click(button("Create account")); !r) return std::unexpected(r.error());
    if (auto r = p.wait_for(css("[aria-label='Settings']"), kNetwork); !r) return std::unexpected(r.error());
    return words;
  }

  // The own account id, as the new-chat dialog shows it to give to others.
  Result<std::string> own_id() {
    auto& p = page();
    if (auto r = p.click(css("[aria-label='New chat']")); !r) return std::unexpected(r.error());
    auto code = p.wait_for(css(".own-id code"));
    if (!code) return std::unexpected(code.error());
    auto id = p.text(*code);
    if (!id) return id;
    if (auto r = p.press({keys::kEscape}); !r) return std::unexpected(r.error());
    if (auto r = p.wait_gone(css(".modal")); !r) return std::unexpected(r.error());
    return id;
  }

  TempFolder dir_;
  fs::path out_;
  std::unique_ptr<tools::RelayProcess> relay_;
  Xvfb x_;
  KeyringSession keyring_;
  DrivenProgram program_;
};

TEST_F(Messenger, CreateAccountLockUnlockAndSettings) {
  auto& p = page();
  auto words = create_account("Ann", "Lee");
  ASSERT_TRUE(words) << words.error();
  STEP(p.wait_for(xpath("//p[contains(., 'Signed in as Ann Lee')]")));
  STEP(shot("03-chat-list-empty"));

  STEP(p.click(css("[aria-label='Settings']")));
  STEP(p.wait_for(xpath("//h2[normalize-space(.)='Ann Lee']")));
  STEP(shot("04-settings"));

  // A passcode, then the lock: the account stays sealed until the right passcode.
  STEP(p.click(button("Privacy and security")));
  STEP(p.click(button("Set passcode")));
  STEP(p.type(field("New passcode"), kPasscode));
  STEP(p.type(field("Repeat it"), kPasscode));
  STEP(p.click(xpath("//div[@role='dialog']//button[normalize-space(.)='Save']")));
  STEP(p.wait_for(xpath("//p[normalize-space(.)='A passcode is set.']")));
  STEP(p.click(button("Lock now")));
  STEP(p.wait_for(css("[aria-label='Passcode']"), kNetwork));
  STEP(shot("05-lock-screen"));

  STEP(p.type(css("[aria-label='Passcode']"), std::string("135790") + keys::kEnter));
  STEP(p.wait_for(xpath("//*[@role='alert' and contains(., 'Wrong passcode.')]")));
  auto locked = p.page_text();
  ASSERT_TRUE(locked);
  EXPECT_NE(locked->find("Mavo is locked"), std::string::npos) << *locked;
  EXPECT_EQ(locked->find("Signed in as"), std::string::npos) << *locked;

  STEP(p.type(css("[aria-label='Passcode']"), std::string(kPasscode) + keys::kEnter));
  STEP(p.wait_for(xpath("//p[contains(., 'Signed in as Ann Lee')]"), kNetwork));
  STEP(p.wait_gone(css("[aria-label='Passcode']")));
}

}  // namespace
}  // namespace mavo::desktop::e2e
