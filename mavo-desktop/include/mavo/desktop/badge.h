#pragma once
// The unread badge: a red disc with the count in white, 64 x 64 RGBA, rows top down.
#include <cstdint>
#include <vector>

namespace mavo::desktop {

inline constexpr int kBadgeSize = 64;

std::vector<uint8_t> render_badge(uint32_t count);

}  // namespace mavo::desktop
