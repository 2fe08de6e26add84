/*
 * Sets the rules for what the window may load, what may open outside it, and where and under which
 * name a file is saved. decide_navigation sorts an address into one of four outcomes. The file
 * helpers complement each other: downloads_folder gives the folder, clean_file_name reduces a
 * suggested name, and reserve_unique_file claims a free path.
 */
#include "mavo/desktop/window_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace mavo::desktop {
namespace fs = std::filesystem;

bool is_our_page(std::string_view uri) { return uri.starts_with(kOurPagePrefix); }

Navigation decide_navigation(std::string_view uri, bool person_clicked) {
  if (is_our_page(uri)) return Navigation::Allow;
  // A blob address carries its creator's origin; ours are files the page offers to save.
  // Shown in the window, a peer's file would run as our page.
  constexpr std::string_view kOurBlob = "blob:mavo-app://localhost/";
  if (uri.starts_with(kOurBlob)) return Navigation::Download;
  // A click matters only for web addresses: the same https address opens outside when clicked and
  // is refused otherwise, while a file: address is refused either way.
  if (person_clicked && (uri.starts_with("https://") || uri.starts_with("http://"))) return Navigation::OpenOutside;
  return Navigation::Refuse;
}

Status open_web_link(Shell& shell, std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return std::unexpected(std::string("invalid url"));
  if (!shell.open_external(url)) return std::unexpected(std::string("failed to open url"));
  return {};
}

fs::path user_folder(const std::optional<fs::path>& xdg, const fs::path& home, std::string_view fallback) {
  if (xdg && xdg->is_absolute()) {
    std::error_code ec;
    // A folder set to the home directory itself counts as unset. equivalent() compares the real
    // directories but fails if one is missing, so textual tests back it up; the last one matches
    // "/home/a/" against a home of "/home/a".
    bool is_home = fs::equivalent(*xdg, home, ec) || xdg->lexically_normal() == home.lexically_normal() ||
                   xdg->lexically_normal() == (home / "").lexically_normal();
    if (!is_home) return *xdg;
  }
  return home / fallback;
}

fs::path downloads_folder(const std::optional<fs::path>& xdg_download, const fs::path& home) {
  return user_folder(xdg_download, home, "Downloads");
}

// Keeps only the last path component and drops control bytes as well as dots and spaces at both
// ends: "../../.bashrc" becomes "bashrc", and "..." becomes "file".
std::string clean_file_name(std::string_view suggested) {
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string out;
  for (char c : suggested) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    if (out.empty() && (c == '.' || c == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  constexpr size_t kMax = 200;
  if (out.size() > kMax) {
    // Cut before a UTF-8 continuation byte, never inside a character; keep the extension.
    std::string ext;
    if (auto dot = out.rfind('.'); dot != std::string::npos && out.size() - dot <= 16) ext = out.substr(dot);
    // A 300-byte ASCII name ending in ".pdf" keeps 196 bytes plus the 4 of the extension, 200 in
    // all.
    size_t keep = kMax - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out = out.substr(0, keep) + ext;
  }
  if (out.empty()) out = "file";
  return out;
}

std::expected<fs::path, std::string> reserve_unique_file(const fs::path& folder, const std::string& name) {
  std::string stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 0; n < 10000; ++n) {
    fs::path at = folder / (n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    // O_EXCL makes the check and the creation one step, so two callers cannot claim the same name.
    // The caller receives the path of an empty file that already exists; a taken "a.pdf" leads to
    // "a (1).pdf".
    int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return at;
    }
    if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unexpected(std::string("no free file name"));
}

bool window_size_ok(double v) { return std::isfinite(v) && v >= 1 && v <= kMaxWindowCoordinate; }
bool window_position_ok(double v) {
  return std::isfinite(v) && v >= -kMaxWindowCoordinate && v <= kMaxWindowCoordinate;
}

}  // namespace mavo::desktop
