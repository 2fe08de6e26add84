/*
 * Checks and reads the texts that describe an update, without touching the network or the disk. A
 * manifest's raw bytes go through verify_manifest_signature first and then parse_manifest, which
 * ties them to an expected version and yields the file entries. Callers pass each entry's path
 * through is_safe_manifest_path before manifest_relative_path turns it into a file system path.
 * The remaining helpers read the release JSON, order version numbers and compare digests. Nothing
 * here keeps state between calls, and many helpers return views into the text they were given.
 */
#include "mavo/desktop/update_manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "base/encoding.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/desktop/log.h"

namespace mavo::desktop {
namespace {

// Shared by trim and the field splitting in parse_manifest, so both agree on what counts as blank.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Returns a view into `s`, so the text behind it must outlive the result. Blank text gives an
// empty view; the npos test comes first because substr would throw on that position.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string_view as_text(base::BytesView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Trimmed, strict Base64, UTF-8: the outer layer of both minisign texts.
std::expected<std::string, std::string> unwrap(std::string_view text) {
  auto bytes = base::base64_decode(trim(text));
  if (!bytes) return std::unexpected("invalid Base64 encoding");
  // The decoded bytes are copied into a string the caller owns, because the lines later cut from
  // it are only views.
  std::string s(bytes->begin(), bytes->end());
  if (!is_valid_utf8(s)) return std::unexpected("invalid UTF-8 sequence");
  return s;
}

// Splits at "\n" and drops one "\r" before it. Empty lines are kept, but a final newline adds
// none: "a\r\n\nb\n" gives "a", "" and "b". The lines are views into `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without this stop the last line would repeat forever, since npos + 1 wraps to 0 and nothing
    // would be removed.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A minisign key or signature line: two algorithm bytes, the 8-byte key id, then the
// key or the signature.
struct Blob {
  std::string alg;
  base::Bytes key_id;
  // 32 bytes for a public key, 64 for a signature, as fixed by the size passed to read_blob.
  base::Bytes rest;
};

// `rest_size` is what must follow the ten header bytes: a signature line decodes to 2 + 8 + 64 =
// 74 bytes, a key line to 2 + 8 + 32 = 42.
std::expected<Blob, std::string> read_blob(std::string_view line, size_t rest_size) {
  auto bytes = base::base64_decode(trim(line));
  if (!bytes) return std::unexpected("invalid Base64 encoding");
  // The exact length check is what keeps the fixed offsets below inside the buffer.
  if (bytes->size() != 2 + 8 + rest_size) return std::unexpected("invalid length");
  Blob b;
  b.alg.assign(bytes->begin(), bytes->begin() + 2);
  b.key_id.assign(bytes->begin() + 2, bytes->begin() + 10);
  b.rest.assign(bytes->begin() + 10, bytes->end());
  return b;
}

// The parsed signature file: `sig` covers the manifest, while `global` covers the bytes of that
// signature followed by the trusted comment.
struct Signature {
  Blob sig;
  std::string trusted_comment;
  base::Bytes global;
};

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Expects the untrusted comment, the signature, the trusted comment and the global signature on
// the first four lines, in that order. Later lines are ignored.
std::expected<Signature, std::string> read_signature_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4) return std::unexpected("incomplete signature file");
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected("missing untrusted comment");
  auto sig = read_blob(lines[1], 64);
  if (!sig) return std::unexpected(sig.error());
  // "Ed" signs the data itself and "ED" signs its BLAKE2b-512 hash; verify_manifest_signature
  // picks the message by this tag.
  if (sig->alg != "Ed" && sig->alg != "ED") return std::unexpected("unsupported signature algorithm");
  if (!lines[2].starts_with(kTrusted)) return std::unexpected("missing trusted comment");
  auto global = base::base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return std::unexpected("invalid global signature");
  // The prefix is cut off because the global signature covers only the comment's text after it.
  return Signature{std::move(*sig), std::string(lines[2].substr(kTrusted.size())), std::move(*global)};
}

// Gives nothing when OpenSSL cannot compute the hash, which the caller treats as a rejected
// signature.
std::optional<base::Bytes> blake2b512(base::BytesView data) {
  base::Bytes out(64);
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return std::nullopt;
  return out;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Succeeds only if both signatures verify with `public_key`. Both text arguments are whole
// minisign files wrapped in a further layer of Base64, and `data` must be the manifest exactly as
// received.
std::expected<void, std::string> verify_manifest_signature(base::BytesView data, std::string_view signature,
                                                           std::string_view public_key) {
  auto sig_text = unwrap(signature);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = read_signature_file(*sig_text);
  if (!sig) return std::unexpected("подпись повреждена: " + sig.error());

  auto key_text = unwrap(public_key);
  if (!key_text) return std::unexpected(key_text.error());
  std::optional<std::string_view> key_line;
  for (auto line : lines_of(*key_text)) {
    // The key line is found by its start: the leading algorithm bytes "Ed" always encode to "RW"
    // in Base64. The first such line wins, so a comment line above it is skipped.
    if (line.size() >= 2 && line.starts_with("RW")) {
      key_line = line;
      break;
    }
  }
  if (!key_line) return std::unexpected("bad pubkey");
  auto key = read_blob(*key_line, 32);
  if (!key) return std::unexpected(key.error());
  if (key->alg != "Ed") return std::unexpected("unsupported key algorithm");

  const std::string rejected = "подпись не сошлась — отклонено";
  // A different key id gets the same message as a failed signature check.
  if (key->key_id != sig->sig.key_id) return std::unexpected(rejected);
  // Owns the digest for as long as `message` views it, so it has to stay in scope until the check
  // below.
  base::Bytes signed_bytes;
  base::BytesView message = data;
  if (sig->sig.alg == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(rejected);
    signed_bytes = std::move(*digest);
    message = signed_bytes;
  }
  if (!crypto::verify_ed25519(key->rest, message, sig->sig.rest)) return std::unexpected(rejected);
  // The second check binds the trusted comment to this very signature: the message is the 64
  // signature bytes followed by the comment text.
  base::Bytes global_message = sig->sig.rest;
  global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!crypto::verify_ed25519(key->rest, global_message, sig->global)) return std::unexpected(rejected);
  return {};
}

// Reads "version", "file" and "opt" lines and skips lines of other kinds. "file" and "opt" entries
// come out alike, in manifest order. One malformed entry fails the whole manifest, so no partial
// list is returned.
std::expected<std::vector<ManifestEntry>, std::string> parse_manifest(base::BytesView manifest,
                                                                      std::string_view expected_version) {
  auto text = as_text(manifest);
  if (!is_valid_utf8(text)) return std::unexpected("манифест не UTF-8");
  auto expected = trim(expected_version);
  bool saw_version = false;
  std::vector<ManifestEntry> entries;
  for (auto raw : lines_of(text)) {
    auto line = trim(raw);
    if (line.size() > 7 && line.starts_with("version ")) {
      // The versions are compared as text, so "1.2" does not match "1.2.0". Should several version
      // lines appear, each must match.
      if (trim(line.substr(8)) != expected) return std::unexpected("версия манифеста не совпала с latest.json");
      saw_version = true;
      continue;
    }
    std::string_view rest;
    if (line.starts_with("file "))
      rest = line.substr(5);
    else if (line.starts_with("opt "))
      rest = line.substr(4);
    else
      continue;
    std::vector<std::string_view> fields;
    // Collects up to four fields separated by runs of blanks and ignores what follows the fourth.
    // No field can therefore contain whitespace.
    while (fields.size() < 4) {
      auto b = rest.find_first_not_of(kSpace);
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      auto e = rest.find_first_of(kSpace);
      fields.push_back(rest.substr(0, e));
      rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    }
    if (fields.size() < 4) return std::unexpected("плохая строка файла в манифесте");
    auto size_text = fields[2];
    // from_chars accepts no plus sign, so one is removed here: "+12" reads as 12, while "++12"
    // fails the digit test.
    if (size_text.starts_with('+')) size_text.remove_prefix(1);
    uint64_t size = 0;
    if (!is_digits(size_text)) return std::unexpected("плохой размер в манифесте");
    auto [ptr, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    // A number too large for 64 bits is refused here, not wrapped.
    if (ec != std::errc{} || ptr != size_text.data() + size_text.size())
      return std::unexpected("плохой размер в манифесте");
    entries.push_back({std::string(fields[0]), std::string(fields[1]), size, std::string(fields[3])});
  }
  // Tested after the loop because the version line may stand anywhere in the manifest.
  if (!saw_version) return std::unexpected("в манифесте нет версии");
  return entries;
}

// Accepts only relative paths with forward slashes and no ".." segment. "a//b" and "a/./b" pass;
// "/a", "./a", "a/../b" and "a\b" do not.
bool is_safe_manifest_path(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos || path.front() == '/') return false;
  size_t index = 0;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto seg = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (seg.empty()) continue;  // repeated "/"
    if (seg == "..") return false;
    if (seg == ".") {
      if (index == 0) return false;  // "./" at the start
      continue;
    }
    // A drive prefix ("C:") names another root.
    if (index == 0 && seg.size() >= 2 && seg[1] == ':' && std::isalpha(static_cast<unsigned char>(seg[0])))
      return false;
    // Counts real segments only, so the tests for a leading "." and a drive prefix apply just to
    // the first one.
    ++index;
  }
  return index > 0;
}

// Joins the segments and drops empty ones and ".", so "a//./b" becomes a/b. A ".." would be kept,
// which is why the path must have passed is_safe_manifest_path.
std::filesystem::path manifest_relative_path(std::string_view path) {
  std::filesystem::path out;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto seg = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (!seg.empty() && seg != ".") out /= std::string(seg);
  }
  return out;
}

// Reads the leading digits of each dot-separated part: "v1.12-rc" gives 1, 12. A part without
// leading digits, or one too large for 64 bits, counts as 0, and empty text gives a single 0.
std::vector<uint64_t> parse_version(std::string_view text) {
  text = trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<uint64_t> out;
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    uint64_t n = 0;
    if (digits > 0) {
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + digits, n);
      if (ec != std::errc{}) n = 0;
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Compares part by part as numbers, with missing parts taken as 0: 1.10 is greater than 1.9, and
// 1.2 equals 1.2.0.
std::strong_ordering compare_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint64_t x = i < a.size() ? a[i] : 0;
    uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

// Walks portable, then the platform's key, then "manifest" and "manifestSignature". A missing or
// wrongly typed step leaves the field unset, so callers must test each one before use.
PublishedManifest published_manifest(const nlohmann::json& latest) {
  PublishedManifest out;
  if (!latest.is_object()) return out;
  auto portable = latest.find("portable");
  if (portable == latest.end() || !portable->is_object()) return out;
  auto platform = portable->find(std::string(kUpdatePlatform));
  if (platform == portable->end() || !platform->is_object()) return out;
  auto m = platform->find("manifest");
  if (m != platform->end() && m->is_string()) out.manifest = m->get<std::string>();
  auto s = platform->find("manifestSignature");
  if (s != platform->end() && s->is_string()) out.signature = s->get<std::string>();
  return out;
}

// An unreadable version comes back empty; parse_version makes that 0, which is never newer than an
// installed version.
std::string published_version(const nlohmann::json& latest) {
  if (!latest.is_object()) return "";
  auto v = latest.find("version");
  return v != latest.end() && v->is_string() ? v->get<std::string>() : "";
}

std::string sha256_hex(base::BytesView data) {
  base::Bytes out(32);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return base::hex_encode(out);
}

bool same_digest(std::string_view a, std::string_view b) {
  // The length test comes first because std::equal takes its length from `a` alone and would
  // otherwise read past a shorter `b`. Letter case is ignored, as hex digests may be written
  // either way.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace mavo::desktop
