// The secret box, the provisioning box and chunked media, opened with the keys of the
// test fixtures (so the seeds hold real boxes); sealing then opening gives the input back.
#include <array>

#include "base/encoding.h"
#include "fuzz_check.h"
#include "mavo/crypto/chunked.h"
#include "mavo/crypto/secretbox.h"

using mavo::fuzz::check;
namespace crypto = mavo::crypto;

namespace {

std::array<uint8_t, 32> key_from_hex(std::string_view hex) {
  std::array<uint8_t, 32> out{};
  auto bytes = base::hex_decode(hex);
  check(bytes && bytes->size() == out.size(), "fixture key");
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

const std::array<uint8_t, 32> kKey =
    key_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

const crypto::X25519KeyPair& recipient() {
  static const crypto::X25519KeyPair pair = [] {
    crypto::X25519KeyPair p;
    p.secret = key_from_hex("0707070707070707070707070707070707070707070707070707070707070707");
    p.public_key = crypto::x25519_public_key(crypto::Key32(p.secret));
    return p;
  }();
  return pair;
}

bool same(base::BytesView a, base::BytesView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

// The first byte picks the box: 0 secret box, 1 provisioning box, 2 chunked media.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto body = mavo::fuzz::input(data + 1, size - 1);
  const crypto::Key32 key(kKey);
  switch (data[0] % 3) {
    case 0: {
      (void)crypto::open_secret_box(key, body);
      auto opened = crypto::open_secret_box(key, crypto::seal_secret_box(key, body));
      check(opened && same(*opened, body), "secret box round trip");
      break;
    }
    case 1: {
      (void)crypto::open_provisioning(recipient(), body);
      auto sealed = crypto::seal_provisioning(crypto::Key32(recipient().public_key), body);
      check(sealed.has_value(), "provisioning box seals");
      auto opened = crypto::open_provisioning(recipient(), *sealed);
      check(opened && same(*opened, body), "provisioning box round trip");
      break;
    }
    default: {
      auto opened = crypto::open_chunked_media(key, body);
      check(!opened || opened->size() <= body.size(), "chunked media grows no larger than its blob");
      check(!opened || body.size() >= 16 + 28 + opened->size(), "opened chunked media passed at least one tag");
      break;
    }
  }
  return 0;
}
