#pragma once
// What every QUIC connection to or of the relay fills in the same way: the handshake's
// cryptography from ngtcp2_crypto, randomness, and connection ids drawn at random. Each
// side adds its own stream handlers.
#include <cstddef>
#include <cstdint>

#include <ngtcp2/ngtcp2.h>

namespace mavo::wire {

enum class QuicRole { client, server };

// The table with the shared callbacks set and every other one empty. A server that routes
// packets by connection id replaces get_new_connection_id, drawing the id with
// `random_connection_id` and then noting it.
ngtcp2_callbacks quic_callbacks(QuicRole role);

// A fresh connection id of `len` bytes and its stateless-reset token.
void random_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t len);

}  // namespace mavo::wire
