// The relay's binary frames and the names that reach it from outside: a request frame
// that decodes encodes back to the same bytes, a reply survives its round trip, and the
// mailbox and identity parsers take any text.
#include "fuzz_check.h"
#include "mavo/wire/frames.h"
#include "mavo/wire/relay_auth.h"

using mavo::fuzz::check;
namespace core = mavo::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto frame = mavo::fuzz::input(data, size);

  if (auto request = core::decode_request(frame)) {
    const auto again = core::encode_request(*request);
    check(std::equal(again.begin(), again.end(), frame.begin(), frame.end()),
          "a request frame holds exactly its fields");
  }
  if (auto reply = core::decode_reply(frame)) {
    auto again = core::decode_reply(core::encode_reply(*reply));
    check(again && *again == *reply, "reply round trip");
    (void)core::reply_debug(*reply);
  }

  const auto text = mavo::fuzz::text(data, size);
  (void)core::mailbox_peer(text);
  (void)core::dequeue_inbox(text);
  (void)core::identity_public_key(text);
  return 0;
}
