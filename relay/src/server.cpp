/*
 * Builds the relay from its configuration, runs it on one I/O thread and shuts it down in order.
 * start() opens the databases, registers the routes and binds the listeners on the caller's
 * thread, and only then starts the thread that runs the I/O context. From there on the listeners
 * belong to that thread, so stop() posts the shutdown to it as a coroutine, waits a limited time
 * and joins. The HTTP listeners share one router, while the frames and QUIC listeners work on the
 * service directly.
 */
#include <utility>

#include "mavo/relay/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "channel_list.h"
#include "listeners.h"
#include "mavo/relay/accounts.h"
#include "mavo/relay/comments.h"
#include "mavo/relay/services.h"
#include "mavo/relay/certificate.h"
#include "mavo/relay/log_file.h"
#include "mavo/relay/store.h"
#include "quic_server.h"

namespace mavo::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Splits at the last colon, so "[::1]:8443" gives host "::1" and port 8443. The host must be a
// numeric address: "localhost:80" is refused, and so is ":80". Port 0 is accepted and leaves the
// choice to the system.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Text after the digits and values above 65535 are refused here, before the cast to uint16_t
  // could cut them down.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  boost::system::error_code bad;
  asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return Endpoint{std::string(host), static_cast<uint16_t>(value)};
}

namespace {

void log_to_stderr(std::string_view line) {
  // Shared by all callers, so lines logged from different threads don't mix.
  static std::mutex m;
  std::string stamp = log_stamp();
  std::lock_guard lock(m);
  std::cerr << stamp << line << "\n";
}

// Each step runs only if the ones before it succeeded, so ec still holds the first error, a bad
// address included, when the message is built.
std::expected<tcp::acceptor, RelayError> listen_tcp(asio::io_context& ioc, const Endpoint& at) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(at.host, ec), at.port);
  tcp::acceptor acceptor(ioc);
  if (!ec) acceptor.open(ep.protocol(), ec);
  // Lets a restarted relay bind its port while connections of the previous run linger in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(RelayError{"cannot listen on " + at.host + ":" + std::to_string(at.port) +
                                      ": " + ec.message()});
  }
  return acceptor;
}

// Gives 0 for a listener that was not configured or is closed.
uint16_t port_of(const std::optional<tcp::acceptor>& a) {
  boost::system::error_code ec;
  return a && a->is_open() ? a->local_endpoint(ec).port() : 0;
}

}  // namespace

// Owns the whole running relay. Members are destroyed in reverse order of declaration, so moving
// one changes what is still alive when another goes. The route handlers and hooks hold plain
// pointers and references to the books, which these members keep alive.
struct RelayServer::Impl {
  RelayConfig config;
  std::unique_ptr<Store> store;
  std::unique_ptr<RelayService> service;
  std::unique_ptr<AccountBook> accounts;
  std::unique_ptr<ServiceBook> services;
  std::unique_ptr<CommentBook> comments;
  Router router = Router::with_relay_routes();
  Connections connections;
  CertificateFiles cert;
  std::optional<asio::ssl::context> tls;
  // Everything above outlives the I/O context, whose destruction may still run
  // destructors of suspended requests that touch it.
  asio::io_context ioc{1};
  // Declared after ioc so that they are destroyed before the context they are bound to.
  std::optional<tcp::acceptor> https, http, frames;
  std::shared_ptr<QuicServer> quic;
  // Read once at start: the acceptors belong to the I/O thread afterwards.
  uint16_t https_port = 0, http_port = 0, frames_port = 0, quic_port = 0;
  std::thread thread;
  // Set by the I/O thread as its last act. It lets stop() wait with a time limit, which join()
  // can't do.
  std::promise<void> finished;
  bool stopped = false;

  std::expected<void, RelayError> open();
  asio::awaitable<void> close_everything();
};

// Runs before the I/O thread exists. The coroutines spawned here are only queued until run() is
// called, so an error return halfway has served no request, and start() then drops the whole Impl.
std::expected<void, RelayError> RelayServer::Impl::open() {
  std::error_code fec;
  std::filesystem::create_directories(config.data_dir, fec);
  if (fec) return std::unexpected(RelayError{"cannot create " + config.data_dir.string() + ": " + fec.message()});
  auto opened = Store::open(config.data_dir / "relay.db");
  if (!opened) return std::unexpected(opened.error());
  store = std::move(*opened);
  // Must come before the service is built, since it is handed this logger.
  if (!config.log) config.log = log_to_stderr;
  const base::Clock& clock = config.clock ? *config.clock : base::system_clock();
  service = std::make_unique<RelayService>(*store, clock, config.log);
  if (config.waits_watch) service->set_waits_watch(config.waits_watch);
  if (!config.channels_file.empty()) {
    auto list = load_channel_list(config.channels_file, config.channels_key_file);
    if (!list) return std::unexpected(list.error());
    router.add(boost::beast::http::verb::get, "/v1/transport/channels", channel_list_route(std::move(*list)));
  }
  auto book = AccountBook::open(config.data_dir / "relay-accounts.db");
  if (!book) return std::unexpected(book.error());
  accounts = std::move(*book);
  auto services_book = ServiceBook::open(config.data_dir / "relay-services.db");
  if (!services_book) return std::unexpected(services_book.error());
  services = std::move(*services_book);
  // A deleted account leaves the directory, and its key signs no service request more.
  add_account_routes(router, *accounts, clock,
                     [book = services.get()](std::string_view account) { return book->drop_account(account); });
  // The two books refer to each other: deleting an account drops it from the services, and the
  // services ask the accounts whether a key is deleted. Both must be open before either hook is
  // set.
  services->set_deleted_check([book = accounts.get()](std::string_view account) { return book->is_deleted(account); });
  add_service_routes(router, *services, clock);
  service->set_epoch_book(services.get());
  auto comment_book = CommentBook::open(config.data_dir / "relay-comments.db");
  if (!comment_book) return std::unexpected(comment_book.error());
  comments = std::move(*comment_book);
  add_comment_routes(router, *comments, clock);
  add_call_routes(router, *services, clock);
  add_story_routes(router, *services, clock, config.data_dir);
  // The service is built before the account book is opened, so its revocation and deletion checks
  // are attached here, before any listener starts.
  service->set_revocation_check([book = accounts.get()](std::string_view account, std::string_view fpr) {
    return book->is_revoked(account, fpr);
  });
  service->set_deleted_check([book = accounts.get()](std::string_view account) { return book->is_deleted(account); });

  if (config.http_listen) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(config.http_listen->host, ec);
    if (ec || !addr.is_loopback()) {
      return std::unexpected(RelayError{"plain HTTP listens on loopback addresses only"});
    }
  }
  if (config.https_listen || config.quic_listen) {
    // True when just one of the two is given. With neither, a self-signed pair from the data
    // directory is used; HTTPS and QUIC share whichever pair results.
    if (config.cert_file.empty() != config.key_file.empty()) {
      return std::unexpected(RelayError{"give both --cert and --key, or neither"});
    }
    if (config.cert_file.empty()) {
      auto made = ensure_self_signed(config.data_dir);
      if (!made) return std::unexpected(made.error());
      cert = *made;
    } else {
      cert = CertificateFiles{config.cert_file, config.key_file, {}, false};
    }
  }
  if (config.https_listen) {
    tls.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    // With these versions switched off, TLS 1.2 is the oldest a client can negotiate.
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    if (!ec) tls->use_certificate_chain_file(cert.cert_pem.string(), ec);
    if (!ec) tls->use_private_key_file(cert.key_pem.string(), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected(RelayError{"TLS: " + ec.message()});
    auto a = listen_tcp(ioc, *config.https_listen);
    if (!a) return std::unexpected(a.error());
    https.emplace(std::move(*a));
    // The coroutine keeps references to the acceptor, TLS context, service and router inside Impl,
    // so they have to stay in place for as long as it runs.
    asio::co_spawn(ioc, run_http(*https, &*tls, *service, router, connections, TcpLimits{config.max_connections, config.idle_timeout}),
                   asio::detached);
  }
  if (config.http_listen) {
    auto a = listen_tcp(ioc, *config.http_listen);
    if (!a) return std::unexpected(a.error());
    http.emplace(std::move(*a));
    // The null TLS context is what makes this listener plain HTTP.
    asio::co_spawn(ioc, run_http(*http, nullptr, *service, router, connections, TcpLimits{config.max_connections, config.idle_timeout}),
                   asio::detached);
  }
  if (config.frames_listen) {
    auto a = listen_tcp(ioc, *config.frames_listen);
    if (!a) return std::unexpected(a.error());
    frames.emplace(std::move(*a));
    asio::co_spawn(ioc, run_frames(*frames, *service, connections, TcpLimits{config.max_connections, config.idle_timeout}), asio::detached);
  }
  if (config.quic_listen) {
    auto q = QuicServer::start(ioc, *config.quic_listen, cert.cert_pem, cert.key_pem, *service,
                               config.quic);
    if (!q) return std::unexpected(q.error());
    quic = std::move(*q);
    quic_port = quic->port();
  }
  // Asked of the sockets, not the configuration: with port 0 configured, this is where the port
  // the system picked becomes known.
  https_port = port_of(https);
  http_port = port_of(http);
  frames_port = port_of(frames);
  return {};
}

// Runs on the I/O thread, in a fixed order: stop taking connections, wake the waiting requests,
// give replies time to leave, then close what remains. Closing first would cut off the replies
// that the wake-up brings about.
asio::awaitable<void> RelayServer::Impl::close_everything() {
  boost::system::error_code ec;
  for (auto* a : {&https, &http, &frames}) {
    if (*a) (*a)->close(ec);
  }
  if (quic) quic->stop_accepting();
  // Waiting requests are answered empty, then each connection closes once its reply is out.
  service->wake_all();
  connections.close_idle();
  asio::steady_timer tick(ioc);
  // Polls for at most 100 * 10 ms, about one second, and goes on as soon as no connection is busy.
  // With the 20 ms below, that stays well within the three seconds stop() waits.
  for (int i = 0; i < 100 && connections.busy() > 0; ++i) {
    tick.expires_after(std::chrono::milliseconds(10));
    // redirect_error puts a failed wait into ec instead of throwing, so the closing steps below
    // still run.
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // One more turn lets the QUIC replies of woken waits leave before their connections close.
  tick.expires_after(std::chrono::milliseconds(20));
  co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (quic) quic->close();
  connections.close_all();
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// If open() fails, no thread has been started and the error goes to the caller.
std::expected<std::unique_ptr<RelayServer>, RelayError> RelayServer::start(RelayConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  if (auto r = impl->open(); !r) return std::unexpected(r.error());
  // The plain pointer stays valid when the unique_ptr moves into the RelayServer below, since the
  // Impl itself does not move.
  Impl* p = impl.get();
  p->thread = std::thread([p] {
    // An exception from a handler leaves run(). It is logged and run() is entered again, so one
    // failed request doesn't end the service for the others. The loop ends when run() returns
    // normally, out of work or stopped.
    for (;;) {
      try {
        p->ioc.run();
        break;
      } catch (const std::exception& e) {
        p->service->log(std::string("error ") + e.what());
      }
    }
    p->finished.set_value();
  });
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

// A second call returns at once, which lets the destructor follow an explicit stop(). That guard
// also matters for the promise, whose future can be taken only once.
void RelayServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  Impl* p = impl_.get();
  auto done = p->finished.get_future();
  // The listeners and connections belong to the I/O thread, so the closing is queued there and not
  // done from this one.
  asio::co_spawn(p->ioc, p->close_everything(), asio::detached);
  // Requests end on their own once their sockets are closed; don't wait for stragglers.
  if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready) p->ioc.stop();
  // Has to come before Impl is destroyed: the thread still uses it, and destroying a joinable
  // std::thread ends the process.
  p->thread.join();
}

RelayServer::~RelayServer() { stop(); }

// The port getters read numbers fixed before the thread started, so they need no lock; 0 means
// that listener is off.
uint16_t RelayServer::https_port() const { return impl_->https_port; }
uint16_t RelayServer::http_port() const { return impl_->http_port; }
uint16_t RelayServer::frames_port() const { return impl_->frames_port; }
uint16_t RelayServer::quic_port() const { return impl_->quic_port; }
size_t RelayServer::waiting_requests() const { return impl_->service ? impl_->service->waiting() : 0; }
// Empty when neither HTTPS nor QUIC is configured, as no certificate is chosen then.
const std::filesystem::path& RelayServer::cert_pem() const { return impl_->cert.cert_pem; }
const std::filesystem::path& RelayServer::cert_der() const { return impl_->cert.cert_der; }

}  // namespace mavo::relay
