#pragma once
// Accounts of the engine's tests (a Client over the relay stand-in, run as a child
// process), with the chat commands called as the dispatcher calls them.
#include "../../../mavo-core/tests/engine/engine_fixture.h"
#include "mavo/core/group/perms.h"
#include "mavo/desktop/commands/chat/chat_local.h"

namespace mavo::test {

namespace dk = mavo::desktop;
using dk::CommandResult;

class ChatCommands : public RelayTest {
 protected:
  static CommandResult call(asio::awaitable<CommandResult> task) { return run(std::move(task)); }
  static std::string error_of(const CommandResult& r) { return r ? std::string("(answered ") + r->dump() + ")" : r.error(); }

  // A stored text message, as a received one would be.
  static void put_text(Client& c, std::string_view chat, std::string_view id, std::string_view body, int64_t ts,
                       std::string_view sender = "MAVO-PEER") {
    auto r = c.store->insert_text_message(chat, id, sender, body, ts, "");
    ASSERT_TRUE(r && *r) << (r ? "duplicate" : r.error().message());
  }
  static int64_t count(Client& c, std::string_view sql, std::string_view param) {
    SqlValue p[] = {param};
    auto n = c.store->connection().query_row<int64_t>(sql, p, +[](const SqlRow& r) { return row_get_i64(r, 0); });
    return n && *n ? **n : -1;
  }
  // A chat whose row names another owner, so the posting rules apply to this account.
  static void owned_by_other(Client& c, const std::string& chat_id, std::string_view perms) {
    ASSERT_TRUE(c.store->set_chat_owner(chat_id, "MAVO-SOMEONE-ELSE"));
    ASSERT_TRUE(c.store->set_chat_perms(chat_id, perms));
  }
};

}  // namespace mavo::test
