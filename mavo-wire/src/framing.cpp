/*
 * Puts a 4-byte big-endian length in front of a frame and supplies the Boost error category that
 * gives framing errors their text.
 */
#include "mavo/wire/framing.h"

#include "base/endian.h"

namespace mavo::wire {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mavo.framing"; }
  std::string message(int ev) const override {
    if (ev == static_cast<int>(FramingErrc::frame_too_large)) return "frame too large";
    return "framing error";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& framing_category() {
  // One static instance serves every caller: Boost tells categories apart by address unless they
  // carry an id, so codes built on separate instances would not compare equal.
  static const FramingCategory cat;
  return cat;
}

base::Bytes length_prefixed(base::BytesView frame) {
  // The 4 extra bytes hold the length, so a 3-byte frame becomes 00 00 00 03 and then its bytes.
  base::Writer w(frame.size() + 4);
  w.u32_be(static_cast<uint32_t>(frame.size()));
  w.bytes(frame);
  return w.take();
}

}  // namespace mavo::wire
