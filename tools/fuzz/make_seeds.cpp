// Writes the seed corpora under corpus/<target>/ from the project's test data: the MLS
// message vectors, the box fixtures, one event of every kind, one frame of every type,
// and a member's real snapshot. Run it again when a format changes:
//   make_seeds <corpus dir> <shared dir> <source dir>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/encoding.h"
#include "mavo/core/group/group_roles.h"
#include "mavo/core/event/chat_event.h"
#include "mavo/core/link.h"
#include "mavo/crypto/blake3.h"
#include "mavo/crypto/credential.h"
#include "mavo/crypto/member.h"
#include "mavo/wire/frames.h"
#include "mavo/wire/relay_auth.h"

namespace fs = std::filesystem;
using base::Bytes;
namespace core = mavo::core;
namespace wire = mavo::wire;
namespace crypto = mavo::crypto;

namespace {

fs::path corpus;

void write(const std::string& target, const std::string& name, base::BytesView bytes) {
  fs::create_directories(corpus / target);
  std::ofstream out(corpus / target / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void write(const std::string& target, const std::string& name, std::string_view text) {
  write(target, name, base::as_bytes(text));
}
Bytes tagged(uint8_t tag, base::BytesView body) {
  Bytes out{tag};
  base::append(out, body);
  return out;
}
Bytes hex(const nlohmann::json& j, const char* key) { return base::hex_decode(j.at(key).get<std::string>()).value(); }
nlohmann::json load(const fs::path& file) { return nlohmann::json::parse(std::ifstream(file)); }

void mls_wire(const fs::path& shared) {
  // The selector of each vector field in mls_wire.cpp's table.
  const std::pair<const char*, uint8_t> fields[] = {
      {"mls_welcome", 0},  {"mls_group_info", 0}, {"mls_key_package", 0}, {"ratchet_tree", 3},
      {"group_secrets", 6}, {"add_proposal", 11},  {"update_proposal", 12}, {"remove_proposal", 13},
      {"pre_shared_key_proposal", 14}, {"re_init_proposal", 15}, {"external_init_proposal", 16},
      {"group_context_extensions_proposal", 17}, {"commit", 9}, {"public_message_application", 0},
      {"public_message_proposal", 0}, {"public_message_commit", 0}, {"private_message", 0}};
  const auto cases = load(shared / "vectors/mls/messages.json");
  for (size_t i = 0; i < 2 && i < cases.size(); ++i) {
    for (const auto& [field, tag] : fields) {
      write("mls_wire", std::string(field) + "-" + std::to_string(i), tagged(tag, hex(cases[i], field)));
    }
    write("mls_wire", "prefix-" + std::to_string(i), tagged(23, hex(cases[i], "private_message")));
  }
}

void boxes(const fs::path& source) {
  const auto f = load(source / "mavo-crypto/tests/data/boxes.json");
  write("boxes", "secret_box", tagged(0, hex(f.at("secret_box"), "box")));
  write("boxes", "provisioning", tagged(1, hex(f.at("provisioning"), "box")));
  write("boxes", "chunked", tagged(2, hex(f.at("chunked"), "blob")));
}

template <size_t I = 0>
void every_kind(std::vector<core::ChatEvent>& out) {
  if constexpr (I < core::ChatEvent::kKinds) {
    out.emplace_back(std::variant_alternative_t<I, core::ChatEvent::Kind>{});
    every_kind<I + 1>(out);
  }
}

void chat_events() {
  std::vector<core::ChatEvent> events;
  every_kind(events);
  for (const auto& e : events) {
    write("chat_event", std::string(e.tag()), core::serialize_stamped(e, 1700000000000));
  }
  write("chat_event", "text-full",
        R"({"ts":-1,"event":{"kind":"text","id":"a","text":"\u00e9\ud83d\ude00","mentions":["m"],"silent":true,"frank":{"key":"k"}}})");
  write("chat_event", "buttons-bare", R"({"kind":"buttons","id":"b","text":"t","rows":[[["x","y"],{"data":"d","text":"t"}],[]]})");
  write("chat_event", "array-form", R"(["text","a","b"])");
  write("chat_event", "file-full", R"({"kind":"file","id":"f","name":"n","mime":"m","size":3,"data":"d","dur_ms":9,"waveform":[0,255]})");
  // Exponents at the edge of 64 bits, past the double range either way.
  write("chat_event", "huge-exponent", R"({"kind":"read","id":8332E9223372036854775807})");
  write("chat_event", "tiny-exponent", R"({"kind":"read","id":"x","n":0.01e-9223372036854775807})");
  // History top-ups arrive where events do.
  core::MessageRow row{"chat", "m1", "alice", "hi", 1700000000000, true, false, "{}", "fwd", "att", "reply",
                       1700000009999, "poll", "file", "album", "m", true};
  write("chat_event", "top-up", core::encode_history_top_up({row, core::MessageRow{}}));
  write("chat_event", "top-up-empty", core::encode_history_top_up({}));
}

void relay_frames() {
  const wire::FrameAuth auth{"MAVO-0000", 1700000000000, Bytes(64, 7)};
  const std::pair<const char*, wire::RelayRequest> requests[] = {
      {"publish", wire::PublishKeyPackage{"alice", Bytes(40, 1)}},
      {"fetch", wire::FetchKeyPackage{"alice"}},
      {"enqueue", wire::Enqueue{"chat__a__b::b", Bytes(20, 2), auth}},
      {"enqueue-unsigned", wire::Enqueue{"box", Bytes(3, 2), {}}},
      {"dequeue", wire::Dequeue{"alice-welcome", auth}},
      {"dequeue-wait", wire::DequeueWait{"chat::alice", 30, auth}},
      {"dequeue-acked", wire::DequeueAcked{"chat::alice", 7, 64, 0, auth}},
      {"devices", wire::KeyPackageDevices{"alice"}},
      {"claim-epoch", wire::ClaimEpoch{std::string(64, 'e'), std::string(64, '1')}},
      {"release-epoch", wire::ReleaseEpoch{std::string(64, 'e'), std::string(64, '1')}}};
  for (const auto& [name, r] : requests) write("relay_frames", name, wire::encode_request(r));
  const std::pair<const char*, wire::RelayReply> replies[] = {
      {"ack", wire::ReplyAck{}}, {"blob", wire::ReplyBlob{Bytes(9, 3)}}, {"empty", wire::ReplyEmpty{}},
      {"nack", wire::ReplyNack{}}, {"batch", wire::ReplyBatch{{{7, Bytes(9, 3)}, {8, {}}}}},
      {"names", wire::ReplyNames{{"alice", "alice~ab"}}}, {"taken", wire::ReplyTaken{}}};
  for (const auto& [name, r] : replies) write("relay_frames", std::string("reply-") + name, wire::encode_reply(r));
  write("relay_frames", "account-id", "MAVO-0123-4567-89AB-CDEF-0123-4567-89AB-CDEF-0123-4567-89AB-CDEF-0123-4567-89AB-CDEF");
}

// Requests for relay_requests: each a kind byte (1 frame, 0 HTTP), a 16-bit length, bytes.
void add_request(Bytes& run, bool frame, base::BytesView bytes) {
  run.push_back(frame ? 1 : 0);
  run.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  run.push_back(static_cast<uint8_t>(bytes.size()));
  base::append(run, bytes);
}
void add_http(Bytes& run, std::string_view text) { add_request(run, false, base::as_bytes(text)); }

void relay_requests() {
  // Signed at the fuzz target's fixed clock.
  constexpr uint64_t ts = 1'700'000'000'000;
  std::array<uint8_t, 32> seed{};
  seed.fill(8);
  const auto a = crypto::ed25519_signing_key(seed);
  seed.fill(9);
  const auto b = crypto::ed25519_signing_key(seed);
  const std::string id_a = base::hex_encode(a.public_key()), id_b = base::hex_encode(b.public_key());

  Bytes run;
  add_http(run, "POST /v1/queue/box HTTP/1.1\r\nHost: r\r\nContent-Length: 3\r\n\r\nabc");
  add_http(run, "GET /v1/queue/box HTTP/1.1\r\nHost: r\r\n\r\n");
  add_http(run, "GET /v1/queue/box HTTP/1.1\r\nHost: r\r\n\r\n");
  write("relay_requests", "http-enqueue-dequeue", run);

  run.clear();
  add_http(run, "GET /v1/queue/box?wait=30 HTTP/1.1\r\nHost: r\r\n\r\n");
  add_request(run, true, wire::encode_request(wire::Enqueue{"box", Bytes(5, 1), {}}));
  add_http(run, "GET /v1/updates/" + id_a + "?wait=5 HTTP/1.1\r\nHost: r\r\n\r\n");
  add_request(run, true, wire::encode_request(wire::DequeueWait{"box", 10, {}}));
  write("relay_requests", "long-polls", run);

  run.clear();
  add_http(run, "POST /v1/keypackages/" + id_a + " HTTP/1.1\r\nHost: r\r\nContent-Length: 4\r\n\r\nkpkp");
  add_http(run, "GET /v1/keypackages/" + id_a + "/count HTTP/1.1\r\nHost: r\r\n\r\n");
  add_http(run, "GET /v1/keypackages/" + id_a + " HTTP/1.1\r\nHost: r\r\n\r\n");
  add_request(run, true, wire::encode_request(wire::PublishKeyPackage{id_b, Bytes(6, 2)}));
  add_request(run, true, wire::encode_request(wire::FetchKeyPackage{id_b}));
  add_http(run, "GET / HTTP/1.1\r\nHost: r\r\n\r\n");
  write("relay_requests", "key-packages", run);

  // A one-to-one chat's mailbox of b, written by a; then b's signed dequeue of it.
  const std::string mailbox = id_a + "__" + id_b + "::" + id_b;
  const Bytes payload(12, 3);
  const auto enq_sig = crypto::sign_ed25519(
      a, wire::enqueue_signed_bytes(id_a, mailbox, crypto::blake3_hash(payload), ts));
  const auto deq_sig = crypto::sign_ed25519(b, wire::dequeue_signed_bytes(id_b, mailbox, ts));
  run.clear();
  add_request(run, true, wire::encode_request(wire::Enqueue{mailbox, payload, {id_a, ts, enq_sig}}));
  add_request(run, true, wire::encode_request(wire::Dequeue{mailbox, {id_b, ts, deq_sig}}));
  write("relay_requests", "signed-frames", run);

  run.clear();
  add_http(run, "POST /v1/queue/" + mailbox + " HTTP/1.1\r\nHost: r\r\nx-enq-sender: " + id_a +
                    "\r\nx-enq-ts: " + std::to_string(ts) + "\r\nx-enq-sig: " + base::base64_encode(enq_sig) +
                    "\r\nContent-Length: 12\r\n\r\n" + base::to_string(payload));
  add_http(run, "GET /v1/queue/" + mailbox + " HTTP/1.1\r\nHost: r\r\nx-deq-sender: " + id_b +
                    "\r\nx-deq-ts: " + std::to_string(ts) + "\r\nx-deq-sig: " + base::base64_encode(deq_sig) +
                    "\r\n\r\n");
  write("relay_requests", "signed-http", run);

  // One epoch claimed, claimed again, refused to another commit, let go by its holder
  // (not by the other), then held by the other; and a name too short to be one.
  const std::string epoch(64, 'e'), first(64, '1'), second(64, '2');
  run.clear();
  for (const wire::RelayRequest& r :
       {wire::RelayRequest{wire::ClaimEpoch{epoch, first}}, wire::RelayRequest{wire::ClaimEpoch{epoch, first}},
        wire::RelayRequest{wire::ClaimEpoch{epoch, second}}, wire::RelayRequest{wire::ReleaseEpoch{epoch, second}},
        wire::RelayRequest{wire::ReleaseEpoch{epoch, first}}, wire::RelayRequest{wire::ClaimEpoch{epoch, second}},
        wire::RelayRequest{wire::ClaimEpoch{epoch.substr(1), first}}})
    add_request(run, true, wire::encode_request(r));
  write("relay_requests", "epoch-claims", run);

  // A payload staged, then a fan-out whose second part names a staged payload (one the
  // relay never gave: the fuzzer cannot know the random handle).
  const std::vector<std::string> copies{"grp::a", "grp::b"}, welcomes{"grp-welcome"};
  const std::string handle(wire::kStagedHandleBytes, 'c');
  const std::string body = base::to_string(wire::encode_fan_out_parts(
      {{false, &copies, base::as_bytes(std::string_view("commit"))}, {true, &welcomes, base::as_bytes(handle), true}}));
  run.clear();
  add_http(run, "POST /v1/staged HTTP/1.1\r\nHost: r\r\nContent-Length: 7\r\n\r\nwelcome");
  add_http(run, "POST /v1/fan-outs HTTP/1.1\r\nHost: r\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
  write("relay_requests", "staged-fan-out", run);
}

void snapshots() {
  std::array<uint8_t, 32> seed{};
  seed.fill(5);
  const auto key = crypto::ed25519_signing_key(seed);
  auto alice = crypto::Member::create(crypto::account_id(key.public_key()), key).value();
  auto with_key = [&](const Bytes& snapshot) { return base::concat(alice.signature_key, snapshot); };
  write("snapshot_restore", "fresh", with_key(alice.snapshot().value()));
  (void)alice.build_key_package().value();
  auto group = alice.create_group().value();
  (void)alice.encrypt_message(group, base::as_bytes("x")).value();
  write("snapshot_restore", "group-and-key-package", with_key(alice.snapshot().value()));
  // Adding Bob moves the group on; it keeps the epoch it left.
  seed.fill(6);
  const auto bob_key = crypto::ed25519_signing_key(seed);
  auto bob = crypto::Member::create(crypto::account_id(bob_key.public_key()), bob_key).value();
  (void)alice.add_peer(group, bob.identity, bob.build_key_package().value()).value();
  write("snapshot_restore", "group-with-past-epoch", with_key(alice.snapshot().value()));
}

void member_process() {
  // Operation and message: each message of the run unedited, for each operation.
  for (uint8_t op = 0; op < 3; ++op) {
    for (uint8_t pick = 0; pick < 5; ++pick) {
      write("member_process", "op" + std::to_string(op) + "-msg" + std::to_string(pick), Bytes{op, pick});
    }
  }
  write("member_process", "flip-application", Bytes{0, 1, 0, 20, 0x01});
}

void small_texts() {
  const std::pair<const char*, const char*> texts[] = {
      {"empty", ""}, {"hex", "00ff"}, {"hex-mixed-case", "0123456789abcdefABCDEF"}, {"base64", "AQID"},
      {"base64-pad1", "aGVsbG8="}, {"base64-pad2", "aGk="}, {"base64-symbols", "+/+/"}};
  for (const auto& [name, t] : texts) write("encoding", name, t);
  write("updater_plan", "written-by-self-update",
        "pid 4242\nexe C:\\P\\Mavo.exe\nmv C:\\P\\.mavo-update\\a.dll\tC:\\P\\a.dll\n");
  write("updater_plan", "crlf", "pid 7\r\nexe  /x/Mavo \r\nmv a\tb\r\n");
  write("updater_plan", "unicode-space", "pid \t 15\xE3\x80\x80\xC2\xA0\nexe \xC2\xA0/M\xC2\x85");
  write("updater_plan", "cut-code-point", "exe /M\xE3\x80");
  const std::pair<const char*, const char*> links[] = {
      {"plain", "http://example.com/"},
      {"full", " https://User:pw@Sub.Example.COM:8443/a/../b?q=1#frag\n"},
      {"ipv6", "http://[2001:db8::1]:8080/x"},
      {"international", "http://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/"},
      // A host with no ASCII form: libcurl hands it back with its error.
      {"unconvertible-host", "http://\xEE\x80\x80.example/"},
      {"other-scheme", "ftp://example.com/"},
      {"odd-address", "http://0x7f.1:80/"}};
  for (const auto& [name, t] : links) write("preview_url", name, t);
}

// Envelopes as the engine writes them, the array that once read as one, and join requests.
void invitations() {
  auto envelope = [](std::string_view json, std::string_view tail) {
    std::string out;
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((json.size() >> shift) & 0xff));
    return out + std::string(json) + std::string(tail);
  };
  write("invitations", "envelope-direct",
        envelope(R"({"banned":null,"channel":false,"chat_id":"a__b","ckey":null,"mailbox":"00112233445566778899aabbccddeeff","name":null,"owner":null,"perms":null,"roles":null,"username":null})", "MLS"));
  write("invitations", "envelope-group",
        envelope(R"({"banned":"[]","channel":true,"chat_id":"grp-1","ckey":"00","mailbox":null,"name":"Club","owner":"o","perms":"{}","roles":"{}","username":"u"})", "MLS"));
  write("invitations", "envelope-array", envelope("[]", "MLS"));
  write("invitations", "envelope-empty-object", envelope("{}", ""));
  write("invitations", "envelope-truncated", std::string("\0\0\0d{}", 6));
  write("invitations", "envelope-short", std::string("\0\0", 2));
  write("invitations", "joinreq", R"({"id":"MAVO-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000"})");
  write("invitations", "joinreq-number", R"({"id":7})");
}

// The roles a group's context carries, as the engine writes them: without permissions
// (the form of groups that never set them), and with roles, bans and permissions.
void group_roles() {
  core::GroupRoles r;
  r.owner = std::string(64, 'a');
  write("group_roles", "owner-only", core::encode_group_roles(r));
  r.roles[std::string(64, 'b')] = "admin";
  r.roles["MAVO-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0001"] = "moderator";
  r.banned.insert(std::string(64, 'c'));
  write("group_roles", "roles-and-bans", core::encode_group_roles(r));
  r.perms = R"({ "send": false, "add": true, "pin": null, "info": true, "slow": 30, "note": "\u00e9\n" })";
  write("group_roles", "with-perms", core::encode_group_roles(r));
  r.perms = "[true,null,false,null,0]";
  write("group_roles", "perms-array", core::encode_group_roles(r));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_seeds <corpus dir> <shared dir> <source dir>\n");
    return 2;
  }
  corpus = argv[1];
  mls_wire(argv[2]);
  boxes(argv[3]);
  chat_events();
  invitations();
  group_roles();
  relay_frames();
  relay_requests();
  snapshots();
  member_process();
  small_texts();
  return 0;
}
