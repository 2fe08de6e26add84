// The Updater's plan text: any bytes are parsed or refused as not UTF-8, and the
// trimming helper returns a piece of its input.
#include "fuzz_check.h"
#include "mavo/updater/plan.hpp"

using mavo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = mavo::fuzz::text(data, size);
  auto plan = mavo::updater::parse_plan(text);
  check(plan.has_value() == mavo::updater::is_valid_utf8(text), "refused exactly when not UTF-8");

  // The helpers are public and take any text, valid UTF-8 or not.
  const auto trimmed = mavo::updater::trim_white_space(text);
  check(trimmed.empty() || (trimmed.data() >= text.data() &&
                            trimmed.data() + trimmed.size() <= text.data() + text.size()),
        "trimmed text lies inside the input");
  (void)mavo::updater::parse_pid(text);
  return 0;
}
