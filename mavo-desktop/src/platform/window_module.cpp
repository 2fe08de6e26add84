// Loads the window module beside the program and runs the program with its windows.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "mavo/desktop/paths.h"
#include "mavo/desktop/platform/desktop.h"

namespace mavo::desktop {

std::optional<std::filesystem::path> window_module_path() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path() / kWindowModuleName;
}

int run_window_module(App& app, const std::vector<std::string>& args) {
  auto path = window_module_path();
  if (!path) {
    std::fputs("Mavo: cannot find the window module (the program's own path is unknown)\n", stderr);
    return 1;
  }
  // Loaded for good: its code runs until the process ends.
  void* module = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "Mavo: cannot load the window module: %s\n", dlerror());
    return 1;
  }
  using Entry = int (*)(App*, const std::vector<std::string>*);
  void* symbol = dlsym(module, "mavo_window_run");
  if (!symbol) {
    std::fprintf(stderr, "Mavo: the window module has no entry point: %s\n", dlerror());
    return 1;
  }
  Entry entry;
  static_assert(sizeof entry == sizeof symbol);
  std::memcpy(&entry, &symbol, sizeof entry);
  return entry(&app, &args);
}

}  // namespace mavo::desktop
