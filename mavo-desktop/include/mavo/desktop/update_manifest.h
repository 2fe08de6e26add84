#pragma once
// The published release description and the signed per-file manifest that the
// self-update and the screen-share fetch read. Pure routines: bytes in, values or error
// texts out; fetching is the callers'.
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace mavo::desktop {

// The build's platform key under "portable" in latest.json.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct ManifestEntry {
  std::string path;
  std::string sha256;
  uint64_t size = 0;
  std::string url;
  bool operator==(const ManifestEntry&) const = default;
};

// Checks the minisign signature (Base64 of the signature file) of `data` against the
// public key (Base64 of the public-key file).
std::expected<void, std::string> verify_manifest_signature(base::BytesView data, std::string_view signature,
                                                           std::string_view public_key);

std::expected<std::vector<ManifestEntry>, std::string> parse_manifest(base::BytesView manifest,
                                                                      std::string_view expected_version);

bool is_safe_manifest_path(std::string_view path);
std::filesystem::path manifest_relative_path(std::string_view path);

std::vector<uint64_t> parse_version(std::string_view text);
// Missing numbers count as 0.
std::strong_ordering compare_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// "portable" -> platform -> "manifest" / "manifestSignature", each none when not a string.
struct PublishedManifest {
  std::optional<std::string> manifest;
  std::optional<std::string> signature;
};
PublishedManifest published_manifest(const nlohmann::json& latest);
// "version", "" when missing or not a string.
std::string published_version(const nlohmann::json& latest);

// Lower-case hex SHA-256; equal ignoring the case of letters.
std::string sha256_hex(base::BytesView data);
bool same_digest(std::string_view a, std::string_view b);

}  // namespace mavo::desktop
