#pragma once
// Secure zeroing and the one source of randomness.
#include <array>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace base {

void secure_zero(void* data, size_t size);
inline void secure_zero(std::span<uint8_t> data) { secure_zero(data.data(), data.size()); }

// Fills from the operating system's secure random source (OpenSSL's RAND_bytes).
// Aborts if that source fails: running on without randomness is never safe.
void random_fill(std::span<uint8_t> out);
Bytes random_bytes(size_t n);
// Zeroes a text that held a secret, its whole allocation included, and empties it.
inline void secure_wipe(std::string& s) {
  s.resize(s.capacity());
  secure_zero(s.data(), s.size());
  s.clear();
}
template <size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> a;
  random_fill(a);
  return a;
}

// Bytes that are overwritten with zeros when they go away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  explicit SecretBytes(BytesView b) : b_(b.begin(), b.end()) {}
  // A copy of a secret text (a phrase, a passcode, a keyring entry).
  static SecretBytes from_text(std::string_view text) { return SecretBytes(as_bytes(text)); }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      b_ = o.b_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  BytesView view() const { return b_; }
  std::span<uint8_t> mut() { return b_; }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  operator BytesView() const { return b_; }  // NOLINT: reads as bytes everywhere
  // The bytes read as text; valid while this object is unchanged.
  std::string_view text() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }
  bool operator==(const SecretBytes& o) const { return equal_ct(b_, o.b_); }

  // The whole allocation is zeroed, not only the bytes in use: earlier, longer contents
  // may still sit beyond the current size.
  void wipe() {
    b_.resize(b_.capacity());
    secure_zero(b_);
    b_.clear();
  }

 private:
  Bytes b_;
};

}  // namespace base
