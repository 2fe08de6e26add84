/*
 * Scans a folder for an entry whose name starts with "renderD"; a folder that cannot be opened
 * counts as having none.
 */
#include "platform/rendering.h"

namespace mavo::desktop {

bool gpu_render_node_in(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace mavo::desktop
