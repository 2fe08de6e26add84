/*
 * Builds the callback table that ngtcp2 drives a connection through: the library's own crypto
 * helpers do the handshake and packet protection, while randomness and connection ids come from
 * the base random source.
 */
#include "mavo/wire/quic.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include "base/secure.h"

namespace mavo::wire {

// The caller's buffers set the limits: len must fit in cid->data, and token must have room for
// NGTCP2_STATELESS_RESET_TOKENLEN bytes.
void random_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t len) {
  base::random_fill({cid->data, len});
  cid->datalen = len;
  base::random_fill({token, NGTCP2_STATELESS_RESET_TOKENLEN});
}

ngtcp2_callbacks quic_callbacks(QuicRole role) {
  // Value-initialised, so each callback not set below stays null.
  ngtcp2_callbacks cb{};
  // The client starts the handshake and is the side that can receive a Retry; a server can derive
  // its Initial keys only once the client's first packet has arrived.
  if (role == QuicRole::client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { base::random_fill({dest, len}); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    random_connection_id(cid, token, len);
    // Zero tells ngtcp2 that the id and token were filled in.
    return 0;
  };
  return cb;
}

}  // namespace mavo::wire
