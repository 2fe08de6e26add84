#include "past_epochs.h"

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

void PastEpochs::retain(EpochState& left, const GroupConfig& config, int64_t now_ms) {
  expire(config, now_ms);
  PastEpoch p;
  p.context = std::move(left.context);
  p.tree = std::move(left.tree);
  p.tree_bytes = p.tree.encode();
  p.sender_data_secret = std::move(left.secrets.sender_data_secret);
  p.secret_tree = std::move(left.secret_tree);
  p.left_at_ms = now_ms;
  epochs_.push_back(std::move(p));
  while (epochs_.size() > config.past_epochs) epochs_.erase(epochs_.begin());
}

bool PastEpochs::expire(const GroupConfig& config, int64_t now_ms) {
  return std::erase_if(epochs_, [&](const PastEpoch& p) { return expired(p, config, now_ms); }) > 0;
}

PastEpoch* PastEpochs::find(uint64_t epoch) {
  for (auto& p : epochs_)
    if (p.context.epoch == epoch) return &p;
  return nullptr;
}

void PastEpochs::write(tls::Encoder& e) const {
  e.vector([&] {
    for (const auto& p : epochs_) {
      e.u64(static_cast<uint64_t>(p.left_at_ms));
      tls_write(e, p.context);
      e.opaque(p.tree_bytes);
      e.opaque(p.sender_data_secret);
      p.secret_tree.write(e);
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
    // Oldest first, each before the current one, all of this group.
    const uint64_t after = out.epochs_.empty() ? 0 : out.epochs_.back().context.epoch + 1;
    if (p.context.group_id != current.context.group_id || p.context.cipher_suite != suite.id() ||
        p.context.epoch < after || p.context.epoch >= current.context.epoch) {
      return fail("stored group: a past epoch out of place");
    }
    MLS_TRY(tls::read_opaque(list, p.tree_bytes));
    MLS_ASSIGN(tree, PublicTree::decode(suite, p.tree_bytes));
    p.tree = std::move(tree);
    MLS_ASSIGN(sds, list.opaque_view());
    if (sds.size() != suite.hash_size())
      return fail("stored group: past sender data secret of the wrong size");
    p.sender_data_secret = SecretBytes(sds);
    MLS_ASSIGN(st, SecretTree::read(suite, list));
    p.secret_tree = std::move(st);
    out.epochs_.push_back(std::move(p));
  }
  return out;
}

// ---- The group's side.

int64_t Group::now_ms() const {
  return (clock_ ? *clock_ : base::system_clock()).now_ms();
}

size_t Group::past_epoch_count() const {
  return past_ ? past_->size() : 0;
}

void Group::keep_left_epoch() {
  if (config_.past_epochs == 0 || config_.past_epoch_lifetime == 0) {
    past_.reset();
    return;
  }
  if (!past_) past_ = std::make_unique<PastEpochs>();
  past_->retain(*state_, config_, now_ms());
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
  auto in_use = [&](uint32_t leaf) { return p->tree.leaf(leaf) != nullptr; };
  MLS_ASSIGN(dec, unprotect_private(suite, message, p->secret_tree, p->sender_data_secret, in_use));
  const Sender sender = dec.content.content.sender;
  if (sender.index == own_leaf_index()) return fail("message from own leaf");
  const LeafNode& leaf = *p->tree.leaf(sender.index);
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
