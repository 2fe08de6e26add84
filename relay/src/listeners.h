#pragma once
// The listeners behind `RelayServer`; all run on the relay's one I/O thread.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "mavo/relay/routes.h"
#include "mavo/relay/service.h"

namespace mavo::relay {

// Open connections, so that stopping can close them: idle ones at once, busy ones
// (a request being answered) once their reply is out.
class Connections {
 public:
  // `listener` groups the connections of one listener, for `close_one_idle`.
  void add(boost::asio::ip::tcp::socket* s, const void* listener = nullptr) {
    open_.emplace(s, State{false, listener, ++added_});
  }
  void remove(boost::asio::ip::tcp::socket* s) { open_.erase(s); }
  void set_busy(boost::asio::ip::tcp::socket* s, bool busy) {
    if (auto it = open_.find(s); it != open_.end()) it->second.busy = busy;
  }
  size_t busy() const;
  bool stopping() const { return stopping_; }
  void close_idle();
  void close_all();
  // Closes the listener's connection that has been open longest among those between
  // requests, to make room for a new one; false when every one is answering a request.
  bool close_one_idle(const void* listener);

 private:
  struct State {
    bool busy;
    const void* listener;
    uint64_t order;
  };
  std::map<boost::asio::ip::tcp::socket*, State> open_;
  uint64_t added_ = 0;
  bool stopping_ = false;
};

struct Registered {
  Connections& c;
  boost::asio::ip::tcp::socket* s;
  Registered(Connections& conns, boost::asio::ip::tcp::socket& sock, const void* listener = nullptr)
      : c(conns), s(&sock) {
    c.add(s, listener);
  }
  ~Registered() { c.remove(s); }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
};

// Marks a connection busy while it answers a request.
struct Busy {
  Connections& c;
  boost::asio::ip::tcp::socket* s;
  Busy(Connections& conns, boost::asio::ip::tcp::socket& sock) : c(conns), s(&sock) { c.set_busy(s, true); }
  ~Busy() { c.set_busy(s, false); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

// Watches a connection while its request is answered: when the peer closes or resets
// it, `hangup()` is raised, so a waiting request ends without taking anything.
class PeerWatch {
 public:
  explicit PeerWatch(boost::asio::ip::tcp::socket& socket);
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;
  Hangup* hangup();

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// The connections one listener has open; at the limit it stops accepting until one ends.
struct Slots {
  // Held by a connection for its life.
  struct Held {
    std::shared_ptr<Slots> slots;
    explicit Held(std::shared_ptr<Slots> s) : slots(std::move(s)) { ++slots->open; }
    Held(Held&&) = default;
    ~Held() {
      if (slots) {
        --slots->open;
        slots->freed.cancel();
      }
    }
  };
  Slots(boost::asio::any_io_executor ex, size_t limit) : freed(ex), max(limit) {}
  boost::asio::steady_timer freed;
  size_t max;
  size_t open = 0;
};

// Accepts until the acceptor is closed, backing off while the process is out of
// descriptors. At `max` open connections it closes one that sits between requests, and
// holds off only while every one is answering a request.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, size_t max,
                                         RelayService& service, Connections& connections,
                                         std::function<void(boost::asio::ip::tcp::socket, Slots::Held)> start);

struct TcpLimits {
  size_t max_connections;
  // Idle between requests, and for a request to arrive once begun.
  std::chrono::seconds idle;
};

// `tls` null means plain HTTP.
boost::asio::awaitable<void> run_http(boost::asio::ip::tcp::acceptor& acceptor,
                                      boost::asio::ssl::context* tls, RelayService& service,
                                      const Router& router, Connections& connections, TcpLimits limits);

boost::asio::awaitable<void> run_frames(boost::asio::ip::tcp::acceptor& acceptor,
                                        RelayService& service, Connections& connections, TcpLimits limits);

}  // namespace mavo::relay
