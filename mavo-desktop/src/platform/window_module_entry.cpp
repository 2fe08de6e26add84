// The window module's one entry point, looked up by the program that loads it.
#include "mavo/desktop/platform/desktop.h"

extern "C" __attribute__((visibility("default"))) int mavo_window_run(mavo::desktop::App* app,
                                                                      const std::vector<std::string>* args) {
  return mavo::desktop::run_desktop(*app, *args);
}
