#include "mls/framing.h"

namespace mls {

using tls::Decoder;
using tls::Encoder;

Result<void> WireFormatPolicy::check_incoming(WireFormat wire_format, ContentType content_type) const {
  if (wire_format != WireFormat::public_message && wire_format != WireFormat::private_message)
    return fail("not a framed message");
  if (content_type == ContentType::application) {
    if (wire_format != WireFormat::private_message) return fail("application message not encrypted");
    return {};
  }
  if (incoming == IncomingWireFormat::public_only && wire_format == WireFormat::private_message)
    return fail("wire format refused by policy");
  if (incoming == IncomingWireFormat::private_only && wire_format == WireFormat::public_message)
    return fail("wire format refused by policy");
  return {};
}

namespace {

bool sender_has_context(SenderType t) { return t == SenderType::member || t == SenderType::new_member_commit; }

void write_tbs(Encoder& e, WireFormat wire_format, const FramedContent& content, const GroupContext& context) {
  e.u16(static_cast<uint16_t>(ProtocolVersion::mls10));
  e.u16(static_cast<uint16_t>(wire_format));
  tls_write(e, content);
  if (sender_has_context(content.sender.sender_type)) tls_write(e, context);
}

// The content part of PrivateMessageContent (the select on the content type).
void write_content_body(Encoder& e, const FramedContent& content) {
  std::visit(
      [&](const auto& body) {
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, Bytes>)
          e.opaque(body);
        else
          tls_write(e, body);
      },
      content.content);
}

Result<void> read_content_body(Decoder& d, ContentType type, FramedContent& content) {
  switch (type) {
    case ContentType::application: {
      MLS_ASSIGN(data, d.opaque());
      content.content = std::move(data);
      return {};
    }
    case ContentType::proposal: {
      MLS_ASSIGN(p, decode_from<Proposal>(d));
      content.content = std::move(p);
      return {};
    }
    case ContentType::commit: {
      MLS_ASSIGN(c, decode_from<Commit>(d));
      content.content = std::move(c);
      return {};
    }
  }
  return fail("unknown content type");
}

Bytes sender_data_aad(BytesView group_id, uint64_t epoch, ContentType type) {
  Encoder e;
  e.opaque(group_id);
  e.u64(epoch);
  e.u8(static_cast<uint8_t>(type));
  return e.take();
}

Bytes content_aad(BytesView group_id, uint64_t epoch, ContentType type, BytesView authenticated_data) {
  Encoder e;
  e.opaque(group_id);
  e.u64(epoch);
  e.u8(static_cast<uint8_t>(type));
  e.opaque(authenticated_data);
  return e.take();
}

Bytes guarded_nonce(const RatchetKey& key, const std::array<uint8_t, 4>& guard) {
  Bytes nonce(key.nonce.view().begin(), key.nonce.view().end());
  for (size_t i = 0; i < guard.size() && i < nonce.size(); ++i) nonce[i] ^= guard[i];
  return nonce;
}

RatchetType ratchet_for(ContentType type) {
  return type == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

}  // namespace

Result<SenderDataKey> derive_sender_data_key(const CipherSuite& suite, BytesView secret, BytesView ciphertext) {
  auto sample = ciphertext.first(std::min(ciphertext.size(), suite.hash_size()));
  MLS_ASSIGN(key, suite.expand_with_label(secret, "key", sample, static_cast<uint16_t>(suite.aead_key_size())));
  MLS_ASSIGN(nonce,
             suite.expand_with_label(secret, "nonce", sample, static_cast<uint16_t>(suite.aead_nonce_size())));
  return SenderDataKey{std::move(key), std::move(nonce)};
}

Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext& context) {
  Encoder e;
  write_tbs(e, wire_format, content, context);
  return e.take();
}

Result<AuthenticatedContent> sign_framed_content(const CipherSuite& suite, const SignaturePrivateKey& key,
                                                 WireFormat wire_format, FramedContent content,
                                                 const GroupContext& context) {
  AuthenticatedContent out{wire_format, std::move(content), {}};
  MLS_ASSIGN(sig, suite.sign_with_label(key, "FramedContentTBS", framed_content_tbs(wire_format, out.content, context)));
  out.auth.signature = std::move(sig);
  return out;
}

bool verify_framed_content(const CipherSuite& suite, const AuthenticatedContent& content, BytesView signature_key,
                           const GroupContext& context) {
  return suite.verify_with_label(signature_key, "FramedContentTBS",
                                 framed_content_tbs(content.wire_format, content.content, context),
                                 content.auth.signature);
}

Bytes membership_tag(const CipherSuite& suite, BytesView membership_key, const AuthenticatedContent& content,
                     const GroupContext& context) {
  Encoder e;
  write_tbs(e, content.wire_format, content.content, context);
  write_auth_data(e, content.auth, content.content.content_type());
  return suite.mac(membership_key, e.bytes());
}

Result<PublicMessage> protect_public(const CipherSuite& suite, const AuthenticatedContent& content,
                                     BytesView membership_key, const GroupContext& context) {
  if (content.wire_format != WireFormat::public_message) return fail("content not signed for a PublicMessage");
  if (content.content.content_type() == ContentType::application)
    return fail("application messages must be sent as PrivateMessage");
  PublicMessage out{content.content, content.auth, {}};
  if (content.content.sender.sender_type == SenderType::member)
    out.membership_tag = membership_tag(suite, membership_key, content, context);
  return out;
}

Result<AuthenticatedContent> unprotect_public(const CipherSuite& suite, const PublicMessage& message,
                                              BytesView membership_key, const GroupContext& context) {
  if (message.content.content_type() == ContentType::application)
    return fail("application message not encrypted");
  if (message.content.group_id != context.group_id) return fail("message for another group");
  if (message.content.epoch < context.epoch) return fail_stale("message for an earlier epoch");
  if (message.content.epoch != context.epoch) return fail("message for another epoch");
  AuthenticatedContent out{WireFormat::public_message, message.content, message.auth};
  if (message.content.sender.sender_type == SenderType::member &&
      !base::equal_ct(membership_tag(suite, membership_key, out, context), message.membership_tag))
    return fail("invalid membership tag");
  return out;
}

Result<PrivateMessage> protect_private(const CipherSuite& suite, const AuthenticatedContent& content,
                                       SecretTree& tree, BytesView sender_data_secret,
                                       PrivateMessageOptions options) {
  const auto& fc = content.content;
  if (content.wire_format != WireFormat::private_message) return fail("content not signed for a PrivateMessage");
  if (fc.sender.sender_type != SenderType::member) return fail("only members send PrivateMessages");
  const ContentType type = fc.content_type();

  Encoder plain;
  if (const auto* data = std::get_if<Bytes>(&fc.content))
    plain.reserve(data->size() + content.auth.signature.size() + 16 + options.padding_block);
  write_content_body(plain, fc);
  write_auth_data(plain, content.auth, type);
  Bytes body = plain.take();
  if (options.padding_block > 1) {
    // A fresh buffer, so that no reallocation leaves a copy of the plaintext behind.
    size_t pad = (options.padding_block - body.size() % options.padding_block) % options.padding_block;
    Bytes padded;
    padded.reserve(body.size() + pad);
    padded.assign(body.begin(), body.end());
    padded.resize(body.size() + pad, 0);
    base::secure_zero(body);
    body = std::move(padded);
  }

  MLS_ASSIGN(key, tree.next(fc.sender.index, ratchet_for(type)));
  SenderData sender_data{fc.sender.index, key.generation, base::random_array<4>()};
  auto ct = suite.aead_seal(key.key, guarded_nonce(key, sender_data.reuse_guard),
                            content_aad(fc.group_id, fc.epoch, type, fc.authenticated_data), body);
  base::secure_zero(body);
  if (!ct) return std::unexpected(ct.error());

  MLS_ASSIGN(sd_key, derive_sender_data_key(suite, sender_data_secret, *ct));
  MLS_ASSIGN(esd, suite.aead_seal(sd_key.key, sd_key.nonce, sender_data_aad(fc.group_id, fc.epoch, type),
                                  encode(sender_data)));
  return PrivateMessage{fc.group_id, fc.epoch, type, fc.authenticated_data, std::move(esd), std::move(*ct)};
}

Result<UnprotectedPrivate> unprotect_private(const CipherSuite& suite, const PrivateMessage& message,
                                             SecretTree& tree, BytesView sender_data_secret,
                                             const std::function<bool(uint32_t)>& leaf_in_use) {
  const ContentType type = message.content_type;
  MLS_ASSIGN(sd_key, derive_sender_data_key(suite, sender_data_secret, message.ciphertext));
  auto sd_plain = suite.aead_open(sd_key.key, sd_key.nonce, sender_data_aad(message.group_id, message.epoch, type),
                                  message.encrypted_sender_data);
  if (!sd_plain) return fail("sender data decryption failed");
  MLS_ASSIGN(sender_data, decode<SenderData>(*sd_plain));
  if (sender_data.leaf_index >= tree.leaf_count() || (leaf_in_use && !leaf_in_use(sender_data.leaf_index)))
    return fail("sender data names no member");

  // Work on a copy of the ratchet so that a forged message cannot move it.
  MLS_ASSIGN(ratchet, tree.ratchet(sender_data.leaf_index, ratchet_for(type)));
  SenderRatchet trial = *ratchet;
  MLS_ASSIGN(key, trial.get(sender_data.generation));
  auto plain = suite.aead_open(key.key, guarded_nonce(key, sender_data.reuse_guard),
                               content_aad(message.group_id, message.epoch, type, message.authenticated_data),
                               message.ciphertext);
  if (!plain) return fail("message decryption failed");
  *ratchet = std::move(trial);

  struct Wipe {
    Bytes& b;
    ~Wipe() { base::secure_zero(b); }
  } wipe{*plain};

  UnprotectedPrivate out;
  out.generation = sender_data.generation;
  out.content.wire_format = WireFormat::private_message;
  auto& fc = out.content.content;
  fc.group_id = message.group_id;
  fc.epoch = message.epoch;
  fc.sender = Sender::member(sender_data.leaf_index);
  fc.authenticated_data = message.authenticated_data;
  Decoder d(*plain);
  MLS_TRY(read_content_body(d, type, fc));
  MLS_TRY(read_auth_data(d, out.content.auth, type));
  for (auto b : d.rest())
    if (b != 0) return fail("non-zero padding");
  return out;
}

}  // namespace mls
