/*
 * Carries relay requests over one QUIC connection, with a separate bidirectional stream for each
 * request and its reply. Callers post work to an io_context run by a single thread; that thread
 * sets up TLS and the UDP socket, feeds received datagrams to ngtcp2 and sends what ngtcp2
 * produces. A request waits in a queue until the peer's stream limit admits it, then stays in the
 * stream map until a reply, an error or its deadline completes it. The transport class wraps this
 * in coroutines: connecting resumes once the handshake succeeds or fails, and destruction stops
 * the thread.
 */
#include "mavo/core/transport/quic_transport.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <deque>
#include <map>
#include <thread>

#include "mavo/core/runtime/blocking.h"
#include "base/secure.h"
#include "mavo/core/runtime/blocking.h"
#include "mavo/wire/quic.h"

namespace mavo::core {

namespace asio = boost::asio;
using asio::ip::udp;

namespace detail {

using Reply = std::expected<base::Bytes, std::string>;
using ReplyDone = std::function<void(Reply)>;

namespace {

// QUIC requires TLS 1.3, so every other version is removed first. Compatibility mode is switched
// off because QUIC forbids that variant of the TLS 1.3 handshake.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";
// Used both as the SNI value and as the name the relay's certificate must match, whatever address
// is dialled.
constexpr const char* kServerName = "localhost";

// ngtcp2 compares these values with one another, so each time passed to it has to come from this
// one monotonic clock. Wall-clock time could jump backwards.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Gives the suffix for an error text: a reason of "bye" yields ": bye", and an empty reason yields
// nothing. The length is passed explicitly because the reason isn't a terminated string.
std::string reason_of(const ngtcp2_connection_close_error& cc) {
  if (cc.reasonlen == 0 || !cc.reason) return {};
  return ": " + std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
}

}  // namespace

// One QUIC connection, driven by a thread of its own: every ngtcp2 and GnuTLS call
// happens there, so the library needs no locking.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  // The work guard keeps run() from returning while nothing is queued yet. The thread starts in
  // the body, after all members have been constructed.
  QuicConnection() : work_(asio::make_work_guard(io_)), socket_(io_), timer_(io_) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~QuicConnection() { stop(); }
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Must be called before request(), since open_waiting() uses conn_ without a check. Posting
  // order is kept on the single thread, so set-up runs first; if it fails, end() sets ended_ and
  // later requests are turned away.
  void start(udp::endpoint remote, base::Bytes cert_der, std::function<void(std::expected<void, std::string>)> ready) {
    asio::post(io_, [self = shared_from_this(), remote, der = std::move(cert_der), ready = std::move(ready)]() mutable {
      self->ready_ = std::move(ready);
      if (auto err = self->setup(remote, der); !err.empty()) self->end(std::move(err), false);
    });
  }

  // May be called from other threads, as it only posts. `done` runs on the connection's thread, so
  // a slow callback holds up all traffic.
  void request(base::Bytes frame, std::chrono::milliseconds deadline, ReplyDone done) {
    asio::post(io_, [self = shared_from_this(), frame = std::move(frame), deadline, done = std::move(done)]() mutable {
      self->add_request(std::move(frame), deadline, std::move(done));
    });
  }

  // Closes the connection towards the relay and ends the thread. Idempotent.
  void stop() {
    // After a join or a detach the thread is no longer joinable, which makes a second call return
    // here.
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_.get_id()) {
      // The last owner let go inside one of our own handlers: the thread ends by itself.
      work_.reset();
      thread_.detach();
      return;
    }
    // Captures a plain `this` because stop() also runs in the destructor, where shared_from_this()
    // would throw. The join below keeps the object in place until this handler has run.
    asio::post(io_, [this] {
      // The close packet needs the socket, so it goes out before the socket is closed. A
      // connection that has already ended has reported its own error and is skipped.
      if (!ended_) {
        send_close();
        end("closed", false);
      }
      // With the guard gone, run() returns once the handlers of the cancelled read and timers have
      // been delivered.
      work_.reset();
      boost::system::error_code ignored;
      socket_.close(ignored);
      timer_.cancel();
    });
    thread_.join();
    // Freed only after the join, when no handler can still use them. The connection goes before
    // the session because it holds the session as its TLS handle, and the credentials go last
    // because the session refers to them.
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
    conn_ = nullptr;
    session_ = nullptr;
    cred_ = nullptr;
  }

 private:
  // One request and its reply. It sits either in waiting_, with stream at -1, or in streams_ under
  // its stream id, and is removed from there before its callback runs.
  struct Pending {
    base::Bytes out;
    size_t sent = 0;
    // Set once the whole frame and the end-of-stream mark have been accepted by ngtcp2;
    // next_writable() then passes this request over.
    bool fin_sent = false;
    // Set when flow control refuses this stream's data. It holds for one flush() only, so each
    // flush tries the stream again.
    bool blocked = false;
    base::Bytes in;
    ReplyDone done;
    std::unique_ptr<asio::steady_timer> timer;
    int64_t stream = -1;
  };
  using PendingPtr = std::shared_ptr<Pending>;

  // ---- set-up ----
  std::string setup(const udp::endpoint& remote, const base::Bytes& der) {
    int rv = gnutls_certificate_allocate_credentials(&cred_);
    if (rv < 0) return gnutls_strerror(rv);
    gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    rv = gnutls_certificate_set_x509_trust_mem(cred_, &datum, GNUTLS_X509_FMT_DER);
    if (rv < 0) return gnutls_strerror(rv);
    // A non-negative result is the number of certificates loaded, so zero is not an error to
    // GnuTLS but leaves nothing to verify against.
    if (rv == 0) return "no certificate in the trust anchor";

    if (!remote.address().is_v4()) {
      return "invalid remote address: [" + remote.address().to_string() + "]:" + std::to_string(remote.port());
    }
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    // Connecting a UDP socket limits it to datagrams from the relay and lets ICMP errors show up
    // on reads. It also makes the system choose a source address, which is why the local endpoint
    // is read only afterwards.
    if (!ec) socket_.connect(remote, ec);
    if (ec) return ec.message();
    auto local = socket_.local_endpoint(ec);
    if (ec) return ec.message();
    remote_ep_ = remote;
    local_ep_ = local;

    // QUIC carries no EndOfEarlyData message, hence the second flag.
    rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) return gnutls_strerror(rv);
    if ((rv = gnutls_priority_set_direct(session_, kPriority, nullptr)) < 0) return gnutls_strerror(rv);
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return "TLS session set-up failed";
    // The crypto helper library finds the connection through the session pointer. The lambda reads
    // conn_ at call time because conn_ is created further down; ref_ is a member so that it lives
    // as long as the session.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<QuicConnection*>(r->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_session_set_ptr(session_, &ref_);
    if ((rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_)) < 0) return gnutls_strerror(rv);
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, kServerName, std::strlen(kServerName));
    // Path validation against the single anchor, with the name "localhost" checked.
    gnutls_session_set_verify_cert(session_, kServerName, 0);

    // The lambdas below capture nothing, so they convert to C function pointers. They reach this
    // object through `user`, the last argument given to ngtcp2_conn_client_new().
    ngtcp2_callbacks cb = wire::quic_callbacks(wire::QuicRole::client);
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<QuicConnection*>(user)->on_handshake();
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                             void* user, void*) {
      static_cast<QuicConnection*>(user)->on_stream_data(sid, flags, data, len);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t sid, uint64_t code, void* user, void*) {
      static_cast<QuicConnection*>(user)->on_stream_close(sid, code);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* user, void*) {
      static_cast<QuicConnection*>(user)->fail_stream(
          sid, "read error: stream reset by peer: error " + std::to_string(code), false);
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t sid, uint64_t code, void* user, void*) {
      static_cast<QuicConnection*>(user)->on_stop_sending(sid, code);
      return 0;
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* user) {
      static_cast<QuicConnection*>(user)->open_waiting();
      return 0;
    };
    // Only records the event. The connection then fails with the draining error, and
    // on_conn_error() uses the flag to tell a reset from an ordinary close.
    cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
      static_cast<QuicConnection*>(user)->was_reset_ = true;
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    // Only the idle time-out bounds the handshake.
    settings.handshake_timeout = UINT64_MAX;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // "Local" means streams opened by this side, which are the ones that carry replies. The
    // connection window of 64 MiB leaves room for 16 streams with a full 4 MiB window each.
    params.initial_max_stream_data_bidi_local = 4 * 1024 * 1024;
    params.initial_max_data = 64 * 1024 * 1024;
    // The relay may open no streams of its own; it only answers on ours.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = 60 * NGTCP2_SECONDS;

    // QUIC version 1 allows ids of up to 20 bytes and asks for at least 8 in a client's first
    // destination id, so 18 fits both.
    uint8_t dcid_buf[18], scid_buf[18];
    base::random_fill(dcid_buf);
    base::random_fill(scid_buf);
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, dcid_buf, sizeof dcid_buf);
    ngtcp2_cid_init(&scid, scid_buf, sizeof scid_buf);
    ngtcp2_path path = current_path();
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                this);
    if (rv != 0) return ngtcp2_strerror(rv);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    // Sent well inside the 60-second idle limit, so a quiet but working connection isn't dropped.
    ngtcp2_conn_set_keep_alive_timeout(conn_, 5 * NGTCP2_SECONDS);

    // The first flush() sends the opening handshake packet and arms the timer.
    do_read();
    flush();
    return {};
  }

  // The result points into local_ep_ and remote_ep_ instead of copying them, so it is valid only
  // while those members are.
  ngtcp2_path current_path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_ep_.data());
    p.local.addrlen = static_cast<ngtcp2_socklen>(local_ep_.size());
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_ep_.data());
    p.remote.addrlen = static_cast<ngtcp2_socklen>(remote_ep_.size());
    return p;
  }

  // ---- reading ----
  void do_read() {
    // One read is outstanding at a time because all reads share rbuf_; the next starts only after
    // on_packet() is done with the data. The handler holds a shared_ptr, so the connection stays
    // alive while a read is pending.
    socket_.async_receive(asio::buffer(rbuf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (self->ended_) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // An ICMP "port unreachable" shows as a refused read; keep listening.
        if (ec == asio::error::connection_refused) return self->do_read();
        return self->end(ec.message(), false);
      }
      self->on_packet(n);
      if (!self->ended_) self->do_read();
    });
  }

  void on_packet(size_t n) {
    ngtcp2_path path = current_path();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, rbuf_.data(), n, timestamp());
    if (rv != 0) return on_conn_error(rv);
    // Runs after each packet, since reading one may call for acknowledgements, free up flow
    // control or move the timer.
    flush();
  }

  // Turns an ngtcp2 error into the text callers see. When the peer has closed, the version doesn't
  // match or the idle limit has passed, no close packet is sent; for other errors the peer is told
  // first, and end() comes last.
  void on_conn_error(int rv) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING: {
        if (was_reset_) return end("reset by peer", false);
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(conn_, &cc);
        if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
          return end("closed by peer: " + std::to_string(cc.error_code) + reason_of(cc), false);
        }
        return end("aborted by peer: " + std::to_string(cc.error_code) + reason_of(cc), false);
      }
      case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        return end("peer doesn't implement any supported version", false);
      case NGTCP2_ERR_IDLE_CLOSE:
        return end("timed out", false);
      case NGTCP2_ERR_CRYPTO: {
        std::string text = "the cryptographic handshake failed";
        int tls = ngtcp2_conn_get_tls_error(conn_);
        if (tls != 0) text += ": " + std::string(gnutls_strerror(tls));
        set_close_error(rv);
        send_close();
        return end(text, false);
      }
      default:
        set_close_error(rv);
        send_close();
        return end(ngtcp2_strerror(rv), false);
    }
  }

  void set_close_error(int liberr) {
    ngtcp2_connection_close_error_set_transport_error_liberr(&close_error_, liberr, nullptr, 0);
    close_error_set_ = true;
  }

  // ---- writing ----
  void flush() {
    if (ended_ || !conn_) return;
    for (auto& [sid, p] : streams_) p->blocked = false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    uint8_t buf[65536];
    // The payload limit can change as the path is probed, so it is asked for on each flush.
    size_t max = std::min(sizeof buf, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    ngtcp2_tstamp ts = timestamp();
    for (;;) {
      Pending* p = next_writable();
      // Without a stream the id is -1, and the call below still produces handshake,
      // acknowledgement and other control data.
      int64_t sid = p ? p->stream : -1;
      ngtcp2_vec vec{};
      size_t vcnt = 0;
      // MORE lets ngtcp2 keep a packet open so that data from several streams can share it. FIN is
      // offered on each write, but ngtcp2 applies it only when the data offered is used up.
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (p) {
        vec.base = p->out.data() + p->sent;
        vec.len = p->out.size() - p->sent;
        vcnt = vec.len ? 1 : 0;
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize datalen = -1;
      ngtcp2_ssize nwrite =
          ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, buf, max, &datalen, flags, sid, vcnt ? &vec : nullptr, vcnt, ts);
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          p->blocked = true;
          continue;
        }
        // The stream can't be written any more. fail_stream() removes it from the map, so the next
        // pass won't pick it again.
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
          fail_stream(sid, "closed stream");
          continue;
        }
        // The data went into a packet that still has room. Nothing is sent yet; the next pass
        // continues with the same buffer.
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          advance(p, datalen);
          continue;
        }
        set_close_error(static_cast<int>(nwrite));
        send_close();
        return end(ngtcp2_strerror(static_cast<int>(nwrite)), false);
      }
      // datalen stays at -1 when the packet holds no data of this stream. A value of 0 still
      // counts, as it can carry the end mark of an empty frame.
      if (p && datalen >= 0) advance(p, datalen);
      if (nwrite == 0) break;
      send_packet(buf, static_cast<size_t>(nwrite));
    }
    // Lets ngtcp2 pace the next burst, so it has to come before the expiry is read in arm_timer().
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm_timer();
  }

  // Takes the lowest stream id first, so an older request is written out before a newer one unless
  // it is blocked.
  Pending* next_writable() {
    for (auto& [sid, p] : streams_) {
      if (!p->fin_sent && !p->blocked) return p.get();
    }
    return nullptr;
  }

  // Example: for a 3000-byte frame, writes of 1200, 1200 and 600 move sent to 1200, 2400 and 3000;
  // only the last equals the size and sets fin_sent.
  static void advance(Pending* p, ngtcp2_ssize datalen) {
    if (!p || datalen < 0) return;
    p->sent += static_cast<size_t>(datalen);
    if (p->sent == p->out.size()) p->fin_sent = true;
  }

  void send_packet(const uint8_t* data, size_t n) {
    boost::system::error_code ec;
    socket_.send(asio::buffer(data, n), 0, ec);
    // A lost datagram is QUIC's to recover; nothing to do here.
  }

  void send_close() {
    // A connection that is already closing or draining must not start another close.
    if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    // An ordinary stop has no recorded error and closes with application code 0. An error stored
    // by set_close_error() is kept.
    if (!close_error_set_) ngtcp2_connection_close_error_set_application_error(&close_error_, 0, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    uint8_t buf[1500];
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf, sizeof buf, &close_error_, timestamp());
    if (n > 0) send_packet(buf, static_cast<size_t>(n));
  }

  void arm_timer() {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    ngtcp2_tstamp now = timestamp();
    auto wait = expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
    // UINT64_MAX means that no timer is due. The difference above would turn negative as a signed
    // count and fire at once, so a long wait replaces it.
    if (expiry == UINT64_MAX) wait = std::chrono::hours(24);
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error code and
    // returns. At most one wait is therefore live.
    timer_.expires_after(wait);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      int rv = ngtcp2_conn_handle_expiry(self->conn_, timestamp());
      if (rv != 0) return self->on_conn_error(rv);
      self->flush();
    });
  }

  // ---- streams ----
  void add_request(base::Bytes frame, std::chrono::milliseconds deadline, ReplyDone done) {
    // A request that arrives after the end gets the same text as those that were pending when it
    // came.
    if (ended_) return done(std::unexpected(*ended_));
    auto p = std::make_shared<Pending>();
    p->out = std::move(frame);
    p->done = std::move(done);
    p->timer = std::make_unique<asio::steady_timer>(io_);
    // The deadline runs from here, so time spent waiting for a free stream counts towards it.
    p->timer->expires_after(deadline);
    // A strong pointer would form a cycle, as the request owns the timer and the timer's handler
    // would own the request.
    std::weak_ptr<Pending> weak = p;
    p->timer->async_wait([self = shared_from_this(), weak](boost::system::error_code ec) {
      auto q = weak.lock();
      if (ec || !q || !q->done) return;
      self->expire(q);
    });
    waiting_.push_back(std::move(p));
    open_waiting();
  }

  // The stream id tells which container holds the request. An open stream is also shut down, and
  // the flush() at the end sends that news to the relay.
  void expire(const PendingPtr& p) {
    if (p->stream >= 0) {
      ngtcp2_conn_shutdown_stream(conn_, p->stream, 0);
      streams_.erase(p->stream);
    } else {
      std::erase(waiting_, p);
    }
    complete(*p, std::unexpected(std::string("timed out")));
    flush();
  }

  // Opens streams in arrival order. If three requests wait and the relay allows two more streams,
  // the first two move to streams_ and the third stays at the front until the limit is raised.
  void open_waiting() {
    while (!waiting_.empty() && !ended_) {
      int64_t sid;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // waits for the relay to allow more
      auto p = waiting_.front();
      waiting_.pop_front();
      if (rv != 0) {
        complete(*p, std::unexpected(std::string(ngtcp2_strerror(rv))));
        continue;
      }
      p->stream = sid;
      streams_[sid] = p;
    }
    flush();
  }

  void on_stream_data(int64_t sid, uint32_t flags, const uint8_t* data, size_t len) {
    // Both windows are credited before the lookup. Data for a request that has already been given
    // up would otherwise use up the connection's window for good.
    ngtcp2_conn_extend_max_stream_offset(conn_, sid, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    // This copy keeps the request alive after it is erased from the map.
    auto p = it->second;
    // Checked before appending, so the buffer never grows past the limit; a reply of exactly
    // kMaxReplyFrame bytes is accepted.
    if (p->in.size() + len > wire::kMaxReplyFrame) {
      ngtcp2_conn_shutdown_stream(conn_, sid, 0);
      streams_.erase(it);
      return complete(*p, std::unexpected(std::string("stream too long")));
    }
    p->in.insert(p->in.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
      streams_.erase(it);
      complete(*p, std::move(p->in));
    }
  }

  void on_stop_sending(int64_t sid, uint64_t code) {
    auto it = streams_.find(sid);
    // Once the whole request has been handed over, the relay may stop reading and still answer, so
    // only an unfinished send counts as a failure.
    if (it == streams_.end() || it->second->fin_sent) return;
    fail_stream(sid, "sending stopped by peer: error " + std::to_string(code), false);
  }

  void on_stream_close(int64_t sid, uint64_t code) {
    auto it = streams_.find(sid);
    // A stream whose reply was complete has already left the map, so what remains here closed
    // without a full reply.
    if (it == streams_.end()) return;
    fail_stream(sid, "read error: stream reset by peer: error " + std::to_string(code), false);
  }

  // `shutdown` is false inside ngtcp2's own stream callbacks, where the stream is going anyway.
  void fail_stream(int64_t sid, std::string text, bool shutdown = true) {
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    auto p = it->second;
    streams_.erase(it);
    if (shutdown && !ended_) ngtcp2_conn_shutdown_stream(conn_, sid, 0);
    complete(*p, std::unexpected(std::move(text)));
  }

  // Calls back at most once: the callback is moved out and cleared before it runs, so a later
  // timer, close or end() finds nothing to call.
  static void complete(Pending& p, Reply r) {
    if (p.timer) p.timer->cancel();
    if (!p.done) return;
    auto done = std::move(p.done);
    p.done = nullptr;
    done(std::move(r));
  }

  // ---- the end of the connection ----
  void on_handshake() {
    // ready_ is shared with end(). Whichever runs first takes it, so the caller of start() hears
    // either success or failure, not both.
    if (ready_) {
      auto r = std::move(ready_);
      ready_ = nullptr;
      r({});
    }
  }

  void end(std::string text, bool) {
    if (ended_) return;
    // Set before any callback runs, so code reached from them already sees the connection as
    // ended.
    ended_ = text;
    timer_.cancel();
    if (ready_) {
      auto r = std::move(ready_);
      ready_ = nullptr;
      r(std::unexpected(text));
    }
    // Both containers are emptied before the callbacks run, so nothing they do can disturb these
    // loops.
    auto streams = std::move(streams_);
    auto waiting = std::move(waiting_);
    for (auto& [sid, p] : streams) complete(*p, std::unexpected(text));
    for (auto& p : waiting) complete(*p, std::unexpected(text));
  }

  // Declared before the guard, socket and timer, which refer to it: members are built in this
  // order and destroyed in reverse.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  udp::socket socket_;
  asio::steady_timer timer_;
  std::thread thread_;
  udp::endpoint remote_ep_, local_ep_;
  // Larger than the biggest UDP payload over IPv4, so no datagram is cut short.
  std::array<uint8_t, 65536> rbuf_{};

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_connection_close_error close_error_{};
  bool close_error_set_ = false;
  bool was_reset_ = false;

  std::map<int64_t, PendingPtr> streams_;
  std::deque<PendingPtr> waiting_;
  // Doubles as the flag for an ended connection; the text is the reason given to later requests.
  std::optional<std::string> ended_;
  std::function<void(std::expected<void, std::string>)> ready_;
};

}  // namespace detail

QuicTransport::QuicTransport(std::shared_ptr<detail::QuicConnection> conn, std::optional<crypto::Signer> signer)
    : FrameTransport(std::move(signer)), conn_(std::move(conn)) {}

// The stop has to be explicit, because the pending read holds a reference to the connection and
// would keep it alive. Requests still open complete with "closed".
QuicTransport::~QuicTransport() { conn_->stop(); }

Task<CoreResult<std::unique_ptr<QuicTransport>>> QuicTransport::connect(udp::endpoint relay, base::Bytes cert_der,
                                                                        std::optional<crypto::Signer> signer) {
  auto conn = std::make_shared<detail::QuicConnection>();
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto start = [conn, relay, der = std::move(cert_der)](auto done) mutable {
    conn->start(relay, std::move(der), std::move(done));
  };
  // Resumes when the handshake completes or the connection ends, whichever comes first.
  auto ready = co_await await_callback<std::expected<void, std::string>>(std::move(start));
  if (!ready) {
    conn->stop();
    co_return transport_fail(ready.error());
  }
  std::unique_ptr<QuicTransport> t(new QuicTransport(std::move(conn), std::move(signer)));
  t->address_ = "quic:" + relay.address().to_string() + ":" + std::to_string(relay.port());
  co_return t;
}

// Sends the encoded request on a stream of its own and decodes the bytes received up to the end of
// that stream. Connection errors, timeouts and undecodable replies all come back as transport
// failures.
Task<CoreResult<wire::RelayReply>> QuicTransport::exchange(wire::RelayRequest request, std::chrono::milliseconds deadline) const {
  auto frame = wire::encode_request(request);
  auto start = [conn = conn_, frame = std::move(frame), deadline](auto done) mutable {
    conn->request(std::move(frame), deadline, std::move(done));
  };
  auto raw = co_await await_callback<detail::Reply>(std::move(start));
  if (!raw) co_return transport_fail(raw.error());
  auto reply = wire::decode_reply(*raw);
  if (!reply) co_return transport_fail(reply.error().message());
  co_return std::move(*reply);
}

Task<CoreResult<wire::RelayReply>> quic_exchange(const QuicTransport& transport, wire::RelayRequest request) {
  // Worked out in a separate statement because the request is moved from in the next one.
  auto deadline = exchange_deadline(request);
  co_return co_await transport.exchange(std::move(request), deadline);
}

}  // namespace mavo::core
