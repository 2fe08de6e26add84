#pragma once
// A small blocking QUIC client for the relay's tests: TLS 1.3 trusting only the relay's
// own DER certificate for the name "localhost", no ALPN, one stream per exchange.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.h"

namespace mavo::relay::test {

class QuicTestClient {
 public:
  static std::expected<std::unique_ptr<QuicTestClient>, std::string> connect(
      uint16_t port, const std::filesystem::path& cert_der);
  ~QuicTestClient();

  // Sends the request on a new stream and reads the reply up to the end of the stream.
  std::expected<base::Bytes, std::string> exchange(base::BytesView request,
                                                   std::chrono::seconds limit = std::chrono::seconds(20));

  // Opens a stream and sends `part` without ending it: a request that stays unfinished.
  std::expected<int64_t, std::string> send_unfinished(base::BytesView part,
                                                      std::chrono::seconds limit = std::chrono::seconds(20));
  // The first of `streams` whose reply has come to its end.
  std::expected<int64_t, std::string> first_answered(std::span<const int64_t> streams,
                                                     std::chrono::seconds limit = std::chrono::seconds(20));
  // The reply on a stream of `send_unfinished`, read to its end.
  std::expected<base::Bytes, std::string> reply_of(int64_t stream,
                                                   std::chrono::seconds limit = std::chrono::seconds(20));

  struct State;

 private:
  explicit QuicTestClient(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace mavo::relay::test
