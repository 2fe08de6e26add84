/*
 * Brings up a relay and then two headless instances pointed at it, each in a subfolder of its own.
 * The relay has to run first, because its URL goes into the environment of both instances. Members
 * are destroyed in reverse order of declaration, so the instances go away before the relay they
 * talk to.
 */
#include "mavo/desktop/testing/instance_pair.h"

#include <fstream>

namespace mavo::desktop::testing {

std::expected<std::unique_ptr<InstancePair>, std::string> InstancePair::start(const std::filesystem::path& folder,
                                                                             Options o) {
  if (!tools::RelayProcess::available()) return std::unexpected("the relay stand-in is not built");
  std::unique_ptr<InstancePair> p(new InstancePair());
  p->log_ = folder / "relay" / "relay.log";
  // The same path goes to the relay and stays in log_, so relay_log() reads the file the relay was
  // told to write.
  std::vector<std::string> relay_args = {"--log", p->log_.string()};
  relay_args.insert(relay_args.end(), o.relay_args.begin(), o.relay_args.end());
  auto relay = tools::RelayProcess::start(folder / "relay", std::move(relay_args));
  if (!relay) return std::unexpected("relay: " + relay.error());
  p->relay_ = std::move(*relay);
  // Slots are pointers so one body fills both members; a failure on "b" returns early, and
  // destroying p takes down "a" and the relay too.
  for (auto [slot, name] : {std::pair{&p->a_, "a"}, std::pair{&p->b_, "b"}}) {
    HeadlessProcess::Options ho;
    ho.data_home = folder / name;
    ho.keyring = o.keyring;
    ho.env = o.env;
    ho.env.emplace_back("MAVO_RELAY_URL", p->relay_->http_url());
    std::filesystem::create_directories(ho.data_home);
    auto started = HeadlessProcess::start(std::move(ho));
    if (!started) return std::unexpected(std::string("instance ") + name + ": " + started.error());
    *slot = std::move(*started);
  }
  return p;
}

std::expected<std::unique_ptr<InstancePair>, std::string> InstancePair::start(const std::filesystem::path& folder) {
  return start(folder, Options{});
}

std::vector<std::string> InstancePair::relay_log() const {
  std::vector<std::string> lines;
  // A log that cannot be opened gives an empty list, not an error.
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Braces evaluate left to right, so a has ended before b's input is closed.
std::pair<int, int> InstancePair::finish() { return {a_->finish(), b_->finish()}; }

}  // namespace mavo::desktop::testing
