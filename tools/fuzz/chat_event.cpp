// ChatEvent and Stamped JSON: whatever is read writes back to text that reads as the
// same value and writes identically again.
#include "fuzz_check.h"
#include "mavo/core/event/chat_event.h"
#include "mavo/core/link.h"

using mavo::fuzz::check;
namespace core = mavo::core;

namespace {

void round_trip_bare(const core::ChatEvent& event) {
  std::string text;
  core::serialize_chat_event(event, text);
  auto again = core::deserialize_bare_chat_event(base::as_bytes(text));
  check(again && *again == event, "event round trip");
  std::string text2;
  core::serialize_chat_event(*again, text2);
  check(text2 == text, "event writes the same text twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = mavo::fuzz::input(data, size);

  if (auto stamped = core::deserialize_stamped(bytes)) {
    const auto text = core::serialize_stamped(stamped->event, stamped->ts);
    auto again = core::deserialize_stamped(text);
    check(again && *again == *stamped, "Stamped round trip");
    check(core::serialize_stamped(again->event, again->ts) == text, "Stamped writes the same text twice");
  }
  if (auto event = core::deserialize_bare_chat_event(bytes)) round_trip_bare(*event);

  // A history top-up comes through the same door; nothing reads as both.
  if (auto top_up = core::decode_history_top_up(bytes); !top_up || *top_up) {
    check(!core::deserialize_stamped(bytes) && !core::deserialize_bare_chat_event(bytes), "a top-up is no event");
    if (top_up) {
      auto again = core::decode_history_top_up(core::encode_history_top_up(**top_up));
      check(again && *again && **again == **top_up, "top-up round trip");
    }
  }

  // The reader on its own, as the event decoder drives it: one value, then the end.
  core::JsonReader reader(mavo::fuzz::text(data, size));
  core::JsonValue value;
  if (reader.read_value(value)) {
    (void)value.describe();
    (void)reader.finish();
  }
  return 0;
}
