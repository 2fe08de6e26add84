// The service commands in the dispatcher's table.
#include "commands/table.h"
#include "mavo/desktop/commands/services/market.h"
#include "mavo/desktop/commands/services/services.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

namespace {

// The pattern for most wrappers here: the dispatcher supplies states and arguments, {r, p} forms
// the ServiceNet with the relay first, and the awaited result is handed on as a Task. Strings
// arrive by value and are moved along.
Task<CommandResult> username_set_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string name) {
  co_return co_await username_set(c, {r, p}, std::move(name));
}
// Takes no CoreState, so resolving a name is given no access to the account.
Task<CommandResult> username_resolve_cmd(RelayState& r, ProxyState& p, std::string name) {
  co_return co_await username_resolve({r, p}, std::move(name));
}
Task<CommandResult> profile_publish_cmd(CoreState& c, RelayState& r, ProxyState& p) {
  co_return co_await profile_publish(c, {r, p});
}
// id comes from the argument "mavoId"; the table entry ties the two by position, not by name.
Task<CommandResult> user_profile_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string id) {
  co_return co_await user_profile(c, {r, p}, std::move(id));
}
Task<CommandResult> my_username_cmd(CoreState& c, RelayState& r, ProxyState& p) {
  co_return co_await my_username(c, {r, p});
}
// kind stays optional through to user_search, which turns an absent one into an empty filter.
Task<CommandResult> user_search_cmd(RelayState& r, ProxyState& p, std::string q, std::optional<std::string> kind) {
  co_return co_await user_search({r, p}, std::move(q), std::move(kind));
}
// The three contact commands are given the core state alone, without relay or proxy.
Task<CommandResult> contact_add_cmd(CoreState& c, std::string id) { co_return co_await contact_add(c, std::move(id)); }
Task<CommandResult> contact_remove_cmd(CoreState& c, std::string id) {
  co_return co_await contact_remove(c, std::move(id));
}
Task<CommandResult> contact_list_cmd(CoreState& c) { co_return co_await contact_list(c); }
// Unlike the contact commands, the block commands also receive the relay and proxy, block_list
// included.
Task<CommandResult> block_add_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string id) {
  co_return co_await block_add(c, {r, p}, std::move(id));
}
Task<CommandResult> block_remove_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string id) {
  co_return co_await block_remove(c, {r, p}, std::move(id));
}
Task<CommandResult> block_list_cmd(CoreState& c, RelayState& r, ProxyState& p) {
  co_return co_await block_list(c, {r, p});
}
// Both values are uint8_t, so swapping them would still compile; lastSeen comes first here, in the
// table entry and in the call.
Task<CommandResult> set_privacy_cmd(CoreState& c, RelayState& r, ProxyState& p, uint8_t last_seen, uint8_t photo) {
  co_return co_await set_privacy(c, {r, p}, last_seen, photo);
}
// The caller supplies the list of ids; nothing is added or filtered here.
Task<CommandResult> set_contacts_cmd(CoreState& c, RelayState& r, ProxyState& p, std::vector<std::string> ids) {
  co_return co_await set_contacts(c, {r, p}, std::move(ids));
}
// An absent "typingTo" arrives as nullopt and must stay so, because presence_beat sends null for
// it.
Task<CommandResult> presence_beat_cmd(CoreState& c, RelayState& r, ProxyState& p, std::optional<std::string> to) {
  co_return co_await presence_beat(c, {r, p}, std::move(to));
}
Task<CommandResult> presence_get_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string peer) {
  co_return co_await presence_get(c, {r, p}, std::move(peer));
}
// chat is passed on although group_presence makes no use of it: the members list decides who is
// asked.
Task<CommandResult> group_presence_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string chat,
                                       std::vector<std::string> members) {
  co_return co_await group_presence(c, {r, p}, std::move(chat), std::move(members));
}
// observer is accepted and passed on, but presence_watch ignores it and uses the own identity.
Task<CommandResult> presence_watch_cmd(CoreState& c, RelayState& r, ProxyState& p, std::vector<std::string> watch,
                                       uint32_t wait, std::optional<std::string> observer) {
  co_return co_await presence_watch(c, {r, p}, std::move(watch), wait, std::move(observer));
}

// Three strings in a row: the compiler can't notice a swap, so the order id, username, display has
// to match the table entry.
Task<CommandResult> bot_create_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string id, std::string username,
                                   std::string display) {
  co_return co_await bot_create(c, {r, p}, std::move(id), std::move(username), std::move(display));
}
Task<CommandResult> bot_list_cmd(CoreState& c, RelayState& r, ProxyState& p) { co_return co_await bot_list(c, {r, p}); }
// Plain functions handing on the request's coroutine: g++ 12 cannot build these braced
// lists inside a coroutine.
Task<CommandResult> bot_update_cmd(RelayState& r, ProxyState& p, std::string token, std::string commands,
                                   std::string settings) {
  // token is moved, while commands and settings are copied into the braced list, whose elements
  // can't be moved from.
  return bot_self({r, p}, "update", std::move(token), {{"commands", commands}, {"settings", settings}});
}
Task<CommandResult> bot_regen_cmd(RelayState& r, ProxyState& p, std::string token) {
  // No extra members: the token and the action name are all that bot_self gets, as with "delete"
  // below.
  return bot_self({r, p}, "regen", std::move(token), {});
}
Task<CommandResult> bot_delete_cmd(RelayState& r, ProxyState& p, std::string token) {
  return bot_self({r, p}, "delete", std::move(token), {});
}
// One wrapper for the commands that set a single value. What is the action and Member the name the
// value goes under: <kWebapp, kUrl> with value "x" calls bot_self with "webapp" and {{"url",
// "x"}}. Both are template arguments, so each pair gives a distinct function for the table to
// point to.
template <const char* What, const char* Member>
Task<CommandResult> bot_set_cmd(RelayState& r, ProxyState& p, std::string token, std::string value) {
  return bot_self({r, p}, What, std::move(token), {{Member, value}});
}
// Serves five reads that differ only in Leaf, such as kMau or kCommands. It takes a bot id and no
// token or CoreState, unlike the bot_self wrappers.
template <const char* Leaf>
Task<CommandResult> bot_public_cmd(RelayState& r, ProxyState& p, std::string bot_id) {
  co_return co_await bot_public({r, p}, Leaf, std::move(bot_id));
}
// Kind ends up in the report's path: kProfiles leads to /v1/reports/profiles/ and kBots to
// /v1/reports/bots/. Being fixed by the table, it isn't an argument the caller can choose.
template <const char* Kind>
Task<CommandResult> report_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string id, std::string reason) {
  co_return co_await send_report(c, {r, p}, Kind, std::move(id), std::move(reason));
}
// Kept apart from report_cmd because a message is named by two ids, chat and message, and
// report_message builds a different body.
Task<CommandResult> report_message_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string chat, std::string msg,
                                       std::string reason) {
  co_return co_await report_message(c, {r, p}, std::move(chat), std::move(msg), std::move(reason));
}
// A plain function, registered with sync_command. Both take commands work on the same PendingLogin
// and differ only in the prefix they pass.
template <const char* Prefix>
CommandResult market_take_cmd(PendingLogin& pending) {
  return market_take(pending, Prefix);
}
// The parse commands work on the given uri alone, with no state, and return their result directly.
CommandResult market_login_parse_cmd(std::string uri) { return market_login_parse(uri); }
CommandResult market_transfer_parse_cmd(std::string uri) { return market_transfer_parse(uri); }
// Gets the proxy but no relay; the origin comes from the caller instead.
Task<CommandResult> market_login_approve_cmd(CoreState& c, ProxyState& p, std::string session, std::string nonce,
                                             std::string origin) {
  co_return co_await market_login_approve(c, p, std::move(session), std::move(nonce), std::move(origin));
}
// Six strings follow the states, all of one type. role, lot, name, from, to, origin must keep this
// order here and in the table entry, or values would swap without a compile error.
Task<CommandResult> market_transfer_sign_cmd(CoreState& c, ProxyState& p, std::string role, std::string lot,
                                             std::string name, std::string from, std::string to, std::string origin) {
  co_return co_await market_transfer_sign(c, p, std::move(role), std::move(lot), std::move(name), std::move(from),
                                          std::move(to), std::move(origin));
}
// Named arrays, because a string literal can't be a template argument: these have static storage
// and an address fixed at compile time. They may follow the templates above but must precede
// services_commands, which instantiates them.
constexpr char kLoginPrefix[] = "mavo://market-login/", kTransferPrefix[] = "mavo://market-transfer/";
constexpr char kProfiles[] = "profiles", kBots[] = "bots";
// Some serve two roles: kDescription and kAvatar are both action and member name for bot_set_cmd,
// and kDescription and kWebapp are also leaves for bot_public_cmd. Changing a text therefore
// affects each use.
constexpr char kWebapp[] = "webapp", kUrl[] = "url", kDescription[] = "description", kAvatar[] = "avatar",
               kMau[] = "mau", kSettings[] = "settings", kCommands[] = "commands";

}  // namespace

// Builds the list that ties each command name to its wrapper. After the function, an entry gives
// one descriptor for each parameter, in the wrapper's order: states first, then arguments.
std::vector<CommandEntry> services_commands() {
  // Shared by the entries that take the core state. market_login_approve and market_transfer_sign
  // build their own descriptor instead, as theirs is named "core" and not "state".
  const State<CoreState> core{"state"};
  const State<RelayState> relay{"relay"};
  const State<ProxyState> proxy{"proxy"};
  // The strings are the caller's argument names and may differ from the C++ ones: "typingTo" fills
  // to, "chatId" fills chat. Opt matches a std::optional parameter and is used for kind, typingTo
  // and observer; other arguments use Arg. Renaming a string changes what callers must send, while
  // renaming a parameter doesn't. A new wrapper can be called by name once it has an entry here.
  return {
      async_command("username_set", &username_set_cmd, core, relay, proxy, Arg<std::string>{"name"}),
      async_command("username_resolve", &username_resolve_cmd, relay, proxy, Arg<std::string>{"name"}),
      async_command("profile_publish", &profile_publish_cmd, core, relay, proxy),
      async_command("user_profile", &user_profile_cmd, core, relay, proxy, Arg<std::string>{"mavoId"}),
      async_command("my_username", &my_username_cmd, core, relay, proxy),
      async_command("user_search", &user_search_cmd, relay, proxy, Arg<std::string>{"q"}, Opt<std::string>{"kind"}),
      async_command("contact_add", &contact_add_cmd, core, Arg<std::string>{"mavoId"}),
      async_command("contact_remove", &contact_remove_cmd, core, Arg<std::string>{"mavoId"}),
      async_command("contact_list", &contact_list_cmd, core),
      async_command("block_add", &block_add_cmd, core, relay, proxy, Arg<std::string>{"mavoId"}),
      async_command("block_remove", &block_remove_cmd, core, relay, proxy, Arg<std::string>{"mavoId"}),
      async_command("block_list", &block_list_cmd, core, relay, proxy),
      async_command("set_privacy", &set_privacy_cmd, core, relay, proxy, Arg<uint8_t>{"lastSeen"},
                    Arg<uint8_t>{"photo"}),
      async_command("set_contacts", &set_contacts_cmd, core, relay, proxy, Arg<std::vector<std::string>>{"ids"}),
      async_command("presence_beat", &presence_beat_cmd, core, relay, proxy, Opt<std::string>{"typingTo"}),
      async_command("presence_get", &presence_get_cmd, core, relay, proxy, Arg<std::string>{"peer"}),
      async_command("group_presence", &group_presence_cmd, core, relay, proxy, Arg<std::string>{"chatId"},
                    Arg<std::vector<std::string>>{"members"}),
      async_command("presence_watch", &presence_watch_cmd, core, relay, proxy,
                    Arg<std::vector<std::string>>{"watch"}, Arg<uint32_t>{"wait"}, Opt<std::string>{"observer"}),
      async_command("report_message", &report_message_cmd, core, relay, proxy, Arg<std::string>{"chatId"},
                    Arg<std::string>{"messageId"}, Arg<std::string>{"reason"}),
      async_command("report_profile", &report_cmd<kProfiles>, core, relay, proxy, Arg<std::string>{"mavoId"},
                    Arg<std::string>{"reason"}),
      async_command("report_bot", &report_cmd<kBots>, core, relay, proxy, Arg<std::string>{"botId"},
                    Arg<std::string>{"reason"}),
      async_command("bot_create", &bot_create_cmd, core, relay, proxy, Arg<std::string>{"botId"},
                    Arg<std::string>{"username"}, Arg<std::string>{"display"}),
      async_command("bot_list", &bot_list_cmd, core, relay, proxy),
      async_command("bot_update", &bot_update_cmd, relay, proxy, Arg<std::string>{"token"},
                    Arg<std::string>{"commands"}, Arg<std::string>{"settings"}),
      async_command("bot_regen", &bot_regen_cmd, relay, proxy, Arg<std::string>{"token"}),
      async_command("bot_delete", &bot_delete_cmd, relay, proxy, Arg<std::string>{"token"}),
      async_command("bot_set_webapp", &bot_set_cmd<kWebapp, kUrl>, relay, proxy, Arg<std::string>{"token"},
                    Arg<std::string>{"url"}),
      async_command("bot_set_description", &bot_set_cmd<kDescription, kDescription>, relay, proxy,
                    Arg<std::string>{"token"}, Arg<std::string>{"description"}),
      async_command("bot_set_avatar", &bot_set_cmd<kAvatar, kAvatar>, relay, proxy, Arg<std::string>{"token"},
                    Arg<std::string>{"avatar"}),
      async_command("bot_mau", &bot_public_cmd<kMau>, relay, proxy, Arg<std::string>{"botId"}),
      async_command("bot_settings", &bot_public_cmd<kSettings>, relay, proxy, Arg<std::string>{"botId"}),
      async_command("bot_webapp", &bot_public_cmd<kWebapp>, relay, proxy, Arg<std::string>{"botId"}),
      async_command("bot_description", &bot_public_cmd<kDescription>, relay, proxy, Arg<std::string>{"botId"}),
      async_command("bot_commands", &bot_public_cmd<kCommands>, relay, proxy, Arg<std::string>{"botId"}),
      sync_command("market_login_take", &market_take_cmd<kLoginPrefix>, State<PendingLogin>{"pending"}),
      sync_command("market_transfer_take", &market_take_cmd<kTransferPrefix>, State<PendingLogin>{"pending"}),
      sync_command("market_login_parse", &market_login_parse_cmd, Arg<std::string>{"uri"}),
      sync_command("market_transfer_parse", &market_transfer_parse_cmd, Arg<std::string>{"uri"}),
      async_command("market_login_approve", &market_login_approve_cmd, State<CoreState>{"core"}, proxy,
                    Arg<std::string>{"sessionId"}, Arg<std::string>{"nonce"}, Arg<std::string>{"origin"}),
      async_command("market_transfer_sign", &market_transfer_sign_cmd, State<CoreState>{"core"}, proxy,
                    Arg<std::string>{"role"}, Arg<std::string>{"lot"}, Arg<std::string>{"name"},
                    Arg<std::string>{"from"}, Arg<std::string>{"to"}, Arg<std::string>{"origin"}),
  };
}

}  // namespace mavo::desktop
