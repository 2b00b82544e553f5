// A previous config.js: the launcher's completeness check and the generator's reuse of its
// fxRates block in the next config.js.
#include "app/launcher.hpp"
#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "generator/data_files.hpp"
#include "generator/pipeline.hpp"
#include "sources/policy_rates.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = fuzz::scratch_dir();
  const auto path = root / "ff_data" / "config.js";
  fuzz::write_bytes(path, fuzz::as_text(data, size));
  (void)app::config_js_is_complete(path);
  (void)app::dashboard_exists(root);
  const auto previous = generator::previous_fx_rates(path);
  core::json config = core::json::object();
  if (auto fx = sources::fx_rates_for_config(std::nullopt, previous)) config["fxRates"] = *fx;
  (void)generator::config_js_text(config);
  return 0;
}
