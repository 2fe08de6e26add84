#include "mavo/crypto/chunked.h"

#include <algorithm>
#include <array>

#include "aead.h"
#include "base/endian.h"

namespace mavo::crypto {
namespace {

constexpr size_t kHeaderLen = 16;
constexpr size_t kFrameOverhead = detail::kAeadNonceLen + detail::kAeadTagLen;

std::unexpected<CryptoError> refuse(const char* message) {
  return fail(CryptoError::SymmetricBox, message);
}

}  // namespace

Result<base::Bytes> open_chunked_media(Key32 key, base::BytesView blob) {
  base::Reader header(blob);
  auto magic = header.bytes(4);
  auto chunk = header.u32_le();
  auto total = header.u64_le();
  // A bare header carries no tag, so it would open under any key: a relay could pass
  // one off as any story. Real media has at least one frame after it.
  if (!magic || !total || blob.size() <= kHeaderLen || base::to_string(*magic) != "MMC1") {
    return refuse("not a chunked media blob");
  }
  if (*chunk == 0) return refuse("invalid frame size");
  // Bounds the output before it is reserved.
  if (*total > blob.size()) return refuse("chunked length exceeds blob");

  // Associated data: the header, then the chunk index.
  std::array<uint8_t, kHeaderLen + 8> aad{};
  std::copy_n(blob.begin(), kHeaderLen, aad.begin());

  base::Bytes plain(*total);
  detail::ChaChaPoly aead(key, detail::ChaChaPoly::Open);
  const uint64_t c = *chunk;
  const uint64_t frame_stride = c + kFrameOverhead;
  uint64_t at = kHeaderLen;  // start of the current frame
  uint64_t end = kHeaderLen;  // end of the last frame opened
  for (uint64_t i = 0, done = 0; done < *total; ++i, done += c, at += frame_stride) {
    const uint64_t s = std::min(c, *total - done);
    end = at + s + kFrameOverhead;
    // at <= blob size here, so the subtraction cannot wrap.
    if (at > blob.size() || blob.size() - at < s + kFrameOverhead) {
      base::secure_zero(plain);
      return refuse("truncated chunked media");
    }
    for (int b = 0; b < 8; ++b) aad[kHeaderLen + b] = static_cast<uint8_t>(i >> (8 * b));
    const auto frame = blob.subspan(at, s + kFrameOverhead);
    if (!aead.open(frame.first<detail::kAeadNonceLen>(), aad, frame.subspan(detail::kAeadNonceLen),
                   std::span(plain).subspan(done, s))) {
      base::secure_zero(plain);
      return refuse("chunked frame decryption failed");
    }
  }
  // Bytes after the last frame are not covered by any tag.
  if (end != blob.size()) {
    base::secure_zero(plain);
    return refuse("bytes after the last chunked frame");
  }
  return plain;
}

}  // namespace mavo::crypto
