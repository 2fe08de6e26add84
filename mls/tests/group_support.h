/*
 * Sets up clients and small groups for tests and moves messages between them. A Client starts with
 * its group empty; create() or join() fills it, and the other steps need it filled. start_pair()
 * runs the whole add, merge and join sequence, after which expect_message() can send text in
 * either direction. Messages are mostly passed through roundtrip(), so the receiver works from
 * decoded bytes and not from the sender's object.
 */
#pragma once
// Clients and groups for the group tests: each client with its own storage and keys.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "mls/group.h"
#include "mls/key_package_builder.h"

namespace mls_test {

using base::Bytes;
using namespace mls;

inline const CipherSuite& suite() { return **cipher_suite(kX25519Aes128GcmSha256Ed25519); }

// One client: its storage, signature key and credential.
struct Client {
  explicit Client(std::string name) : signer(suite().generate_signature_key()),
                                      credential(Credential::basic(base::to_bytes(name))) {}
  StorageProvider storage;
  SignaturePrivateKey signer;
  Credential credential;
  std::optional<Group> group;

  KeyPackage key_package() {
    KeyPackageOptions o;
    o.capabilities = default_capabilities(suite().id());
    o.lifetime = lifetime_from_now(3600, 86400);
    return *build_key_package(suite(), storage, signer, credential, o);
  }
  void create(GroupConfig config = {}) {
    CreateGroupOptions o;
    o.config = config;
    o.capabilities = default_capabilities(suite().id());
    o.lifetime = lifetime_from_now(3600, 86400);
    auto g = Group::create(storage, suite(), signer, credential, o);
    // A failed ASSERT leaves this helper but not the test that called it, which then goes on with
    // group still empty.
    ASSERT_TRUE(g) << g.error().text;
    group.emplace(std::move(*g));
  }
  void join(const MlsMessage& welcome, GroupConfig config = {}) {
    JoinOptions o;
    o.config = config;
    auto g = Group::join(storage, std::get<Welcome>(welcome.body), o);
    ASSERT_TRUE(g) << g.error().text;
    group.emplace(std::move(*g));
  }
  // For a commit made by another member: processing stages it and the merge puts it in force. The
  // committer itself calls merge_pending_commit() instead.
  void apply(const MlsMessage& commit) {
    auto p = group->process_message(commit);
    ASSERT_TRUE(p) << p.error().text;
    ASSERT_TRUE(p->staged_commit);
    auto m = group->merge_staged_commit(std::move(*p->staged_commit));
    ASSERT_TRUE(m) << m.error().text;
  }
};

inline MlsMessage roundtrip(const MlsMessage& m) { return *decode<MlsMessage>(encode(m)); }

// a creates a group and adds b, who joins from the Welcome.
inline void start_pair(Client& a, Client& b) {
  a.create();
  KeyPackage kb = b.key_package();
  // b can join once a has merged, so that both stand in the epoch the add began.
  auto add = a.group->add_members(a.signer, std::span(&kb, 1));
  ASSERT_TRUE(add) << add.error().text;
  ASSERT_TRUE(a.group->merge_pending_commit());
  b.join(roundtrip(*add->welcome));
}

inline void expect_message(Client& from, Client& to, const std::string& text) {
  auto ct = from.group->encrypt_application(from.signer, base::as_bytes(text));
  ASSERT_TRUE(ct) << ct.error().text;
  auto pt = to.group->process_message(roundtrip(*ct));
  ASSERT_TRUE(pt) << pt.error().text;
  EXPECT_EQ(pt->content_type, ContentType::application);
  EXPECT_EQ(base::to_string(pt->application_data), text);
}

}  // namespace mls_test
