// The refresh lock file (ff_data/refresh.lock): read, judged, then taken and released.
#include "app/refresh.hpp"
#include "core/dates.hpp"
#include "fuzz_support.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The configuration keeps a pointer to this clock across inputs, so it has to be static, as the
  // one-time configuration below is.
  static core::FakeClock clock(1.8e9);
  static const bool configured = [] {
    app::RefreshConfig config;
    config.data_root = fuzz::scratch_dir();
    config.clock = &clock;
    app::configure_refresh(config);
    return true;
  }();
  (void)configured;
  fuzz::write_bytes(app::lock_file(), fuzz::as_text(data, size));
  (void)app::lock_is_active(app::read_lock());
  (void)app::refresh_status_payload();
  // Released only if it was taken; a lock the input made look held is left for the next write to
  // replace.
  if (app::acquire_refresh_lock("fuzz")) app::release_refresh_lock();
  return 0;
}
