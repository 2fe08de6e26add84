// Channel comment records: building, opening, folding, and the like and view tokens.
#include "mavo/core/channel/comments.h"

#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/group/perms.h"
#include "mavo/core/runtime/fork_join.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/crypto/credential.h"
#include "mavo/crypto/secretbox.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::core {

namespace {

// Turns channel comments into sealed, signed blobs and turns a relay's log of such blobs back into
// the list a reader sees. Writing goes from the payload's JSON through a secret box under the
// chat's comment key to a signature over the sealed bytes, framed with a header. Reading takes the
// blobs out of the log reply, opens them on several threads, then replays creates, edits and
// deletes in log order against the current members, bans and ranks. Opened records are shared
// through a process-wide cache, while permissions are looked up anew in each fold. Like and view
// tokens are separate keyed hashes.
CoreError rejected() { return CoreError(CoreError::CommentRejected); }

// The single member of that name; nothing when missing or given twice.
const JsonValue* single(const JsonValue& obj, std::string_view name, bool& repeated) {
  const JsonValue* found = nullptr;
  for (const auto& m : obj.members) {
    if (m.name != name) continue;
    // The flag is set here and never cleared, so a caller can pass one flag through several
    // lookups and test it once at the end. With a repeated name the last value is still returned,
    // so the result must not be used before that test.
    if (found) repeated = true;
    found = &m.value;
  }
  return found;
}

// A string of even length that decodes as hex, either case.
std::optional<base::Bytes> hex_member(const JsonValue& obj, std::string_view name, bool& repeated) {
  const JsonValue* v = single(obj, name, repeated);
  if (!v || v->type != JsonValue::Type::String) return std::nullopt;
  return base::hex_decode(v->string);
}

// Needs at least four bytes; the caller checks that. The bytes 00 00 01 2C give 300. Widening
// before the shift keeps a first byte of 0x80 or more out of the sign bit of an int.
uint32_t read_u32_be(base::BytesView b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         static_cast<uint32_t>(b[3]);
}

// Joins the parts with nothing between them, so a caller whose parts vary in length has to pass
// its own separator.
std::string sha256_hex(std::initializer_list<base::BytesView> parts) {
  base::Bytes all;
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  std::array<uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(all.data(), all.size(), d.data());
  return base::hex_encode(d);
}

// An identity as its account key when it names one, so both spellings of an account match.
std::string account_of(std::string_view id) {
  auto key = wire::identity_public_key(id);
  return key ? base::hex_encode(*key) : std::string(id);
}

}  // namespace

std::string comment_payload_json(const CommentPayload& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["post"] = p.post;
  j["kind"] = p.kind;
  j["text"] = p.text;
  j["parent"] = p.parent;
  j["parent_from"] = p.parent_from;
  j["parent_text"] = p.parent_text;
  j["ts"] = p.ts;
  // Invalid UTF-8 in a text is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<CommentPayload> read_comment_payload(std::string_view text) {
  auto doc = parse_json_body(text);
  if (!doc) return std::nullopt;
  auto r = RecordReader::of(*doc);
  if (!r) return std::nullopt;
  // These and the time are required, while the four texts below default to empty when missing. A
  // text that is present as null or given twice still fails the record. The kind is not compared
  // with known kinds here; the fold passes over one it does not know.
  auto id = r->string("id"), post = r->string("post"), kind = r->string("kind");
  auto ts = r->int64("ts");
  auto body = r->string_or("text", ""), parent = r->string_or("parent", ""),
       parent_from = r->string_or("parent_from", ""), parent_text = r->string_or("parent_text", "");
  if (!id || !post || !kind || !ts || !body || !parent || !parent_from || !parent_text) return std::nullopt;
  return CommentPayload{*id, *post, *kind, *body, *parent, *parent_from, *parent_text, *ts};
}

CoreResult<std::array<uint8_t, 32>> ensure_comment_key(Client& client, std::string_view chat_id) {
  auto have = client.comment_key(chat_id);
  if (!have) return std::unexpected(have.error());
  if (*have) return **have;
  std::array<uint8_t, 32> key{};
  base::random_fill(key);
  // The key is stored before it is handed out, so a failed save gives an error and no comment gets
  // sealed under a key that was not kept.
  if (auto r = client.set_comment_key(chat_id, key); !r) return std::unexpected(r.error());
  return key;
}

CoreResult<base::Bytes> build_comment_blob(const CommentPayload& p, std::span<const uint8_t, 32> key,
                                           Client& client) {
  const std::string plain = comment_payload_json(p);
  // Sealing comes before signing: the signature covers the sealed bytes, which lets a reader check
  // it before decrypting anything.
  base::Bytes sealed = crypto::seal_secret_box(key, base::as_bytes(plain));
  auto signer = crypto::ed25519_signing_key(client.member.key_pair.private_bytes().first<32>());
  base::Bytes sig = crypto::sign_ed25519(signer, sealed);
  auto mc = crypto::decode_basic_credential(client.member.credential);
  nlohmann::ordered_json h;
  h["author"] = client.identity;
  h["cred"] = mc ? base::hex_encode(crypto::encode_credential(*mc)) : std::string();
  h["leaf"] = base::hex_encode(client.member.key_pair.public_key());
  h["sig"] = base::hex_encode(sig);
  const std::string header = h.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  base::Bytes out;
  out.reserve(4 + header.size() + sealed.size());
  const auto n = static_cast<uint32_t>(header.size());
  // Writes the header length in big-endian order, as read_u32_be expects: 300 becomes 00 00 01 2C.
  // The sealed bytes need no length, since they run to the end of the blob.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// Looks the key up for a single blob. A chat without one gives NoCommentKey, which a caller can
// tell from the CommentRejected of a bad blob.
CoreResult<OpenedComment> open_comment_blob(std::string_view blob_b64, const OpenChat& chat, Client& client) {
  auto key = client.comment_key(chat.chat_id);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(CoreError(CoreError::NoCommentKey));
  return open_comment_blob(blob_b64, **key, chat);
}

CoreResult<OpenedComment> open_comment_blob(std::string_view blob_b64, std::span<const uint8_t, 32> key,
                                            const OpenChat& chat, const KnownLeaves* leaves) {
  auto blob = base::base64_decode(blob_b64);
  if (!blob || blob->size() < 4) return std::unexpected(rejected());
  const uint64_t h = read_u32_be(*blob);
  // Compares by subtraction, which cannot wrap because the size is at least 4 by now. A 10-byte
  // blob leaves 6 bytes, so a stated header length of 7 is refused. The two views below point into
  // the decoded blob and are valid only as long as it is.
  if (blob->size() - 4 < h) return std::unexpected(rejected());
  const std::string_view header_text(reinterpret_cast<const char*>(blob->data()) + 4, h);
  const base::BytesView sealed(blob->data() + 4 + h, blob->size() - 4 - h);

  auto header = parse_json_body(header_text);
  if (!header || header->type != JsonValue::Type::Object) return std::unexpected(rejected());
  bool repeated = false;
  const JsonValue* author = single(*header, "author", repeated);
  if (!author || author->type != JsonValue::Type::String) return std::unexpected(rejected());
  auto sig = hex_member(*header, "sig", repeated);
  if (!sig) return std::unexpected(rejected());
  auto leaf = hex_member(*header, "leaf", repeated);
  auto cred = hex_member(*header, "cred", repeated);
  // One test covers all four lookups above. A leaf or credential that is missing or not hex is no
  // error here; it leads to the group lookup in the else branch.
  if (repeated) return std::unexpected(rejected());

  const base::BytesView author_bytes = base::as_bytes(author->string);
  if (cred && leaf) {
    // Without leaves this is an empty iterator, which must not be compared; the test of leaves at
    // the start of the next expression prevents that.
    auto known = leaves ? leaves->by_key.find(*leaf) : decltype(leaves->by_key)::const_iterator{};
    // When the group holds this very key under the same identity and credential bytes, the binding
    // of key to author is already known and a plain signature check is enough. Otherwise, as for a
    // device that has left, the credential sent along has to prove it.
    const bool current = leaves && known != leaves->by_key.end() && known->second.identity == author->string &&
                         known->second.credential == *cred;
    if (current ? !crypto::verify_ed25519(*leaf, sealed, *sig)
                : !crypto::verify_member_signature(*cred, author_bytes, *leaf, sealed, *sig))
      return std::unexpected(rejected());
  } else {
    // Without both credential and leaf, the key has to come from the group itself. With leaves
    // given, that is the first leaf of the author's identity, and an author not found there is
    // refused.
    std::optional<base::Bytes> k;
    if (leaves) {
      if (auto it = leaves->first_key_of.find(author->string); it != leaves->first_key_of.end()) k = it->second;
    } else {
      k = crypto::member_signature_key(chat.group, author_bytes);
    }
    if (!k || !crypto::verify_ed25519(*k, sealed, *sig)) return std::unexpected(rejected());
  }
  auto plain = crypto::open_secret_box(key, sealed);
  if (!plain) return std::unexpected(rejected());
  auto payload = read_comment_payload(base::to_string(*plain));
  if (!payload) return std::unexpected(rejected());
  // The signature is encoded again from its bytes, so a header that spells the same hex in another
  // case yields the same sig_hex, by which the fold finds duplicates. An empty leaf marks a record
  // checked through the group lookup: it is not cached, and the fold skips the revocation test for
  // it.
  return OpenedComment{author->string, std::move(*payload), base::hex_encode(*sig),
                       cred && leaf ? std::move(*leaf) : base::Bytes{}};
}

// Indexes the group once, so that opening a long log needs no member scan per record. Members
// whose credential does not decode are left out.
KnownLeaves::KnownLeaves(const OpenChat& chat) {
  for (const auto& m : chat.group.members()) {
    auto mc = crypto::decode_basic_credential(m.credential);
    if (!mc) continue;
    std::string id = base::to_string(mc->identity);
    // emplace keeps an existing entry, so an identity with several devices stays with the key of
    // its first member in group order. This line copies the id and must stay ahead of the next
    // one, which moves it away.
    first_key_of.emplace(id, m.signature_key);
    by_key.emplace(m.signature_key, KnownLeaf{std::move(id), crypto::encode_credential(*mc)});
  }
}

namespace {

// Records opened before under their credential: that verdict rests on the bytes and the
// key alone, so a post read again costs no signature checks. Who may write is checked
// on every fold all the same.
class OpenedCache {
 public:
  static constexpr size_t kMaxEntries = 8192;
  // Returns a copy made under the lock, because another thread may clear the map right after; the
  // caller may also move out of it freely.
  std::optional<OpenedComment> find(const std::string& digest) {
    std::lock_guard l(mu_);
    auto it = map_.find(digest);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void keep(std::string digest, const OpenedComment& o) {
    std::lock_guard l(mu_);
    // A full cache is emptied whole instead of evicting single entries. The cost is that those
    // records are opened again.
    if (map_.size() >= kMaxEntries) map_.clear();
    map_.emplace(std::move(digest), o);
  }
  void clear() {
    std::lock_guard l(mu_);
    map_.clear();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, OpenedComment> map_;
};

OpenedCache& opened_cache() {
  static OpenedCache cache;
  return cache;
}

// The comment key is part of the digest, so a blob opened under one key is no hit under another.
// The key has a fixed 32 bytes, which keeps the join with the blob text unambiguous.
std::string record_digest(std::span<const uint8_t, 32> key, std::string_view blob_b64) {
  std::string both(key.begin(), key.end());
  both.append(blob_b64);
  std::array<uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const uint8_t*>(both.data()), both.size(), d.data());
  return std::string(d.begin(), d.end());
}

// Opening is one signature check a record, which is nearly all of a fold's time: a long
// log is opened on a few threads, each taking every n-th record.
std::vector<std::optional<OpenedComment>> open_all(std::span<const std::string> blobs, std::span<const uint8_t, 32> key,
                                                   const OpenChat& chat, const KnownLeaves& leaves) {
  // Sized up front so that each call writes just its own slot: the threads need no lock on it, and
  // the results stay in log order, which the fold depends on. A record that fails to open leaves
  // its slot empty.
  std::vector<std::optional<OpenedComment>> out(blobs.size());
  spread(blobs.size(), [&](size_t i) {
    std::string digest = record_digest(key, blobs[i]);
    if (auto hit = opened_cache().find(digest)) {
      out[i] = std::move(*hit);
      return;
    }
    auto o = open_comment_blob(blobs[i], key, chat, &leaves);
    if (!o) return;
    // Records without a leaf were checked against the key the group holds now, which can change,
    // so their verdict must not be kept.
    if (!o->leaf.empty()) opened_cache().keep(std::move(digest), *o);
    out[i] = std::move(*o);
  });
  return out;
}

}  // namespace

// The cache holds comment texts already decrypted and is shared by all chats, so this empties it
// for every one of them.
void forget_opened_comments() { opened_cache().clear(); }

// Strict about the reply's frame: one malformed record makes the whole log unreadable. The total,
// ids and times must be present but their values are not used. Whether a blob opens is left to the
// fold, which drops bad ones singly.
std::optional<std::vector<std::string>> read_comment_log(std::string_view body) {
  auto doc = parse_json_body(body);
  if (!doc) return std::nullopt;
  auto r = RecordReader::of(*doc);
  if (!r || !r->int64("total")) return std::nullopt;
  const JsonValue* records = r->value("records");
  if (!records || records->type != JsonValue::Type::Array) return std::nullopt;
  std::vector<std::string> blobs;
  blobs.reserve(records->items.size());
  for (const auto& rec : records->items) {
    auto rr = RecordReader::of(rec);
    if (!rr || !rr->string("id") || !rr->int64("ts")) return std::nullopt;
    auto blob = rr->string("blob");
    if (!blob) return std::nullopt;
    blobs.push_back(std::move(*blob));
  }
  return blobs;
}

CoreResult<std::vector<FoldedComment>> fold_comment_log(Client& client, const OpenChat& chat, std::string_view post,
                                                        std::span<const std::string> blobs) {
  std::vector<FoldedComment> out;
  auto key = client.comment_key(chat.chat_id);
  if (!key) return std::unexpected(key.error());
  if (!*key) return out;  // every record would be refused

  // Who may write, read once per fold: the current members, the banned, the ranks.
  std::set<std::string, std::less<>> members;
  for (auto& id : member_identities(crypto::group_members(chat.group))) members.insert(std::move(id));
  const KnownLeaves leaves(chat);
  std::set<std::string, std::less<>> banned;
  // A ban list that cannot be read fails the fold; going on without it would let banned writers
  // back in.
  if (auto list = client.banned_members(chat.chat_id))
    for (const auto& b : *list) banned.insert(account_of(b));
  else
    return std::unexpected(list.error());
  std::map<std::string, int, std::less<>> ranks;
  auto rank_of = [&](const std::string& author) {
    auto it = ranks.find(author);
    if (it != ranks.end()) return it->second;
    auto role = client.role_of(chat.chat_id, author);
    // A role that cannot be read counts as rank 0, which does not allow deleting another's
    // comment. The result is remembered for this fold, so each author is looked up once.
    const int r = role ? role_rank(*role) : 0;
    ranks.emplace(author, r);
    return r;
  };

  auto opened_all = open_all(blobs, **key, chat, leaves);
  // Maps a comment id to its position in out. Positions stay valid when push_back moves the
  // elements, which pointers would not.
  std::unordered_map<std::string, size_t> index;
  std::set<std::string> seen;
  for (auto& opened : opened_all) {
    if (!opened) continue;
    const auto& p = opened->payload;
    // A record copied from another post, or one by a writer no longer allowed, is dropped
    // whichever way its signature was checked.
    if (p.post != post || !members.contains(opened->author) || banned.contains(account_of(opened->author))) continue;
    // The author is still a member, but the signing device is no longer in the group, so it may
    // have been revoked. If that cannot be determined, the record is dropped as well.
    if (!opened->leaf.empty() && !leaves.by_key.contains(opened->leaf)) {
      auto revoked = client.is_revoked(opened->author, device_fingerprint(opened->leaf));
      if (!revoked || *revoked) continue;
    }
    // The same signed record appearing twice in the log takes effect once.
    if (!seen.insert(opened->sig_hex).second) continue;
    auto at = index.find(p.id);
    if (p.kind == "create") {
      // The first create of an id wins, so a later one cannot replace the text or take over the
      // authorship.
      if (at != index.end()) continue;
      index.emplace(p.id, out.size());
      out.push_back(FoldedComment{p.id, opened->author, p.text, p.ts, p.parent, p.parent_from, p.parent_text, false,
                                  p.ts});
    } else if (p.kind == "edit") {
      // An edit ahead of its create in the log has nothing to act on and is dropped, not held
      // back.
      if (at == index.end()) continue;
      auto& e = out[at->second];
      // An older edit put back in the log later would undo a newer one.
      if (e.sender != opened->author || p.ts < e.text_ts) continue;
      e.body = p.text;
      e.text_ts = p.ts;
    } else if (p.kind == "delete") {
      if (at == index.end()) continue;
      auto& e = out[at->second];
      // Authors delete their own comments, and rank 1 or higher deletes anyone's. The entry is
      // flagged and not erased, which keeps the positions in index right and stops a later create
      // from reusing the id.
      if (e.sender == opened->author || rank_of(opened->author) >= 1) e.deleted = true;
    }
  }
  return out;
}

VisibleComments visible_comments(std::vector<FoldedComment> folded, int64_t limit) {
  VisibleComments v;
  for (auto& e : folded)
    if (!e.deleted) v.kept.push_back(std::move(e));
  // Stable, so comments with equal times keep their log order.
  std::stable_sort(v.kept.begin(), v.kept.end(),
                   [](const FoldedComment& a, const FoldedComment& b) { return a.ts < b.ts; });
  // Counted before the cut below, so it covers all visible comments and not just those returned.
  v.total = static_cast<int64_t>(v.kept.size());
  // Keeps the newest ones: with 5 comments and a limit of 2 the first 3 go and total stays 5. A
  // limit of 0 or less keeps all. The size test also keeps the end of the erased range from
  // falling before the beginning.
  if (limit >= 1 && v.total >= limit) v.kept.erase(v.kept.begin(), v.kept.end() - limit);
  return v;
}

// The same secret, chat and comment always give the same token, so a repeated like can be
// recognised. The separator keeps the ids "ab" and "c" from hashing like "a" and "bc".
std::string like_token(std::span<const uint8_t, 32> secret, std::string_view chat_id, std::string_view comment_id) {
  const uint8_t sep = 0x1F;
  return sha256_hex({secret, base::as_bytes("like"), base::as_bytes(chat_id), base::BytesView(&sep, 1),
                     base::as_bytes(comment_id)});
}

// Built like like_token but without its label, so a like and a view of the same ids give different
// tokens.
std::string view_token(std::span<const uint8_t, 32> secret, std::string_view chat_id, std::string_view post_id) {
  const uint8_t sep = 0x1F;
  return sha256_hex({secret, base::as_bytes(chat_id), base::BytesView(&sep, 1), base::as_bytes(post_id)});
}

}  // namespace mavo::core
