// The readers of the invitation and join-request mailboxes: whatever reads as an
// envelope writes back to one that reads the same; nothing crashes either reader.
#include "fuzz_check.h"
#include "mavo/core/group/welcome.h"

using mavo::fuzz::check;
namespace core = mavo::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = mavo::fuzz::input(data, size);
  if (auto parsed = core::parse_welcome_envelope(bytes)) {
    auto& [meta, welcome] = *parsed;
    auto again = core::parse_welcome_envelope(core::build_welcome_envelope(meta, welcome));
    check(again.has_value(), "a written envelope reads");
    check(again->first == meta && again->second == welcome, "envelope round trip");
  }
  (void)core::read_join_request(bytes);
  return 0;
}
