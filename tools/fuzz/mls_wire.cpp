// MLS wire structures: the first byte picks a structure; whatever decodes encodes back
// to exactly the input and decodes again to the same value. A ratchet tree that decodes
// is also checked for its shape and turned back into its wire form.
#include <array>

#include "fuzz_check.h"
#include "mls/crypto.h"
#include "mls/messages.h"
#include "mls/public_tree.h"

using mavo::fuzz::check;

namespace {

template <typename T>
void round_trip(base::BytesView input) {
  auto value = mls::decode<T>(input);
  if (!value) return;
  auto bytes = mls::serialize(*value);
  check(bytes.has_value(), "a decoded structure encodes");
  check(std::equal(bytes->begin(), bytes->end(), input.begin(), input.end()),
        "a structure encodes back to the bytes it came from");
  auto again = mls::decode<T>(*bytes);
  check(again && *again == *value, "a structure decodes to the same value again");
}

const mls::CipherSuite& suite() { return **mls::cipher_suite(mls::kX25519Aes128GcmSha256Ed25519); }

void tree(base::BytesView input) {
  round_trip<mls::RatchetTree>(input);
  auto public_tree = mls::PublicTree::decode(suite(), input);
  if (!public_tree) return;
  auto wire = public_tree->to_wire();
  auto again = mls::PublicTree::from_wire(suite(), wire);
  check(again && again->to_wire() == wire, "a tree's wire form reads back");
}

void message_prefix(base::BytesView input) {
  auto message = mls::decode_mls_message_prefix(input);
  if (!message) return;
  auto again = mls::decode<mls::MlsMessage>(mls::encode(*message));
  check(again && *again == *message, "a message read from a prefix round-trips");
}

// Fixed order: the seeds name structures by their index here.
using Decoder = void (*)(base::BytesView);
constexpr std::array<Decoder, 24> kDecoders = {
    round_trip<mls::MlsMessage>,       round_trip<mls::KeyPackage>,
    round_trip<mls::LeafNode>,         tree,
    round_trip<mls::GroupInfo>,        round_trip<mls::Welcome>,
    round_trip<mls::GroupSecrets>,     round_trip<mls::PublicMessage>,
    round_trip<mls::PrivateMessage>,   round_trip<mls::Commit>,
    round_trip<mls::Proposal>,         round_trip<mls::Add>,
    round_trip<mls::Update>,           round_trip<mls::Remove>,
    round_trip<mls::PreSharedKey>,     round_trip<mls::ReInit>,
    round_trip<mls::ExternalInit>,     round_trip<mls::GroupContextExtensions>,
    round_trip<mls::FramedContent>,    round_trip<mls::GroupContext>,
    round_trip<mls::UpdatePath>,       round_trip<mls::SenderData>,
    round_trip<mls::ExternalSenders>,  message_prefix,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kDecoders[data[0] % kDecoders.size()](mavo::fuzz::input(data + 1, size - 1));
  return 0;
}
