// The relay's binary frames and the names that reach it from outside: a request frame
// that decodes encodes back to the same bytes, a reply survives its round trip, and the
// mailbox and identity parsers take any text.
#include "fuzz_check.h"
#include "mavo/wire/frames.h"
#include "mavo/wire/relay_auth.h"

using mavo::fuzz::check;
namespace wire = mavo::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto frame = mavo::fuzz::input(data, size);

  if (auto request = wire::decode_request(frame)) {
    const auto again = wire::encode_request(*request);
    check(std::equal(again.begin(), again.end(), frame.begin(), frame.end()),
          "a request frame holds exactly its fields");
  }
  if (auto reply = wire::decode_reply(frame)) {
    auto again = wire::decode_reply(wire::encode_reply(*reply));
    check(again && *again == *reply, "reply round trip");
    (void)wire::reply_debug(*reply);
  }

  const auto text = mavo::fuzz::text(data, size);
  (void)wire::mailbox_peer(text);
  (void)wire::dequeue_inbox(text);
  (void)wire::identity_public_key(text);
  return 0;
}
