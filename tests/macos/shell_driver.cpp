// Drives the AppKit shell (built against GNUstep) in the mode ORVANTA_SHELL_MODE names; GNUstep
// reads command-line arguments as files to open, so the program takes none.
//   alert: shows the relocation alert and prints "index=<n>" once a button is clicked
//   loop:  runs the application loop; prints "open-page" for each page opening, "stop-server"
//          when the server is stopped; the quit item ends the process (exit status 0)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/mac_shell.hpp"
#include "gnustep_support.hpp"

using namespace orvanta::app;

int main() {
  const char* mode = std::getenv("ORVANTA_SHELL_MODE");
  const std::string m = mode ? mode : "";
  orvanta_test::supply_activation_policy();
  try {
    if (m == "alert") {
      const int index = detail::cocoa_alert(
          "Move Orvanta to Applications",
          "Orvanta is currently running from a temporary location (DMG or download) and can crash "
          "there. The app will be copied to the Applications folder and relaunched from there.",
          {"Move & launch", "Cancel"});
      std::printf("index=%d\n", index);
      return 0;
    }
    if (m == "loop") {
      int opened = 0;
      AppLoopHooks hooks;
      hooks.open_page = [&] {
        std::printf("open-page policy=%ld\n", orvanta_test::activation_policy_set());
        std::fflush(stdout);
        if (++opened == 1) orvanta_test::reopen_then_quit_soon();
      };
      hooks.stop_server = [] {
        std::printf("stop-server\n");
        std::fflush(stdout);
      };
      detail::cocoa_run_app_loop(hooks);
      std::printf("loop-returned\n");
      return 3;
    }
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 2;
  }
  std::fprintf(stderr, "ORVANTA_SHELL_MODE must be alert or loop\n");
  return 2;
}
