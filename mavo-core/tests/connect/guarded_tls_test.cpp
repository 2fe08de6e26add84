// HTTPS through the guarded fetch against a stand-in on 127.0.0.1 whose certificate only
// the CA file the test names in code makes trusted: without it the fetch fails.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "mavo/core/fetch/guarded_fetch.h"

namespace mavo::core::tls_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in a folder of the test's own.
struct TestCa {
  fs::path dir, cert, key;
  TestCa() {
    std::string tmpl = (fs::temp_directory_path() / "mavo-tls-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    cert = dir / "ca.pem";
    key = dir / "key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~TestCa() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Answers every request on its connection with one fixed page, over TLS.
class TlsServer {
 public:
  explicit TlsServer(const TestCa& ca) : ssl_(asio::ssl::context::tls_server) {
    ssl_.use_certificate_chain_file(ca.cert.string());
    ssl_.use_private_key_file(ca.key.string(), asio::ssl::context::pem);
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  void loop() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      asio::ssl::stream<tcp::socket> tls(std::move(s), ssl_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      asio::streambuf buf;
      asio::read_until(tls, buf, "\r\n\r\n", ec);
      if (ec) continue;
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
      asio::write(tls, asio::buffer(out), ec);
      tls.shutdown(ec);
    }
  }
  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The requests run on this thread: OpenSSL's per-thread state of the blocking pool's
// threads, which live to the end of the program, would count as leaked.
TEST(GuardedTls, OnlyTheCaTheTestNamesInCodeIsTrusted) {
  TestCa ca;
  TlsServer server(ca);
  const tcp::endpoint approved(asio::ip::make_address("127.0.0.1"), server.port());
  auto fetch = [&]() -> std::optional<std::string> {
    auto client = build_preview_client(std::nullopt, "127.0.0.1", approved);
    if (!client) return std::nullopt;
    auto resp = client->client->perform(client->get(server.url()));
    if (!resp || resp->status != 200) return std::nullopt;
    return std::string(resp->body.begin(), resp->body.end());
  };
  // The system's store does not know the stand-in's certificate.
  EXPECT_EQ(fetch(), std::nullopt);
  trust_ca_for_tests(ca.cert.string());
  EXPECT_EQ(fetch(), "secure");
  trust_ca_for_tests(std::nullopt);
  EXPECT_EQ(fetch(), std::nullopt);
}

}  // namespace mavo::core::tls_test
