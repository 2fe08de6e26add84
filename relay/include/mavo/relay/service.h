#pragma once
// What the relay does, apart from how a request arrived: the same service answers
// HTTP, QUIC streams and framed TCP.
#include <utility>  // before Asio, whose awaitable needs it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mavo/relay/auth.h"
#include "mavo/relay/store.h"

namespace mavo::relay {

// Longest a waiting request is held open, whatever it asks for.
inline constexpr uint64_t kMaxWaitSeconds = 300;

enum class Outcome { Ack, Blob, Empty, Unauthorised, TooLarge, QueueFull, Failed };

class RelayService;

// A blob or key package on its way out. Deleted when `written()` is called after the
// reply went out in full; offered again if the delivery is dropped unwritten.
class Delivery {
 public:
  Delivery() = default;
  Delivery(RelayService* service, Taken taken) : service_(service), taken_(std::move(taken)) {}
  Delivery(Delivery&& o) noexcept : service_(std::exchange(o.service_, nullptr)), taken_(std::move(o.taken_)) {}
  Delivery& operator=(Delivery&& o) noexcept;
  ~Delivery();

  bool has_data() const { return service_ != nullptr; }
  const base::Bytes& data() const { return taken_.data; }
  void written();

 private:
  void drop();
  RelayService* service_ = nullptr;
  Taken taken_;
};

struct Answer {
  Outcome outcome = Outcome::Failed;
  Delivery delivery;  // for Outcome::Blob
};

class RelayService {
 public:
  using Log = std::function<void(std::string_view)>;
  RelayService(Store& store, const base::Clock& clock, Log log)
      : store_(store), auth_(clock), log_(std::move(log)) {}

  void set_revocation_check(RevocationCheck check) { auth_.set_revocation_check(std::move(check)); }

  Outcome enqueue(std::string_view mailbox, base::BytesView payload, const QueueAuth& auth);
  // With wait > 0, holds on until a blob arrives or the wait is over.
  boost::asio::awaitable<Answer> dequeue(std::string mailbox, QueueAuth auth, uint64_t wait_s);

  Outcome publish_key_package(std::string_view identity, base::BytesView kp);
  Answer fetch_key_package(std::string_view identity);
  std::optional<uint64_t> key_package_count(std::string_view identity);

  // True when something was enqueued for the identity before the wait ended.
  boost::asio::awaitable<bool> wait_for_updates(std::string identity, uint64_t wait_s);

  // Ends every wait at once (the relay is stopping).
  void wake_all();
  void log(std::string_view line) const {
    if (log_) log_(line);
  }

 private:
  friend class Delivery;
  using Timer = boost::asio::steady_timer;
  void wake(const std::string& key);
  // True when woken before `until`.
  boost::asio::awaitable<bool> sleep_until_woken(const std::string& key,
                                                 std::chrono::steady_clock::time_point until);
  void finish(Taken& taken, bool written);

  Store& store_;
  Authoriser auth_;
  Log log_;
  std::unordered_multimap<std::string, Timer*> waiters_;
  std::set<std::string> unseen_updates_;  // woke while nobody was waiting
  bool stopping_ = false;
};

}  // namespace mavo::relay
