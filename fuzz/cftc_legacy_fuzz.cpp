// The CFTC legacy weekly report file (comma-separated, header line or not).
#include <exception>

#include "fuzz_support.hpp"
#include "sources/cot.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = fuzz::upstream_answer(fuzz::as_text(data, size));
  fuzz::ScriptedClient client([&](const std::string&) { return answer; });
  try {
    (void)sources::to_json(sources::fetch_cftc_cot_legacy_txt(client));
  } catch (const std::exception&) {
    // the caller reports the source as failed
  }
  return 0;
}
