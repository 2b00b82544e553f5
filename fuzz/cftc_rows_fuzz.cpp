// CFTC Public Reporting API answers (JSON rows) for each of the three datasets, and the stored
// form of what they give.
#include <exception>

#include "fuzz_support.hpp"
#include "sources/cot.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = fuzz::upstream_answer(fuzz::as_text(data, size));
  fuzz::ScriptedClient client([&](const std::string&) { return answer; });
  static const auto codes = sources::wanted_cftc_codes();
  for (const auto& dataset : sources::CFTC_DATASETS) {
    try {
      const auto map = sources::fetch_cftc_dataset(client, dataset, codes);
      (void)sources::to_json(map);
    } catch (const std::exception&) {
      // a failed dataset is skipped by the caller
    }
  }
  return 0;
}
