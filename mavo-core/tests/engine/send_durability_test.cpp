// What a send leaves on disk at each moment a process could die: the files are copied
// the way a killed process leaves them (written, not necessarily synced), then an
// account is started again from the copy.
#include "engine_fixture.h"

using namespace mavo::test;

namespace {

// Copies the sender's store at the moment each enqueue starts, then forwards it; with
// `lose_reply` the relay takes the blob but the sender hears of a failure.
class CrashImageAtEnqueue final : public Forwarding {
 public:
  CrashImageAtEnqueue(std::unique_ptr<RelayTransport> inner, fs::path db, fs::path image)
      : Forwarding(std::move(inner)), db_(std::move(db)), image_(std::move(image)) {}
  bool lose_reply = false;

  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    copy_store(db_, image_);
    auto r = co_await inner_->enqueue(std::move(mailbox), std::move(payload));
    if (r && lose_reply) co_return std::unexpected(CoreError(CoreError::Transport, "reply lost"));
    co_return r;
  }

 private:
  fs::path db_, image_;
};

}  // namespace

class SendDurability : public RelayTest {
 protected:
  std::string start_direct(Account& a, Account& b) {
    std::string chat_id = direct_chat_id(a.id(), b.id());
    auto& chat = start_chat(a.c(), chat_id);
    EXPECT_TRUE(run(a.c().add_member(chat, b.id())));
    b.pass();
    a.pass();
    return chat_id;
  }
  // Alice's transport copies her store into `image` at every enqueue.
  CrashImageAtEnqueue& watch(Account& a, const fs::path& image) {
    auto t = std::make_unique<CrashImageAtEnqueue>(std::move(a.c().transport), a.db, image);
    auto& out = *t;
    a.c().transport = std::move(t);
    return out;
  }
};

// Killed while the ciphertext is on its way: the next start must not encrypt again
// with the key and nonce of that generation, or Bob could not read what follows.
TEST_F(SendDurability, AStartAfterACrashAtTheEnqueueNeverReusesTheGeneration) {
  auto& alice = account(80);
  auto& bob = account(81);
  const std::string chat_id = start_direct(alice, bob);
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "before", {}, false)));
  const fs::path image = dir_ / "image";
  watch(alice, image);
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "in flight", {}, false)));

  restart_from(alice, image);
  // The message in flight was not stored yet when the process died.
  auto at_restart = alice.texts(chat_id);
  ASSERT_EQ(at_restart.size(), 1u);
  EXPECT_EQ(at_restart[0].body, "before");
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "after restart", {}, false)));

  EXPECT_TRUE(bob.pass());
  EXPECT_TRUE(bob.c().find_open(chat_id)->buffered.empty());
  std::vector<std::string> got;
  for (const auto& m : bob.texts(chat_id)) got.push_back(m.body);
  EXPECT_EQ(got, (std::vector<std::string>{"before", "in flight", "after restart"}));
}

// A send whose every enqueue failed in the sender's eyes stores no message, yet its
// generation is spent on disk: the relay may have taken the blob all the same.
TEST_F(SendDurability, AFailedSendStoresNothingButSpendsItsGeneration) {
  auto& alice = account(82);
  auto& bob = account(83);
  const std::string chat_id = start_direct(alice, bob);
  const fs::path image = dir_ / "image";
  auto& t = watch(alice, image);
  t.lose_reply = true;
  auto failed = run(alice.c().send_text(*alice.c().find_open(chat_id), "taken anyway", {}, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Transport);
  EXPECT_TRUE(alice.texts(chat_id).empty());

  restart_from(alice, image);
  EXPECT_TRUE(alice.texts(chat_id).empty());
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "next", {}, false)));
  EXPECT_TRUE(bob.pass());
  EXPECT_TRUE(bob.c().find_open(chat_id)->buffered.empty());
  std::vector<std::string> got;
  for (const auto& m : bob.texts(chat_id)) got.push_back(m.body);
  EXPECT_EQ(got, (std::vector<std::string>{"taken anyway", "next"}));
}

// Once a send has returned, its message is in the files a killed process leaves.
TEST_F(SendDurability, ASentMessageIsInTheFilesWhenTheSendReturns) {
  auto& alice = account(84);
  auto& bob = account(85);
  const std::string chat_id = start_direct(alice, bob);
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "one", {}, false)));
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "two", {}, false)));
  const fs::path image = dir_ / "image";
  copy_store(alice.db, image);
  restart_from(alice, image);
  auto texts = alice.texts(chat_id);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].body, "two");
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "three", {}, false)));
  EXPECT_TRUE(bob.pass());
  EXPECT_EQ(bob.texts(chat_id).size(), 3u);
}

// The store refuses the local copy of a message that went out: the send answers success
// (a failure would have it sent again) and the copy waits on disk; the next pass stores
// it once, also after a crash, and tells the front end nothing it did not know.
TEST_F(SendDurability, ASentMessageWhoseCopyFailsIsStoredByTheNextPass) {
  auto& alice = account(86);
  auto& bob = account(87);
  const std::string chat_id = start_direct(alice, bob);
  refuse_inserts(alice.c(), "refuse_copy", "messages");
  auto id = run(alice.c().send_text(*alice.c().find_open(chat_id), "kept", {}, false));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_TRUE(alice.texts(chat_id).empty());
  EXPECT_TRUE(bob.pass());
  ASSERT_EQ(bob.texts(chat_id).size(), 1u);

  const fs::path image = dir_ / "image";
  copy_store(alice.db, image);
  restart_from(alice, image);
  const size_t events = alice.sink.named("chat:event").size();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(alice.pass());
  auto texts = alice.texts(chat_id);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].msg_id, *id);
  EXPECT_EQ(texts[0].body, "kept");
  EXPECT_EQ(texts[0].sender, alice.id());
  EXPECT_EQ(alice.sink.named("chat:event").size(), events);
}

// When the copy cannot even be kept, the send says that the message went out unsaved.
// The own copy is kept before the ciphertext leaves: when even that cannot be written,
// nothing is sent, so the peer never has a message its sender lacks.
TEST_F(SendDurability, AMessageThatCannotBeKeptIsNotSent) {
  auto& alice = account(88);
  auto& bob = account(89);
  const std::string chat_id = start_direct(alice, bob);
  refuse_inserts(alice.c(), "refuse_copy", "messages");
  refuse_inserts(alice.c(), "refuse_keep", "kv WHEN NEW.key LIKE 'unsaved-sent:%'");
  auto r = run(alice.c().send_text(*alice.c().find_open(chat_id), "lost here", {}, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Storage);
  EXPECT_EQ(r.error().message(), "local storage: database or disk is full");
  EXPECT_TRUE(bob.pass());
  EXPECT_TRUE(bob.texts(chat_id).empty());
  EXPECT_TRUE(alice.texts(chat_id).empty());
}
