// One-to-one chats: publishing key packages, starting a chat with a peer's key package,
// and accepting the invitation a peer posted into the own invitation mailbox.
#include <optional>

#include "commands/chat/chat_frame.h"
#include "commands/table.h"
#include "mavo/core/engine/drain.h"
#include "mavo/core/group/welcome.h"
#include "mavo/desktop/commands/chat/chat_send.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

using chat::refuse;

std::unexpected<std::string> refuse_core(const core::CoreError& e) { return refuse(e.message()); }

std::string invitation_mailbox(std::string_view identity) { return std::string(identity) + "-welcome"; }

// The account's own group and the local saved chat have rows and states of their own
// that a started or accepted chat must never replace.
bool reserved_chat_id(std::string_view id) { return id.empty() || id == core::kSelfGroup || id == core::kSavedChat; }

// Failed: it can never be joined. Unsaved: joined, but the disk refused it, so it can be
// tried again.
enum class Outcome { Joined, NotThis, Failed, Unsaved };

struct Attempt {
  Outcome outcome;
  std::string error;  // when Failed or Unsaved
};

// Joins `blob` as chat `chat_id` when it is an invitation from `peer` for that chat.
// Anything else leaves the MLS state as it was and answers NotThis, so the receive loop
// can still handle it by its own rules; no invitation is opened under a name it does
// not carry.
Attempt try_accept(core::Client& c, const std::string& chat_id, const std::string& peer, base::BytesView blob) {
  auto parsed = core::parse_welcome_envelope(blob);
  if (!parsed) return {Outcome::Failed, parsed.error().message()};
  auto& [meta, welcome] = *parsed;
  if (meta.chat_id != chat_id) return {Outcome::NotThis, {}};
  if (meta.owner && !core::is_member_id(*meta.owner)) return {Outcome::NotThis, {}};
  core::MlsBackup backup(c.member);
  auto g = c.member.join_welcome(welcome);
  if (!g) return {Outcome::Failed, core::CoreError(g.error()).message()};
  auto other = c.direct_peer(*g);
  if (!other) {
    backup.restore(c.member);
    return {Outcome::Failed, other.error().message()};
  }
  bool ours = *other == peer;
  // No chat is joined with a revoked device in it.
  if (auto revoked = c.revoked_member(*g)) {
    backup.restore(c.member);
    if (revoked->kind() == core::CoreError::Storage) return {Outcome::Unsaved, revoked->message()};
    return {Outcome::Failed, revoked->message()};
  }
  // A one-to-one chat holds the two accounts and nobody else.
  if (!meta.name) {
    for (const auto& m : core::member_identities(crypto::group_members(*g)))
      if (m != peer && m != c.identity) ours = false;
  }
  if (!ours) {
    backup.restore(c.member);
    return {Outcome::NotThis, {}};
  }
  std::string inbox = core::mailbox_name(chat_id, peer);
  // Put back as it was, the Welcome can be joined again by a later try.
  auto unsaved = [&](const core::CoreError& e) {
    backup.restore(c.member);
    (void)c.save_mls_snapshot();
    return Attempt{Outcome::Unsaved, e.message()};
  };
  if (auto r = c.save_mls_snapshot(); !r) return unsaved(r.error());
  if (auto r = c.store_joined_chat(chat_id, g->group_id(), inbox, meta); !r) {
    (void)c.delete_chat(chat_id);
    return unsaved(r.error());
  }
  core::OpenChat open(std::move(*g));
  open.peer_inbox = std::move(inbox);
  open.chat_id = chat_id;
  open.peer = peer;
  c.chats.insert_or_assign(chat_id, std::move(open));
  return {Outcome::Joined, {}};
}

}  // namespace

Task<CommandResult> chat_register(core::CoreState& core) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  if (auto r = co_await guard->replenish_key_packages(); !r) co_return refuse_core(r.error());
  co_return nullptr;
}

Task<CommandResult> chat_start(core::CoreState& core, std::string chat_id, std::string peer) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  core::Client& c = *guard.client();
  if (reserved_chat_id(chat_id)) co_return refuse(std::string(kReservedChatId));
  if (core::OpenChat* open = c.find_open(chat_id)) {
    if (open->hidden) {
      open->hidden = false;
      (void)c.unhide_chat(chat_id);
    }
    co_return nullptr;
  }
  std::string who = peer;
  auto kp = co_await c.transport->fetch_key_package(std::move(who));
  if (!kp) co_return refuse_core(kp.error());
  if (!*kp) co_return refuse_core(core::CoreError(core::CoreError::NoKeyPackage));
  if (auto r = co_await c.start_direct_chat(chat_id, std::move(peer), std::move(**kp)); !r) co_return refuse_core(r.error());
  co_return nullptr;
}

Task<CommandResult> chat_accept(core::CoreState& core, std::string chat_id, std::string peer) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  core::Client& c = *guard.client();
  if (reserved_chat_id(chat_id)) co_return refuse(std::string(kReservedChatId));
  if (c.find_open(chat_id)) co_return true;

  // Invitations kept from earlier looks first: one of them may be this peer's.
  auto pending = core::load_pending_welcomes(c);
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    auto a = try_accept(c, chat_id, peer, *it);
    if (a.outcome != Outcome::Joined) continue;
    pending.erase(it);
    (void)core::save_pending_welcomes(c, pending);
    co_return true;
  }

  // The relay forgets an invitation only once it is joined, kept among the pending ones or
  // found unreadable; one the disk refused stays there for another try.
  std::optional<Attempt> ended;
  auto drained = co_await core::drain_acked(
      c, invitation_mailbox(c.identity), 16,
      [&](wire::QueuedBlob& b) -> Task<core::Taken> {
        auto a = try_accept(c, chat_id, peer, b.data);
        if (a.outcome == Outcome::NotThis) {
          if (pending.size() >= core::kMaxPendingWelcomes) co_return core::Taken::Left;
          pending.push_back(std::move(b.data));
          co_return core::Taken::Next;
        }
        // Junk, or an invitation that can never be joined, is passed over: whoever put
        // it there cannot keep the real one from being accepted.
        if (a.outcome == Outcome::Failed) co_return core::Taken::Next;
        const bool again = a.outcome == Outcome::Unsaved;
        ended = std::move(a);
        co_return again ? core::Taken::Left : core::Taken::Last;
      },
      [&] { return core::save_pending_welcomes(c, pending); });
  if (ended && ended->outcome == Outcome::Joined) co_return true;
  if (ended) co_return refuse(std::move(ended->error));
  if (!drained) co_return refuse_core(drained.error());
  co_return false;
}

std::vector<CommandEntry> chat_start_commands() {
  return {
      async_command("chat_register", &chat_register, State<CoreState>{"state"}),
      async_command("chat_start", &chat_start, State<CoreState>{"state"}, Arg<std::string>{"chatId"},
                    Arg<std::string>{"peer"}),
      async_command("chat_accept", &chat_accept, State<CoreState>{"state"}, Arg<std::string>{"chatId"},
                    Arg<std::string>{"peer"}),
  };
}

}  // namespace mavo::desktop
