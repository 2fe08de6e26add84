#pragma once
// The world of one driven program (display, keyring, relay stand-in, the session) and a
// second instance run headless beside it, shared by the window tests.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "e2e_support.h"
#include "mavo/desktop/testing/desktop_session.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/relay_process.h"

namespace mavo::desktop::e2e {

using namespace std::chrono_literals;
using testing::HeadlessProcess;
using testing::KeyringSession;
using testing::Xvfb;

#define STEP(expr)                                                  \
  do {                                                              \
    auto step_result_ = (expr);                                     \
    ASSERT_TRUE(step_result_) << #expr << ": " << step_result_.error(); \
  } while (0)

inline constexpr auto kNetwork = 120s;  // steps that wait for the relay, under the sanitizers
// A new account's store: SQLCipher derives its key from the passphrase at the first read
// (1.3 s alone under the sanitizers, 11-20 s while the e2e and engine tests run together).
inline constexpr auto kNewStore = 120s;
inline constexpr const char* kPasscode = "246810";

inline bool have_tools() { return fs::exists(kDriverProgram) && fs::exists("/usr/bin/Xvfb") && std::system("command -v dbus-run-session gnome-keyring-daemon >/dev/null 2>&1") == 0; }

// The id of the one-to-one chat of two accounts.
inline std::string direct_chat_id(const std::string& a, const std::string& b) { return a <= b ? a + "__" + b : b + "__" + a; }

class Peer;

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
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    env_ = env;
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
  // Toasts fade after a few seconds; the pictures are kept without them.
  Result<void> shot(const std::string& name) {
    (void)page().wait_gone(css(".toast"), 15s);
    return page().screenshot(out_ / (name + ".png"));
  }

  // First start: the relay address in the connection settings.
  Result<void> first_start_relay() {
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
    return p.wait_gone(css(".modal"));
  }

  // Then a new account with the recovery-phrase check. Answers the phrase as the page
  // showed it.
  Result<std::vector<std::string>> create_account(const std::string& first, const std::string& last) {
    auto& p = page();
    if (auto r = first_start_relay(); !r) return std::unexpected(r.error());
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
    // A click on the dialog's text leaves the focus outside it; Escape still closes it.
    if (auto r = p.click(*code); !r) return std::unexpected(r.error());
    if (auto r = p.press({keys::kEscape}); !r) return std::unexpected(r.error());
    if (auto r = p.wait_gone(css(".modal")); !r) return std::unexpected(r.error());
    return id;
  }

  // A new account in the window, a one-to-one chat started by the peer's account id and
  // accepted by the peer. Answers the own id and the chat's id.
  Result<std::pair<std::string, std::string>> chat_with(Peer& peer, const std::string& shot_name = "");

  TempFolder dir_;
  fs::path out_;
  std::unique_ptr<tools::RelayProcess> relay_;
  Xvfb x_;
  KeyringSession keyring_;
  DrivenProgram program_;
  std::vector<std::string> env_;
  // What a fixture built on this one adds to the program's environment before SetUp.
  std::vector<std::string> extra_env_;
};

// The second instance: `Mavo --headless` with its own folders, keyring and account on
// the same relay, driven by JSON lines.
class Peer {
 public:
  Result<void> start(const fs::path& home, const std::string& relay_url, const std::string& first_name = "Bob") {
    (void)home_env(home);  // makes the folders the keyring's bus needs
    if (!keyring_.start(home, home / "run")) return std::unexpected("no Secret Service for the peer");
    auto started = HeadlessProcess::start(headless_options(home, keyring_.address()));
    if (!started) return std::unexpected(started.error());
    process_ = std::move(*started);
    if (auto r = call("set_relay", {{"url", relay_url}}); !r) return std::unexpected(r.error());
    auto words = call("generate_mnemonic", {{"words", 12}});
    if (!words) return std::unexpected(words.error());
    auto profile = call("create_account", {{"mnemonic", *words}, {"firstName", first_name}, {"lastName", ""},
                                           {"avatar", nullptr}, {"fresh", true}},
                        kNewStore);
    if (!profile) return std::unexpected(profile.error());
    id_ = profile->value("mavoId", "");
    return {};
  }

  Result<nlohmann::json> call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = process_->call(cmd, args);
    if (answer.contains("error")) return std::unexpected(cmd + ": " + answer["error"].dump());
    return answer.value("ok", nlohmann::json());
  }
  // A command whose work may take longer than the usual answer time.
  Result<nlohmann::json> call(const std::string& cmd, const nlohmann::json& args, std::chrono::milliseconds limit) {
    auto answer = process_->wait_answer(process_->send(cmd, args), limit);
    if (!answer) {
      return std::unexpected(cmd + ": no answer (the program ended, or " + std::to_string(limit.count() / 1000) +
                             " s passed)");
    }
    if (answer->contains("error")) return std::unexpected(cmd + ": " + (*answer)["error"].dump());
    return answer->value("ok", nlohmann::json());
  }

  // A command the program does not have answers this; an argument refusal means it exists.
  bool has(const std::string& cmd) {
    auto answer = process_->call(cmd, nlohmann::json::object());
    return answer.value("error", "") != "Command " + cmd + " not found";
  }

  // Waits for an event named `name` whose payload mentions `needle`.
  Result<nlohmann::json> wait_event(const std::string& name, const std::string& needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& e : process_->events()) {
        if (e.value("event", "") == name && e["payload"].dump().find(needle) != std::string::npos) return e["payload"];
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::unexpected("the peer got no " + name + " with " + needle);
  }

  // Waits for a "chat:event" of `chat` whose payload mentions `needle`.
  Result<nlohmann::json> wait_chat_event(const std::string& chat, const std::string& needle,
                                         std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& e : process_->events()) {
        if (e.value("event", "") != "chat:event") continue;
        const auto& payload = e["payload"];
        if (payload.value("chat_id", "") == chat && payload.dump().find(needle) != std::string::npos) return payload;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::unexpected("the peer got no chat event with " + needle);
  }

  // Waits for a message of `chat` in the peer's own history that `match` accepts.
  Result<nlohmann::json> wait_history(const std::string& chat, const std::function<bool(const nlohmann::json&)>& match,
                                      std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
      auto items = call("chat_history", {{"chatId", chat}});
      if (!items) last = items.error();
      for (const auto& m : items.value_or(nlohmann::json::array())) {
        if (match(m)) return m;
      }
      std::this_thread::sleep_for(300ms);
    }
    return std::unexpected("no such message in the peer's history " + last);
  }

  const std::string& id() const { return id_; }

 private:
  KeyringSession keyring_;
  std::unique_ptr<HeadlessProcess> process_;
  std::string id_;
};

}  // namespace mavo::desktop::e2e
