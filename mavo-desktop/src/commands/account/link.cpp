// Device linking: the new device's side (an address to show, then the payload it waits
// for) and the authorising side (the payload sealed to that address).
#include "commands/table.h"
#include "base/encoding.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/link.h"
#include "mavo/core/runtime/blocking.h"
#include "mavo/crypto/credential.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/desktop/account/account_slots.h"
#include "mavo/desktop/commands/account/link.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

constexpr std::string_view kHistoryQuery =
    "SELECT chat_id, msg_id, sender, body, ts, edited, deleted, reactions, fwd, attachment, reply, expires_at, "
    "poll, file, album, mentions, view_once FROM messages\n"
    "             ORDER BY ts ASC, id ASC";
constexpr std::string_view kDevicesRow =
    "INSERT OR REPLACE INTO devices (id, name, platform, linked_at, last_seen, is_self, device_fpr)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?4, 0, ?5)";
constexpr std::string_view kLinkedName = "Привязанное устройство";

// Only what an authorising device exports may come in: its application values and its
// avatar. The account's own entries ("identity", "sig_pub", "mls_snapshot"...) never.
std::optional<std::string> refused_setting(const core::LinkPayload& p) {
  for (const auto& kv : p.settings) {
    if (!kv.key.starts_with("app:") && kv.key != "avatar") return kv.key;
  }
  return std::nullopt;
}

// Every column of every record, in one transaction: all of the history or none.
core::CoreResult<void> import_history(core::Store& store, const std::vector<core::MessageRow>& rows) {
  return store.transaction([&]() -> core::CoreResult<void> {
    for (const auto& m : rows)
      if (auto r = store.insert_message_row(m); !r) return std::unexpected(r.error());
    return {};
  });
}

void put_back(LinkState& link, PendingLink taken) {
  std::lock_guard lock(link.mu);
  if (!link.pending) link.pending = std::move(taken);
}

}  // namespace

CommandResult link_start(LinkState& link) {
  const std::string session = base::hex_encode(base::random_bytes(16));
  crypto::X25519KeyPair keys;
  keys.secret = base::random_array<32>();
  keys.public_key = crypto::x25519_public_key(keys.secret);
  auto seed = base::random_array<32>();
  auto throwaway = crypto::ed25519_signing_key(seed);
  base::secure_zero(seed);
  auto member = crypto::Member::create("pending", throwaway);
  if (!member) return refuse(core::CoreError(member.error()).message());
  std::string uri = core::format_link_uri(session, keys.public_key, member->signature_key);
  std::lock_guard lock(link.mu);
  link.pending = PendingLink{keys, std::move(*member), session};
  return uri;
}

// The session itself comes with link_confirm.
SessionTask<CommandResult> link_poll(AccountServices& s, core::CoreState& /*core*/, LinkState& link, RelaySettings net,
                                     uint64_t wait_secs) {
  // Bound once: a link that finishes after a switch never lands in the new slot.
  const ActiveSlot::Binding bound = s.slot.bind();
  auto path = store_path(s.folders, bound.id);
  if (!path) co_return refuse(path.error());
  std::optional<PendingLink> taken;
  {
    std::lock_guard lock(link.mu);
    taken.swap(link.pending);
  }
  if (!taken) co_return nullptr;
  if (taken->offer) {
    json answer = {{"linkCode", taken->offer->code}};
    put_back(link, std::move(*taken));
    co_return answer;
  }
  // The mailbox is named after the device key, and the relay hands its content only to a
  // dequeue signed by that key: knowing the address is not enough to take the payload.
  const std::string device_hex = base::hex_encode(taken->member.signature_key);
  auto transport = co_await core::connect_transport(
      crypto::Signer(device_hex, crypto::ed25519_signing_key(taken->member.key_pair.private_bytes().first<32>())),
      net.relay, net.proxy, net.transport);
  if (!transport) {
    put_back(link, std::move(*taken));
    co_return refuse(transport.error());
  }
  // A slot that holds an account is never linked over: its secret and store stay.
  std::error_code ec;
  auto entry = s.keyring->read(credential_entry(bound.id));
  if (fs::exists(*path, ec) || (entry && *entry)) {
    put_back(link, std::move(*taken));
    co_return refuse("this account slot already holds an account");
  }
  auto blob = co_await (*transport)->dequeue_wait(core::link_mailbox(taken->session, taken->member.signature_key), wait_secs);
  std::optional<core::LinkPayload> payload;
  std::optional<std::string> failure;
  if (!blob) {
    failure = blob.error().message();
  } else if (!*blob) {
    put_back(link, std::move(*taken));
    co_return nullptr;
  } else if (auto plain = crypto::open_provisioning(taken->keys, **blob); !plain) {
    failure = core::CoreError(plain.error()).message();
  } else if (auto decoded = core::decode_sync_payload(*plain); !decoded) {
    failure = decoded.error().message();
  } else if (auto cert = crypto::verify_device_cert(decoded->account_key, taken->member.signature_key,
                                                    decoded->certificate);
             !cert) {
    failure = core::CoreError(cert.error()).message();
  } else if (auto key = refused_setting(*decoded)) {
    failure = "device linking: refused setting " + *key;
  } else {
    payload = std::move(*decoded);
  }
  if (failure) {
    put_back(link, std::move(*taken));
    co_return refuse(*failure);
  }
  if (!s.slot.session_current(bound)) {
    put_back(link, std::move(*taken));
    co_return refuse(std::string(kSlotSwitched));
  }
  // Nothing is taken on before the user has seen that both screens show the same code:
  // whoever answers the address first could be someone else.
  std::string code = core::link_code(taken->session, payload->account_key, **blob);
  taken->offer = LinkOffer{std::move(*payload), code};
  put_back(link, std::move(*taken));
  co_return json{{"linkCode", std::move(code)}};
}

SessionTask<CommandResult> link_confirm(AccountServices& s, core::CoreState& core, LinkState& link, RelaySettings net,
                                        bool accept) {
  const ActiveSlot::Binding bound = s.slot.bind();
  auto path = store_path(s.folders, bound.id);
  if (!path) co_return refuse(path.error());
  std::optional<PendingLink> taken;
  {
    std::lock_guard lock(link.mu);
    if (link.pending && link.pending->offer) taken.swap(link.pending);
  }
  if (!taken) co_return nullptr;
  if (!accept) {
    // Refused: the next poll waits for another payload on the same address.
    taken->offer.reset();
    put_back(link, std::move(*taken));
    co_return nullptr;
  }
  std::error_code ec;
  std::optional<core::LinkPayload> payload = std::move(taken->offer->payload);
  if (!s.slot.session_current(bound)) {
    put_back(link, std::move(*taken));
    co_return refuse(std::string(kSlotSwitched));
  }
  // From here on the pending link is consumed.
  PendingLink pending = std::move(*taken);
  const std::string account_id = crypto::account_id(payload->account_key);
  fs::create_directories(path->parent_path(), ec);
  if (ec) co_return refuse(ec.message());
  crypto::DeviceCertificate cert{};
  std::copy(payload->certificate.begin(), payload->certificate.end(), cert.begin());
  // The device signs its own relay requests, with the account's certificate beside.
  auto device_key = crypto::ed25519_signing_key(pending.member.key_pair.private_bytes().first<32>());
  auto session_transport = co_await core::connect_transport(crypto::Signer(account_id, device_key, cert), net.relay,
                                                            net.proxy, net.transport);
  if (!session_transport) co_return refuse(session_transport.error());

  crypto::Member member = std::move(pending.member);
  crypto::MemberCredential mc{base::to_bytes(account_id), payload->account_key, cert};
  const base::Bytes credential = crypto::encode_credential(mc);
  member.credential = mls::Credential::basic(credential);
  crypto::store_account_binding(*member.provider, credential);
  member.identity = account_id;

  base::SecretBytes device_secret = base::SecretBytes::from_text(base::hex_encode(base::random_bytes(32)));
  core::CoreResult<std::unique_ptr<core::Store>> opened = std::unexpected(core::CoreError(core::CoreError::NoAccount));
  if (!s.slot.while_current(bound, [&] { opened = core::Store::open(path->string(), device_secret.text()); })) {
    co_return refuse(std::string(kSlotSwitched));
  }
  if (!opened) co_return refuse(opened.error().message());
  if (auto r = import_history(**opened, payload->messages); !r) {
    opened->reset();
    remove_store_files(*path);
    co_return refuse(r.error().message());
  }
  auto client = core::Client::create(core::ClientParts{std::move(*opened), std::move(*session_transport), std::nullopt},
                                     std::move(member), payload->display_name);
  // The store made here goes again; the bound slot held none before (checked above).
  auto fail_and_clean = [&](std::string text) {
    client = std::unexpected(core::CoreError(core::CoreError::NoAccount));
    remove_store_files(*path);
    return refuse(std::move(text));
  };
  if (!client) co_return fail_and_clean(client.error().message());
  if (auto r = core::import_kv_entries(**client, payload->settings); !r) co_return fail_and_clean(r.error().message());
  auto profile = load_account_profile(**client);
  if (!profile) co_return fail_and_clean(profile.error());
  // The secret is kept only now that the store it opens exists.
  auto platform = s.platform(bound);
  if (auto sealed = co_await core::run_blocking([&] { return seal_account_secret(platform, device_secret.text()); });
      !sealed) {
    co_return fail_and_clean(sealed.error());
  }
  {
    auto guard = co_await core.lock();
    if (auto put = install_client(guard, s.slot, bound, std::move(*client)); !put) co_return refuse(put.error());
  }
  co_return profile;
}

SessionTask<CommandResult> link_respond(core::CoreState& core, RelaySettings net, std::string uri,
                                        bool transfer_history) {
  auto transport = co_await core::connect_transport(std::nullopt, net.relay, net.proxy, net.transport);
  if (!transport) co_return refuse(transport.error());
  std::pair<std::string, base::Bytes> sealed;
  std::array<uint8_t, 32> account_public{};
  int64_t history_cut = 0;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return refuse("no account on this device");
    if (!guard->account_key) co_return refuse("this device cannot authorize linking");
    // Only a real Ed25519 key is certified: a certificate over anything else would let
    // that text pass as one of the account's devices.
    if (auto parsed = core::parse_link_uri(uri); parsed && !crypto::ed25519_point_decodes(parsed->device_key)) {
      co_return refuse("device linking: bad device key");
    }
    std::vector<core::MessageRow> history;
    // What the chats store after this goes to the new device once it is in them.
    auto last = guard->store->last_message_row();
    if (!last) co_return refuse(last.error().message());
    history_cut = *last;
    if (transfer_history) {
      auto rows = guard->store->query_messages(kHistoryQuery);
      if (!rows) co_return refuse(rows.error().message());
      history = std::move(*rows);
    }
    auto settings = guard->export_app_settings();
    if (!settings) co_return refuse(settings.error().message());
    auto made = core::seal_provisioning(uri, *guard->account_key, guard->display_name, history, *settings);
    if (!made) co_return refuse(made.error().message());
    sealed = std::move(*made);
    account_public = guard->account_key->public_key();
  }
  const auto parsed = core::parse_link_uri(uri);
  const std::string code = core::link_code(parsed->session, account_public, sealed.second);
  if (auto r = co_await (*transport)->enqueue(sealed.first, std::move(sealed.second)); !r) {
    co_return refuse(r.error().message());
  }
  const std::string fpr = core::device_fingerprint(parsed->device_key);
  {
    auto guard = co_await core.lock();
    if (guard) {
      const std::string id = base::hex_encode(base::random_bytes(8));
      const core::SqlValue params[] = {std::string_view(id), kLinkedName, std::string_view(""), core::now_ms(),
                                       std::string_view(fpr)};
      (void)guard->store->connection().sql_execute(kDevicesRow, params);
      // The receive loop brings the new device into every chat once it is on the relay.
      (void)guard->note_linked_device(fpr, history_cut);
    }
  }
  {
    auto guard = co_await core.lock();
    // The own group is never among the open chats: it is loaded for the send.
    if (guard && guard->ensure_self_group()) {
      if (auto self = guard->load_chat_group(core::kSelfGroup); self && *self) {
        core::ChatEvent event{core::ChatEvent::NewLogin{fpr, std::string(kLinkedName), core::unix_time_ms()}};
        (void)co_await guard->send_event(**self, std::move(event));
      }
    }
  }
  // The user compares it with the code the new device shows before that one accepts.
  co_return json{{"linkCode", code}};
}

namespace {

CommandResult link_start_cmd(LinkState& link) { return link_start(link); }
Task<CommandResult> link_poll_cmd(CoreState& core, LinkState& link, RelayState& relay, ProxyState& proxy,
                                  TransportState& tcfg, uint64_t wait_secs) {
  co_return co_await link_poll(account_services(), core, link, {relay, proxy, tcfg}, wait_secs);
}
Task<CommandResult> link_confirm_cmd(CoreState& core, LinkState& link, RelayState& relay, ProxyState& proxy,
                                     TransportState& tcfg, bool accept) {
  co_return co_await link_confirm(account_services(), core, link, {relay, proxy, tcfg}, accept);
}
Task<CommandResult> link_respond_cmd(CoreState& core, RelayState& relay, ProxyState& proxy, TransportState& tcfg,
                                     std::string uri, bool transfer_history) {
  co_return co_await link_respond(core, {relay, proxy, tcfg}, std::move(uri), transfer_history);
}

}  // namespace

std::vector<CommandEntry> link_commands() {
  return {
      sync_command("link_start", &link_start_cmd, State<LinkState>{"link"}),
      async_command("link_poll", &link_poll_cmd, State<CoreState>{"core"}, State<LinkState>{"link"},
                    State<RelayState>{"relay"}, State<ProxyState>{"proxy"}, State<TransportState>{"tcfg"},
                    Arg<uint64_t>{"waitSecs"}),
      async_command("link_confirm", &link_confirm_cmd, State<CoreState>{"core"}, State<LinkState>{"link"},
                    State<RelayState>{"relay"}, State<ProxyState>{"proxy"}, State<TransportState>{"tcfg"},
                    Arg<bool>{"accept"}),
      async_command("link_respond", &link_respond_cmd, State<CoreState>{"core"}, State<RelayState>{"relay"},
                    State<ProxyState>{"proxy"}, State<TransportState>{"tcfg"}, Arg<std::string>{"uri"},
                    Arg<bool>{"transferHistory"}),
  };
}

}  // namespace mavo::desktop
