// The group and channel commands: each locks CoreState for its whole run, relay traffic
// included, and hands the work to the core's group functions.
#include <functional>

#include "base/encoding.h"
#include "commands/table.h"
#include "mavo/core/engine/core_state.h"
#include "mavo/core/group/groups.h"
#include "mavo/core/media/image.h"

namespace mavo::desktop {

namespace {

using core::GroupResult;
using Work = std::function<Task<GroupResult>(core::Client&)>;

// Turns a core result into a command result by moving out whichever side is set: the error stays
// an error and the value becomes the answer.
CommandResult answer(GroupResult r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// The common path of the commands that need a locked client. `work` is taken by value, so the
// callable lives in this frame until its task is done, and the account is checked before `work` is
// called, so without one it never runs.
Task<CommandResult> locked(core::CoreState& core, Work work) {
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  // The guard is held across this await, so whoever else wants the lock waits until the work has
  // finished. The client reference given to `work` is good only for that span.
  auto r = co_await work(*guard.client());
  co_return answer(std::move(r));
}

Task<CommandResult> chat_members_cmd(core::CoreState& core, std::string chat_id) {
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  // A plain call and not an await: the member list is complete before the guard is released. The
  // result converts to the command's type directly, without `answer`.
  co_return core::chat_members(*guard.client(), chat_id);
}

Task<CommandResult> group_create_cmd(core::CoreState& core, std::string name, std::vector<std::string> members,
                                     bool is_channel) {
  // The lambda captures this coroutine's parameters by reference. They stay valid because the
  // frame is kept until the await below ends. The moves happen when the lambda is called, not when
  // it is built, and leave the strings empty, so a `Work` may be called only once.
  Work w = [&](core::Client& c) { return core::group_create(c, std::move(name), std::move(members), is_channel); };
  co_return co_await locked(core, std::move(w));
}

using MemberOp = Task<GroupResult> (*)(core::Client&, std::string, std::string);

// Shared by add, remove, ban and unban, which differ only in the function passed as `op`. `op`
// takes its strings by value, so its task owns them and does not depend on the captured ones.
Task<CommandResult> member_op(core::CoreState& core, MemberOp op, std::string chat_id, std::string member) {
  Work w = [&](core::Client& c) { return op(c, std::move(chat_id), std::move(member)); };
  co_return co_await locked(core, std::move(w));
}

Task<CommandResult> add_cmd(core::CoreState& core, std::string chat_id, std::string member) {
  co_return co_await member_op(core, &core::group_add_member, std::move(chat_id), std::move(member));
}
Task<CommandResult> remove_cmd(core::CoreState& core, std::string chat_id, std::string member) {
  co_return co_await member_op(core, &core::group_remove_member, std::move(chat_id), std::move(member));
}
Task<CommandResult> ban_cmd(core::CoreState& core, std::string chat_id, std::string member) {
  co_return co_await member_op(core, &core::group_ban_member, std::move(chat_id), std::move(member));
}
Task<CommandResult> unban_cmd(core::CoreState& core, std::string chat_id, std::string member) {
  co_return co_await member_op(core, &core::group_unban_member, std::move(chat_id), std::move(member));
}

// `group_banned` returns its result directly, so there is no task to wrap in a `Work`; the lock
// and account check of `locked` are repeated here.
Task<CommandResult> banned_cmd(core::CoreState& core, std::string chat_id) {
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  co_return answer(core::group_banned(*guard.client(), chat_id));
}

// The role is checked before the lock is taken, so a bad one is refused without waiting, and with
// the role's own error even when there is no account. `invalid_role` gives the text of the
// refusal, or nothing when the role is acceptable.
Task<CommandResult> set_role_cmd(core::CoreState& core, std::string chat_id, std::string member, std::string role) {
  if (auto bad = core::invalid_role(role)) co_return std::unexpected(std::move(*bad));
  Work w = [&](core::Client& c) { return core::group_set_role(c, std::move(chat_id), std::move(member), std::move(role)); };
  co_return co_await locked(core, std::move(w));
}

// `json` is the permissions as text. It is checked ahead of the lock, like a role, and then passed
// on as the same string, not as a parsed value.
Task<CommandResult> set_perms_cmd(core::CoreState& core, std::string chat_id, std::string json) {
  if (auto bad = core::invalid_perms(json)) co_return std::unexpected(std::move(*bad));
  Work w = [&](core::Client& c) { return core::group_set_perms(c, std::move(chat_id), std::move(json)); };
  co_return co_await locked(core, std::move(w));
}

// Name, description and picture all end here as one string value; `field` tells the core which of
// them to set.
Task<CommandResult> info_cmd(core::CoreState& core, std::string chat_id, core::InfoField field, std::string value) {
  Work w = [&](core::Client& c) { return core::group_set_info(c, std::move(chat_id), field, std::move(value)); };
  co_return co_await locked(core, std::move(w));
}

Task<CommandResult> rename_cmd(core::CoreState& core, std::string chat_id, std::string name) {
  co_return co_await info_cmd(core, std::move(chat_id), core::InfoField::Name, std::move(name));
}
Task<CommandResult> descr_cmd(core::CoreState& core, std::string chat_id, std::string text) {
  co_return co_await info_cmd(core, std::move(chat_id), core::InfoField::Descr, std::move(text));
}

Task<CommandResult> avatar_cmd(core::CoreState& core, std::string chat_id, std::vector<uint8_t> bytes) {
  // The picture is re-encoded before the lock is taken, so a large one holds up nobody.
  auto jpeg = co_await core::media::reencode_image_async(std::move(bytes));
  // A picture that cannot be re-encoded ends the command here, before the lock or the account is
  // looked at.
  if (!jpeg) co_return std::unexpected(std::move(jpeg.error()));
  // The picture is stored as text, a data URL. Base64 turns 3 bytes into 4 characters, so a JPEG
  // of 30,000 bytes gives 40,000 characters after the 23 of the prefix.
  std::string data = "data:image/jpeg;base64," + base::base64_encode(jpeg->jpeg);
  co_return co_await info_cmd(core, std::move(chat_id), core::InfoField::Avatar, std::move(data));
}

using ChatOp = Task<GroupResult> (*)(core::Client&, std::string);

// The counterpart of `member_op` for operations that need only the chat.
Task<CommandResult> chat_op(core::CoreState& core, ChatOp op, std::string chat_id) {
  Work w = [&](core::Client& c) { return op(c, std::move(chat_id)); };
  co_return co_await locked(core, std::move(w));
}
Task<CommandResult> request_join_cmd(core::CoreState& core, std::string chat_id) {
  co_return co_await chat_op(core, &core::group_request_join, std::move(chat_id));
}
Task<CommandResult> leave_cmd(core::CoreState& core, core::RelayState& relay, core::ProxyState& proxy,
                              std::string chat_id) {
  // `net` must outlive the work, since `group_leave` gets its address. As a local of this
  // coroutine it lasts until the await below has finished.
  const core::GroupNet net{relay, proxy};
  Work w = [&](core::Client& c) { return core::group_leave(c, std::move(chat_id), &net); };
  co_return co_await locked(core, std::move(w));
}

Task<CommandResult> set_username_cmd(core::CoreState& core, core::RelayState& relay, core::ProxyState& proxy,
                                     std::string chat_id, std::string name) {
  const core::GroupNet net{relay, proxy};
  // This command does not go through `locked`: the core function is given the `CoreState` itself
  // instead of a locked client, so no guard is held here while it runs.
  auto r = co_await core::group_set_username(core, net, std::move(chat_id), std::move(name));
  co_return answer(std::move(r));
}

}  // namespace

// `state`, `chat` and `member` are shared so that the entries agree on the argument names. Each
// entry lists its descriptors in the order of the handler's parameters, as in `group_leave`:
// state, relay, proxy, chat. `chat` and `member` have the same type, so the compiler would not
// notice them swapped.
std::vector<CommandEntry> group_commands() {
  const State<core::CoreState> state{"state"};
  const Arg<std::string> chat{"chatId"};
  const Arg<std::string> member{"member"};
  return {
      async_command("chat_members", &chat_members_cmd, state, chat),
      async_command("group_create", &group_create_cmd, state, Arg<std::string>{"name"},
                    Arg<std::vector<std::string>>{"members"}, Arg<bool>{"isChannel"}),
      async_command("group_add_member", &add_cmd, state, chat, member),
      async_command("group_remove_member", &remove_cmd, state, chat, member),
      async_command("group_ban_member", &ban_cmd, state, chat, member),
      async_command("group_unban_member", &unban_cmd, state, chat, member),
      async_command("group_banned", &banned_cmd, state, chat),
      async_command("group_set_role", &set_role_cmd, state, chat, member, Arg<std::string>{"role"}),
      async_command("group_set_perms", &set_perms_cmd, state, chat, Arg<std::string>{"json"}),
      async_command("group_rename", &rename_cmd, state, chat, Arg<std::string>{"name"}),
      async_command("group_set_descr", &descr_cmd, state, chat, Arg<std::string>{"text"}),
      async_command("group_set_avatar", &avatar_cmd, state, chat, Arg<std::vector<uint8_t>>{"bytes"}),
      async_command("group_request_join", &request_join_cmd, state, chat),
      async_command("group_leave", &leave_cmd, state, State<core::RelayState>{"relay"}, State<core::ProxyState>{"proxy"},
                    chat),
      async_command("group_set_username", &set_username_cmd, state, State<core::RelayState>{"relay"},
                    State<core::ProxyState>{"proxy"}, chat, Arg<std::string>{"name"}),
  };
}

}  // namespace mavo::desktop
