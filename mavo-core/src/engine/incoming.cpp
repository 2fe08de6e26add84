// Receiving: one blob through the chat's group, the checks MLS leaves to us, the event
// applied; and the drain of one chat's mailbox.
#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/secure.h"
#include "event/utf8.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/link.h"
#include "mavo/core/engine/drain.h"
#include "engine/incoming.h"
#include "event/event_fields.h"
#include "mavo/crypto/blake3.h"

namespace mavo::core {

namespace {

bool utf8_ok(std::string_view s) { return !utf8_error_at(s); }

// Ids inside a received event that name rows or members.
std::optional<std::string> invalid_ids(const ChatEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        if constexpr (requires { e.id; }) {
          if (!is_plain_id(e.id)) return "bad message id";
        }
        if constexpr (requires { e.target; }) {
          if (!is_plain_id(e.target)) return "bad target id";
        }
        if constexpr (requires { e.member; }) {
          if (!is_member_id(e.member)) return "bad member id";
        }
        if constexpr (requires { e.who; }) {
          if (!is_member_id(e.who)) return "bad member id";
        }
        return std::nullopt;
      },
      event.kind);
}

bool frankable(const ChatEvent& e) {
  return e.is<ChatEvent::Text>() || e.is<ChatEvent::Image>() || e.is<ChatEvent::Forward>() ||
         e.is<ChatEvent::Reply>() || e.is<ChatEvent::File>() || e.is<ChatEvent::Buttons>();
}

const std::optional<FrankOpening>* frank_of(const ChatEvent& e) {
  return std::visit(
      [](const auto& k) -> const std::optional<FrankOpening>* {
        if constexpr (requires { k.frank; }) {
          return &k.frank;
        } else {
          return nullptr;
        }
      },
      e.kind);
}

// The ban is the group's word that the account no longer posts: a message of an epoch the
// group has left, which still opens for a while, is refused when its sender was banned
// since, and so is one of a banned account whose leaf a ban left in the group. The ban
// holds under either spelling of the account's id.
std::optional<CoreError> banned_sender(Client& c, std::string_view chat_id, const std::string& sender) {
  auto banned = c.banned_members(chat_id);
  if (!banned) return banned.error();
  if (has_account(*banned, sender)) return CoreError(CoreError::Decode, "a banned member's message");
  return std::nullopt;
}

}  // namespace

void log_drop(std::string_view chat_id, unsigned tries, const std::string& why) {
  std::fprintf(stderr, "mavo-core: dropped an unprocessable event in %.*s after %u tries: %s\n",
               static_cast<int>(chat_id.size()), chat_id.data(), tries, why.c_str());
}

std::string device_fingerprint(base::BytesView signature_key) {
  crypto::Blake3 h;
  h.update(base::as_bytes(std::string_view("mavo/device-fpr/v1")));
  h.update(signature_key);
  return base::hex_encode(h.finalize());
}

namespace {

// What became of one attempt.
struct Outcome {
  bool consumed = false;
  std::optional<CoreError> error;          // failed: retry later
  std::optional<DecryptedMessage> keep;    // failed after decryption: retry this, not the blob
  bool refused = false;                    // hostile or revoked: dropped for good
  std::string why;
  bool advanced = false;                   // the group's state moved
};

}  // namespace

// The sender of a message or commit, checked: its credential must decode to a member id,
// and its device must not be revoked (a store failure refuses: fails closed). Both are
// taken as of the message's epoch: for a message of an epoch the group has left, the
// leaf may now hold another member, or nobody.
std::optional<CoreError> Client::sender_refused(const crypto::ReceivedMessage& message, std::string& sender_id,
                                                std::optional<base::Bytes>& device_key) {
  if (message.sender.sender_type != mls::SenderType::member || !message.sender_credential ||
      message.sender_signature_key.empty())
    return CoreError(CoreError::Decode, "sender is not a member");
  auto mc = crypto::decode_basic_credential(*message.sender_credential);
  if (!mc) return CoreError(mc.error());
  sender_id = base::to_string(mc->identity);
  if (!utf8_ok(sender_id) || !is_member_id(sender_id)) return CoreError(CoreError::Decode, "sender has no member id");
  device_key = message.sender_signature_key;
  auto revoked = is_revoked(sender_id, device_fingerprint(message.sender_signature_key));
  if (!revoked) return revoked.error();
  if (*revoked) return CoreError(CoreError::Decode, "sender device is revoked");
  return std::nullopt;
}

CoreResult<bool> Client::is_revoked(std::string_view account, std::string_view fingerprint) {
  return is_revoked_device(account, fingerprint);
}

std::optional<CoreError> Client::revoked_member(const mls::Group& group) {
  for (const auto& m : group.members()) {
    auto mc = crypto::decode_basic_credential(m.credential);
    if (!mc) return CoreError(mc.error());
    auto revoked = is_revoked(base::to_string(mc->identity), device_fingerprint(m.signature_key));
    if (!revoked) return revoked.error();
    if (*revoked) return CoreError(CoreError::Decode, "a member's device is revoked");
  }
  return std::nullopt;
}

namespace {

struct Applier {
  Client& c;
  OpenChat& chat;
  std::vector<ReceivedEvent>& items;

  // A new message of this account from another of its devices: which one, for the page to
  // tell when asked. Only a message stored as the account's own counts.
  // Anything from one of them is that device's last activity.
  CoreResult<void> note_other_device(const DecryptedMessage& m, const ChatEvent& event, int64_t ts) {
    if (m.sender != c.identity || m.device.empty() || m.device == device_fingerprint(c.member.signature_key))
      return {};
    if (auto r = c.store->note_device_seen(m.device, ts); !r) return r;
    if (!frankable(event) && !event.is<ChatEvent::Poll>()) return {};
    const std::string id = event_message_id(event);
    auto stored = id.empty() ? CoreResult<std::optional<std::string>>(std::nullopt) : c.store->message_sender(chat.chat_id, id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || **stored != c.identity) return {};
    return c.store->note_message_device(chat.chat_id, id, m.device);
  }

  // Messages another device of this account stored while this one was being linked: taken
  // with the trust the link's own history has, from nobody else. Each goes into this chat
  // only, and never over a message stored under its id already.
  std::optional<CoreError> take_top_up(const DecryptedMessage& m, CoreResult<std::optional<std::vector<MessageRow>>>& rows) {
    if (m.sender != c.identity || m.device.empty() || m.device == device_fingerprint(c.member.signature_key)) {
      log_drop(chat.chat_id, 1, "a history top-up that is not from another device of this account");
      return std::nullopt;
    }
    if (!rows) {
      log_drop(chat.chat_id, 1, rows.error().message());
      return std::nullopt;
    }
    for (auto& row : **rows) {
      if (row.msg_id.empty()) continue;
      row.chat_id = chat.chat_id;
      if (auto r = c.store->insert_message_row(row); !r) return r.error();
    }
    return std::nullopt;
  }

  // The later steps for a decrypted message: decode, apply, keep the franking opening.
  std::optional<CoreError> finish(const DecryptedMessage& m, base::BytesView blob) {
    if (auto top_up = decode_history_top_up(m.plaintext); !top_up || *top_up) return take_top_up(m, top_up);
    int64_t ts = 0;
    bool stamped = true;
    ChatEvent event;
    if (auto s = deserialize_stamped(m.plaintext)) {
      // The sender's clock is believed up to a little ahead of ours: a stamp far in the
      // future would win every ordering, outlive its timer and outrank every later claim.
      ts = std::min(s->ts, saturating_add(m.received_at, kMaxClockSkewMs));
      event = std::move(s->event);
    } else {
      auto bare = deserialize_bare_chat_event(m.plaintext);
      if (!bare) return bare.error();
      event = std::move(*bare);
      ts = m.received_at;
      stamped = false;
    }
    if (auto bad = invalid_ids(event)) return CoreError(CoreError::Decode, *bad);
    // The quote shown with the event is this device's copy of the quoted message, never
    // the words the sender put in another member's mouth.
    if (auto* reply = std::get_if<ChatEvent::Reply>(&event.kind); reply && m.sender != c.identity) {
      if (auto r = c.rebuild_quote(chat.chat_id, *reply); !r) return r.error();
    }
    auto taken = c.take_event(chat.chat_id, m.sender, event, ts);
    if (!taken) return taken.error();
    // What the rules refused, or a message under an id the chat holds already, changed
    // nothing here: the page is not told of it, and no franking opening of it replaces
    // the one of the message stored under that id.
    if (!*taken) return std::nullopt;
    if (auto r = note_other_device(m, event, ts); !r) return r.error();
    if (stamped && frankable(event)) {
      const auto* f = frank_of(event);
      std::string id = event_message_id(event);
      if (f && *f && !id.empty()) {
        if (auto r = c.store_franking_opening(chat.chat_id, id, m.sender, ts, blob, (*f)->key); !r) return r.error();
      }
    }
    items.push_back({m.sender, std::move(event)});
    return std::nullopt;
  }
};

}  // namespace

bool Client::process_incoming(OpenChat& chat, std::string_view fallback_sender, base::BytesView blob,
                              uint8_t attempts, std::vector<ReceivedEvent>& items) {
  (void)fallback_sender;  // a sender without a member id is refused, never stood in for
  Applier applier{*this, chat, items};
  auto fail_path = [&](CoreError error, std::optional<DecryptedMessage> keep) {
    unsigned count = attempts + 1u;
    if (count < kMaxAttempts && chat.buffered.size() < kMaxBuffered) {
      chat.buffered.push_back({base::Bytes(blob.begin(), blob.end()), static_cast<uint8_t>(count), std::move(keep)});
    } else {
      log_drop(chat.chat_id, count, error.message());
    }
    return false;
  };

  auto processed = member.process_message(chat.group, blob);
  // A repeat (a blob handed out again after a crash, say) was applied when first seen.
  if (!processed && processed.error().stale()) return true;
  if (!processed) return fail_path(CoreError(processed.error()), std::nullopt);

  std::string sender_id;
  std::optional<base::Bytes> device_key;
  if (processed->content_type == mls::ContentType::commit && processed->staged_commit) {
    if (auto error = take_commit(chat, *processed, attempts, items)) return fail_path(std::move(*error), std::nullopt);
    return true;
  }
  if (processed->content_type != mls::ContentType::application) return true;

  // An application message: from here on the ciphertext is spent.
  auto refused = sender_refused(*processed, sender_id, device_key);
  if (!refused) refused = banned_sender(*this, chat.chat_id, sender_id);
  DecryptedMessage msg{sender_id, std::move(processed->application_data), unix_time_ms()};
  if (device_key) msg.device = device_fingerprint(*device_key);
  if (refused) {
    // A store failure refuses too: the check fails closed.
    base::secure_zero(msg.plaintext);
    log_drop(chat.chat_id, attempts + 1u, refused->message());
    return true;
  }
  if (auto err = applier.finish(msg, blob)) return fail_path(*err, std::move(msg));
  return true;
}

namespace {

// Bounded: past it the oldest knowledge goes, and such a blob is tried once more.
constexpr size_t kMaxGivenUp = 4096;

bool waits_in_buffer(const OpenChat& chat, base::BytesView blob) {
  return std::any_of(chat.buffered.begin(), chat.buffered.end(),
                     [&](const auto& b) { return std::ranges::equal(b.blob, blob); });
}

// This device's mailbox in the chat, which moves with its leaf's address.
std::string own_mailbox(const Client& c, const OpenChat& chat) {
  return mailbox_name(chat.chat_id, c.own_chat_address(chat.group));
}

}  // namespace

// Runs `step`, then saves in one transaction what it did: the MLS state, the chat's
// buffer and `also`. When that fails, the MLS state, the buffer and the items are put
// back as they were, so that nothing counts as received that is not on disk.
CoreResult<void> Client::apply_and_save(OpenChat& chat, std::vector<ReceivedEvent>& items,
                                        const std::function<void()>& step,
                                        const std::function<CoreResult<void>()>& also) {
  MlsBackup backup(member);
  auto buffered = chat.buffered;
  const size_t had = items.size();
  auto saved = store->transaction([&]() -> CoreResult<void> {
    step();
    if (auto r = save_mls_snapshot(); !r) return r;
    if (auto r = save_buffer(chat); !r) return r;
    return also ? also() : CoreResult<void>{};
  });
  if (saved) return {};
  if (auto r = backup.restore(member, chat); !r) {
    std::fprintf(stderr, "mavo-core: the state of %s could not be put back: %s\n", chat.chat_id.c_str(),
                 r.error().message().c_str());
  }
  chat.buffered = std::move(buffered);
  items.resize(had);
  return saved;
}

void Client::give_up(base::BytesView blob) {
  if (given_up.size() >= kMaxGivenUp) given_up.clear();
  given_up.insert(crypto::blake3_hash(blob));
}

Task<CoreResult<EarlyBatch>> start_chat_read(Client& c, const OpenChat& chat) {
  return EarlyBatch::start(c, own_mailbox(c, chat), kDrainBatch);
}

Task<Client::Drained> Client::drain_chat(OpenChat& chat, std::string fallback_sender, size_t max_batches,
                                         EarlyBatch* early) {
  Drained out;
  // The keys of an epoch left a while ago go from the saved state even in a quiet chat.
  if (auto gone = chat.group.expire_past_epochs(); gone && *gone) {
    if (auto r = save_mls_snapshot(); !r)
      std::fprintf(stderr, "mavo-core: the state of %s was not saved: %s\n", chat.chat_id.c_str(), r.error().message().c_str());
  }
  std::string mailbox = own_mailbox(*this, chat);
  if (!chat.buffered.empty()) {
    auto retried = apply_and_save(chat, out.items, [&] {
      auto waiting = std::move(chat.buffered);
      chat.buffered.clear();
      for (auto& b : waiting) {
        if (!b.decrypted) {
          if (!process_incoming(chat, fallback_sender, b.blob, b.attempts, out.items) && !waits_in_buffer(chat, b.blob))
            give_up(b.blob);
          continue;
        }
        // Decrypted already: only the later steps are tried again.
        Applier applier{*this, chat, out.items};
        if (auto err = applier.finish(*b.decrypted, b.blob)) {
          unsigned count = b.attempts + 1u;
          if (count < kMaxAttempts && chat.buffered.size() < kMaxBuffered) {
            chat.buffered.push_back({std::move(b.blob), static_cast<uint8_t>(count), std::move(b.decrypted)});
          } else {
            log_drop(chat.chat_id, count, err->message());
            give_up(b.blob);
          }
        }
      }
    });
    if (!retried) {
      out.error = std::move(retried.error());
      co_return out;
    }
  }
  // A commit that gives this account a second device in the chat (or takes it away)
  // moves this device's mailbox: what follows the commit is read from the new one.
  for (int moved = 0; moved < 2; ++moved) {
  auto cursor = AckCursor::load(*this, mailbox, early);
  if (!cursor) {
    out.error = std::move(cursor.error());
    co_return out;
  }
  // Each request acknowledges what the one before brought and is now on disk; the relay
  // keeps a blob until then, so a crash at any point loses nothing.
  // A batch shorter than asked for read the mailbox to its end: one more request, which
  // acknowledges it (and brings what came meanwhile), goes now rather than in a pass of
  // its own.
  bool read_to_end = false;
  for (size_t taken = 0;; ++taken) {
    if (taken >= max_batches && !(taken == max_batches && read_to_end)) {
      out.more = !cursor->restarted();
      break;
    }
    auto batch = co_await cursor->next(*this, kDrainBatch);
    if (!batch) {
      out.error = std::move(batch.error());
      break;
    }
    if (batch->empty()) {
      if (auto r = cursor->save(*this); !r) out.error = std::move(r.error());
      break;
    }
    read_to_end = batch->size() < kDrainBatch;
    const uint64_t ack = cursor->ack();
    auto applied = apply_and_save(
        chat, out.items,
        [&] {
          for (const auto& b : *batch) {
            // A relay that hands out again what was acknowledged is not believed; a blob
            // that waits in the buffer already is handed out again because it did not
            // move the position, and is tried from the buffer only.
            if (!cursor->is_new(b) || waits_in_buffer(chat, b.data) || given_up.contains(crypto::blake3_hash(b.data)))
              continue;
            if (process_incoming(chat, fallback_sender, b.data, 0, out.items)) cursor->applied(b);
          }
        },
        [&]() -> CoreResult<void> { return cursor->save(*this); });
    if (!applied) {
      out.error = std::move(applied.error());
      break;
    }
    cursor->settle();
    // The blobs of a relay that cannot acknowledge (id 0) were deleted when handed out.
    if (cursor->ack() == ack && std::all_of(batch->begin(), batch->end(), [](const auto& b) { return b.id != 0; }))
      break;
  }
  std::string now_at = own_mailbox(*this, chat);
  if (out.error || out.more || now_at == mailbox || !chat.group.is_active()) break;
  mailbox = std::move(now_at);
  }
  co_return out;
}

}  // namespace mavo::core
