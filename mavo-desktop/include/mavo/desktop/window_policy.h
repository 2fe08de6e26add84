#pragma once
// What the windows let their pages do: where a page may go, where a saved file lands,
// and which numbers from a page a window accepts. Kept free of GTK so tests reach it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mavo/desktop/shell.h"

namespace mavo::desktop {

// The program's own pages live under this address and nowhere else.
inline constexpr std::string_view kOurPagePrefix = "mavo-app://localhost/";
bool is_our_page(std::string_view uri);

enum class Navigation {
  Allow,        // one of our pages
  Download,     // a file our page made (blob: of our origin): saved, never shown
  OpenOutside,  // refused here; the person's web link goes to the system browser
  Refuse,
};
// `person_clicked`: a link the person clicked in the main frame.
Navigation decide_navigation(std::string_view uri, bool person_clicked);

// Opens an http(s) address in the system browser; anything else is refused.
Status open_web_link(Shell& shell, std::string_view url);

// An XDG user folder when it is set and is not the home folder itself, else
// ~/`fallback`.
std::filesystem::path user_folder(const std::optional<std::filesystem::path>& xdg, const std::filesystem::path& home,
                                  std::string_view fallback);
// The folder downloads go to: the XDG Downloads folder, else ~/Downloads.
std::filesystem::path downloads_folder(const std::optional<std::filesystem::path>& xdg_download,
                                       const std::filesystem::path& home);
// A file name a peer suggested, made safe: the last path segment only, no control
// characters, no leading dots or spaces, at most 200 bytes; "file" when nothing is left.
std::string clean_file_name(std::string_view suggested);
// Creates a new empty file (0600, never executable) in `folder` named `name`, or
// "stem (N).ext" when that is taken; answers its path.
std::expected<std::filesystem::path, std::string> reserve_unique_file(const std::filesystem::path& folder,
                                                                     const std::string& name);

// A window size or position from a page: finite and within what a screen can hold.
inline constexpr double kMaxWindowCoordinate = 100000;
bool window_size_ok(double v);
bool window_position_ok(double v);

}  // namespace mavo::desktop
