#include "mls/tls.h"

#include <algorithm>

namespace mls::tls {

void write_varint(Bytes& out, uint64_t n) {
  n = std::min(n, kMaxVectorLength);
  if (n < (1u << 6)) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < (1u << 14)) {
    out.push_back(static_cast<uint8_t>(0x40 | (n >> 8)));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(static_cast<uint8_t>(0x80 | (n >> 24)));
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}

Encoder::~Encoder() {
  if (secret_) base::secure_zero(out_);
}

void Encoder::grow(size_t n) {
  Bytes bigger;
  bigger.reserve(std::max(out_.size() + n, 2 * out_.capacity() + 64));
  bigger.assign(out_.begin(), out_.end());
  base::secure_zero(out_);
  out_.swap(bigger);
}

void Encoder::u16(uint16_t v) {
  make_room(2);
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}
void Encoder::u32(uint32_t v) {
  make_room(4);
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
}
void Encoder::u64(uint64_t v) {
  make_room(8);
  for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
}

void Encoder::opaque(BytesView v) {
  if (v.size() > kMaxVectorLength) overflow_ = true;
  make_room(4 + v.size());
  write_varint(out_, v.size());
  raw(v);
}

void Encoder::finish_vector(size_t start) {
  uint64_t len = out_.size() - start;
  if (len > kMaxVectorLength) overflow_ = true;
  Bytes header;
  write_varint(header, len);
  make_room(header.size());
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), header.begin(), header.end());
}

Result<uint8_t> Decoder::u8() {
  if (remaining() < 1) return fail("unexpected end of input");
  return data_[pos_++];
}
Result<uint16_t> Decoder::u16() {
  if (remaining() < 2) return fail("unexpected end of input");
  uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}
Result<uint32_t> Decoder::u32() {
  if (remaining() < 4) return fail("unexpected end of input");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + static_cast<size_t>(i)];
  pos_ += 4;
  return v;
}
Result<uint64_t> Decoder::u64() {
  if (remaining() < 8) return fail("unexpected end of input");
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + static_cast<size_t>(i)];
  pos_ += 8;
  return v;
}
Result<BytesView> Decoder::raw(size_t n) {
  if (n > remaining()) return fail("unexpected end of input");
  auto v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

Result<uint64_t> Decoder::varint() {
  if (remaining() < 1) return fail("unexpected end of input in vector length");
  uint8_t first = data_[pos_];
  uint8_t prefix = first >> 6;
  if (prefix == 3) return fail("invalid vector length prefix");
  size_t size = size_t{1} << prefix;
  if (remaining() < size) return fail("unexpected end of input in vector length");
  uint64_t v = first & 0x3f;
  for (size_t i = 1; i < size; ++i) v = (v << 8) | data_[pos_ + i];
  static constexpr uint64_t kMinForSize[] = {0, 1u << 6, 0, 1u << 14};
  if (size > 1 && v < kMinForSize[size - 1]) return fail("non-minimal vector length encoding");
  pos_ += size;
  return v;
}

Result<BytesView> Decoder::opaque_view() {
  MLS_ASSIGN(len, varint());
  if (len > remaining()) return fail("vector length exceeds input");
  return raw(static_cast<size_t>(len));
}

Result<Bytes> Decoder::opaque() {
  MLS_ASSIGN(v, opaque_view());
  return Bytes(v.begin(), v.end());
}

Result<Decoder> Decoder::vector() {
  MLS_ASSIGN(v, opaque_view());
  return Decoder(v);
}

Result<void> Decoder::finish(std::string_view what) const {
  if (!empty()) return fail(std::string(what));
  return {};
}

void write_opaque_list(Encoder& e, const std::vector<Bytes>& items) { write_vector(e, items); }

Result<void> read_opaque_list(Decoder& d, std::vector<Bytes>& items) { return read_vector(d, items); }

}  // namespace mls::tls
