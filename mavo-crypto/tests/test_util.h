#pragma once
// Small helpers shared by the crypto tests.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/encoding.h"
#include "mavo/crypto/error.h"

namespace mavo::crypto::testing {

// The error of a result, or nothing on success: compares in one EXPECT_EQ.
template <typename T>
std::optional<CryptoError> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Bytes of a hex literal the test itself writes.
inline base::Bytes hex(const std::string& h) { return base::hex_decode(h).value(); }

// A fixture from the area's tests/data (an absolute path given by the build, so it
// holds whatever the compiler was told the source file is called).
inline nlohmann::json load_fixture(const char* name) {
  std::ifstream in(std::filesystem::path(MAVO_TEST_DATA_DIR) / name);
  return nlohmann::json::parse(in);
}

}  // namespace mavo::crypto::testing
