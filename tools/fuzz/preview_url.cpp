// The reading of a link that the guarded fetch is given, which decides the host that is
// checked: any target it yields names an ASCII host (the name that is looked up) and
// reads again, from its own address, as the same target.
#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "mavo/core/fetch/guarded_fetch.h"

using mavo::fuzz::check;
namespace core = mavo::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto target = core::preview_target(mavo::fuzz::text(data, size));
  if (!target) return 0;
  check(!target->host.empty(), "a target has a host");
  check(std::none_of(target->host.begin(), target->host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
        "the host checked is the ASCII name looked up");
  check(core::preview_target(target->url) == target, "a target reads again as itself");
  return 0;
}
