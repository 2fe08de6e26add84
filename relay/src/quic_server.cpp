/*
 * Serves relay requests over QUIC on one UDP socket, with one request and one reply per
 * client-opened stream. A datagram is matched to its connection by connection id and fed to
 * ngtcp2, whose callbacks gather request bytes. The end of a stream starts a coroutine that
 * computes the answer, and `flush` cuts replies into packets. A delivery is confirmed only when
 * the client has acknowledged the whole reply. Byte counts per connection and for the whole server
 * bound the unanswered requests. Nothing is locked, so all of it must run on one thread.
 */
#include "quic_server.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <unordered_map>

#include "base/secure.h"
#include "mavo/relay/frames.h"
#include "mavo/wire/quic.h"

namespace mavo::relay {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Short-header packets do not carry the length of their connection id, so `on_datagram` cuts it
// out by this number; the ids `init` makes must have the same length.
constexpr size_t kCidLength = 18;
constexpr uint64_t kStreamWindow = kMaxRequestFrame + 4096;
// Flow control also bounds what the QUIC stack holds out of order for a connection.
constexpr uint64_t kConnectionWindow = 2 * kStreamWindow;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// TLS 1.3 only, as QUIC needs, without the middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string cid_key(const uint8_t* data, size_t len) { return {reinterpret_cast<const char*>(data), len}; }

void fill_random(uint8_t* dest, size_t len) { base::random_fill({dest, len}); }

// One request and its reply. Bytes gather in `request` until the stream ends; then `answered` is
// set, and `reply` is filled either by the handler or by a refusal, not both.
struct Stream {
  int64_t id;
  std::chrono::steady_clock::time_point started;
  base::Bytes request;
  bool answered = false;  // a handler was started, or the stream was refused
  // ngtcp2 keeps pointers into these bytes for resending, not a copy, so they must stay unchanged
  // until acknowledged or until the stream is gone.
  base::Bytes reply;
  size_t sent = 0;
  uint64_t acked = 0;
  bool fin_sent = false;
  Delivery delivery;
};

class Server;

// Owned by the server's id table, with one shared pointer per connection id. Waiting timers and
// answers hold weak pointers, so they do not keep a forgotten connection alive.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, udp::endpoint remote) : server_(server), remote_(remote), timer_(ioc_of(server)) {}
  ~Connection();

  // Separate from the constructor because it calls `shared_from_this`, which needs a shared
  // pointer to own the object already.
  bool init(const ngtcp2_pkt_hd& hd, const udp::endpoint& local, gnutls_certificate_credentials_t cred);
  // False when the connection is over and should be forgotten.
  bool on_packet(const uint8_t* data, size_t len, const udp::endpoint& local);
  void flush();
  void close_now();
  std::vector<std::string> cids() const;
  ngtcp2_conn* conn() const { return conn_; }
  void count_in() { counted_ = true; }

 private:
  static asio::io_context& ioc_of(Server& s);
  friend struct Callbacks;
  ngtcp2_path path();
  void arm_timer();
  void on_stream_data(int64_t id, uint32_t flags, const uint8_t* data, size_t len);
  void answer(Stream& s);
  void refuse(Stream& s, std::string_view why);
  void release(Stream& s);
  void sweep();
  void send(const uint8_t* data, size_t len);
  void forget();

  Server& server_;
  udp::endpoint remote_;
  udp::endpoint local_;
  asio::steady_timer timer_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::map<int64_t, Stream> streams_;
  std::vector<std::string> retired_;
  size_t buffered_ = 0;  // request bytes of streams not yet answered
  // Set once the server has added this connection to `live_`, so that `forget` lowers the count
  // just for a connection that raised it.
  bool counted_ = false;
  bool closed_ = false;
};

class Server final : public QuicServer, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& ioc, RelayService& service, QuicLimits limits)
      : ioc_(ioc), service_(service), limits_(limits), socket_(ioc) {}
  ~Server() override {
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  std::expected<void, RelayError> open(const Endpoint& at, const std::filesystem::path& cert,
                                       const std::filesystem::path& key);
  uint16_t port() const override { return port_; }
  void stop_accepting() override { accepting_ = false; }
  void close() override;
  const QuicLimits& limits() const { return limits_; }
  size_t buffered_total() const { return buffered_total_; }
  void add_buffered(size_t n) { buffered_total_ += n; }
  void sub_buffered(size_t n) { buffered_total_ -= n; }
  void connection_ended() { --live_; }

  asio::io_context& ioc() { return ioc_; }
  RelayService& service() { return service_; }
  void send(const udp::endpoint& to, const uint8_t* data, size_t len) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data, len), to, 0, ec);
  }
  void route(const std::string& cid, const std::shared_ptr<Connection>& c) { by_cid_[cid] = c; }
  void unroute(const std::string& cid) { by_cid_.erase(cid); }
  void forget(Connection& c) {
    for (auto& cid : c.cids()) by_cid_.erase(cid);
    // Matching by pointer catches ids that the connection itself no longer lists.
    std::erase_if(by_cid_, [&](auto& kv) { return kv.second.get() == &c; });
  }
  bool closing() const { return closing_; }

 private:
  asio::awaitable<void> receive_loop();
  void on_datagram(const uint8_t* data, size_t len, const udp::endpoint& from);

  // A client's first packet beyond the connection limit gets a refusal, statelessly.
  void refuse_connection(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);

  asio::io_context& ioc_;
  RelayService& service_;
  QuicLimits limits_;
  size_t buffered_total_ = 0;
  size_t live_ = 0;
  bool accepting_ = true;
  udp::socket socket_;
  udp::endpoint local_;
  uint16_t port_ = 0;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::unordered_map<std::string, std::shared_ptr<Connection>> by_cid_;
  bool closing_ = false;
};

asio::io_context& Connection::ioc_of(Server& s) { return s.ioc(); }

Connection* self(void* user_data) { return static_cast<Connection*>(user_data); }

struct Callbacks {
  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                              size_t len, void* ud, void*) {
    self(ud)->on_stream_data(id, flags, data, len);
    return 0;
  }
  static int acked(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) {
    auto& streams = self(ud)->streams_;
    if (auto it = streams.find(id); it != streams.end()) {
      Stream& s = it->second;
      // A 3000-byte reply reported as 1200, 1200 and 600 is complete at the third call. `fin_sent`
      // keeps a stream whose reply is still empty from passing the size test with zero.
      s.acked += len;
      // The whole reply reached the client: only now may its blob go.
      if (s.fin_sent && s.acked >= s.reply.size()) s.delivery.written();
    }
    return 0;
  }
  static int stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    auto* c = self(ud);
    if (auto it = c->streams_.find(id); it != c->streams_.end()) {
      c->release(it->second);
      c->streams_.erase(it);  // an unwritten delivery goes back to its mailbox
    }
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    // Gives the client one stream back, so that `max_streams` limits how many are open at once and
    // not how many a connection may ever use.
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }
  // A reset changes nothing here: the bytes held are given back when the stream closes or when
  // `sweep` refuses it.
  static int stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void*) { return 0; }
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud) {
    wire::random_connection_id(cid, token, len);
    auto* c = self(ud);
    // Routed at once, because the client may address its next packets to the new id, and
    // `on_datagram` drops a packet with an unknown id unless it can open a connection.
    c->server_.route(cid_key(cid->data, cid->datalen), c->shared_from_this());
    return 0;
  }
  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    self(ud)->server_.unroute(cid_key(cid->data, cid->datalen));
    return 0;
  }
};

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn(); }

Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

ngtcp2_path Connection::path() {
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local_.data()));
  p.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_.data());
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
  return p;
}

bool Connection::init(const ngtcp2_pkt_hd& hd, const udp::endpoint& local,
                      gnutls_certificate_credentials_t cred) {
  local_ = local;
  ngtcp2_callbacks cb = wire::quic_callbacks(wire::QuicRole::server);
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = Callbacks::acked;
  cb.stream_close = Callbacks::stream_close;
  cb.stream_reset = Callbacks::stream_reset;
  cb.get_new_connection_id = Callbacks::new_cid;
  cb.remove_connection_id = Callbacks::remove_cid;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.max_stream_window = kStreamWindow;
  settings.max_window = kConnectionWindow;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The client compares this with the id it put in its first packet and gives up the handshake if
  // they differ.
  params.original_dcid = hd.dcid;
  params.initial_max_streams_bidi = server_.limits().max_streams;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleTimeout).count());
  params.stateless_reset_token_present = 1;
  fill_random(params.stateless_reset_token, sizeof params.stateless_reset_token);

  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  fill_random(scid.data, kCidLength);
  auto p = path();
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr,
                             this) != 0) {
    return false;
  }
  if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0 ||
      gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0 ||
      gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred) != 0) {
    return false;
  }
  // The TLS glue finds the QUIC connection through this reference, so it lives in the object and
  // is set before the first packet is read.
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // Until the client learns the server's id it keeps sending to the one it picked, so both lead
  // here. `retired_` remembers the client's pick, so that `cids` names it beside those ngtcp2
  // lists.
  server_.route(cid_key(scid.data, scid.datalen), shared_from_this());
  server_.route(cid_key(hd.dcid.data, hd.dcid.datalen), shared_from_this());
  retired_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  return true;
}

std::vector<std::string> Connection::cids() const {
  std::vector<std::string> out = retired_;
  if (!conn_) return out;
  std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
  ngtcp2_conn_get_scid(conn_, ids.data());
  for (auto& id : ids) out.push_back(cid_key(id.data, id.datalen));
  return out;
}

void Connection::on_stream_data(int64_t id, uint32_t flags, const uint8_t* data, size_t len) {
  auto [it, fresh] = streams_.try_emplace(id);
  Stream& s = it->second;
  if (fresh) {
    s.id = id;
    s.started = std::chrono::steady_clock::now();
  }
  // Credit is returned even for bytes about to be dropped; otherwise late data on an answered
  // stream would use up the connection's window and stall its other streams.
  ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
  ngtcp2_conn_extend_max_offset(conn_, len);
  if (s.answered) return;
  const auto& limits = server_.limits();
  // Each limit is tested before the bytes are kept, so none is passed: with a connection limit of
  // 1000 and 900 held, 100 more are taken and 101 are refused. A refusal costs this stream only.
  if (s.request.size() + len > kMaxRequestFrame) {
    refuse(s, "quic frame too long -> Nack");
  } else if (buffered_ + len > limits.max_buffered_per_connection) {
    refuse(s, "quic connection holds too much unanswered -> Nack");
  } else if (server_.buffered_total() + len > limits.max_buffered_total) {
    refuse(s, "quic relay holds too much unanswered -> Nack");
  } else {
    s.request.insert(s.request.end(), data, data + len);
    buffered_ += len;
    server_.add_buffered(len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) answer(s);
  }
}

// A second call has no effect, since an emptied request subtracts zero; closing can therefore
// release streams already answered or refused. The swap frees the memory, which `clear` would keep
// as capacity.
void Connection::release(Stream& s) {
  buffered_ -= s.request.size();
  server_.sub_buffered(s.request.size());
  base::Bytes().swap(s.request);
}

// Sent by the flush that follows this packet.
void Connection::refuse(Stream& s, std::string_view why) {
  s.answered = true;
  release(s);
  server_.service().log(std::string(why));
  ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
  s.reply = nack_frame();
}

// A request that never finishes must not hold its bytes for as long as the connection lives.
void Connection::sweep() {
  auto now = std::chrono::steady_clock::now();
  for (auto& [id, s] : streams_) {
    // The age counts from the first data, and later pieces do not extend it: with a
    // `stream_timeout` of 10 s, a stream begun 10 s ago is refused however lately it sent
    // something.
    if (!s.answered && now - s.started >= server_.limits().stream_timeout) {
      refuse(s, "quic request unfinished in time -> Nack");
    }
  }
}

void Connection::answer(Stream& s) {
  s.answered = true;
  auto& service = server_.service();
  base::Bytes request = std::move(s.request);
  // The bytes leave the counts when handling starts, so a request waiting for its answer does not
  // use up the room for new ones. `request` is left empty by the move, so a later `release` takes
  // nothing twice.
  buffered_ -= request.size();
  server_.sub_buffered(request.size());
  // The wait may outlast the connection or the stream, so both are looked up again afterwards, by
  // weak pointer and by id; a reference to the `Stream` could dangle by then.
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::co_spawn(
      server_.ioc(),
      [weak, id = s.id, request = std::move(request), &service]() -> asio::awaitable<void> {
        FrameAnswer a = co_await answer_frame(service, request, "quic");
        auto c = weak.lock();
        if (!c || c->closed_) co_return;
        auto it = c->streams_.find(id);
        if (it == c->streams_.end()) co_return;  // the client gave up on it
        it->second.reply = std::move(a.frame);
        it->second.delivery = std::move(a.delivery);
        c->flush();
      },
      asio::detached);
}

bool Connection::on_packet(const uint8_t* data, size_t len, const udp::endpoint& local) {
  local_ = local;
  ngtcp2_pkt_info pi{};
  auto p = path();
  int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, now_ns());
  if (rv != 0) {
    // A peer that has closed, or a connection ngtcp2 wants dropped, gets no reason from here.
    // Otherwise the client is told why: by the TLS alert for a failed handshake, else by the
    // transport error that matches ngtcp2's result.
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_DROP_CONN && !ngtcp2_conn_is_in_closing_period(conn_)) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_),
                                                                    nullptr, 0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      }
      std::array<uint8_t, 1500> buf;
      ngtcp2_pkt_info opi{};
      auto n = ngtcp2_conn_write_connection_close(conn_, &p, &opi, buf.data(), buf.size(), &ccerr, now_ns());
      if (n > 0) send(buf.data(), static_cast<size_t>(n));
    }
    return false;
  }
  sweep();
  flush();
  return !closed_;
}

void Connection::send(const uint8_t* data, size_t len) { server_.send(remote_, data, len); }

// Sends as many packets as ngtcp2 allows now, taking replies in order of stream id, then sets the
// timer. It also has work with no reply waiting, because acknowledgements and handshake data leave
// this way too.
void Connection::flush() {
  if (closed_ || !conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    return;
  }
  size_t max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::vector<uint8_t> buf(std::max<size_t>(max, 1200));
  // Streams that cannot take data during this call; without the set the loop would pick the same
  // one again for ever.
  std::set<int64_t> blocked;
  auto p = path();
  for (;;) {
    Stream* s = nullptr;
    for (auto& [id, st] : streams_) {
      if (!st.reply.empty() && !st.fin_sent && !blocked.contains(id)) {
        s = &st;
        break;
      }
    }
    ngtcp2_vec vec{};
    int64_t sid = -1;
    uint32_t flags = 0;
    if (s) {
      sid = s->id;
      vec.base = s->reply.data() + s->sent;
      vec.len = s->reply.size() - s->sent;
      // The whole rest of the reply is offered each time, so the end mark goes with it; ngtcp2
      // sends the mark just with the last byte. A 3000-byte reply taken as 1100, 1100 and 800 ends
      // with `sent` at 3000 and `fin_sent` set.
      flags = NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(conn_, &p, &pi, buf.data(), buf.size(), &accepted, flags, sid,
                                       s ? &vec : nullptr, s ? 1 : 0, now_ns());
    if (n < 0) {
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        blocked.insert(s->id);
        continue;
      }
      // This empties `streams_`, so `s` must not be used afterwards.
      close_now();
      return;
    }
    if (s && accepted >= 0) {
      s->sent += static_cast<size_t>(accepted);
      if (s->sent == s->reply.size()) s->fin_sent = true;
    }
    // Zero means nothing more can go now, for want of data or of congestion window; a packet from
    // the client, a finished answer or the timer brings the next flush.
    if (n == 0) break;
    send(buf.data(), static_cast<size_t>(n));
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, now_ns());
  arm_timer();
}

void Connection::arm_timer() {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  ngtcp2_tstamp now = now_ns();
  auto wait = expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
  // A client that sends nothing more must still see its unfinished requests time out.
  const auto steady_now = std::chrono::steady_clock::now();
  for (auto& [id, s] : streams_) {
    if (s.answered) continue;
    auto left = s.started + server_.limits().stream_timeout - steady_now;
    // The nearer time wins: with ngtcp2's expiry 25 s away and a stream begun 3 s ago under a 10 s
    // limit, the timer fires in 7 s. A deadline already passed gives zero, not a negative wait.
    wait = std::min<std::chrono::nanoseconds>(wait, std::max(left, decltype(left)::zero()));
  }
  // Setting a new expiry cancels the wait before it, whose handler then gets an error and returns,
  // so a single wait is in force.
  timer_.expires_after(wait);
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    auto c = weak.lock();
    if (!c || c->closed_) return;
    int rv = ngtcp2_conn_handle_expiry(c->conn_, now_ns());
    if (rv != 0) {
      c->forget();  // idle time-out or a fatal state
      return;
    }
    c->sweep();
    c->flush();
  });
}

// Drops the connection without telling the client; `close_now` is the form that does. `closed_`
// makes later calls return at once, so the counts go down once. `counted_` is read after the
// server has let go of its pointers, so the caller must hold one.
void Connection::forget() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  for (auto& [id, s] : streams_) release(s);
  streams_.clear();
  server_.forget(*this);
  if (counted_) server_.connection_ended();
}

void Connection::close_now() {
  if (closed_) return;
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    std::array<uint8_t, 1500> buf;
    ngtcp2_pkt_info pi{};
    auto p = path();
    auto n = ngtcp2_conn_write_connection_close(conn_, &p, &pi, buf.data(), buf.size(), &ccerr, now_ns());
    if (n > 0) send(buf.data(), static_cast<size_t>(n));
  }
  forget();
}

std::expected<void, RelayError> Server::open(const Endpoint& at, const std::filesystem::path& cert,
                                             const std::filesystem::path& key) {
  if (gnutls_certificate_allocate_credentials(&cred_) != 0 ||
      gnutls_certificate_set_x509_key_file(cred_, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM) != 0) {
    return std::unexpected(RelayError{"QUIC: cannot load the certificate " + cert.string()});
  }
  boost::system::error_code ec;
  udp::endpoint ep(asio::ip::make_address(at.host, ec), at.port);
  if (!ec) socket_.open(ep.protocol(), ec);
  if (!ec) socket_.bind(ep, ec);
  if (!ec) local_ = socket_.local_endpoint(ec);
  if (ec) {
    return std::unexpected(RelayError{"cannot listen on " + at.host + ":" + std::to_string(at.port) +
                                      " (UDP): " + ec.message()});
  }
  port_ = local_.port();
  // The captured pointer keeps the server alive for as long as the loop runs.
  asio::co_spawn(ioc_, [self = shared_from_this()] { return self->receive_loop(); }, asio::detached);
  return {};
}

asio::awaitable<void> Server::receive_loop() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (closing_ || ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    if (ec) continue;
    on_datagram(buf.data(), n, from);
  }
}

void Server::on_datagram(const uint8_t* data, size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength);
  // The packet names a QUIC version that ngtcp2 does not support, and the answer offers version 1.
  // The two ids change places, so that the client finds its own source id as the destination.
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    std::array<uint8_t, 256> out;
    std::array<uint32_t, 1> versions{NGTCP2_PROTO_VER_V1};
    std::array<uint8_t, 1> unused{};
    fill_random(unused.data(), 1);
    auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused[0], vc.scid, vc.scidlen,
                                                  vc.dcid, vc.dcidlen, versions.data(), versions.size());
    if (n > 0) send(from, out.data(), static_cast<size_t>(n));
    return;
  }
  if (rv != 0) return;
  std::shared_ptr<Connection> c;
  // Known ids are looked up before the limit is tested, so a full or stopping server still serves
  // the connections it has.
  if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    c = it->second;
  } else {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;  // not a client's first packet
    if (!accepting_ || live_ >= limits_.max_connections) {
      refuse_connection(hd, from);
      return;
    }
    c = std::make_shared<Connection>(*this, from);
    if (!c->init(hd, local_, cred_)) {
      forget(*c);
      return;
    }
    // Counted before the first packet is processed, since handling it can already end the
    // connection and lower `live_` again.
    c->count_in();
    ++live_;
  }
  if (!c->on_packet(data, len, local_)) c->close_now();
}

void Server::refuse_connection(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  std::array<uint8_t, 1200> out;
  auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send(from, out.data(), static_cast<size_t>(n));
}

void Server::close() {
  closing_ = true;
  // The loop needs a copy because `close_now` erases from `by_cid_`; the copy also holds the
  // connections meanwhile. One with several ids comes up several times, and the later calls return
  // at once. The socket closes last, so that close packets can still leave.
  auto all = by_cid_;
  for (auto& [cid, c] : all) c->close_now();
  by_cid_.clear();
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace

std::expected<std::shared_ptr<QuicServer>, RelayError> QuicServer::start(
    asio::io_context& ioc, const Endpoint& at, const std::filesystem::path& cert_pem,
    const std::filesystem::path& key_pem, RelayService& service, QuicLimits limits) {
  auto s = std::make_shared<Server>(ioc, service, limits);
  // `open` relies on the shared pointer made above. When it fails, `s` is the sole owner, and
  // dropping it frees the credentials.
  if (auto r = s->open(at, cert_pem, key_pem); !r) return std::unexpected(r.error());
  return s;
}

}  // namespace mavo::relay
