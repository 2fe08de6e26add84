#include "past_epochs.h"

#include <algorithm>

#include "base/clock.h"

namespace mls {

namespace {

// The section of the stored core that holds them, after the pending commit: a state
// stored before it ends there, and loads with none.
constexpr uint8_t kPastSection = 0xe7;
constexpr uint8_t kPastSectionVersion = 1;

uint64_t distance(int64_t a, int64_t b) {
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// A clock set back by more than the lifetime leaves the time since unknown: that counts
// as up too.
bool expired(const PastEpoch& p, const GroupConfig& config, int64_t now_ms) {
  return distance(now_ms, p.left_at_ms) >= uint64_t{config.past_epoch_lifetime} * 1000;
}

}  // namespace

void PastEpochs::retain(EpochState& left, const PublicTree& next, const GroupConfig& config,
                        int64_t now_ms) {
  expire(config, now_ms);
  PastEpoch p;
  // Unchanged leaves are the same shared nodes in both trees.
  const PublicTree& was = left.tree;
  for (LeafIndex i = 0; i < std::max(was.leaf_count(), next.leaf_count()); ++i) {
    const LeafNode* a = was.leaf(i);
    const LeafNode* b = next.leaf(i);
    if (a == b || (a && b && *a == *b)) continue;
    p.leaves.emplace_back(i, a ? std::optional<LeafNode>(*a) : std::nullopt);
  }
  p.context = std::move(left.context);
  p.sender_data_secret = std::move(left.secrets.sender_data_secret);
  p.secret_tree = std::move(left.secret_tree);
  p.left_at_ms = now_ms;
  epochs_.push_back(std::move(p));
  while (epochs_.size() > config.past_epochs) epochs_.erase(epochs_.begin());
}

bool PastEpochs::expire(const GroupConfig& config, int64_t now_ms) {
  // An older epoch reads its leaves through the newer ones, so it goes with them.
  for (size_t i = epochs_.size(); i-- > 0;) {
    if (expired(epochs_[i], config, now_ms)) {
      epochs_.erase(epochs_.begin(), epochs_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return true;
    }
  }
  return false;
}

PastEpoch* PastEpochs::find(uint64_t epoch) {
  for (auto& p : epochs_)
    if (p.context.epoch == epoch) return &p;
  return nullptr;
}

const LeafNode* PastEpochs::leaf(const PastEpoch& epoch, LeafIndex index,
                                 const PublicTree& current) const {
  for (size_t i = static_cast<size_t>(&epoch - epochs_.data()); i < epochs_.size(); ++i) {
    for (const auto& [at, leaf] : epochs_[i].leaves)
      if (at == index) return leaf ? &*leaf : nullptr;
  }
  return current.leaf(index);
}

void PastEpochs::write(tls::Encoder& e) const {
  e.vector([&] {
    for (const auto& p : epochs_) {
      e.u64(static_cast<uint64_t>(p.left_at_ms));
      tls_write(e, p.context);
      e.opaque(p.sender_data_secret);
      p.secret_tree.write(e);
      e.vector([&] {
        for (const auto& [index, leaf] : p.leaves) {
          e.u32(index);
          tls::write_optional(e, leaf);
        }
      });
    }
  });
}

Result<PastEpochs> PastEpochs::read(tls::Decoder& d, const EpochState& current, uint32_t keep) {
  const CipherSuite& suite = *current.suite;
  PastEpochs out;
  MLS_ASSIGN(list, d.vector());
  while (!list.empty()) {
    if (out.epochs_.size() == keep) return fail("stored group: more past epochs than it keeps");
    PastEpoch p;
    MLS_ASSIGN(left_at, list.u64());
    p.left_at_ms = static_cast<int64_t>(left_at);
    MLS_TRY(tls_read(list, p.context));
    MLS_ASSIGN(sds, list.opaque_view());
    if (sds.size() != suite.hash_size())
      return fail("stored group: past sender data secret of the wrong size");
    p.sender_data_secret = SecretBytes(sds);
    MLS_ASSIGN(st, SecretTree::read(suite, list));
    p.secret_tree = std::move(st);
    MLS_ASSIGN(leaves, list.vector());
    while (!leaves.empty()) {
      MLS_ASSIGN(index, leaves.u32());
      std::optional<LeafNode> leaf;
      MLS_TRY(tls::read_optional(leaves, leaf));
      if (!p.leaves.empty() && index <= p.leaves.back().first)
        return fail("stored group: past leaves out of order");
      p.leaves.emplace_back(index, std::move(leaf));
    }
    if (p.context.group_id != current.context.group_id || p.context.cipher_suite != suite.id() ||
        (!out.epochs_.empty() && p.context.epoch != out.epochs_.back().context.epoch + 1)) {
      return fail("stored group: a past epoch out of place");
    }
    out.epochs_.push_back(std::move(p));
  }
  if (!out.epochs_.empty() && out.epochs_.back().context.epoch + 1 != current.context.epoch)
    return fail("stored group: a past epoch out of place");
  return out;
}

// ---- The group's side.

int64_t Group::now_ms() const {
  return (clock_ ? *clock_ : base::system_clock()).now_ms();
}

size_t Group::past_epoch_count() const {
  return past_ ? past_->size() : 0;
}

void Group::keep_left_epoch(const EpochState& next) {
  if (config_.past_epochs == 0 || config_.past_epoch_lifetime == 0) {
    past_.reset();
    return;
  }
  if (!past_) past_ = std::make_unique<PastEpochs>();
  past_->retain(*state_, next.tree, config_, now_ms());
}

Result<bool> Group::expire_past_epochs() {
  if (!past_ || !past_->expire(config_, now_ms())) return false;
  MLS_TRY(save());
  return true;
}

Result<ProcessedMessage> Group::open_past(const PrivateMessage& message) {
  auto stale = [] { return fail_stale("message for an earlier epoch"); };
  // Proposals and commits of an epoch that is over can change nothing any more.
  if (message.content_type != ContentType::application || !past_) return stale();
  if (past_->expire(config_, now_ms())) MLS_TRY(save());
  PastEpoch* p = past_->find(message.epoch);
  if (!p) return stale();

  const CipherSuite& suite = *state_->suite;
  auto leaf_of = [&](LeafIndex i) { return past_->leaf(*p, i, state_->tree); };
  auto in_use = [&](uint32_t leaf) { return leaf_of(leaf) != nullptr; };
  MLS_ASSIGN(dec, unprotect_private(suite, message, p->secret_tree, p->sender_data_secret, in_use));
  const Sender sender = dec.content.content.sender;
  if (sender.index == own_leaf_index()) return fail("message from own leaf");
  const LeafNode& leaf = *leaf_of(sender.index);
  if (!verify_framed_content(suite, dec.content, leaf.signature_key, p->context)) {
    return fail("message signature does not verify");
  }
  ProcessedMessage out;
  out.content_type = ContentType::application;
  out.sender = sender;
  out.sender_credential = leaf.credential;
  out.sender_signature_key = leaf.signature_key;
  out.authenticated_data = std::move(dec.content.content.authenticated_data);
  out.application_data = std::move(std::get<Bytes>(dec.content.content.content));
  out.epoch = p->context.epoch;
  MLS_TRY(save());
  return out;
}

void Group::write_past_epochs(tls::Encoder& e) const {
  e.u8(kPastSection);
  e.u8(kPastSectionVersion);
  e.u32(config_.past_epochs);
  e.u32(config_.past_epoch_lifetime);
  if (past_)
    past_->write(e);
  else
    PastEpochs().write(e);
}

Result<void> Group::read_past_epochs(tls::Decoder& d, const EpochState& current) {
  if (d.empty()) return {};
  MLS_ASSIGN(marker, d.u8());
  MLS_ASSIGN(version, d.u8());
  if (marker != kPastSection || version != kPastSectionVersion)
    return fail("stored group: unknown section");
  MLS_ASSIGN(keep, d.u32());
  MLS_ASSIGN(lifetime, d.u32());
  config_.past_epochs = keep;
  config_.past_epoch_lifetime = lifetime;
  MLS_TRY(mls::context(validate_config(config_), "stored group"));
  MLS_ASSIGN(past, PastEpochs::read(d, current, keep));
  if (past.size() > 0) past_ = std::make_unique<PastEpochs>(std::move(past));
  return {};
}

}  // namespace mls
