#pragma once
// Channel comments travel outside the channel's MLS group: each action (create, edit,
// delete) is one record sealed with the channel's comment key and signed by its writer's
// MLS signature key. Readers open, check and fold the records themselves, so the relay
// that keeps them decides nothing.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "mavo/core/error.h"

namespace mavo::core {

class Client;
struct OpenChat;

struct CommentPayload {
  std::string id, post, kind, text, parent, parent_from, parent_text;
  int64_t ts = 0;
  bool operator==(const CommentPayload&) const = default;
};

// Compact JSON, members in the order of the record.
std::string comment_payload_json(const CommentPayload& p);
// Requires "id", "post", "kind" (strings) and "ts" (integer); the other strings default
// to empty; a member given twice makes the payload unreadable.
std::optional<CommentPayload> read_comment_payload(std::string_view json);

// The channel's comment key, made and stored on first use: channel creation calls this
// and puts the key into every invitation.
CoreResult<std::array<uint8_t, 32>> ensure_comment_key(Client& client, std::string_view chat_id);

// u32 header length, the signed header {author, cred, leaf, sig}, the sealed payload.
CoreResult<base::Bytes> build_comment_blob(const CommentPayload& p, std::span<const uint8_t, 32> key,
                                           Client& client);

struct OpenedComment {
  std::string author;
  CommentPayload payload;
  std::string sig_hex;  // names the record: the same bytes signed twice are one record
  base::Bytes leaf;     // the signing key named by the header; empty when none was
};
// Signature keys of the chat's current leaves with their identity and credential: a
// record signed by one of them under the same credential needs no binding check, which
// the group made when the leaf joined.
struct KnownLeaf {
  std::string identity;
  base::Bytes credential;
};
struct KnownLeaves {
  std::map<base::Bytes, KnownLeaf, std::less<>> by_key;
  std::map<std::string, base::Bytes, std::less<>> first_key_of;  // identity: its first leaf's key
  explicit KnownLeaves(const OpenChat& chat);
};
// The Base64 text of a relay record: verified against the credential in its header, or
// else against the author's leaf in the chat's group, then opened. Given `leaves`, the
// group itself is not read, so records may be opened on several threads at once. NoCommentKey without a
// key, CommentRejected for anything else wrong.
CoreResult<OpenedComment> open_comment_blob(std::string_view blob_b64, const OpenChat& chat, Client& client);
CoreResult<OpenedComment> open_comment_blob(std::string_view blob_b64, std::span<const uint8_t, 32> key,
                                            const OpenChat& chat, const KnownLeaves* leaves = nullptr);

// Folds keep what they opened, so that a post read again is not checked again; this
// forgets it (for measurements of a first read).
void forget_opened_comments();

// The blobs of the relay's comment log {"records": [{id, ts, blob}], "total"}, in order;
// none when the body is not such a record.
std::optional<std::vector<std::string>> read_comment_log(std::string_view body);

struct FoldedComment {
  std::string id, sender, body;
  int64_t ts = 0;
  std::string parent, parent_from, parent_text;
  bool deleted = false;
  int64_t text_ts = 0;  // the time of the text shown: the create's or the last edit's
};

// Folds a post's records, in the relay's order, into one entry per comment id, in the
// order their creations were accepted. A record is taken only when it opens and
// verifies, names `post`, and its author is a member of the chat who is not banned,
// signing with a device that is not revoked. Edits count from the author alone and only
// forward in time; deletions from the author or a moderator and up. A record seen
// before (the same signature) counts once.
CoreResult<std::vector<FoldedComment>> fold_comment_log(Client& client, const OpenChat& chat, std::string_view post,
                                                        std::span<const std::string> blobs);

// The entries without a deletion mark, oldest first (equal times keep their order), and
// how many there are; with `limit` of 1 or more only the newest `limit` are kept.
struct VisibleComments {
  std::vector<FoldedComment> kept;
  int64_t total = 0;
};
VisibleComments visible_comments(std::vector<FoldedComment> folded, int64_t limit);

// Lower-case hex SHA-256 of the view secret, "like", chat id, 0x1F, comment id.
std::string like_token(std::span<const uint8_t, 32> secret, std::string_view chat_id, std::string_view comment_id);
// The same without the label, over the post id.
std::string view_token(std::span<const uint8_t, 32> secret, std::string_view chat_id, std::string_view post_id);

}  // namespace mavo::core
