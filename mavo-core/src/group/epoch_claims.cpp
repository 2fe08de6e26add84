// Epoch claims: a commit goes out only while the relay holds the epoch it leaves for it.
#include "group/epoch_claims.h"

#include <algorithm>
#include <cstdio>

#include "base/encoding.h"
#include "base/secure.h"

namespace mavo::core {

namespace {

// Epochs this device claimed for a commit that never reached its store, to be given up:
// noted before the claim, so that a crash before the save frees the epoch at the next
// start instead of holding it from the whole group until the hold runs out. Kept as
// name and digest, one after the other.
std::string releases_key(std::string_view chat_id) { return "epoch-release:" + std::string(chat_id); }

std::vector<EpochHold> noted_releases(Store& store, std::string_view chat_id) {
  auto items = load_kept_list(store, releases_key(chat_id));
  std::vector<EpochHold> out;
  for (size_t i = 0; i + 1 < items.size(); i += 2)
    out.push_back({base::to_string(items[i]), base::to_string(items[i + 1])});
  return out;
}

CoreResult<void> note_releases(Store& store, std::string_view chat_id, const std::vector<EpochHold>& holds) {
  std::vector<base::Bytes> items;
  for (const auto& h : holds) {
    items.push_back(base::to_bytes(h.name));
    items.push_back(base::to_bytes(h.digest));
  }
  if (items.empty()) {
    auto have = store.kv_get(releases_key(chat_id));
    if (!have) return std::unexpected(have.error());
    if (!*have) return {};
  }
  return save_kept_list(store, releases_key(chat_id), items);
}

// The name of the group's present epoch at the relay, which only the epoch's members can
// work out: the relay cannot tell two epochs of one group from two groups.
CoreResult<std::string> epoch_claim_name(const mls::Group& group) {
  auto secret = group.export_secret("mavo/epoch-claim/v1", {}, 32);
  if (!secret) return core_fail(CoreError::Crypto, secret.error().text);
  return base::hex_encode(*secret);
}

}  // namespace

// Notes the hold to give up (`wanted`) or takes it off the notes.
CoreResult<void> mark_release(Store& store, std::string_view chat_id, const EpochHold& hold, bool wanted) {
  auto holds = noted_releases(store, chat_id);
  const bool noted = std::find(holds.begin(), holds.end(), hold) != holds.end();
  if (noted == wanted) return {};
  if (wanted) {
    holds.push_back(hold);
  } else {
    std::erase(holds, hold);
  }
  return note_releases(store, chat_id, holds);
}

Task<CoreResult<EarlyClaim>> start_claim(Client& c, std::string_view chat_id, const mls::Group& group, bool wanted) {
  EarlyClaim early;
  if (!wanted) co_return early;
  auto name = epoch_claim_name(group);
  if (!name) co_return std::unexpected(std::move(name.error()));
  early.hold = std::make_shared<const EpochHold>(EpochHold{std::move(*name), base::hex_encode(base::random_bytes(32))});
  auto noted = c.store->unsynced_transaction([&] { return mark_release(*c.store, chat_id, *early.hold, true); });
  if (!noted) co_return std::unexpected(std::move(noted.error()));
  early.answer =
      co_await Started<RelayTransport::EpochClaim>::start(c.transport->claim_epoch(early.hold->name, early.hold->digest));
  co_return early;
}

// The claim's answer: a failure when another commit holds the epoch.
Task<CoreResult<void>> held(Client& c, std::string_view chat_id, EarlyClaim& early) {
  if (!early.answer) co_return CoreResult<void>{};
  auto answer = co_await early.answer->result();
  early.answer.reset();
  // Without an answer the relay may hold it all the same: the note stays.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (*answer == RelayTransport::EpochClaim::Taken) {
    (void)mark_release(*c.store, chat_id, *early.hold, false);
    co_return core_fail(CoreError::Transport, std::string(kGroupChangedMeanwhile));
  }
  co_return CoreResult<void>{};
}

// A held epoch whose commit was taken back is given up at once, for the next try; if the
// relay cannot be told now, the next pass tells it.
Task<void> let_epoch_go(Client& c, std::string_view chat_id, const EpochHold& hold) {
  auto let = co_await c.transport->release_epoch(hold.name, hold.digest);
  (void)mark_release(*c.store, chat_id, hold, !let);
}

// For a commit that could not be made after its claim went out.
Task<void> drop_claim(Client& c, std::string_view chat_id, EarlyClaim& early) {
  if (!early.answer) co_return;
  auto answer = co_await early.answer->result();
  early.answer.reset();
  if (!answer) co_return;
  if (*answer == RelayTransport::EpochClaim::Granted) {
    co_await let_epoch_go(c, chat_id, *early.hold);
  } else {
    (void)mark_release(*c.store, chat_id, *early.hold, false);
  }
}

Task<ClaimedAgain> claim_again(Client& c, std::string_view chat_id, std::vector<OwedDelivery> owed) {
  enum class Verdict : uint8_t { Go, Stuck, Lost };
  std::vector<std::pair<EpochHold, Verdict>> asked;
  std::vector<const EpochHold*> unsent;  // holds with copies of their commit still owed
  for (const auto& d : owed)
    if (d.hold && d.kind != Owed::Welcome) unsent.push_back(d.hold.get());
  auto has_copies = [&](const EpochHold& h) {
    return std::any_of(unsent.begin(), unsent.end(), [&](const EpochHold* u) { return *u == h; });
  };
  std::set<std::string> lost;
  ClaimedAgain out;
  size_t dropped = 0;
  for (auto& d : owed) {
    auto verdict = Verdict::Go;
    if (d.hold && has_copies(*d.hold)) {
      auto it = std::find_if(asked.begin(), asked.end(), [&](const auto& a) { return a.first == *d.hold; });
      if (it == asked.end()) {
        auto held = co_await c.transport->claim_epoch(d.hold->name, d.hold->digest);
        const auto v = !held ? Verdict::Stuck : *held == RelayTransport::EpochClaim::Taken ? Verdict::Lost : Verdict::Go;
        it = asked.emplace(asked.end(), *d.hold, v);
      }
      verdict = it->second;
    }
    if (verdict == Verdict::Lost || lost.contains(d.member)) {
      lost.insert(d.member);
      ++dropped;
      continue;
    }
    if (verdict == Verdict::Stuck) out.stuck.insert(d.member);
    out.due.push_back(std::move(d));
  }
  if (dropped > 0) {
    std::fprintf(stderr, "mavo-core: another commit holds the epoch an undelivered commit in %.*s leaves; %zu owed "
                 "deliveries are dropped\n", static_cast<int>(chat_id.size()), chat_id.data(), dropped);
  }
  co_return out;
}

// Holds noted to be given up (claims whose commit never reached the disk) are given up.
Task<void> give_up_noted(Client& c, std::string_view chat_id) {
  auto holds = noted_releases(*c.store, chat_id);
  if (holds.empty()) co_return;
  std::vector<EpochHold> kept;
  for (auto& h : holds)
    if (!co_await c.transport->release_epoch(h.name, h.digest)) kept.push_back(std::move(h));
  (void)note_releases(*c.store, chat_id, kept);
}

}  // namespace mavo::core
