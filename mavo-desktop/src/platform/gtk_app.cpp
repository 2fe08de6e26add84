#include <cstdio>

#include "mavo/desktop/platform/desktop.h"

namespace mavo::desktop {

int run_desktop(App&, const std::vector<std::string>&) {
  std::fputs("Mavo: the window is not built yet; run with --headless\n", stderr);
  return 1;
}

}  // namespace mavo::desktop
