#pragma once
// The TLS presentation language as RFC 9420 uses it: big-endian integers and vectors
// with a variable-length header of 1, 2 or 4 bytes (at most 2^30-1 bytes of content).
//
// Every structure T provides
//   void tls_write(tls::Encoder&, const T&);
//   Result<void> tls_read(tls::Decoder&, T&);
// found by argument-dependent lookup; the helpers below build on those two.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/secure.h"
#include "mls/error.h"

namespace mls {

using base::Bytes;
using base::BytesView;

namespace tls {

inline constexpr uint64_t kMaxVectorLength = (uint64_t{1} << 30) - 1;

// The smallest header for a vector of n bytes; n must be at most kMaxVectorLength
// (a larger n is written as the largest length, and the Encoder reports it).
void write_varint(Bytes& out, uint64_t n);

class Encoder {
 public:
  Encoder() = default;
  // An encoder for secret state: its buffer grows by copying into a new one and wiping
  // the old, and whatever it still holds is wiped when it goes away.
  static Encoder secret() {
    Encoder e;
    e.secret_ = true;
    return e;
  }
  Encoder(Encoder&& o) noexcept : out_(std::move(o.out_)), overflow_(o.overflow_), secret_(o.secret_) {
    o.out_.clear();
  }
  Encoder& operator=(Encoder&&) = delete;
  Encoder(const Encoder&) = delete;
  ~Encoder();

  void reserve(size_t n) { make_room(n > out_.size() ? n - out_.size() : 0); }
  void u8(uint8_t v) {
    make_room(1);
    out_.push_back(v);
  }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void raw(BytesView v) {
    make_room(v.size());
    base::append(out_, v);
  }
  // opaque data<V>
  void opaque(BytesView v);
  // A vector whose content `body` writes; the header is put in front afterwards.
  template <typename F>
  void vector(F&& body) {
    size_t start = out_.size();
    body();
    finish_vector(start);
  }

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }
  base::SecretBytes take_secret() { return base::SecretBytes(std::move(out_)); }
  // False once a vector longer than kMaxVectorLength was written; its header is then wrong.
  bool ok() const { return !overflow_; }

 private:
  void finish_vector(size_t start);
  void make_room(size_t n) {
    if (secret_ && out_.capacity() - out_.size() < n) grow(n);
  }
  void grow(size_t n);
  Bytes out_;
  bool overflow_ = false;
  bool secret_ = false;
};

class Decoder {
 public:
  explicit Decoder(BytesView data) : data_(data) {}

  Result<uint8_t> u8();
  Result<uint16_t> u16();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  Result<BytesView> raw(size_t n);
  // The length of a vector from its header; minimal headers only.
  Result<uint64_t> varint();
  // opaque data<V>, as a view into the input.
  Result<BytesView> opaque_view();
  Result<Bytes> opaque();
  // The content of the next vector as a decoder of its own.
  Result<Decoder> vector();

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  size_t position() const { return pos_; }
  BytesView rest() const { return data_.subspan(pos_); }
  // Fails if anything is left.
  Result<void> finish(std::string_view what) const;

 private:
  BytesView data_;
  size_t pos_ = 0;
};

// ---- Generic helpers over tls_write / tls_read.

inline void tls_write(Encoder& e, uint8_t v) { e.u8(v); }
inline void tls_write(Encoder& e, uint16_t v) { e.u16(v); }
inline void tls_write(Encoder& e, uint32_t v) { e.u32(v); }
inline void tls_write(Encoder& e, uint64_t v) { e.u64(v); }
inline Result<void> tls_read(Decoder& d, uint8_t& v) {
  MLS_ASSIGN(x, d.u8());
  v = x;
  return {};
}
inline Result<void> tls_read(Decoder& d, uint16_t& v) {
  MLS_ASSIGN(x, d.u16());
  v = x;
  return {};
}
inline Result<void> tls_read(Decoder& d, uint32_t& v) {
  MLS_ASSIGN(x, d.u32());
  v = x;
  return {};
}
inline Result<void> tls_read(Decoder& d, uint64_t& v) {
  MLS_ASSIGN(x, d.u64());
  v = x;
  return {};
}

// A bare byte string inside a generic structure stands for opaque<V>.
inline void tls_write(Encoder& e, const Bytes& v) { e.opaque(v); }
inline Result<void> tls_read(Decoder& d, Bytes& v) {
  MLS_ASSIGN(x, d.opaque());
  v = std::move(x);
  return {};
}

// T elements<V>
template <typename T>
void write_vector(Encoder& e, const std::vector<T>& items) {
  e.vector([&] {
    for (const auto& item : items) tls_write(e, item);
  });
}

template <typename T>
Result<void> read_vector(Decoder& d, std::vector<T>& items) {
  MLS_ASSIGN(inner, d.vector());
  items.clear();
  while (!inner.empty()) {
    size_t before = inner.position();
    T item{};
    MLS_TRY(tls_read(inner, item));
    if (inner.position() == before) return fail("vector element of zero length");
    items.push_back(std::move(item));
  }
  return {};
}

// optional<T>: a presence byte of 0 or 1, then the value.
template <typename T>
void write_optional(Encoder& e, const std::optional<T>& v) {
  e.u8(v ? 1 : 0);
  if (v) tls_write(e, *v);
}

template <typename T>
Result<void> read_optional(Decoder& d, std::optional<T>& v) {
  MLS_ASSIGN(present, d.u8());
  if (present > 1) return fail("invalid optional presence byte");
  v.reset();
  if (present == 1) {
    T item{};
    MLS_TRY(tls_read(d, item));
    v = std::move(item);
  }
  return {};
}

inline void write_opaque(Encoder& e, BytesView v) { e.opaque(v); }
inline Result<void> read_opaque(Decoder& d, Bytes& v) {
  MLS_ASSIGN(x, d.opaque());
  v = std::move(x);
  return {};
}

template <size_t N>
void write_fixed(Encoder& e, const std::array<uint8_t, N>& v) {
  e.raw(v);
}
template <size_t N>
Result<void> read_fixed(Decoder& d, std::array<uint8_t, N>& v) {
  MLS_ASSIGN(x, d.raw(N));
  std::copy(x.begin(), x.end(), v.begin());
  return {};
}

// A vector of opaque<V> elements.
void write_opaque_list(Encoder& e, const std::vector<Bytes>& items);
Result<void> read_opaque_list(Decoder& d, std::vector<Bytes>& items);

}  // namespace tls

// The encoding of a whole structure.
template <typename T>
Bytes encode(const T& value) {
  tls::Encoder e;
  tls_write(e, value);
  return e.take();
}

// The encoding, or an error when a vector is too long for its length header.
template <typename T>
Result<Bytes> serialize(const T& value) {
  tls::Encoder e;
  tls_write(e, value);
  if (!e.ok()) return fail("vector too long to encode");
  return e.take();
}

// Decodes a structure that must fill the input exactly.
template <typename T>
Result<T> decode(BytesView data) {
  tls::Decoder d(data);
  T value{};
  MLS_TRY(tls_read(d, value));
  MLS_TRY(d.finish("trailing bytes after structure"));
  return value;
}

// Decodes a structure from the front of the input, leaving the rest in the decoder.
template <typename T>
Result<T> decode_from(tls::Decoder& d) {
  T value{};
  MLS_TRY(tls_read(d, value));
  return value;
}

}  // namespace mls
