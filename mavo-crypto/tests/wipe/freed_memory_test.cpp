// Secrets of a group never stay behind in freed memory: this program replaces the global
// allocation functions so that every block freed while a search is on can be looked at.
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include "mavo/crypto/member.h"

namespace {

// Atomic, as blocks may be freed on other threads while a search is on.
std::atomic<bool> g_search{false};
// Static storage, so the reference copy is not itself in a block that gets freed.
std::array<uint8_t, 32> g_secret{};
std::atomic<int> g_found{0};

// Searches the block's whole usable size, which can exceed what was asked for, and at every
// offset. A block counts once however many copies it holds, and only an unbroken run of all 32
// bytes matches.
void look_at(void* p) {
  if (!p || !g_search.load(std::memory_order_relaxed)) return;
  if (memmem(p, malloc_usable_size(p), g_secret.data(), g_secret.size())) ++g_found;
}

}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept {
  // Must come before the free, after which the block may no longer be read. The other forms of
  // delete forward here, so each block is looked at once.
  look_at(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

using base::Bytes;
using base::BytesView;
using namespace mavo::crypto;

// Counts the freed blocks holding the secret while `f` runs.
template <typename F>
int freed_copies(BytesView secret, F&& f) {
  // Needs at least 32 bytes in `secret`. The pattern and the counter are set before the search
  // goes on, so earlier frees do not count.
  std::copy_n(secret.begin(), g_secret.size(), g_secret.begin());
  g_found = 0;
  g_search = true;
  f();
  g_search = false;
  return g_found.load();
}

struct Fixture {
  Fixture() {
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    member.emplace(*Member::create("wiped", ed25519_signing_key(seed)));
    group.emplace(*member->create_group());
    Bytes a = group->epoch_authenticator();
    std::copy(a.begin(), a.end(), secret.begin());
    // Wiped although no search is on yet: a later block could reuse this memory and still carry
    // the old bytes when it is freed during a search.
    base::secure_zero(a);
  }
  BytesView view() const { return secret; }
  std::optional<Member> member;
  std::optional<mls::Group> group;
  std::array<uint8_t, 32> secret{};  // the epoch authenticator, held outside the heap
};

TEST(FreedMemory, NoCopyOfAnEpochSecretIsLeftBehind) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {"saving a group with a pending commit",
       [](Fixture& f) {
         // A failed ASSERT leaves only this lambda, so freed_copies still switches the search off.
         ASSERT_TRUE(f.group->commit(f.member->key_pair));
         f.group->clear_pending_commit();
       }},
      {"loading a group", [](Fixture& f) { ASSERT_TRUE(f.member->load_group(f.group->group_id())); }},
      {"a group id already in use",
       [](Fixture& f) {
         mls::CreateGroupOptions o = member_group_options();
         // Reusing the id of the existing group makes create fail, so the frees of its error path
         // are searched.
         o.group_id = f.group->group_id();
         ASSERT_FALSE(mls::Group::create(*f.member->provider, f.group->suite(), f.member->key_pair,
                                         f.member->credential, o));
       }},
      {"a snapshot",
       [](Fixture& f) {
         Bytes snap = *f.member->snapshot();
         // The returned bytes are the caller's to wipe; what is counted then comes from inside
         // snapshot().
         base::secure_zero(snap);
       }},
      {"a restore that fails half-way",
       [](Fixture& f) {
         // The search is off while the input is prepared and again while it is wiped, so only the
         // frees inside restore count.
         g_search = false;
         Bytes snap = *f.member->snapshot();
         // Without its last 8 bytes the snapshot is incomplete, so restore has to give up and
         // release what it had read.
         Bytes cut(snap.begin(), snap.end() - 8);
         base::secure_zero(snap);
         g_search = true;
         ASSERT_FALSE(Member::restore(f.member->identity, f.member->signature_key, cut));
         g_search = false;
         base::secure_zero(cut);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new fixture for each case, as the cases change the group; it is destroyed after the search
    // has ended.
    Fixture f;
    EXPECT_EQ(freed_copies(f.view(), [&] { k.run(f); }), 0);
  }
  // The search does find a copy freed unwiped.
  Fixture f;
  // A control for the zeros above: the vector is freed unwiped inside the search and must count as
  // exactly one block.
  EXPECT_EQ(freed_copies(f.view(), [&] { Bytes copy = f.group->epoch_authenticator(); }), 1);
}

}  // namespace
