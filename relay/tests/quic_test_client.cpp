#include "quic_test_client.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "base/secure.h"
#include "mavo/wire/quic.h"

namespace mavo::relay::test {

namespace {

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

struct QuicTestClient::State {
  int fd = -1;
  sockaddr_in local{}, remote{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool handshake_confirmed = false;
  struct Incoming {
    base::Bytes data;
    bool fin = false;
    bool closed = false;
  };
  std::map<int64_t, Incoming> streams;

  ~State() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
  }

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = sizeof local;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = sizeof remote;
    return p;
  }

  // Writes every packet ngtcp2 has, carrying `data` on `stream` when given.
  bool write(int64_t stream = -1, base::BytesView data = {}, size_t* sent = nullptr, bool fin = true) {
    uint8_t buf[1500];
    auto p = path();
    for (;;) {
      ngtcp2_vec vec{const_cast<uint8_t*>(data.data()) + (sent ? *sent : 0), data.size() - (sent ? *sent : 0)};
      bool with_stream = stream >= 0 && sent && (*sent < data.size() || data.empty());
      ngtcp2_ssize accepted = -1;
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_writev_stream(conn, &p, &pi, buf, sizeof buf, &accepted,
                                         with_stream && fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0,
                                         with_stream ? stream : -1, with_stream ? &vec : nullptr,
                                         with_stream ? 1 : 0, now_ns());
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream = -1;
        continue;
      }
      if (with_stream && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        *sent = data.size();  // the relay stopped reading this stream; its reply tells why
        stream = -1;
        continue;
      }
      if (n < 0) return false;
      if (with_stream && accepted > 0) *sent += static_cast<size_t>(accepted);
      if (with_stream && data.empty() && accepted == 0) stream = -1;
      if (n == 0) break;
      ::send(fd, buf, static_cast<size_t>(n), 0);
    }
    ngtcp2_conn_update_pkt_tx_time(conn, now_ns());
    return true;
  }

  // Waits for packets until the next expiry or `deadline`, and feeds them in.
  bool read(std::chrono::steady_clock::time_point deadline) {
    auto expiry = ngtcp2_conn_get_expiry(conn);
    auto now = now_ns();
    auto wait_ns = expiry > now ? expiry - now : 0;
    auto to_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ms = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(wait_ns / 1'000'000) + 1, to_deadline.count()));
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, std::max(ms, 0)) > 0) {
      uint8_t buf[65536];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        auto p = path();
        ngtcp2_pkt_info pi{};
        if (ngtcp2_conn_read_pkt(conn, &p, &pi, buf, static_cast<size_t>(n), now_ns()) != 0) return false;
      }
    }
    if (ngtcp2_conn_get_expiry(conn) <= now_ns() && ngtcp2_conn_handle_expiry(conn, now_ns()) != 0) return false;
    return true;
  }
};

namespace {

QuicTestClient::State* state(void* ud) { return static_cast<QuicTestClient::State*>(ud); }

int recv_stream_cb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                   void* ud, void*) {
  auto& in = state(ud)->streams[id];
  in.data.insert(in.data.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) in.fin = true;
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

int stream_close_cb(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
  state(ud)->streams[id].closed = true;
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  state(ud)->handshake_confirmed = true;
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicTestClient::State*>(ref->user_data)->conn; }

}  // namespace

QuicTestClient::QuicTestClient(std::unique_ptr<State> s) : s_(std::move(s)) {}
QuicTestClient::~QuicTestClient() = default;

std::expected<std::unique_ptr<QuicTestClient>, std::string> QuicTestClient::connect(
    uint16_t port, const std::filesystem::path& cert_der) {
  auto s = std::make_unique<State>();
  s->fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  s->remote.sin_family = AF_INET;
  s->remote.sin_port = htons(port);
  s->remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s->fd, reinterpret_cast<sockaddr*>(&s->remote), sizeof s->remote) != 0) return std::unexpected("connect");
  socklen_t len = sizeof s->local;
  ::getsockname(s->fd, reinterpret_cast<sockaddr*>(&s->local), &len);

  ngtcp2_callbacks cb = wire::quic_callbacks(wire::QuicRole::client);
  cb.recv_stream_data = recv_stream_cb;
  cb.stream_close = stream_close_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 0;
  params.initial_max_stream_data_bidi_local = 4 << 20;
  params.initial_max_data = 16 << 20;
  params.max_idle_timeout = 60ULL * 1'000'000'000ULL;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 18;
  base::random_fill({dcid.data, 18});
  base::random_fill({scid.data, 18});
  auto p = s->path();
  if (ngtcp2_conn_client_new(&s->conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             s.get()) != 0) {
    return std::unexpected("ngtcp2_conn_client_new");
  }
  gnutls_certificate_allocate_credentials(&s->cred);
  if (gnutls_certificate_set_x509_trust_file(s->cred, cert_der.c_str(), GNUTLS_X509_FMT_DER) != 1) {
    return std::unexpected("cannot read the trust anchor " + cert_der.string());
  }
  gnutls_init(&s->tls, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  ngtcp2_crypto_gnutls_configure_client_session(s->tls);
  gnutls_priority_set_direct(s->tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  gnutls_credentials_set(s->tls, GNUTLS_CRD_CERTIFICATE, s->cred);
  gnutls_server_name_set(s->tls, GNUTLS_NAME_DNS, "localhost", 9);
  gnutls_session_set_verify_cert(s->tls, "localhost", 0);
  s->ref.get_conn = get_conn;
  s->ref.user_data = s.get();
  gnutls_session_set_ptr(s->tls, &s->ref);
  ngtcp2_conn_set_tls_native_handle(s->conn, s->tls);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Until the relay has our Finished too: it drops a handshake left half done, so a client
  // that is quiet after connecting would otherwise lose its connection.
  while (!s->handshake_confirmed) {
    if (!s->write() || !s->read(deadline)) return std::unexpected("handshake failed");
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("handshake timed out");
  }
  return std::unique_ptr<QuicTestClient>(new QuicTestClient(std::move(s)));
}

std::expected<base::Bytes, std::string> QuicTestClient::exchange(base::BytesView request, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int64_t id = -1;
  while (ngtcp2_conn_open_bidi_stream(s_->conn, &id, nullptr) != 0) {
    if (!s_->write() || !s_->read(deadline)) return std::unexpected("connection lost");
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("no stream");
  }
  size_t sent = 0;
  bool fin_sent = false;
  for (;;) {
    size_t before = sent;
    if (!s_->write(fin_sent ? -1 : id, request, &sent)) return std::unexpected("write failed");
    if (!fin_sent && sent == request.size() && (before < sent || request.empty())) fin_sent = true;
    auto& in = s_->streams[id];
    if (in.fin || in.closed) return in.data;
    if (!s_->read(deadline)) return std::unexpected("connection lost");
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("timed out");
  }
}

std::expected<int64_t, std::string> QuicTestClient::send_unfinished(base::BytesView part, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int64_t id = -1;
  while (ngtcp2_conn_open_bidi_stream(s_->conn, &id, nullptr) != 0) {
    if (!s_->write() || !s_->read(deadline)) return std::unexpected("connection lost");
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("no stream");
  }
  size_t sent = 0;
  while (sent < part.size()) {
    if (!s_->write(id, part, &sent, false)) return std::unexpected("write failed");
    if (sent == part.size()) break;
    if (!s_->read(deadline)) return std::unexpected("connection lost");
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("timed out");
  }
  return id;
}

std::expected<int64_t, std::string> QuicTestClient::first_answered(std::span<const int64_t> streams,
                                                                    std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!s_->write()) return std::unexpected("write failed");
    for (int64_t id : streams) {
      auto& in = s_->streams[id];
      if (in.fin || in.closed) return id;
    }
    if (!s_->read(deadline)) return std::unexpected("connection lost");
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("timed out");
  }
}

std::expected<base::Bytes, std::string> QuicTestClient::reply_of(int64_t stream, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!s_->write()) return std::unexpected("write failed");
    auto& in = s_->streams[stream];
    if (in.fin || in.closed) return in.data;
    if (!s_->read(deadline)) return std::unexpected("connection lost");
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("timed out");
  }
}

}  // namespace mavo::relay::test
