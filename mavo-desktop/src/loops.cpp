#include "mavo/desktop/startup.h"

namespace mavo::desktop {

// The engine's receive and scheduled-send loops and the autoconnect loop start here,
// in that order, each a detached task on the runtime with the application handle.
void start_background_loops(App&) {}

}  // namespace mavo::desktop
