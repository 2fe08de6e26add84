#pragma once
// Groups of a few accounts through the relay stand-in, made with group_create.
#include <nlohmann/json.hpp>

#include "../engine/engine_fixture.h"
#include "mavo/core/group/groups.h"
#include "mavo/core/group/perms.h"

using namespace mavo::test;
namespace crypto = mavo::crypto;

inline bool has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A relay that takes no blob.
class RefusesEnqueue : public Forwarding {
 public:
  using Forwarding::Forwarding;
  Task<CoreResult<void>> enqueue(std::string, base::Bytes) const override {
    co_return core_fail(CoreError::Transport, "relay down");
  }
};

class GroupRules : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    reset_slow_mode_for_tests();
  }
  // The owner makes the group with group_create; the others join on their pass.
  std::string create(Account& owner, std::vector<Account*> others, bool channel = false) {
    std::vector<std::string> ids;
    for (auto* o : others) {
      // Each invitation spends a key package; the program tops them up as this does.
      EXPECT_TRUE(run(top_up_key_packages(o->core)).has_value());
      ids.push_back(o->id());
    }
    auto made = run(group_create(owner.c(), "Team", ids, channel));
    EXPECT_TRUE(made.has_value()) << made.error();
    if (!made) return "";
    EXPECT_EQ((*made)["skipped"], nlohmann::json::array());
    std::string chat = (*made)["chatId"];
    for (auto* o : others) {
      o->pass();
      EXPECT_NE(o->c().find_open(chat), nullptr);
    }
    return chat;
  }
  void all_pass(std::vector<Account*> who) {
    for (int round = 0; round < 2; ++round)
      for (auto* a : who) a->pass();
  }
  std::vector<std::string> members(Account& a, const std::string& chat) {
    auto* open = a.c().find_open(chat);
    if (!open) return {};
    return member_identities(crypto::group_members(open->group));
  }
  void ok(GroupResult r) { ASSERT_TRUE(r.has_value()) << r.error(); }
};
