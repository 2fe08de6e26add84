// The real program under Xvfb, driven through its page as a person would (clicks and
// typing through WebKit's WebDriver), against the relay stand-in and, for chats, a
// second instance run headless. Each step leaves a screenshot in the output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>

#include "../selfupdate/update_server.h"
#include "messenger_fixture.h"
#include "mavo/desktop/testing/desktop_session.h"
#include "mavo/desktop/testing/headless_process.h"
#include "base/encoding.h"
#include "mavo/tools/relay_process.h"
#include "mavo/tools/test_pictures.h"

namespace mavo::desktop::e2e {
namespace {

// The program's log under a home made by home_env.
fs::path program_log(const fs::path& home) { return home / "data" / "app.mavo.desktop" / "logs" / "log"; }

// Waits until the file holds a line with `needle`; returns the file's text.
std::string wait_for_line(const fs::path& file, const std::string& needle, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  do {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return text;
}

// A start without the switch never lets a driver in: its web context, asked once the
// program has set itself up, does not allow automation.
TEST(Automation, IsOffInANormalStart) {
  if (!have_tools()) GTEST_SKIP() << "needs WebKitWebDriver, Xvfb, dbus-run-session and gnome-keyring-daemon";
  TempFolder dir;
  Xvfb x;
  ASSERT_FALSE(x.display().empty());
  auto env = home_env(dir.path());
  env.insert(env.end(), {"DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string(),
                         "ASAN_OPTIONS=detect_leaks=0"});
  const pid_t pid = spawn_group(MAVO_PROGRAM_PATH, {}, env, dir.path() / "program.out");
  ASSERT_GT(pid, 0);
  const std::string log = wait_for_line(program_log(dir.path()), "web automation: ", 120s);
  end_group(pid);
  EXPECT_NE(log.find("web automation: off"), std::string::npos) << log;
  EXPECT_EQ(log.find("web automation: allowed"), std::string::npos) << log;
}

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
  STEP(p.wait_for(xpath("//p[normalize-space(.)='No passcode is set.']")));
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

  // The session bus has no indicator host: the program runs on without a tray icon.
  std::ifstream log(program_log(dir_.path() / "window"));
  std::string lines((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(lines.find("no tray icon: no indicator host on the session bus"), std::string::npos) << lines;
  // The driven start is the one that allows automation.
  EXPECT_NE(lines.find("web automation: allowed"), std::string::npos) << lines;
}


// The bytes of a "data:image/jpeg;base64,…" address.
Result<std::vector<uint8_t>> jpeg_of(const std::string& address) {
  constexpr std::string_view head = "data:image/jpeg;base64,";
  if (!address.starts_with(head)) return std::unexpected("not a JPEG data address: " + address.substr(0, 40));
  auto bytes = base::base64_decode(std::string_view(address).substr(head.size()));
  if (!bytes) return std::unexpected("the data address is not Base64");
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

Result<std::pair<std::string, std::string>> Messenger::chat_with(Peer& peer, const std::string& shot_name) {
  auto& p = page();
  if (auto r = create_account("Ann", "Lee"); !r) return std::unexpected(r.error());
  auto own = own_id();
  if (!own) return std::unexpected(own.error());
  const std::string chat = direct_chat_id(*own, peer.id());
  if (auto r = p.click(css("[aria-label='New chat']")); !r) return std::unexpected(r.error());
  if (auto r = p.type(field("Their account id"), peer.id()); !r) return std::unexpected(r.error());
  if (!shot_name.empty()) {
    if (auto r = shot(shot_name); !r) return std::unexpected(r.error());
  }
  if (auto r = p.click(button("Start chat"), kNetwork); !r) return std::unexpected(r.error());
  if (auto r = p.wait_for(css("[aria-label='Message']"), kNetwork); !r) return std::unexpected(r.error());
  auto accepted = peer.call("chat_accept", {{"chatId", chat}, {"peer", *own}});
  if (!accepted) return std::unexpected(accepted.error());
  if (*accepted != true) return std::unexpected("the peer did not join: " + accepted->dump());
  return std::pair{*own, chat};
}

namespace {

TEST_F(Messenger, ChatWithASecondInstance) {
  auto& p = page();
  Peer peer;
  STEP(peer.start(dir_.path() / "peer", relay_->http_url()));
  // Steps that need a command the program does not have yet are skipped, never faked.
  for (const char* cmd : {"chat_register", "chat_start", "chat_accept", "chat_history", "chat_send",
                          "chat_send_image", "search_messages"}) {
    if (!peer.has(cmd)) GTEST_SKIP() << "the program has no command " << cmd << " yet";
  }
  STEP(peer.call("chat_register"));

  // Start the chat by account id; the peer accepts the invitation.
  auto started = chat_with(peer, "03-new-chat");
  ASSERT_TRUE(started) << started.error();
  const auto own = std::optional<std::string>(started->first);
  const std::string chat = started->second;

  // A text from the window reaches the peer.
  const std::string hello = "Hello Bob, this came through the relay";
  STEP(p.type(css("[aria-label='Message']"), hello + keys::kEnter));
  STEP(p.wait_for(xpath("//div[@role='article']//*[contains(., '" + hello + "')]"), kNetwork));
  STEP(peer.wait_chat_event(chat, hello, kNetwork));
  // The field emptied on Enter, whatever the send was doing.
  auto typed = p.read("document.querySelector('[aria-label=\"Message\"]').value");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(*typed, "");

  // The peer reads it: the tick turns to read without reopening anything.
  auto peer_history = peer.wait_history(chat, [&](const nlohmann::json& m) { return m.value("body", "") == hello; }, kNetwork);
  ASSERT_TRUE(peer_history) << peer_history.error();
  STEP(peer.call("chat_mark_read", {{"chatId", chat}, {"id", (*peer_history)["id"]}}));
  STEP(p.wait_for(xpath("//div[@role='article' and contains(@class,'mine')][contains(., '" + hello + "')]//*[@aria-label='Read']"), kNetwork));

  STEP(shot("04-chat-text"));

  auto write_file = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    fs::path at = dir_.path() / name;
    std::ofstream(at, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return at;
  };

  // Files that must not go out (the peer's history is checked below to hold one picture
  // only). One over the limit is not offered for sending; the dialog says why.
  STEP(p.choose_file(css(".composer input[type=file]"), write_file("huge.png", std::vector<uint8_t>(30 * 1024 * 1024 + 1, 0))));
  const std::string huge_dialog = "//div[@role='dialog'][contains(., 'huge.png')]";
  STEP(p.wait_for(xpath(huge_dialog + "//*[contains(., 'too large (30 MB at most)')]")));
  auto huge_send = p.wait_for(xpath(huge_dialog + "//button[contains(normalize-space(.), 'Send')]"));
  ASSERT_TRUE(huge_send) << huge_send.error();
  EXPECT_FALSE(p.enabled(*huge_send).value_or(true));
  STEP(p.click(xpath(huge_dialog + "//button[normalize-space(.)='Cancel']")));
  STEP(p.wait_gone(css(".modal")));
  fs::remove(dir_.path() / "huge.png");

  // A damaged picture is refused by the program, and the person is told.
  STEP(p.choose_file(css(".composer input[type=file]"), write_file("broken.png", tools::pictures::truncated(tools::pictures::png(480, 320)))));
  STEP(p.click(xpath("//div[@role='dialog'][contains(., 'broken.png')]//button[contains(normalize-space(.), 'Send')]")));
  auto toast = p.wait_for(css(".toast.error"), kNetwork);
  ASSERT_TRUE(toast) << toast.error();
  auto said = p.text(*toast);
  ASSERT_TRUE(said) << said.error();
  EXPECT_FALSE(said->empty());
  STEP(p.wait_gone(css(".toast.error")));
  auto sending = p.find_all(xpath("//*[contains(., 'Sending photo')]"));
  EXPECT_TRUE(sending && sending->empty()) << "a refused picture still shows as sending";

  // A picture through the attach button's file picker and the send dialog; the peer's
  // history holds it as a JPEG of the same size and colour.
  const fs::path picture = write_file("rose.png", tools::pictures::png(480, 320));
  STEP(p.choose_file(css(".composer input[type=file]"), picture));
  STEP(p.wait_for(xpath("//div[@role='dialog'][contains(., 'rose.png')]")));
  STEP(shot("05-send-picture"));
  STEP(p.click(xpath("//div[@role='dialog']//button[contains(normalize-space(.), 'Send')]")));
  STEP(p.wait_for(css("div[role=article].mine img"), kNetwork));
  auto received = peer.wait_history(chat, [&](const nlohmann::json& m) {
    return m.value("sender", "") == *own && m["attachment"].is_string();
  }, kNetwork);
  ASSERT_TRUE(received) << received.error();
  auto jpeg = jpeg_of((*received)["attachment"].get<std::string>());
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto seen = tools::pictures::read_back(*jpeg);
  EXPECT_EQ(seen.w, 480u);
  EXPECT_EQ(seen.h, 320u);
  EXPECT_NEAR(seen.centre.r, tools::pictures::kRose.r, 12);
  EXPECT_NEAR(seen.centre.g, tools::pictures::kRose.g, 12);
  EXPECT_NEAR(seen.centre.b, tools::pictures::kRose.b, 12);
  auto history = peer.call("chat_history", {{"chatId", chat}});
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(std::count_if(history->begin(), history->end(), [](const nlohmann::json& m) { return m["attachment"].is_string(); }), 1)
      << history->dump().substr(0, 2000);

  // The peer's text appears in the open chat.
  const std::string thanks = "Got the picture, thanks";
  auto thanks_id = peer.call("chat_send", {{"chatId", chat}, {"text", thanks}, {"mentions", nlohmann::json::array()}, {"silent", false}});
  ASSERT_TRUE(thanks_id && thanks_id->is_string()) << (thanks_id ? thanks_id->dump() : thanks_id.error());
  const std::string theirs = "//div[@role='article' and contains(@class,'theirs')][contains(., '" + thanks + "')]";
  STEP(p.wait_for(xpath(theirs), kNetwork));
  STEP(shot("06-chat-with-picture"));

  // A reply to it from the page, through the message's own Reply action.
  auto message = p.wait_for(xpath(theirs));
  ASSERT_TRUE(message) << message.error();
  STEP(p.hover(*message));
  STEP(p.click(xpath(theirs + "//button[@aria-label='Reply']")));
  STEP(p.wait_for(xpath("//div[contains(@class,'composer-banner')][contains(., 'Reply to')]")));
  const std::string answer = "Glad it arrived in one piece";
  STEP(p.type(css("[aria-label='Message']"), answer + keys::kEnter));
  STEP(p.wait_for(xpath("//div[@role='article' and contains(@class,'mine')][.//button[contains(@class,'reply-ref')]][contains(., '" + answer + "')]"), kNetwork));
  auto replied = peer.wait_history(chat, [&](const nlohmann::json& m) {
    return m.value("body", "") == answer && m["reply"].is_string();
  }, kNetwork);
  ASSERT_TRUE(replied) << replied.error();
  auto ref = nlohmann::json::parse((*replied)["reply"].get<std::string>(), nullptr, false);
  EXPECT_EQ(ref.value("to", ""), thanks_id->get<std::string>()) << replied->dump();
  auto field_el = p.wait_for(css("[aria-label='Message']"));
  ASSERT_TRUE(field_el) << field_el.error();
  STEP(p.hover(*field_el));  // the pointer leaves the message, and its tools with it
  STEP(p.wait_gone(xpath(theirs + "//button[@aria-label='Reply']")));
  STEP(shot("07-reply"));

  // Escape leaves the chat for the list, which shows the chat and its last message.
  STEP(p.press({keys::kEscape}));
  STEP(p.wait_gone(css("[aria-label='Message']")));
  STEP(p.wait_for(xpath("//button[contains(@class,'chat-row')][contains(., '" + answer + "')]")));
  STEP(shot("08-chat-list"));

  // Ctrl+K finds the first text by one of its words; choosing the hit opens its chat.
  STEP(p.press({keys::kControl, "k"}));
  STEP(p.type(css("[aria-label='Search chats and messages']"), "relay"));
  // The row is what the driver sees as shown: it counts a line cut with an ellipsis as hidden.
  const std::string hit = "//button[contains(@class,'search-row')][.//span[contains(@class,'search-hit-text') and contains(., '" + hello + "')]]";
  STEP(p.wait_for(xpath(hit), kNetwork));
  STEP(shot("09-search"));
  STEP(p.press({keys::kEnter}));
  STEP(p.wait_gone(css(".search-panel")));
  STEP(p.wait_for(xpath("//div[@role='article'][contains(., '" + hello + "')]")));
  STEP(p.wait_for(css("[aria-label='Message']")));

  // A peer's text is text: markup and a script address arrive as the letters they are.
  const std::string markup = "<b>bold</b> <img src=x onerror=\"document.title='taken'\"> javascript:alert(1)";
  STEP(peer.call("chat_send", {{"chatId", chat}, {"text", markup}, {"mentions", nlohmann::json::array()}, {"silent", false}}));
  auto shown = p.wait_for(xpath("//div[@role='article' and contains(@class,'theirs')][contains(., '<b>bold</b>')]"), kNetwork);
  ASSERT_TRUE(shown) << shown.error();
  auto shown_text = p.text(*shown);
  ASSERT_TRUE(shown_text) << shown_text.error();
  EXPECT_NE(shown_text->find("<img src=x"), std::string::npos) << *shown_text;
  auto made = p.read("document.querySelectorAll('.msg b, .msg-text img, .msg a[href^=\"javascript\"]').length + ':' + document.title");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->get<std::string>().substr(0, 2), "0:") << made->dump();
  EXPECT_EQ(made->get<std::string>().find("taken"), std::string::npos) << made->dump();

  // A peer's link never takes the window: whatever tries to go there (a script, a form, a
  // link followed without the person, a new window), the window stays on our page and
  // the foreign page, served here on loopback, is never asked for. (A drop and the
  // context menu's items cannot be driven through WebDriver; their navigations meet the
  // same policy, tested in the shell tests.)
  test::UpdateServer foreign;
  foreign.put("/page", "<script>window.__MAVO_IPC__ = { event() { fetch('/event'); }, answer() { fetch('/answer'); } };</script>");
  const std::string link = foreign.url("/page");
  STEP(peer.call("chat_send", {{"chatId", chat}, {"text", "look at " + link}, {"mentions", nlohmann::json::array()}, {"silent", false}}));
  STEP(p.wait_for(xpath("//div[@role='article' and contains(@class,'theirs')]//a[@href='" + link + "']"), kNetwork));
  // Each attempt is refused by the window's policy, which logs it, or by the page at once:
  // those scripts answer true when the page cancelled the click or got no window.
  struct Attempt {
    std::string how, script;
    bool page_answers = false;
  };
  const std::vector<Attempt> attempts = {
      {"location.href", "location.href = " + nlohmann::json(link).dump()},
      {"location.assign", "location.assign(" + nlohmann::json(link).dump() + ")"},
      {"form submit", "(() => { const f = document.createElement('form'); f.method = 'post'; f.action = " +
                          nlohmann::json(foreign.url("/form")).dump() + "; document.body.appendChild(f); f.submit(); })()"},
      {"link without the person",
       "(() => { const e = new MouseEvent('click', {bubbles: true, cancelable: true}); document.querySelector(\"a[href='" +
           link + "']\").dispatchEvent(e); return e.defaultPrevented; })()",
       true},
      {"window.open", "window.open(" + nlohmann::json(link).dump() + ", '_blank') === null", true},
      {"top frame", "window.top.location = " + nlohmann::json(foreign.url("/top")).dump()},
  };
  // The window logs each navigation it refuses: the test waits for that answer instead of
  // letting time pass to show that nothing came.
  const fs::path log_file = program_log(dir_.path() / "window");
  auto refusals = [&] {
    std::ifstream in(log_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = text.find("navigation refused"); at != std::string::npos; at = text.find("navigation refused", at + 1)) ++n;
    return n;
  };
  for (const auto& [how, script, page_answers] : attempts) {
    const size_t before = refusals();
    if (page_answers) {
      auto cancelled = p.read(script);
      ASSERT_TRUE(cancelled) << how << ": " << cancelled.error();
      EXPECT_EQ(*cancelled, true) << how;
    } else {
      STEP(p.command("POST", "/execute/sync", {{"script", script + "; return 1;"}, {"args", nlohmann::json::array()}}));
      auto refused = p.wait_until("the window to refuse the navigation", [&] { return refusals() > before; }, kNetwork);
      EXPECT_TRUE(refused) << how << ": " << (refused ? "" : refused.error());
    }
    EXPECT_EQ(foreign.requests(), 0) << how << " reached the foreign page";
    auto at = p.read("location.href");
    ASSERT_TRUE(at) << at.error();
    EXPECT_TRUE(at->get<std::string>().starts_with("mavo-app://localhost/")) << how << " left our page for " << at->dump();
  }
  EXPECT_EQ(foreign.requests(), 0);

  // The bridge is not in the page's own world: no token, no handler, no answer function
  // to stand in for. A page that defines one gets nothing, while the real one still
  // carries answers and events.
  auto hidden = p.read("[typeof window.__MAVO_IPC__, !!(window.webkit && window.webkit.messageHandlers && "
                       "window.webkit.messageHandlers.mavo)].join(':')");
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(hidden->get<std::string>(), "undefined:false");
  STEP(p.read("(window.__got = [], window.__MAVO_IPC__ = { event: (n) => window.__got.push('event:' + n), "
              "answer: (i) => window.__got.push('answer:' + i) }, 1)"));
  const std::string later = "One more after the links";
  STEP(peer.call("chat_send", {{"chatId", chat}, {"text", later}, {"mentions", nlohmann::json::array()}, {"silent", false}}));
  STEP(p.wait_for(xpath("//div[@role='article' and contains(@class,'theirs')][contains(., '" + later + "')]"), kNetwork));
  auto got = p.read("window.__got.join(',')");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->get<std::string>(), "");
  EXPECT_EQ(foreign.requests(), 0);

  // A peer's file, saved with a click, lands in Downloads under a cleaned name of its own,
  // never in the home folder under the name the peer chose, and never executable.
  const std::string script = "#!/bin/sh\necho owned\n";
  const std::vector<uint8_t> script_bytes(script.begin(), script.end());
  for (int i = 0; i < 2; ++i) {
    STEP(peer.call("chat_send_file", {{"chatId", chat}, {"name", "../.profile"}, {"mime", "application/x-sh"},
                                      {"bytes", script_bytes}}));
  }
  const std::string cards = "//div[@role='article' and contains(@class,'theirs')]//a[contains(@class,'file-card')]";
  STEP(p.wait_until("two file cards", [&] { auto all = p.find_all(xpath(cards)); return all && all->size() == 2; }, kNetwork));
  auto card_list = p.find_all(xpath(cards));
  ASSERT_TRUE(card_list) << card_list.error();
  for (const auto& card : *card_list) STEP(p.click(card));
  const fs::path home = dir_.path() / "window";
  const fs::path downloads = home / "Downloads";
  auto saved_as = [&](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  STEP(p.wait_until("both files in Downloads", [&] {
    return saved_as(downloads / "profile") == script && saved_as(downloads / "profile (1)") == script;
  }, 60s));
  EXPECT_FALSE(fs::exists(home / ".profile"));
  EXPECT_FALSE(fs::exists(dir_.path() / ".profile"));
  for (const char* name : {"profile", "profile (1)"}) {
    auto perms = fs::status(downloads / name).permissions();
    EXPECT_EQ(perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec), fs::perms::none) << name;
  }

  // After a restart the chat is still listed, with its last message, before anything new arrives.
  const std::string last = "The last word before a restart";
  STEP(peer.call("chat_send", {{"chatId", chat}, {"text", last}, {"mentions", nlohmann::json::array()}, {"silent", false}}));
  STEP(p.wait_for(xpath("//div[@role='article' and contains(@class,'theirs')][contains(., '" + last + "')]"), kNetwork));
  program_.stop();
  STEP(program_.start(env_, out_ / "program-again.log"));
  auto& again = page();  // a new session: `p` named the old one
  STEP(again.wait_for(css("[aria-label='Settings']"), kNetwork));
  STEP(again.wait_for(xpath("//button[contains(@class,'chat-row')][contains(., '" + last + "')]"), kNetwork));
  STEP(shot("10-after-restart"));
}

// Someone gives their username, not their id: New chat finds them by it (any case, with
// or without the "@") and starts the chat with the account it names.
TEST_F(Messenger, FindAPersonByUsernameAndStartAChat) {
  auto& p = page();
  Peer peer;
  STEP(peer.start(dir_.path() / "peer", relay_->http_url()));
  STEP(peer.call("chat_register"));
  auto claimed = peer.call("username_set", {{"name", "Bob_Lee"}});
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_EQ(*claimed, true);
  STEP(peer.call("profile_publish"));

  ASSERT_TRUE(create_account("Ann", "Lee"));
  auto own = own_id();
  ASSERT_TRUE(own) << own.error();
  STEP(p.click(css("[aria-label='New chat']")));
  // The dialog puts the focus into its first field once it is up; typing starts after.
  STEP(p.wait_until("the dialog's focus", [&] {
    auto tag = p.read("document.activeElement && document.activeElement.tagName");
    return tag && *tag == "TEXTAREA";
  }, 30s));
  // A name nobody holds says so and fills nothing in.
  STEP(p.type(field("find them by username"), "@nobody_here"));
  STEP(p.click(button("Find"), kNetwork));
  STEP(p.wait_for(xpath("//*[contains(., 'Nobody has the username @nobody_here')]"), kNetwork));
  auto name_field = p.wait_for(field("find them by username"));
  ASSERT_TRUE(name_field) << name_field.error();
  STEP(p.clear(*name_field));
  STEP(p.type(field("find them by username"), "@BOB_lee"));
  STEP(p.click(button("Find"), kNetwork));
  STEP(p.wait_for(xpath("//*[@role='status'][contains(., 'Found Bob')][contains(., '@bob_lee')]"), kNetwork));
  auto filled = p.read("document.querySelector('.modal textarea').value");
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(*filled, peer.id());
  // The picture after the page has drawn the answer: a click in the filled field.
  STEP(p.click(field("Their account id")));
  STEP(shot("find-by-username"));
  STEP(p.click(button("Start chat"), kNetwork));
  STEP(p.wait_for(css("[aria-label='Message']"), kNetwork));
  const std::string chat = direct_chat_id(*own, peer.id());
  auto accepted = peer.call("chat_accept", {{"chatId", chat}, {"peer", *own}});
  ASSERT_TRUE(accepted) << accepted.error();
  const std::string hello = "Found you by your username";
  STEP(p.type(css("[aria-label='Message']"), hello + keys::kEnter));
  STEP(peer.wait_chat_event(chat, hello, kNetwork));
  STEP(shot("chat-after-username"));
}

// A story with a picture from the window, seen by a second instance, whose view shows in
// the window's list of viewers; then the peer's own story, opened in the window.
TEST_F(Messenger, StoryWithAPictureSeenByASecondInstance) {
  auto& p = page();
  Peer peer;
  STEP(peer.start(dir_.path() / "peer", relay_->http_url()));
  for (const char* cmd : {"chat_register", "chat_start", "chat_accept", "story_post", "story_list", "story_media",
                          "story_seen"}) {
    if (!peer.has(cmd)) GTEST_SKIP() << "the program has no command " << cmd << " yet";
  }
  STEP(peer.call("chat_register"));
  auto started = chat_with(peer);
  ASSERT_TRUE(started) << started.error();
  const auto own = std::optional<std::string>(started->first);

  // The window posts a picture story through the composer.
  const fs::path picture = dir_.path() / "lake.png";
  const auto png = tools::pictures::png(480, 320);
  std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  STEP(p.click(css("[aria-label='Stories']")));
  STEP(p.click(button("New story")));
  STEP(p.choose_file(css(".modal input[type=file]"), picture));
  STEP(p.type(field("Caption"), "Morning at the lake"));
  STEP(p.wait_for(css(".modal img.story-preview")));
  STEP(shot("11-story-composer"));
  STEP(p.click(button("Post story")));
  STEP(p.wait_for(xpath("//div[contains(@class,'toast') and contains(., 'Story posted')]"), kNetwork));

  // The second instance lists it, opens the picture and marks it seen.
  nlohmann::json story;
  STEP(p.wait_until("the story at the peer", [&] {
    auto l = peer.call("story_list");
    if (!l || !l->is_array() || l->empty()) return false;
    story = (*l)[0];
    return true;
  }, kNetwork));
  EXPECT_EQ(story["poster"], *own);
  EXPECT_EQ(story["caption"], "Morning at the lake");
  auto media = peer.call("story_media", {{"poster", *own}, {"id", story["id"]}});
  ASSERT_TRUE(media && media->is_string()) << (media ? media->dump().substr(0, 200) : media.error());
  auto jpeg = jpeg_of(media->get<std::string>());
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto seen = tools::pictures::read_back(*jpeg);
  EXPECT_EQ(seen.w, 480u);
  EXPECT_EQ(seen.h, 320u);
  STEP(peer.call("story_seen", {{"poster", *own}, {"id", story["id"]}}));

  // The window's own story shows who has seen it.
  STEP(p.click(css("[aria-label='Your stories']")));
  STEP(p.wait_for(css(".modal img.story-media"), kNetwork));
  STEP(p.wait_for(xpath("//ul[@aria-label='Viewers']/li"), kNetwork));
  STEP(shot("12-story-viewers"));
  STEP(p.click(css(".modal .modal-close")));
  STEP(p.wait_gone(css(".modal")));

  // The peer's story reaches the bar as unseen and opens in the window.
  STEP(peer.call("story_post", {{"bytes", base::base64_encode(tools::pictures::jpeg(320, 480))}, {"mime", "image/jpeg"},
                                {"caption", "From the summit"}, {"secs", 0}}));
  STEP(p.wait_for(css(".story-ring.unseen"), kNetwork));
  STEP(shot("13-story-bar"));
  STEP(p.click(css(".story-ring.unseen")));
  STEP(p.wait_for(css(".modal img.story-media"), kNetwork));
  STEP(p.wait_for(xpath("//p[contains(@class,'story-caption')][contains(., 'From the summit')]")));
  STEP(shot("14-peer-story"));
}

}  // namespace
}  // namespace mavo::desktop::e2e
