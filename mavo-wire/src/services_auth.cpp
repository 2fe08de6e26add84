/*
 * Builds signed byte strings in the relay's layout: a label, length-prefixed fields, then 8-byte
 * big-endian numbers with the request time last.
 */
#include "mavo/wire/services_auth.h"

#include "mavo/wire/relay_auth.h"

namespace mavo::wire {

base::Bytes signed_message(std::string_view label, std::span<const std::string_view> fields, uint64_t ts) {
  // Exact size, so the buffer is allocated once: 8 bytes for the time, plus 4 for the length of
  // each field.
  size_t size = label.size() + 8;
  for (auto f : fields) size += 4 + f.size();
  base::Bytes out;
  out.reserve(size);
  out.insert(out.end(), label.begin(), label.end());
  for (auto f : fields) put_length_prefixed(out, base::as_bytes(f));
  put_u64_be(out, ts);
  return out;
}

base::Bytes report_message_signed_bytes(std::string_view reporter, std::string_view sender, std::string_view chat,
                                        base::BytesView message, int64_t message_ts, uint64_t ts) {
  base::Bytes out(kReportLabel.begin(), kReportLabel.end());
  put_length_prefixed(out, base::as_bytes(reporter));
  put_length_prefixed(out, base::as_bytes(sender));
  put_length_prefixed(out, base::as_bytes(chat));
  put_length_prefixed(out, message);
  // The cast keeps the bit pattern, so a negative time such as -1 is signed as eight ff bytes.
  put_u64_be(out, static_cast<uint64_t>(message_ts));
  put_u64_be(out, ts);
  return out;
}

}  // namespace mavo::wire
