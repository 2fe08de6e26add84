#pragma once
// Account sessions against the relay stand-in, run as a child process: installations
// with their own folders and in-memory keyrings, and a way to run the commands' tasks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sstream>

#include "account_test_util.h"
#include "mavo/desktop/commands/account/link.h"
#include "mavo/desktop/commands/account/session.h"
#include "mavo/desktop/states/link_state.h"
#include "mavo/desktop/testing/run.h"
#include "mavo/tools/relay_process.h"

namespace mavo::desktop::testing {


inline std::vector<std::string> words(std::string_view phrase) {
  std::vector<std::string> out;
  std::istringstream in{std::string(phrase)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One installation: its own folders, keyring and session.
struct Device {
  explicit Device(const std::filesystem::path& root) {
    services.keyring = std::make_unique<MemoryKeyring>();
    services.device_keys = file_device_key_store(root / "keys");
    services.folders = DataFolders::fixed(root / "app");
    services.slot.set("");
  }
  MemoryKeyring& keyring() { return static_cast<MemoryKeyring&>(*services.keyring); }
  // The loaded Client; the test holds no other lock while it calls this.
  core::Client& client() {
    auto guard = core.try_lock();
    EXPECT_TRUE(guard && *guard);
    return *guard->client();
  }
  AccountServices services;
  core::CoreState core;
  LinkState link;
};

// The new device's side of a link the test lets through: the offered payload accepted as
// soon as it came (its code is checked by the tests about codes). Errors pass as they are.
inline CommandResult accept_link(Device& d, RelaySettings net, uint64_t wait_secs = 5) {
  auto offer = run(link_poll(d.services, d.core, d.link, net, wait_secs));
  if (!offer || !offer->is_object()) return offer;
  return run(link_confirm(d.services, d.core, d.link, net, true));
}

class RelaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = tools::RelayProcess::start(dir.path() / "relay");
    ASSERT_TRUE(started) << started.error();
    relay_process = std::move(*started);
    relay.set(relay_process->http_url());
  }
  RelaySettings net() { return {relay, proxy, transport}; }

  TempDir dir;
  std::unique_ptr<tools::RelayProcess> relay_process;
  core::RelayState relay;
  core::ProxyState proxy;
  core::TransportState transport;
};

}  // namespace mavo::desktop::testing
