// A member handling received bytes: messages of its group, a Welcome, a peer's key
// package. Alice, Bob and Carol are made once per run; every input starts again from
// Bob's saved state. The input picks an operation and a real message of this run, then
// flips bytes of it (or, for the last choice, is the message itself), so the fuzzer
// reaches past decoding into decryption, signatures and commits.
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "mavo/crypto/credential.h"
#include "mavo/crypto/member.h"

using base::Bytes;
using base::BytesView;
using mavo::fuzz::check;
namespace crypto = mavo::crypto;

namespace {

template <typename T>
T need(crypto::Result<T> r, const char* what) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
  check(r.has_value(), what);
  return std::move(*r);
}

crypto::SigningKey account_key(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::ed25519_signing_key(seed);
}

struct Person {
  explicit Person(uint8_t n)
      : key(account_key(n)), member(need(crypto::Member::create(crypto::account_id(key.public_key()), key), "create")) {}
  crypto::SigningKey key;
  crypto::Member member;
  crypto::Member restore(const Bytes& snapshot) const {
    return need(crypto::Member::restore(member.identity, member.signature_key, snapshot), "restore");
  }
};

enum class Op { Process, Join, AddPeer };

struct Scene {
  Bytes bob_before_join;  // holds the private keys of the key package the Welcome is for
  Bytes bob_joined;
  std::string bob_identity, carol_identity;
  Bytes bob_sig_pub;
  Bytes group_id;
  std::vector<Bytes> messages;  // Welcome, application, commit adding Carol, commit removing Bob, Carol's key package
};

Scene make_scene() {
  Person alice(1), bob(2), carol(3);
  Scene s;
  s.bob_identity = bob.member.identity;
  s.carol_identity = carol.member.identity;
  s.bob_sig_pub = bob.member.signature_key;
  const Bytes bob_kp = need(bob.member.build_key_package(), "key package");
  s.bob_before_join = need(bob.member.snapshot(), "snapshot");

  auto group = need(alice.member.create_group(), "create group");
  s.group_id = group.group_id();
  auto [add_bob, welcome] = need(alice.member.add_peer(group, bob.member.identity, bob_kp), "add Bob");
  auto bob_group = need(bob.member.join_welcome(welcome), "join");
  s.bob_joined = need(bob.member.snapshot(), "snapshot");
  const Bytes alice_at_join = need(alice.member.snapshot(), "snapshot");

  s.messages.push_back(welcome);
  s.messages.push_back(need(alice.member.encrypt_message(group, base::as_bytes("hello Bob")), "encrypt"));
  const Bytes carol_kp = need(carol.member.build_key_package(), "key package");
  s.messages.push_back(need(alice.member.add_peer(group, carol.member.identity, carol_kp), "add Carol").first);
  // The same epoch again, from Alice's saved state: a commit that removes Bob.
  auto alice_again = alice.restore(alice_at_join);
  auto group_again = need(alice_again.load_group(s.group_id), "load");
  s.messages.push_back(need(alice_again.remove_member(group_again, base::as_bytes(bob.member.identity)), "remove Bob"));
  s.messages.push_back(carol_kp);
  return s;
}

const Scene& scene() {
  static const Scene s = make_scene();
  return s;
}

// Each 3 bytes of `edits`: a big-endian offset (taken modulo the size) and a mask to xor.
Bytes edited(Bytes message, BytesView edits) {
  for (size_t i = 0; i + 3 <= edits.size() && !message.empty(); i += 3) {
    const size_t at = ((size_t{edits[i]} << 8) | edits[i + 1]) % message.size();
    message[at] ^= edits[i + 2];
  }
  // One or two bytes left over cut the message short.
  if (const size_t rest = edits.size() % 3; rest != 0 && !message.empty()) {
    message.resize(edits[edits.size() - 1] % message.size());
  }
  return message;
}

crypto::Member restore_bob(const Bytes& snapshot) {
  const Scene& s = scene();
  return need(crypto::Member::restore(s.bob_identity, s.bob_sig_pub, snapshot), "restore Bob");
}

void process(BytesView message) {
  const Scene& s = scene();
  auto bob = restore_bob(s.bob_joined);
  auto group = need(bob.load_group(s.group_id), "load Bob's group");
  auto received = bob.process_message(group, message);
  if (!received) return;
  if (received->staged_commit) {
    if (!bob.merge_commit(group, std::move(*received->staged_commit))) return;
  }
  // A group that took the message must still work.
  (void)bob.encrypt_message(group, base::as_bytes("after"));
}

void join(BytesView welcome) {
  auto bob = restore_bob(scene().bob_before_join);
  auto group = bob.join_welcome(welcome);
  if (group) (void)bob.encrypt_message(*group, base::as_bytes("joined"));
}

void add_peer(BytesView key_package) {
  const Scene& s = scene();
  auto bob = restore_bob(s.bob_joined);
  auto group = need(bob.load_group(s.group_id), "load Bob's group");
  (void)bob.add_peer(group, s.carol_identity, key_package);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)scene();
  return 0;
}

// Byte 0: the operation (process, join, add a peer). Byte 1: which message of the run,
// or past the last one, the rest of the input as it stands. Then the edits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Scene& s = scene();
  const auto op = static_cast<Op>(data[0] % 3);
  const size_t pick = data[1] % (s.messages.size() + 1);
  const BytesView rest = mavo::fuzz::input(data + 2, size - 2);
  const Bytes message = pick < s.messages.size() ? edited(s.messages[pick], rest) : Bytes(rest.begin(), rest.end());
  switch (op) {
    case Op::Process: process(message); break;
    case Op::Join: join(message); break;
    case Op::AddPeer: add_peer(message); break;
  }
  return 0;
}
