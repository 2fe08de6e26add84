// A second device of one account, linked through the window: the new device's page shows
// its link address, the account's first device (run headless) answers it, both show the
// same code, and the person confirms it on the page. Then the linked window joins the
// account's existing chat and either device chats in it.
#include <gtest/gtest.h>

#include "messenger_fixture.h"

namespace mavo::desktop::e2e {
namespace {

Result<std::string> own_fingerprint(Peer& peer) {
  auto devices = peer.call("list_devices");
  if (!devices) return std::unexpected(devices.error());
  for (const auto& d : *devices) {
    if (d.value("isSelf", false)) return d.value("fpr", "");
  }
  return std::unexpected("the peer lists no device of its own: " + devices->dump());
}

// A message in the open chat with `text`, on the `side` ('mine' or 'theirs').
std::string article(const std::string& side, const std::string& text) {
  return "//div[@role='article' and contains(@class,'" + side + "')][contains(., '" + text + "')]";
}

TEST_F(Messenger, LinkASecondDeviceByItsAddressAndCodeThenChatFromEither) {
  auto& p = page();
  Peer ann, bob;
  STEP(ann.start(dir_.path() / "ann", relay_->http_url(), "Ann"));
  for (const char* cmd : {"link_respond", "list_devices", "chat_start", "chat_accept", "chat_send", "chat_history"}) {
    if (!ann.has(cmd)) GTEST_SKIP() << "the program has no command " << cmd << " yet";
  }
  STEP(bob.start(dir_.path() / "bob", relay_->http_url(), "Bob"));
  for (Peer* peer : {&ann, &bob}) {
    STEP(peer->call("chat_register"));
    STEP(peer->call("profile_publish"));
  }

  // Ann's first device already chats with Bob.
  const std::string chat = direct_chat_id(ann.id(), bob.id());
  STEP(ann.call("chat_start", {{"chatId", chat}, {"peer", bob.id()}}));
  auto accepted = bob.call("chat_accept", {{"chatId", chat}, {"peer", ann.id()}});
  ASSERT_TRUE(accepted && *accepted == true) << (accepted ? accepted->dump() : accepted.error());
  const std::string before = "Sent before the link, from the first device";
  STEP(ann.call("chat_send", {{"chatId", chat}, {"text", before}, {"mentions", nlohmann::json::array()}, {"silent", false}}));
  STEP(bob.wait_chat_event(chat, before, kNetwork));

  // The window is the new device: it shows an address to give to the first one.
  STEP(first_start_relay());
  STEP(p.click(xpath("//button[contains(@class,'choice')][contains(., 'Link to a device you already use')]")));
  const std::string address_field = "document.querySelector('.link-side textarea')?.value ?? ''";
  std::string uri;
  STEP(p.wait_until("the link address", [&] {
    auto v = p.read(address_field);
    uri = v && v->is_string() ? v->get<std::string>() : "";
    return uri.starts_with("mavo://link/v1");
  }, kNetwork));
  STEP(shot("link-address"));

  // The first device answers the address; both show the same code, and the page asks.
  auto answered = ann.call("link_respond", {{"uri", uri}, {"transferHistory", true}});
  ASSERT_TRUE(answered) << answered.error();
  const std::string code = answered->value("linkCode", "");
  ASSERT_EQ(code.size(), 6u) << answered->dump();
  auto shown = p.wait_for(css(".link-code"), kNetwork);
  ASSERT_TRUE(shown) << shown.error();
  auto shown_text = p.text(*shown);
  ASSERT_TRUE(shown_text) << shown_text.error();
  EXPECT_EQ(*shown_text, code.substr(0, 3) + " " + code.substr(3));
  STEP(shot("link-code"));
  STEP(p.click(button("Yes, the codes match")));
  STEP(p.wait_for(css("[aria-label='Settings']"), kNetwork));

  // The first device brings the new one into the chat: the chat is listed once joined,
  // with the history the link carried.
  const std::string row = "//button[contains(@class,'chat-row')][contains(., 'Sent before the link')]";
  STEP(p.click(xpath(row), kNetwork));
  STEP(p.wait_for(xpath(article("mine", before)), kNetwork));

  // Bob's next message reaches both of Ann's devices.
  const std::string from_bob = "Welcome to your new device";
  STEP(bob.call("chat_send", {{"chatId", chat}, {"text", from_bob}, {"mentions", nlohmann::json::array()}, {"silent", false}}));
  STEP(p.wait_for(xpath(article("theirs", from_bob)), kNetwork));
  STEP(ann.wait_history(chat, [&](const nlohmann::json& m) { return m.value("body", "") == from_bob; }, kNetwork));

  // The window sends: Bob gets it from Ann, and her first device has it as her own,
  // noted as sent by the device it linked.
  const std::string from_window = "Typed on the linked window";
  STEP(p.type(css("[aria-label='Message']"), from_window + keys::kEnter));
  STEP(p.wait_for(xpath(article("mine", from_window)), kNetwork));
  auto at_bob = bob.wait_history(chat, [&](const nlohmann::json& m) { return m.value("body", "") == from_window; }, kNetwork);
  ASSERT_TRUE(at_bob) << at_bob.error();
  EXPECT_EQ(at_bob->value("sender", ""), ann.id());
  EXPECT_FALSE(at_bob->contains("device")) << at_bob->dump();
  auto at_ann = ann.wait_history(chat, [&](const nlohmann::json& m) { return m.value("body", "") == from_window; }, kNetwork);
  ASSERT_TRUE(at_ann) << at_ann.error();
  EXPECT_EQ(at_ann->value("sender", ""), ann.id());
  ASSERT_TRUE(at_ann->contains("device")) << at_ann->dump();
  EXPECT_EQ((*at_ann)["device"].value("name", ""), "Привязанное устройство");
  auto devices = ann.call("list_devices");
  ASSERT_TRUE(devices) << devices.error();
  const std::string linked_fpr = (*at_ann)["device"].value("fpr", "");
  // Its last activity is that message.
  EXPECT_TRUE(std::any_of(devices->begin(), devices->end(), [&](const nlohmann::json& d) {
    return !d.value("isSelf", true) && d.value("fpr", "") == linked_fpr &&
           d.value("lastSeen", int64_t{0}) >= at_ann->value("ts", int64_t{0});
  })) << devices->dump() << " " << at_ann->dump();

  // The first device sends: the window shows it as Ann's own, and tells which device
  // sent it only on the time's hover; its own and Bob's messages say nothing of devices.
  const std::string from_first = "And this one from the first device";
  STEP(ann.call("chat_send", {{"chatId", chat}, {"text", from_first}, {"mentions", nlohmann::json::array()}, {"silent", false}}));
  STEP(p.wait_for(xpath(article("mine", from_first)), kNetwork));
  STEP(bob.wait_history(chat, [&](const nlohmann::json& m) { return m.value("body", "") == from_first; }, kNetwork));
  auto first_fpr = own_fingerprint(ann);
  ASSERT_TRUE(first_fpr) << first_fpr.error();
  auto title_of = [&](const std::string& side, const std::string& text) {
    auto v = p.read("document.evaluate(\"" + article(side, text) +
                    "//time\", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue"
                    "?.getAttribute('title') ?? '-'");
    return v && v->is_string() ? v->get<std::string>() : "?";
  };
  // The page takes the note from the history it reads again after the event; the
  // messages without one were read in that same history.
  const std::string told = "Sent from another of your devices (" + first_fpr->substr(0, 8) + ")";
  STEP(p.wait_until("the note of the first device", [&] { return title_of("mine", from_first) == told; }, kNetwork));
  struct Untold {
    const char *side, *why;
    std::string text;
  };
  const Untold untold[] = {
      {"mine", "sent here", from_window},
      {"theirs", "another account's", from_bob},
      {"mine", "carried by the link, from no known device", before},
  };
  for (const auto& t : untold) EXPECT_EQ(title_of(t.side, t.text), "-") << t.why;
  auto mine = p.wait_for(xpath(article("mine", from_first)));
  ASSERT_TRUE(mine) << mine.error();
  STEP(p.hover(*mine));
  STEP(shot("link-chat-from-either"));

  // Both of Ann's devices are listed on the window, the linked one as itself.
  STEP(p.press({keys::kEscape}));
  STEP(p.click(css("[aria-label='Settings']")));
  STEP(p.click(button("Devices")));
  STEP(p.wait_for(xpath("//ul[contains(@class,'device-list')]/li[contains(., 'this device')]"), kNetwork));
  STEP(shot("link-devices"));
}

}  // namespace
}  // namespace mavo::desktop::e2e
