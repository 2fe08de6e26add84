/*
 * Turns the sealed bytes of a story into their BLAKE3 hash in hex.
 */
#include "mavo/wire/stories.h"

#include "base/encoding.h"
#include "mavo/crypto/blake3.h"

namespace mavo::wire {

std::string story_body_hash(base::BytesView sealed) { return base::hex_encode(crypto::blake3_hash(sealed)); }

}  // namespace mavo::wire
