// Stories: the media sealed under a fresh key goes to the relay, the key and the story's
// description go as a Story event through every open one-to-one chat. The relay only
// ever holds ciphertext.
#include <utility>

#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/media/image.h"
#include "mavo/core/media/video.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/core/transport/url.h"
#include "mavo/crypto/chunked.h"
#include "mavo/crypto/secretbox.h"
#include "mavo/desktop/commands/media/media.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/stories.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

// Posts, lists, opens and marks stories, with the media on the relay and the rest in the local
// stories and story_views tables. Posting converts the media, seals it, uploads it, and only then
// records a row and sends the event to chats. Opening takes the key and type from that row,
// downloads the sealed object and returns it as a data address. Database work and event sends
// happen under the core lock, which is released during conversion, upload and download.
constexpr std::string_view kStoryColumns =
    "SELECT poster, story_id, key, mime, w, h, caption, secs, posted_at, seen FROM stories ";
// An upload of a whole sealed video may take a while on a slow link.
constexpr core::ReplyLimits kUploadReply{64 * 1024, std::chrono::milliseconds(180'000)};
// Three minutes, as for the upload, but the reply here is the sealed media itself, so its size
// limit is that of a whole story object.
constexpr core::ReplyLimits kDownloadReply{wire::kMaxStoryObjectBytes, std::chrono::milliseconds(180'000)};

CommandResult refuse(std::string text) { return std::unexpected(std::move(text)); }

std::string story_url(const core::RelayState& relay, std::string_view poster, std::string_view id) {
  // Ids come from peers: each is one segment, whatever it holds.
  return core::relay_base_url(relay) + "/v1/stories/" + core::encode_path_segment(poster) + "/" +
         core::encode_path_segment(id);
}

// Media ready to be sealed, with the description that goes into both the row and the event.
struct Prepared {
  std::vector<uint8_t> bytes;
  std::string mime;
  uint32_t w = 0, h = 0, secs = 0;
};

// The requested seconds matter only for video, where the length stored is the one the transcoder
// reports. A photo gets 5 whatever was asked, so a request for 30 still yields 5.
Task<std::expected<Prepared, std::string>> prepare(std::vector<uint8_t> bytes, bool photo, uint32_t secs) {
  if (photo) {
    auto jpeg = co_await core::media::reencode_image_async(std::move(bytes));
    if (!jpeg) co_return std::unexpected(jpeg.error());
    co_return Prepared{std::move(jpeg->jpeg), "image/jpeg", jpeg->width, jpeg->height, 5};
  }
  core::media::TranscodeOptions options;  // named: see story_seen
  auto mp4 = co_await core::media::transcode_story_video_async(std::move(bytes), secs, std::move(options));
  if (!mp4) co_return std::unexpected(mp4.error());
  co_return Prepared{std::move(mp4->mp4), "video/mp4", mp4->width, mp4->height, mp4->secs};
}

// The story's key is left out, so a listing does not hand it to the page. A story counts as mine
// when its poster equals the caller's own identity.
json story_entry(const core::StoryRow& s, std::string_view own) {
  return json{{"poster", s.poster},   {"id", s.story_id},     {"mime", s.mime},
              {"w", s.w},             {"h", s.h},             {"secs", s.secs},
              {"caption", s.caption}, {"postedAt", s.posted_at}, {"seen", s.seen},
              {"mine", s.poster == own}};
}

bool shown_media_type(std::string_view mime) { return mime == "image/jpeg" || mime == "video/mp4"; }

// Both deletes share one transaction, so a failure of the second does not leave views without
// their story. Views are matched by story id alone, stories by poster and id.
core::CoreResult<void> forget_story(core::Store& store, std::string_view poster, std::string_view id) {
  return store.transaction([&]() -> core::CoreResult<void> {
    auto conn = store.connection();
    core::SqlValue both[] = {poster, id};
    if (auto r = conn.sql_execute("DELETE FROM stories WHERE poster=?1 AND story_id=?2", both); !r) {
      return std::unexpected(r.error());
    }
    core::SqlValue one[] = {id};
    if (auto r = conn.sql_execute("DELETE FROM story_views WHERE story_id=?1", one); !r) {
      return std::unexpected(r.error());
    }
    return {};
  });
}

}  // namespace

Task<CommandResult> story_post(core::CoreState& core, StoryNet net, std::vector<uint8_t> bytes, std::string mime,
                               std::string caption, uint32_t secs, const base::Clock& clock) {
  // The declared type picks the branch and the size limit, both checked before any conversion work
  // starts.
  const bool photo = mime.starts_with("image/");
  if (photo) {
    if (bytes.size() > kMaxStoryPhotoBytes) co_return refuse("Изображение слишком большое (макс. 25 МБ)");
  } else if (mime.starts_with("video/")) {
    if (bytes.size() > kMaxStoryVideoBytes) co_return refuse("Видео слишком большое (макс. 60 МБ)");
  } else {
    co_return refuse("Только фото или видео");
  }
  auto prepared = co_await prepare(std::move(bytes), photo, secs);
  if (!prepared) co_return refuse(prepared.error());

  // Each post draws its own key. The same 32 bytes seal the media here and are later stored as
  // hex, which is the form story_media decodes.
  base::SecretBytes key(base::random_bytes(32));
  const std::string id = core::new_random_id();
  base::Bytes sealed = crypto::seal_secret_box(key.view().first<32>(), prepared->bytes);
  // A clock that reads before the epoch is recorded as 0, not as a negative time.
  const int64_t posted_at = std::max<int64_t>(clock.now_ms(), 0);

  std::string identity;
  std::optional<core::RequestSignature> sig;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return refuse("no account");
    identity = guard->identity;
    if (guard->account_key) {
      // The hash covers the sealed bytes exactly as uploaded, and must be taken before they are
      // moved into the request body.
      const std::string hash = wire::story_body_hash(sealed);
      const std::string_view fields[] = {identity, id, hash};
      sig = core::sign_request(*guard->account_key, wire::kStoryPutLabel, fields);
    }
  }

  core::HttpRequest put;
  put.method = "PUT";
  put.url = story_url(net.relay, identity, id);
  put.body = std::move(sealed);
  // Only the status of the reply is used, so its body is not read.
  put.read_body = false;
  core::add_signature_headers(put, sig, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(put), kUploadReply);
  if (!resp) co_return refuse(resp.error());
  // A story the relay did not keep is no story: nothing is recorded or announced.
  if (!core::is_success(resp->status)) co_return refuse(core::server_returned(resp->status));

  // The lock was free during the upload, so the account is looked up again and may be gone by now.
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  core::Client& client = *guard.client();
  core::StoryRow row{client.identity, id, base::hex_encode(key.view()), prepared->mime, prepared->w,
                     prepared->h,     caption, prepared->secs, posted_at, false};
  if (auto w = client.store->upsert_story(row); !w) co_return refuse(w.error().message());
  core::ChatEvent::Story event{id, row.key, row.mime, row.w, row.h, row.secs, caption, posted_at};
  // Ids are gathered first and each chat is looked up again before its send, so no iterator into
  // the chat map is held across a wait. Chats with an empty peer are left out.
  std::vector<std::string> direct;
  for (const auto& [chat_id, chat] : client.chats) {
    if (!chat.peer.empty()) direct.push_back(chat_id);
  }
  for (const auto& chat_id : direct) {
    core::OpenChat* open = client.find_open(chat_id);
    if (!open) continue;
    // A chat that cannot be told now simply misses this story.
    core::ChatEvent copy{event};
    (void)co_await client.send_event(*open, std::move(copy));
  }
  co_return json(id);
}

Task<CommandResult> story_list(core::CoreState& core, const base::Clock& clock) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  core::Client& client = *guard.client();
  core::Store& store = *client.store;
  auto pruned = store.transaction([&]() -> core::CoreResult<void> {
    auto conn = store.connection();
    // Age is now minus posting time, and a story goes once its age reaches the lifetime. If the
    // lifetime were 1000, a story posted at 500 would stay at 1499 and go at 1500. One dated in
    // the future has a negative age and stays.
    core::SqlValue p[] = {clock.now_ms(), wire::kStoryLifetimeMs};
    if (auto r = conn.sql_execute("DELETE FROM stories WHERE ?1 - posted_at >= ?2", p); !r) {
      return std::unexpected(r.error());
    }
    // Must follow the delete above, as it finds views whose story is no longer in the table.
    if (auto r = conn.sql_execute("DELETE FROM story_views WHERE story_id NOT IN (SELECT story_id FROM stories)");
        !r) {
      return std::unexpected(r.error());
    }
    return {};
  });
  if (!pruned) co_return refuse(pruned.error().message());
  // The clock is read again, so a story that expires between the pruning and this query is still
  // left out.
  core::SqlValue p[] = {clock.now_ms(), wire::kStoryLifetimeMs};
  // The column text ends in a space, so the condition can follow it directly. The oldest story
  // comes first.
  auto rows = store.connection().query_rows<core::StoryRow>(
      std::string(kStoryColumns) + "WHERE ?1 - posted_at < ?2 ORDER BY posted_at ASC", p, core::read_story_row);
  if (!rows) co_return refuse(rows.error().message());
  json out = json::array();
  for (const auto& s : *rows) out.push_back(story_entry(s, client.identity));
  co_return out;
}

Task<CommandResult> story_media(core::CoreState& core, StoryNet net, std::string poster, std::string id) {
  // Key and type are copied out inside the block below, so the lock is released before the
  // download begins.
  std::string key_hex, mime;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return refuse("no account");
    core::SqlValue p[] = {poster, id};
    auto row = guard->store->connection().query_row<core::StoryRow>(
        std::string(kStoryColumns) + "WHERE poster=?1 AND story_id=?2", p, core::read_story_row);
    if (!row) co_return refuse(row.error().message());
    // A query that worked but found no row is told apart from a failed query above.
    if (!*row) co_return refuse("история не найдена");
    key_hex = (*row)->key;
    mime = (*row)->mime;
  }
  // The type goes into a data address that the page shows: only the two that posting makes.
  if (!shown_media_type(mime)) co_return refuse("неподдерживаемый тип истории: " + mime);
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy),
                                         core::http_get(story_url(net.relay, poster, id)), kDownloadReply);
  if (!resp) co_return refuse(resp.error());
  if (resp->status == 404) {
    // The relay no longer has the object, so the local row and its views go too. The lock is taken
    // anew, and neither a missing account nor a failed delete changes the answer.
    auto guard = co_await core.lock();
    if (guard) (void)forget_story(*guard->store, poster, id);
    co_return refuse("История истекла");
  }
  auto key = base::hex_decode(key_hex);
  if (!key) co_return refuse("story key is not hexadecimal");
  // Checked before the view is cut to a fixed 32 bytes below, since the key comes from a stored
  // string of whatever length.
  if (key->size() != 32) co_return refuse("bad story key");
  base::SecretBytes secret(std::move(*key));
  const base::Bytes& body = resp->body;
  // The first four bytes choose between the two sealed forms. The size test comes first, so a
  // shorter body is not read past its end and goes to the secret box reader, as does anything
  // without the mark.
  const bool chunked = body.size() >= 4 && std::equal(body.begin(), body.begin() + 4, "MMC1");
  auto opened = chunked ? crypto::open_chunked_media(secret.view().first<32>(), body)
                        : crypto::open_secret_box(secret.view().first<32>(), body);
  if (!opened) co_return refuse(opened.error().message());
  co_return json("data:" + mime + ";base64," + base::base64_encode(*opened));
}

Task<CommandResult> story_seen(core::CoreState& core, std::string poster, std::string id) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  core::Client& client = *guard.client();
  core::SqlValue p[] = {poster, id};
  // An unknown story updates no row, which is not an error, so the code carries on.
  if (auto r = client.store->connection().sql_execute("UPDATE stories SET seen=1 WHERE poster=?1 AND story_id=?2", p);
      !r) {
    co_return refuse(r.error().message());
  }
  // Looking at one's own story marks it seen but sends no view event.
  if (poster == client.identity) co_return nullptr;
  for (auto& [chat_id, chat] : client.chats) {
    if (chat.peer != poster) continue;
    // Named first: g++ 12 frees a temporary argument inside co_await twice.
    core::ChatEvent view{core::ChatEvent::StoryView{id}};
    (void)co_await client.send_event(chat, std::move(view));
    // One chat with the poster is enough. Leaving at once also means the loop does not step its
    // iterator after the wait, when the map may have changed. A failed send is ignored, and the
    // story stays marked as seen.
    break;
  }
  co_return nullptr;
}

// Newest view first. A story without views, or an unknown id, gives an empty array and not a
// refusal.
Task<CommandResult> story_viewers(core::CoreState& core, std::string id) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  core::SqlValue p[] = {id};
  auto rows = guard->store->connection().query_rows<core::StoryViewRow>(
      "SELECT viewer, viewed_at FROM story_views WHERE story_id = ?1 ORDER BY viewed_at DESC", p,
      core::read_story_view);
  if (!rows) co_return refuse(rows.error().message());
  json out = json::array();
  for (const auto& v : *rows) out.push_back(json{{"mavoId", v.viewer}, {"at", v.viewed_at}});
  co_return out;
}

}  // namespace mavo::desktop
