// mavo-transport-stand-in: answers like the transport sidecar for tests. It reads the
// SOCKS inbound's port from its configuration and serves SOCKS5 there, connecting each
// request straight to its (loopback) target. The configuration's "stand_in" member
// picks a misbehaviour:
//   "fail"                 exit with status 1 at once
//   "hang"                 run without ever opening the port
//   {"listen_port": N}     open port N instead of the inbound's
//   {"hosts": {HOST: IP}}  send requests for HOST (a name or an address) to IP
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "mavo/tools/socks5_proxy.h"

namespace {

int fail(const std::string& why) {
  std::cerr << "mavo-transport-stand-in: " << why << "\n";
  return 1;
}

std::optional<uint16_t> port_of(const nlohmann::json& v) {
  if (!v.is_number_unsigned() || v.get<uint64_t>() == 0 || v.get<uint64_t>() > 65535) return std::nullopt;
  return static_cast<uint16_t>(v.get<uint64_t>());
}

void wait_for_termination() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") {
    std::cerr << "usage: mavo-transport-stand-in run -c FILE\n";
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::ifstream in(argv[3], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  auto config = nlohmann::json::parse(text.str(), nullptr, false);
  if (config.is_discarded() || !config.is_object()) return fail("the configuration is not a JSON object");

  mavo::tools::Socks5ProxyOptions options;
  std::optional<uint16_t> port;
  if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array()) {
    for (const auto& inbound : *inbounds) {
      if (!inbound.is_object() || inbound.value("type", "") != "socks") continue;
      if (inbound.value("listen", "127.0.0.1") != "127.0.0.1") return fail("listens on loopback only");
      if (auto p = inbound.find("listen_port"); p != inbound.end()) port = port_of(*p);
      break;
    }
  }
  if (auto mode = config.find("stand_in"); mode != config.end()) {
    if (*mode == "fail") return fail("told to fail");
    if (*mode == "hang") {
      wait_for_termination();
      return 0;
    }
    if (mode->is_object()) {
      if (auto p = mode->find("listen_port"); p != mode->end()) port = port_of(*p);
      if (auto hosts = mode->find("hosts"); hosts != mode->end() && hosts->is_object()) {
        for (const auto& [name, ip] : hosts->items()) {
          if (ip.is_string()) options.hosts[name] = ip.get<std::string>();
        }
      }
    }
  }
  if (!port) return fail("no SOCKS inbound with a port");
  options.port = *port;
  try {
    mavo::tools::Socks5Proxy proxy(std::move(options));
    std::cout << "mavo-transport-stand-in: socks on 127.0.0.1:" << proxy.port() << std::endl;
    wait_for_termination();
  } catch (const std::exception& e) {
    return fail(std::string("cannot listen: ") + e.what());
  }
  return 0;
}
