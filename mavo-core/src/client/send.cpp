// Sending: stamp, maybe frank, encrypt once, save the state, fan out, apply locally.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/core/client/client.h"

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

}  // namespace

Task<CoreResult<void>> Client::send_event(OpenChat& chat, ChatEvent event) {
  const int64_t ts = unix_time_ms();
  auto recipients = other_members(identity, chat.group);
  // The account's own group speaks to the account's other devices, which read the own
  // mailbox of that group.
  if (chat.chat_id == kSelfGroup && chat.group.members().size() > 1) recipients = {identity};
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
  // or a restart would encrypt again with the same key and nonce.
  if (auto r = save_mls_snapshot(); !r) co_return r;

  size_t ok = recipients.empty() ? 1 : 0;
  std::optional<CoreError> last;
  for (const auto& r : recipients) {
    std::string mailbox = mailbox_name(chat.chat_id, r);
    CoreResult<void> sent;
    if (franked) {
      FrankingData franking(mailbox, fk.key, static_cast<uint64_t>(ts));
      base::Bytes copy = *ciphertext;
      std::string box = mailbox;
      sent = co_await transport->enqueue_franked(std::move(box), std::move(copy), std::move(franking));
    } else {
      base::Bytes copy = *ciphertext;
      sent = co_await transport->enqueue(std::move(mailbox), std::move(copy));
    }
    if (sent) {
      ++ok;
    } else {
      last = std::move(sent.error());
    }
  }
  if (auto r = fan_out_result(ok, std::move(last)); !r) co_return r;
  // Delivered: a local failure from here on is not the send's failure.
  // The message is out already, so the local copy need not wait for the disk: a crash
  // loses none of it, and a power cut at worst what the relay has delivered anyway.
  auto applied = store->unsynced_transaction([&] { return apply_event(chat.chat_id, identity, event, ts); });
  if (!applied) {
    // Answering a failure would have the message sent again; it waits for the next
    // receive pass to be stored instead.
    std::fprintf(stderr, "mavo-core: a sent event in %s was not stored: %s\n", chat.chat_id.c_str(),
                 applied.error().message().c_str());
    auto key = kept_sends_key(chat.chat_id);
    auto kept = load_kept_list(*store, key);
    kept.push_back(serialize_stamped(event, ts));
    if (auto r = save_kept_list(*store, key, kept); !r) {
      co_return core_fail(CoreError::Storage, "message sent but not saved: " + r.error().detail());
    }
  }
  co_return CoreResult<void>{};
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
