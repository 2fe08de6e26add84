/*
 * Builds and reads what passes between two devices when one is linked to an account: the link URI,
 * the mailbox name, a six-digit code, the sync payload and the history top-up. The sending side
 * runs through seal_provisioning, which parses the URI, certifies the device key found in it,
 * encodes the payload and seals it to the recipient key. Both payload kinds share one message
 * record, written by put_message and read back by read_message through a Cursor. Fields carry no
 * tags, so writer and reader must agree on their exact order.
 */
#include "mavo/core/link.h"

#include <algorithm>
#include <limits>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/utf8.h"
#include "mavo/crypto/blake3.h"
#include "mavo/crypto/credential.h"
#include "mavo/crypto/secretbox.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::core {

namespace {

std::unexpected<CoreError> link_fail(std::string_view message) {
  return core_fail(CoreError::Link, std::string(message));
}

// ---- Writing ----

void put_bytes(base::Writer& w, base::BytesView b) {
  w.u64_be(b.size());
  w.bytes(b);
}
void put_text(base::Writer& w, std::string_view s) { put_bytes(w, base::as_bytes(s)); }
void put_bool(base::Writer& w, bool v) { w.u8(v ? 1 : 0); }
// The presence byte keeps an absent text apart from an empty one: absent is a single 0, empty is a
// 1 followed by eight zero bytes.
void put_opt_text(base::Writer& w, const std::optional<std::string>& s) {
  put_bool(w, s.has_value());
  if (s) put_text(w, *s);
}
void put_opt_i64(base::Writer& w, const std::optional<int64_t>& v) {
  put_bool(w, v.has_value());
  if (v) w.u64_be(static_cast<uint64_t>(*v));
}

// The order of these calls is the record format. A field added, dropped or moved here needs the
// same change in read_message, or later fields are read from the wrong bytes.
void put_message(base::Writer& w, const MessageRow& m) {
  put_text(w, m.chat_id);
  put_text(w, m.msg_id);
  put_text(w, m.sender);
  put_text(w, m.body);
  w.u64_be(static_cast<uint64_t>(m.ts));
  put_bool(w, m.edited);
  put_bool(w, m.deleted);
  put_text(w, m.reactions);
  put_opt_text(w, m.fwd);
  put_opt_text(w, m.attachment);
  put_opt_text(w, m.reply);
  put_opt_i64(w, m.expires_at);
  put_opt_text(w, m.poll);
  put_opt_text(w, m.file);
  put_text(w, m.album);
  put_text(w, m.mentions);
  put_bool(w, m.view_once);
}

// ---- Reading: the first failure ends the whole decoding. ----

class Cursor {
 public:
  explicit Cursor(base::BytesView b) : r_(b) {}
  bool empty() const { return r_.empty(); }

  CoreResult<uint64_t> length() {
    auto v = r_.u64_be();
    if (!v) return link_fail("truncated length");
    return *v;
  }
  // The cast back to signed undoes the one made in writing, so negative values survive: -1 travels
  // as eight 0xff bytes.
  CoreResult<int64_t> i64() {
    auto v = r_.u64_be();
    if (!v) return link_fail("i64 truncated");
    return static_cast<int64_t>(*v);
  }
  // The writer emits 0 or 1, but any byte other than 0 reads as true.
  CoreResult<bool> flag() {
    auto v = r_.u8();
    if (!v) return link_fail("bool truncated");
    return *v != 0;
  }
  CoreResult<base::Bytes> bytes() {
    auto n = length();
    if (!n) return std::unexpected(n.error());
    // The length comes from the input and may be as large as 2^64 - 1, so it is first checked that
    // adding it to the position cannot wrap. The next check holds it to the bytes that are left,
    // which is why the copy can be dereferenced without a test.
    if (*n > std::numeric_limits<uint64_t>::max() - r_.position()) return link_fail("field length overflow");
    if (*n > r_.remaining()) return link_fail("truncated field");
    return *r_.copy(*n);
  }
  // The name serves as the error message only when the bytes are not UTF-8; a field cut short
  // keeps the message from length() or bytes().
  CoreResult<std::string> text(std::string_view name) {
    auto b = bytes();
    if (!b) return std::unexpected(b.error());
    std::string s = base::to_string(*b);
    if (!base::is_utf8(s)) return link_fail(name);
    return s;
  }
  // The read runs only when the presence byte is set, so an absent value consumes that one byte
  // and nothing more.
  template <typename T, typename Read>
  CoreResult<std::optional<T>> optional(Read read) {
    auto present = flag();
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<T>{};
    auto v = read();
    if (!v) return std::unexpected(v.error());
    return std::optional<T>{std::move(*v)};
  }
  CoreResult<std::optional<std::string>> opt_text(std::string_view name) {
    return optional<std::string>([&] { return text(name); });
  }

 private:
  base::Reader r_;
};

// Returns the error from the enclosing function, or declares var with the value moved out. It
// expands to several statements and also declares var_r, so it cannot be the lone body of an if or
// a loop, and each name can be used once per scope.
#define MAVO_TRY(var, expr)                          \
  auto var##_r = (expr);                             \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

CoreResult<MessageRow> read_message(Cursor& c) {
  MessageRow m;
  MAVO_TRY(chat, c.text("chat"));
  MAVO_TRY(id, c.text("id"));
  MAVO_TRY(sender, c.text("sender"));
  MAVO_TRY(body, c.text("body"));
  MAVO_TRY(ts, c.i64());
  MAVO_TRY(edited, c.flag());
  MAVO_TRY(deleted, c.flag());
  MAVO_TRY(reactions, c.text("reactions"));
  MAVO_TRY(fwd, c.opt_text("fwd"));
  MAVO_TRY(attachment, c.opt_text("attachment"));
  MAVO_TRY(reply, c.opt_text("reply"));
  MAVO_TRY(expires, c.optional<int64_t>([&] { return c.i64(); }));
  MAVO_TRY(poll, c.opt_text("poll"));
  MAVO_TRY(file, c.opt_text("file"));
  MAVO_TRY(album, c.text("album"));
  MAVO_TRY(mentions, c.text("mentions"));
  MAVO_TRY(view_once, c.flag());
  // The values are matched to the fields of MessageRow by position. Several neighbours share a
  // type, so reordering the fields of that struct could swap values here without a compile error.
  return MessageRow{std::move(chat), std::move(id), std::move(sender), std::move(body), ts, edited, deleted,
                    std::move(reactions), std::move(fwd), std::move(attachment), std::move(reply), expires,
                    std::move(poll), std::move(file), std::move(album), std::move(mentions), view_once};
}

}  // namespace

// The session goes in unescaped and parse_link_uri does no unescaping, so it must not contain '&',
// at which the parser would cut it. The keys are hex and cannot clash with the separators.
std::string format_link_uri(std::string_view session, std::span<const uint8_t, 32> recipient_key,
                            base::BytesView device_key) {
  return std::string(kLinkUriPrefix) + "?s=" + std::string(session) + "&k=" + base::hex_encode(recipient_key) +
         "&d=" + base::hex_encode(device_key);
}

std::string link_mailbox(std::string_view session, base::BytesView device_key) {
  return "link:" + std::string(session) + "::" + base::hex_encode(device_key);
}

// Hashes a fixed label, the session, the account key and the start of the box, so a change in one
// of them almost surely changes the code. The session has a length prefix, so its bytes cannot be
// taken for part of the key after it.
std::string link_code(std::string_view session, std::span<const uint8_t, 32> account_key, base::BytesView box) {
  base::Bytes input = base::to_bytes("mavo/link-code/v1");
  wire::put_length_prefixed(input, base::as_bytes(session));
  base::append(input, account_key);
  // At most the first 32 bytes of the box count; a shorter box is taken whole.
  base::append(input, box.first(std::min<size_t>(box.size(), 32)));
  const auto digest = crypto::blake3_hash(input);
  uint64_t n = 0;
  // The first eight digest bytes form a big-endian number, whose remainder gives the last six
  // decimal digits. A remainder of 42 becomes "42" and is padded with four zeros to "000042".
  for (int i = 0; i < 8; ++i) n = (n << 8) | digest[static_cast<size_t>(i)];
  std::string code = std::to_string(n % 1'000'000);
  return std::string(6 - code.size(), '0') + code;
}

CoreResult<LinkUri> parse_link_uri(std::string_view text) {
  const std::string prefix = std::string(kLinkUriPrefix) + "?";
  if (!text.starts_with(prefix)) return link_fail("not a mavo link URI");
  std::string_view query = text.substr(prefix.size());
  std::optional<std::string_view> s, k, d;
  // Items may come in any order, unknown names are ignored, and the last of a repeated name wins.
  // An item without '=' refuses the whole URI, which includes an empty query and a trailing '&'.
  // The split is at the first '=', so a value may contain more of them.
  for (;;) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return link_fail("malformed query");
    const std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    if (name == "s") s = value;
    if (name == "k") k = value;
    if (name == "d") d = value;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!s) return link_fail("missing session");
  if (!k) return link_fail("missing recipient key");
  auto recipient = base::hex_decode(*k);
  if (!recipient) return link_fail("bad recipient key");
  // The copy below fills a fixed 32-byte array, so any other length must be refused before it.
  if (recipient->size() != 32) return link_fail("recipient key length");
  if (!d) return link_fail("missing device key");
  auto device = base::hex_decode(*d);
  if (!device) return link_fail("bad device key");
  LinkUri uri{std::string(*s), {}, std::move(*device)};
  std::copy(recipient->begin(), recipient->end(), uri.recipient_key.begin());
  return uri;
}

// The account key goes first as 32 raw bytes without a length, and the decoder takes it off the
// front before it makes its Cursor. Everything after it is length-prefixed, counted or flagged.
base::Bytes encode_sync_payload(const LinkPayload& p) {
  base::Writer w;
  w.bytes(p.account_key);
  put_bytes(w, p.certificate);
  put_text(w, p.display_name);
  w.u64_be(p.messages.size());
  for (const auto& m : p.messages) put_message(w, m);
  put_bool(w, p.extra.has_value());
  if (p.extra) put_bytes(w, *p.extra);
  w.u64_be(p.settings.size());
  for (const auto& kv : p.settings) {
    put_text(w, kv.key);
    put_bytes(w, kv.value);
  }
  return w.take();
}

CoreResult<LinkPayload> decode_sync_payload(base::BytesView bytes) {
  if (bytes.size() < 32) return link_fail("payload too short");
  LinkPayload p;
  std::copy(bytes.begin(), bytes.begin() + 32, p.account_key.begin());
  Cursor c(bytes.subspan(32));
  MAVO_TRY(cert, c.bytes());
  p.certificate = std::move(cert);
  MAVO_TRY(name, c.text("name utf8"));
  p.display_name = std::move(name);
  MAVO_TRY(count, c.length());
  // Each record takes at least 8 bytes, so a count beyond that is a lie; no room is
  // reserved for it up front.
  for (uint64_t i = 0; i < count; ++i) {
    MAVO_TRY(m, read_message(c));
    p.messages.push_back(std::move(m));
  }
  // A payload may end right after its messages, or after the extra block below; what is not there
  // stays at its default, so such payloads decode without error.
  if (c.empty()) return p;
  MAVO_TRY(extra, c.optional<base::Bytes>([&] { return c.bytes(); }));
  p.extra = std::move(extra);
  if (c.empty()) return p;
  MAVO_TRY(settings, c.length());
  for (uint64_t i = 0; i < settings; ++i) {
    MAVO_TRY(key, c.text("kv key"));
    MAVO_TRY(value, c.bytes());
    p.settings.push_back(KvEntry{std::move(key), std::move(value)});
  }
  return p;
}

namespace {
constexpr char kTopUpTagText[] = "\0mavo-history-top-up/1";
// The tag begins with a NUL, so its length must come from the array: built from the pointer alone,
// the view would be empty and match every input. Subtracting 1 drops only the terminator.
constexpr std::string_view kTopUpTag{kTopUpTagText, sizeof kTopUpTagText - 1};
}  // namespace

base::Bytes encode_history_top_up(const std::vector<MessageRow>& rows) {
  base::Writer w;
  w.bytes(base::as_bytes(kTopUpTag));
  w.u64_be(rows.size());
  for (const auto& m : rows) put_message(w, m);
  return w.take();
}

// There are three outcomes: an empty optional when the tag is not there, so the caller may try
// another format; an error when the tag is there but the rows are damaged; otherwise the rows,
// possibly none.
CoreResult<std::optional<std::vector<MessageRow>>> decode_history_top_up(base::BytesView bytes) {
  if (bytes.size() < kTopUpTag.size() || !std::ranges::equal(bytes.first(kTopUpTag.size()), base::as_bytes(kTopUpTag)))
    return std::optional<std::vector<MessageRow>>();
  Cursor c(bytes.subspan(kTopUpTag.size()));
  MAVO_TRY(count, c.length());
  std::vector<MessageRow> rows;
  for (uint64_t i = 0; i < count; ++i) {
    MAVO_TRY(m, read_message(c));
    rows.push_back(std::move(m));
  }
  // The rows must use up the input exactly; bytes left over mean that the count and the content
  // disagree.
  if (!c.empty()) return link_fail("trailing bytes after the rows");
  return std::optional<std::vector<MessageRow>>(std::move(rows));
}

// Gives the mailbox to deliver to and the box to put there. A URI that does not parse fails before
// anything is signed.
CoreResult<std::pair<std::string, base::Bytes>> seal_provisioning(std::string_view uri,
                                                                  const crypto::SigningKey& account_key,
                                                                  std::string_view display_name,
                                                                  const std::vector<MessageRow>& messages,
                                                                  const std::vector<KvEntry>& settings) {
  auto parsed = parse_link_uri(uri);
  if (!parsed) return std::unexpected(parsed.error());
  LinkPayload p;
  // Only the public half enters the payload; the private key is used just to sign the certificate
  // over the device key from the URI.
  p.account_key = account_key.public_key();
  const auto cert = crypto::sign_device_cert(account_key, parsed->device_key);
  p.certificate.assign(cert.begin(), cert.end());
  p.display_name = std::string(display_name);
  p.messages = messages;
  p.settings = settings;
  auto box = crypto::seal_provisioning(parsed->recipient_key, encode_sync_payload(p));
  if (!box) return std::unexpected(CoreError(box.error()));
  return std::pair{link_mailbox(parsed->session, parsed->device_key), std::move(*box)};
}

}  // namespace mavo::core
