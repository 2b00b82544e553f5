#include "app/launcher.hpp"

#include <cstdio>
#include <string_view>

#include "core/console.hpp"

namespace orvanta::app {

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a != "--refresh" && a != "--force-refresh" && a != "--no-serve" && a != "--no-browser" &&
        a != "--run-generator") {
      std::fprintf(stderr, "usage: orvanta [--refresh] [--no-serve] [--no-browser] [--run-generator]\n"
                           "orvanta: error: unrecognized arguments: %s\n", argv[i]);
      return 2;
    }
  }
  core::banner();
  return 0;
}

}  // namespace orvanta::app
