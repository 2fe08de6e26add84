// The owed-delivery outbox: its stored layout, the save of a new state with what it owes,
// the sending of what is owed, and the receive loop's sending again.
#include "group/outbox.h"

#include <algorithm>
#include <cstdio>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/secure.h"
#include "group/epoch_claims.h"

namespace mavo::core {

namespace {

// On disk, this bit of the kind marks an entry whose blob is the one before it, so a
// commit owed to a thousand members is written once.
constexpr uint8_t kSameBlob = 0x80;
// And this one an entry that names the epoch hold of its commit: after its blob, unless it
// shares the blob and the hold of the entry before.
constexpr uint8_t kHeld = 0x40;
// And this one an entry whose mailbox is its member's in the chat, which is not written.
constexpr uint8_t kChatBox = 0x20;
// And this one a Welcome kept as what makes it again: the envelope's head, then the
// secrets of its epoch that the Welcome is sealed with. It holds secrets of the epoch.
constexpr uint8_t kDraft = 0x10;

bool same_hold(const std::shared_ptr<const EpochHold>& a, const std::shared_ptr<const EpochHold>& b) {
  return a == b || (a && b && *a == *b);
}

void put_text(base::Writer& w, std::string_view t) {
  w.u32_be(static_cast<uint32_t>(t.size()));
  w.bytes(base::as_bytes(t));
}
std::optional<std::string> get_text(base::Reader& r) {
  auto n = r.u32_be();
  auto bytes = n ? r.copy(*n) : std::nullopt;
  if (!bytes) return std::nullopt;
  return base::to_string(*bytes);
}

std::string outbox_key(std::string_view chat_id) { return "outbox:" + std::string(chat_id); }

}  // namespace

// Bytes that hold secrets, wiped when the last holder lets go.
std::shared_ptr<const base::Bytes> secret_blob(base::Bytes b) {
  return std::shared_ptr<const base::Bytes>(new base::Bytes(std::move(b)), [](const base::Bytes* p) {
    auto* bytes = const_cast<base::Bytes*>(p);
    base::secure_zero(*bytes);
    delete bytes;
  });
}

// Entries that go out as one: one blob, under one hold.
bool same_copy(const OwedDelivery& a, const OwedDelivery& b) {
  return a.draft == b.draft && (a.blob == b.blob || *a.blob == *b.blob) && same_hold(a.hold, b.hold);
}

bool has_draft(const std::vector<OwedDelivery>& list) {
  return std::any_of(list.begin(), list.end(), [](const OwedDelivery& d) { return d.draft; });
}

// An outbox cut short or spoilt reads as the entries before the fault.
CoreResult<std::vector<OwedDelivery>> load_outbox(Store& store, std::string_view chat_id) {
  std::vector<OwedDelivery> out;
  auto v = store.kv_get(outbox_key(chat_id));
  if (!v) return std::unexpected(v.error());
  if (!*v) return out;
  base::Reader r(**v);
  while (!r.empty()) {
    auto tag = r.u8();
    if (!tag) break;
    const bool same = (*tag & kSameBlob) != 0 && !out.empty();
    const bool held = (*tag & kHeld) != 0;
    const bool chat_box = (*tag & kChatBox) != 0;
    const bool draft = (*tag & kDraft) != 0;
    const uint8_t kind = *tag & static_cast<uint8_t>(~(kSameBlob | kHeld | kChatBox | kDraft));
    auto member = get_text(r);
    auto box = !member ? std::nullopt : chat_box ? std::optional(mailbox_name(chat_id, *member)) : get_text(r);
    if (!box || kind > 2 || ((*tag & kSameBlob) && !same) || (draft && kind != static_cast<uint8_t>(Owed::Welcome)))
      break;
    OwedDelivery d{static_cast<Owed>(kind), std::move(*member), std::move(*box), nullptr};
    d.draft = draft;
    if (same) {
      if (draft != out.back().draft) break;
      d.blob = out.back().blob;
      d.hold = out.back().hold;
      if (held != (d.hold != nullptr)) break;
    } else {
      auto len = r.u32_be();
      auto bytes = len ? r.copy(*len) : std::nullopt;
      if (!bytes) break;
      d.blob = draft ? secret_blob(std::move(*bytes)) : std::make_shared<const base::Bytes>(std::move(*bytes));
      if (held) {
        auto name = get_text(r);
        auto digest = name ? get_text(r) : std::nullopt;
        if (!digest) break;
        d.hold = std::make_shared<const EpochHold>(EpochHold{std::move(*name), std::move(*digest)});
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

CoreResult<void> save_outbox(Store& store, std::string_view chat_id, const std::vector<OwedDelivery>& list) {
  if (list.empty()) {
    auto have = store.kv_get(outbox_key(chat_id));
    if (!have) return std::unexpected(have.error());
    if (!*have) return {};
  }
  // Sized in advance: a growing buffer would leave copies of a draft's secrets behind.
  size_t total = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
    total += 9 + d.member.size() + d.mailbox.size();
    if (i == 0 || !same_copy(list[i - 1], d))
      total += 4 + d.blob->size() + (d.hold ? 8 + d.hold->name.size() + d.hold->digest.size() : 0);
  }
  base::Writer w(total);
  const OwedDelivery* previous = nullptr;
  for (const auto& d : list) {
    const bool same = previous && same_copy(*previous, d);
    const bool chat_box = d.mailbox == mailbox_name(chat_id, d.member);
    w.u8(static_cast<uint8_t>(static_cast<uint8_t>(d.kind) | (same ? kSameBlob : 0) | (d.hold ? kHeld : 0) |
                              (chat_box ? kChatBox : 0) | (d.draft ? kDraft : 0)));
    put_text(w, d.member);
    if (!chat_box) put_text(w, d.mailbox);
    if (!same) {
      w.u32_be(static_cast<uint32_t>(d.blob->size()));
      w.bytes(*d.blob);
      if (d.hold) {
        put_text(w, d.hold->name);
        put_text(w, d.hold->digest);
      }
    }
    previous = &d;
  }
  const base::SecretBytes bytes(w.take());
  return store.kv_set(outbox_key(chat_id), bytes.view());
}

// The new state and what it owes to others reach the disk together, and the hold of
// its commit comes off the notes of holds to give up. Gives the members that were owed
// something already: they must get that first.
CoreResult<std::set<std::string>> save_with_owed(Client& c, std::string_view chat_id,
                                                 const std::vector<OwedDelivery>& owed,
                                                 const std::shared_ptr<const EpochHold>& hold) {
  std::set<std::string> behind;
  auto saved = c.store->transaction([&]() -> CoreResult<void> {
    if (auto r = c.save_mls_snapshot(); !r) return r;
    auto list = load_outbox(*c.store, chat_id);
    if (!list) return std::unexpected(list.error());
    for (const auto& d : *list) behind.insert(d.member);
    list->insert(list->end(), owed.begin(), owed.end());
    if (auto r = save_outbox(*c.store, chat_id, *list); !r) return r;
    return hold ? mark_release(*c.store, chat_id, *hold, false) : CoreResult<void>{};
  });
  if (!saved) return std::unexpected(saved.error());
  return behind;
}

// Sends what `owed` holds in order, recipient by recipient; a recipient that fails gets
// nothing later this time, so its commits never arrive out of order. Neighbours that owe
// one blob go out as one fan-out. Gives what is left.
Task<std::vector<OwedDelivery>> deliver(RelayTransport& t, std::vector<OwedDelivery> owed, FanOut& fan,
                                        std::set<std::string> skip) {
  std::vector<OwedDelivery> left;
  std::set<std::string> failed = std::move(skip);
  for (size_t at = 0; at < owed.size();) {
    size_t end = at + 1;
    while (end < owed.size() && same_copy(owed[end], owed[at])) ++end;
    std::vector<size_t> tried;
    std::vector<std::string> boxes;
    for (size_t i = at; i < end; ++i) {
      if (failed.contains(owed[i].member)) continue;
      tried.push_back(i);
      boxes.push_back(owed[i].mailbox);
    }
    std::vector<CoreResult<void>> sent;
    if (!boxes.empty()) sent = co_await t.enqueue_many(std::move(boxes), *owed[at].blob);
    if (sent.size() != tried.size()) sent.resize(tried.size(), transport_fail("no answer for a mailbox"));
    size_t k = 0;
    for (size_t i = at; i < end; ++i) {
      if (k < tried.size() && tried[k] == i) {
        auto& r = sent[k++];
        if (r) {
          ++fan.ok;
          continue;
        }
        fan.last = std::move(r.error());
        failed.insert(owed[i].member);
      }
      left.push_back(std::move(owed[i]));
    }
    at = end;
  }
  co_return left;
}

// `behind` names the members owed something before this step: with none, the outbox
// holds only this step's entries and is not read back.
// `then` (the notice of the change in the chat, say) is written in the same transaction,
// and a failure of it undoes only itself.
CoreResult<void> drop_owed(Client& c, std::string_view chat_id, const std::set<std::string>& behind,
                           const std::vector<OwedDelivery>& mine, const std::vector<OwedDelivery>& still_owed,
                           const std::function<CoreResult<void>()>& then) {
  CoreResult<void> after;
  // Without waiting for the disk: a drop lost to a power cut only sends again what
  // arrived already, and receivers ignore a commit they have seen.
  auto dropped = c.store->unsynced_transaction([&]() -> CoreResult<void> {
    auto saved = [&]() -> CoreResult<void> {
      if (behind.empty()) return save_outbox(*c.store, chat_id, still_owed);
      auto list = load_outbox(*c.store, chat_id);
      if (!list) return std::unexpected(list.error());
      // This step's entries are the last ones; what of them is still owed replaces them.
      size_t keep = list->size() >= mine.size() ? list->size() - mine.size() : 0;
      list->resize(keep);
      list->insert(list->end(), still_owed.begin(), still_owed.end());
      return save_outbox(*c.store, chat_id, *list);
    }();
    if (saved && then) after = c.store->transaction(then);
    return saved;
  });
  if (!dropped) return dropped;
  return after;
}

Task<CoreResult<void>> Client::resend_owed(OpenChat& chat) {
  co_await give_up_noted(*this, chat.chat_id);
  auto owed = load_outbox(*store, chat.chat_id);
  if (!owed) co_return std::unexpected(owed.error());
  if (owed->empty()) co_return CoreResult<void>{};
  // (Made when the chat was opened; here only after a failure then.)
  if (has_draft(*owed)) {
    if (auto r = seal_kept_welcomes(chat); !r) co_return r;
    owed = load_outbox(*store, chat.chat_id);
    if (!owed) co_return std::unexpected(owed.error());
  }
  const auto members = member_accounts(chat.group);
  auto in_group = [&](const std::string& m) {
    return std::find(members->begin(), members->end(), address_account(m)) != members->end();
  };
  // A member removed since is owed what leads up to its removal, so that it can read
  // the news; one who left otherwise is owed nothing more.
  std::set<std::string> removed;
  for (const auto& d : *owed)
    if (d.kind == Owed::Removal) removed.insert(d.member);
  std::vector<OwedDelivery> due;
  for (auto& d : *owed) {
    if (in_group(d.member) || removed.contains(d.member)) due.push_back(std::move(d));
  }
  auto claimed = co_await claim_again(*this, chat.chat_id, std::move(due));
  FanOut fan;
  auto left = co_await deliver(*transport, std::move(claimed.due), fan, std::move(claimed.stuck));
  if (auto r = save_outbox(*store, chat.chat_id, left); !r) co_return r;
  if (!left.empty() && fan.last) co_return std::unexpected(std::move(*fan.last));
  co_return CoreResult<void>{};
}

}  // namespace mavo::core
