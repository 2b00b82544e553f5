// The refresh progress file (ff_data/refresh_progress.json): the status answer built from it,
// and the merges of both processes into it.
#include <unistd.h>

#include "app/refresh.hpp"
#include "core/dates.hpp"
#include "fuzz_support.hpp"
#include "generator/pipeline.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static core::FakeClock clock(1.8e9);
  static const bool configured = [] {
    app::RefreshConfig config;
    config.data_root = fuzz::scratch_dir();
    config.clock = &clock;
    app::configure_refresh(config);
    // The generator writes its progress relative to its working folder, the data root.
    return ::chdir(fuzz::scratch_dir().c_str()) == 0;
  }();
  (void)configured;
  const auto text = fuzz::as_text(data, size);
  fuzz::write_bytes(app::progress_file(), text);
  (void)app::refresh_status_payload();
  try {
    app::write_progress({{"state", "running"}, {"phase", "gather"}});
  } catch (const std::exception&) {
    // the launcher's writes may fail (reported by its caller)
  }
  fuzz::write_bytes(app::progress_file(), text);
  generator::write_refresh_progress({{"done", 3}, {"total", 39}});
  (void)app::refresh_status_payload();
  return 0;
}
