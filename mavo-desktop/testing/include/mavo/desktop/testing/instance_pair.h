#pragma once
// Two `Mavo --headless` instances beside one relay stand-in, for end-to-end tests of
// anything two users do through the relay. Each instance has its own XDG folders (and,
// when asked, its own session bus and keyring) and starts with the relay address set.
//
//   auto pair = InstancePair::start(dir / "pair");
//   ASSERT_TRUE(pair) << pair.error();
//   auto& [a, b] = (*pair)->instances();
//   a.call("app_info"); ...
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/relay_process.h"

namespace mavo::desktop::testing {

class InstancePair {
 public:
  struct Options {
    bool keyring = false;                                    // see HeadlessProcess::Options
    std::vector<std::pair<std::string, std::string>> env;   // for both instances
    std::vector<std::string> relay_args;                     // added to the relay's command line
  };
  struct Instances {
    HeadlessProcess& a;
    HeadlessProcess& b;
  };

  // The relay keeps its data and its request log ("relay.log") in folder/"relay"; the
  // instances live in folder/"a" and folder/"b".
  static std::expected<std::unique_ptr<InstancePair>, std::string> start(const std::filesystem::path& folder,
                                                                        Options options);
  static std::expected<std::unique_ptr<InstancePair>, std::string> start(const std::filesystem::path& folder);

  Instances instances() { return {*a_, *b_}; }
  HeadlessProcess& a() { return *a_; }
  HeadlessProcess& b() { return *b_; }
  tools::RelayProcess& relay() { return *relay_; }
  std::string relay_url() const { return relay_->http_url(); }
  // The relay's log lines so far, one per request it answered.
  std::vector<std::string> relay_log() const;
  // Ends both instances (closing their input) and gives their exit codes.
  std::pair<int, int> finish();

 private:
  InstancePair() = default;
  std::filesystem::path log_;
  std::unique_ptr<tools::RelayProcess> relay_;
  std::unique_ptr<HeadlessProcess> a_, b_;
};

}  // namespace mavo::desktop::testing
