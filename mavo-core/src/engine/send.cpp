// Sending: stamp, maybe frank, encrypt once, save the state, fan out, apply locally.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/secure.h"
#include "mavo/core/engine/client.h"

namespace mavo::core {

namespace {

bool franking_enabled() {
  const char* v = std::getenv("MAVO_FRANKING");
  return v && std::string_view(v) == "1";
}

// The kinds that can carry a franking opening.
std::optional<FrankOpening>* frank_slot(ChatEvent& e) {
  return std::visit(
      [](auto& k) -> std::optional<FrankOpening>* {
        if constexpr (requires { k.frank; }) {
          return &k.frank;
        } else {
          return nullptr;
        }
      },
      e.kind);
}

// Zeroes the key at every exit.
struct FrankKey {
  std::array<uint8_t, 32> key{};
  ~FrankKey() { base::secure_zero(key); }
};

std::string kept_sends_key(std::string_view chat_id) { return "unsaved-sent:" + std::string(chat_id); }
// Ciphertexts that may not have left yet, each with its recipients: written before the
// fan-out and taken off after it, so a send cut short by a crash goes out at the restart.
std::string unsent_key(std::string_view chat_id) { return "unsent:" + std::string(chat_id); }

base::Bytes unsent_entry(const std::vector<std::string>& recipients, base::BytesView ciphertext) {
  base::Writer w;
  w.u32_be(static_cast<uint32_t>(recipients.size()));
  for (const auto& r : recipients) {
    w.u32_be(static_cast<uint32_t>(r.size()));
    w.bytes(base::as_bytes(r));
  }
  w.bytes(ciphertext);
  return w.take();
}

std::optional<std::pair<std::vector<std::string>, base::Bytes>> read_unsent(base::BytesView entry) {
  base::Reader r(entry);
  auto n = r.u32_be();
  if (!n) return std::nullopt;
  std::vector<std::string> recipients;
  for (uint32_t i = 0; i < *n; ++i) {
    auto len = r.u32_be();
    auto id = len ? r.copy(*len) : std::nullopt;
    if (!id) return std::nullopt;
    recipients.push_back(base::to_string(*id));
  }
  auto rest = r.copy(r.remaining());
  if (!rest) return std::nullopt;
  return std::pair{std::move(recipients), std::move(*rest)};
}

// The list without its last entry when that is `entry` (the one this send added).
CoreResult<void> take_back(Store& store, const std::string& key, const base::Bytes& entry) {
  auto list = load_kept_list(store, key);
  if (list.empty() || list.back() != entry) return {};
  list.pop_back();
  return save_kept_list(store, key, list);
}

}  // namespace

Task<CoreResult<void>> Client::send_event(OpenChat& chat, ChatEvent event) {
  const int64_t ts = unix_time_ms();
  // Every other device, the account's own included.
  auto addressed = recipient_addresses(chat.group);
  if (!addressed) co_return std::unexpected(std::move(addressed.error()));
  auto recipients = std::move(*addressed);
  ChatEvent wire = event;
  auto* slot = frank_slot(wire);
  const bool franked = franking_enabled() && recipients.size() == 1 && slot != nullptr;
  FrankKey fk;
  if (slot) slot->reset();
  if (franked) {
    fk.key = base::random_array<32>();
    *slot = FrankOpening{base::hex_encode(fk.key)};
  } else if (auto* given = frank_slot(event)) {
    given->reset();
  }
  auto plaintext = serialize_stamped(wire, ts);
  auto ciphertext = member.encrypt_message(chat.group, plaintext);
  base::secure_zero(plaintext);
  if (!ciphertext) co_return std::unexpected(CoreError(ciphertext.error()));
  // The generation just used must be on disk before the ciphertext leaves the process,
  // or a restart would encrypt again with the same key and nonce. With it go the own copy
  // to store and the ciphertext to send, so that a kill at any point loses neither.
  const std::string kept_key = kept_sends_key(chat.chat_id), unsent = unsent_key(chat.chat_id);
  base::Bytes mine = serialize_stamped(event, ts);
  base::Bytes outgoing = recipients.empty() ? base::Bytes() : unsent_entry(recipients, *ciphertext);
  auto saved = store->transaction([&]() -> CoreResult<void> {
    if (auto r = save_mls_snapshot(); !r) return r;
    auto kept = load_kept_list(*store, kept_key);
    kept.push_back(mine);
    if (auto r = save_kept_list(*store, kept_key, kept); !r) return r;
    if (outgoing.empty()) return {};
    auto out = load_kept_list(*store, unsent);
    out.push_back(outgoing);
    return save_kept_list(*store, unsent, out);
  });
  if (!saved) co_return saved;

  size_t ok = recipients.empty() ? 1 : 0;
  std::optional<CoreError> last;
  std::vector<CoreResult<void>> results;
  if (franked) {
    // One recipient: its own commitment.
    std::string mailbox = mailbox_name(chat.chat_id, recipients.front());
    FrankingData franking(mailbox, fk.key, static_cast<uint64_t>(ts));
    results.push_back(co_await transport->enqueue_franked(std::move(mailbox), *ciphertext, std::move(franking)));
  } else if (!recipients.empty()) {
    std::vector<std::string> boxes;
    boxes.reserve(recipients.size());
    for (const auto& r : recipients) boxes.push_back(mailbox_name(chat.chat_id, r));
    results = co_await transport->enqueue_many(std::move(boxes), *ciphertext);
  }
  for (auto& sent : results) {
    if (sent) {
      ++ok;
    } else {
      last = std::move(sent.error());
    }
  }
  if (auto r = fan_out_result(ok, std::move(last)); !r) {
    // Reached nobody: neither stored nor sent again.
    (void)store->transaction([&]() -> CoreResult<void> {
      if (auto t = take_back(*store, kept_key, mine); !t) return t;
      return take_back(*store, unsent, outgoing);
    });
    co_return r;
  }
  // Delivered: a local failure from here on is not the send's failure.
  // The own copy is kept on disk already, so this need not wait for the disk: a power
  // cut at worst stores it from the kept entry and sends it once more.
  auto applied = store->unsynced_transaction([&]() -> CoreResult<void> {
    if (auto r = apply_event(chat.chat_id, identity, event, ts); !r) return r;
    if (auto r = take_back(*store, kept_key, mine); !r) return r;
    return take_back(*store, unsent, outgoing);
  });
  if (!applied) {
    // Answering a failure would have the message sent again; the kept entry stores it in
    // the next receive pass instead (and a repeat of the ciphertext is ignored).
    std::fprintf(stderr, "mavo-core: a sent event in %s was not stored: %s\n", chat.chat_id.c_str(),
                 applied.error().message().c_str());
    (void)take_back(*store, unsent, outgoing);
  }
  co_return CoreResult<void>{};
}

Task<CoreResult<void>> Client::resend_unsent(OpenChat& chat) {
  const std::string key = unsent_key(chat.chat_id);
  auto list = load_kept_list(*store, key);
  if (list.empty()) co_return CoreResult<void>{};
  auto members = recipient_addresses(chat.group);
  if (!members) co_return std::unexpected(std::move(members.error()));
  for (const auto& entry : list) {
    auto parsed = read_unsent(entry);
    if (!parsed) continue;
    auto& [recipients, ciphertext] = *parsed;
    std::vector<std::string> boxes;
    for (const auto& r : recipients) {
      // Only to devices still in the chat (a revoked one is not among them).
      if (std::find(members->begin(), members->end(), r) == members->end()) continue;
      boxes.push_back(mailbox_name(chat.chat_id, r));
    }
    // A relay that refuses now gets no other try: the message was answered as failed
    // or never answered at all.
    if (!boxes.empty()) (void)co_await transport->enqueue_many(std::move(boxes), std::move(ciphertext));
  }
  co_return save_kept_list(*store, key, {});
}

CoreResult<void> Client::apply_kept_sends(std::string_view chat_id) {
  const std::string key = kept_sends_key(chat_id);
  auto kept = load_kept_list(*store, key);
  while (!kept.empty()) {
    auto stamped = deserialize_stamped(kept.front());
    auto done = store->transaction([&]() -> CoreResult<void> {
      if (stamped)
        if (auto r = apply_event(chat_id, identity, stamped->event, stamped->ts); !r) return r;
      return save_kept_list(*store, key, std::vector<base::Bytes>(kept.begin() + 1, kept.end()));
    });
    if (!done && done.error().kind() == CoreError::Storage) return done;
    if (!done) {
      // It can never be applied; what follows it still can.
      std::fprintf(stderr, "mavo-core: a sent event in %.*s is dropped: %s\n", static_cast<int>(chat_id.size()),
                   chat_id.data(), done.error().message().c_str());
      if (auto r = save_kept_list(*store, key, std::vector<base::Bytes>(kept.begin() + 1, kept.end())); !r) return r;
    }
    kept.erase(kept.begin());
  }
  return {};
}

Task<CoreResult<std::string>> Client::send_text(OpenChat& chat, std::string text,
                                                std::vector<std::string> mentions, bool silent) {
  std::string id = new_random_id();
  co_return co_await send_text_with_id(chat, std::move(id), std::move(text), std::move(mentions), silent);
}

Task<CoreResult<std::string>> Client::send_text_with_id(OpenChat& chat, std::string id, std::string text,
                                                        std::vector<std::string> mentions, bool silent) {
  ChatEvent event = ChatEvent::Text{id, std::move(text), std::move(mentions), silent, std::nullopt};
  auto r = co_await send_event(chat, std::move(event));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return id;
}

Task<CoreResult<void>> Client::send_ban(OpenChat& chat, std::string member_id, bool banned) {
  ChatEvent event = ChatEvent::SetBan{std::move(member_id), banned};
  co_return co_await send_event(chat, std::move(event));
}

CoreResult<void> Client::store_franking_opening(std::string_view chat_id, std::string_view msg_id,
                                                std::string_view sender, int64_t ts,
                                                base::BytesView message, std::string_view key) {
  // Members in the order the abuse report reads them.
  std::string text = "{\"chat\":" + nlohmann::json(std::string(chat_id)).dump() +
                     ",\"key\":" + nlohmann::json(std::string(key)).dump() +
                     ",\"msg_b64\":" + nlohmann::json(base::base64_encode(message)).dump() +
                     ",\"sender\":" + nlohmann::json(std::string(sender)).dump() + ",\"ts\":" + std::to_string(ts) + "}";
  return store->kv_set("frankopen:" + std::string(chat_id) + ":" + std::string(msg_id), base::as_bytes(text));
}

}  // namespace mavo::core
