// The channel comment, like, counter and view commands in the dispatcher's table.
#include "commands/table.h"
#include "mavo/desktop/commands/channel/channel.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

namespace {

// These wrappers fit the channel functions to the dispatcher: {r, p} becomes the ServiceNet. The
// strings are taken by value so that the coroutine owns them across its waits; the states are
// references and must outlive the call.
Task<CommandResult> comment_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string chat, std::string post,
                                std::string text, std::optional<std::string> parent,
                                std::optional<std::string> parent_from, std::optional<std::string> parent_text) {
  co_return co_await channel_comment(c, {r, p}, std::move(chat), std::move(post), std::move(text), std::move(parent),
                                     std::move(parent_from), std::move(parent_text));
}
// The comment comes before the post here and in channel_comment_edit. Both are strings, so a swap
// would compile and send the edit to the wrong route.
Task<CommandResult> comment_edit_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string chat,
                                     std::string comment, std::string post, std::string text) {
  co_return co_await channel_comment_edit(c, {r, p}, std::move(chat), std::move(comment), std::move(post),
                                          std::move(text));
}
Task<CommandResult> comment_delete_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string chat,
                                       std::string comment, std::string post) {
  co_return co_await channel_comment_delete(c, {r, p}, std::move(chat), std::move(comment), std::move(post));
}
Task<CommandResult> comments_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string chat, std::string post,
                                 int64_t limit) {
  // The limit applies to the comments shown after folding, not to the number of records fetched
  // from the relay.
  co_return co_await channel_comments(c, {r, p}, std::move(chat), std::move(post), limit);
}
// One command serves both directions: true adds the like, false takes it back.
Task<CommandResult> like_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string chat, std::string comment,
                             bool add) {
  co_return co_await channel_comment_like(c, {r, p}, std::move(chat), std::move(comment), add);
}
// The route is a template argument, so each instance is a plain function whose route is fixed at
// compile time and cannot be chosen by the caller.
template <const char* Route>
Task<CommandResult> counts_cmd(RelayState& r, ProxyState& p, std::string chat, std::vector<std::string> posts) {
  // Counting takes no CoreState, so it works without an account and never waits for the account
  // lock.
  co_return co_await channel_counts({r, p}, Route, std::move(chat), std::move(posts));
}
Task<CommandResult> view_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string chat,
                             std::vector<std::string> posts) {
  co_return co_await channel_view(c, {r, p}, std::move(chat), std::move(posts));
}
// They are named arrays because a string literal cannot be a template argument. The text goes into
// the address as it is: "viewcounts" gives /v1/viewcounts/ and then the chat id.
constexpr char kCommentCounts[] = "commentcounts", kViewCounts[] = "viewcounts";

}  // namespace

// The descriptors after each handler must stand in the order of its parameters, states first. The
// quoted argument names are the keys callers use, such as "parentFrom" for parent_from.
std::vector<CommandEntry> channel_commands() {
  const State<CoreState> core{"state"};
  const State<RelayState> relay{"relay"};
  const State<ProxyState> proxy{"proxy"};
  using S = Arg<std::string>;
  // The three parent values are Opt, so a comment that answers nothing can leave them out;
  // channel_comment then turns each into empty text.
  return {
      async_command("channel_comment", &comment_cmd, core, relay, proxy, S{"chatId"}, S{"post"}, S{"text"},
                    Opt<std::string>{"parent"}, Opt<std::string>{"parentFrom"}, Opt<std::string>{"parentText"}),
      async_command("channel_comment_edit", &comment_edit_cmd, core, relay, proxy, S{"chatId"}, S{"comment"},
                    S{"post"}, S{"text"}),
      async_command("channel_comment_delete", &comment_delete_cmd, core, relay, proxy, S{"chatId"}, S{"comment"},
                    S{"post"}),
      async_command("channel_comments", &comments_cmd, core, relay, proxy, S{"chatId"}, S{"post"},
                    Arg<int64_t>{"limit"}),
      async_command("channel_comment_like", &like_cmd, core, relay, proxy, S{"chatId"}, S{"comment"},
                    Arg<bool>{"add"}),
      async_command("channel_comment_counts", &counts_cmd<kCommentCounts>, relay, proxy, S{"chatId"},
                    Arg<std::vector<std::string>>{"posts"}),
      async_command("channel_view_counts", &counts_cmd<kViewCounts>, relay, proxy, S{"chatId"},
                    Arg<std::vector<std::string>>{"posts"}),
      async_command("channel_view", &view_cmd, core, relay, proxy, S{"chatId"}, Arg<std::vector<std::string>>{"posts"}),
  };
}

}  // namespace mavo::desktop
