#include "mavo/desktop/startup.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "mavo/core/fetch/guarded_fetch.h"
#include "mavo/core/runtime/blocking.h"
#include "mavo/desktop/context.h"
#include "mavo/desktop/crash.h"
#include "mavo/desktop/paths.h"
#include "mavo/desktop/platform/desktop.h"

namespace mavo::desktop {
namespace {

struct BigStackJob {
  const std::function<void()>* fn;
};

void* big_stack_main(void* arg) {
  auto* job = static_cast<BigStackJob*>(arg);
  try {
    (*job->fn)();
  } catch (const std::exception& e) {
    write_crash_log("<context>:0", e.what());
    std::fputs("the generated desktop `Context` panicked during creation\n", stderr);
    std::_Exit(101);
  } catch (...) {
    write_crash_log("<context>:0", "panic");
    std::fputs("the generated desktop `Context` panicked during creation\n", stderr);
    std::_Exit(101);
  }
  return nullptr;
}

}  // namespace

void run_on_big_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 0x800000);
  BigStackJob job{&fn};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, big_stack_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
}

int run_mavo(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto has_flag = [&](std::string_view f) { return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), f) != args.end(); };
  // Describing the table touches no folder and starts nothing.
  if (has_flag("--headless") && has_flag("--print-commands")) return print_commands(std::cout);
  // Everything the program and its web processes create is the user's alone.
  ::umask(077);
  if (auto dir = data_dir()) make_private_tree(*dir);
  install_crash_hook();
#ifdef MAVO_PREVIEW_TEST_SITE
  // Builds with tests show link previews of the web server on 127.0.0.1 whose port the
  // test that runs them names, under a reserved name; every other loopback or private
  // address and port stays refused.
  if (const char* port = std::getenv(core::kTestSitePortVariable)) {
    uint16_t number = 0;
    const std::string_view text(port);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc{} && end == text.data() + text.size() && number != 0) {
      core::name_site_for_tests(std::string(core::kTestSiteName),
                                boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), number));
    }
  }
#endif
  auto flag = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--headless");
  bool headless = flag != args.end();
  if (headless) args.erase(flag);

  auto app = std::make_shared<App>(nullptr, nullptr);
  register_managed_states(app->states());
  std::shared_ptr<const AppContext> context;
  run_on_big_stack([&] {
    context = std::make_shared<const AppContext>(generate_context(AssetProvider(embedded_asset_tables())));
  });
  app->set_context(context);
  if (headless) {
    const int code = run_headless(*app, std::cin, std::cout);
    // A blocking call still in flight (the receive loop's long-poll) would complete into
    // the runtime once the App is gone: the process ends here, its store already safe.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  const int status = run_window_module(*app, args);
  // A long-poll still on the blocking pool would resume into the runtime destroyed with
  // the App.
  core::abandon_blocking_work();
  return status;
}

}  // namespace mavo::desktop
