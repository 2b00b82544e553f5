// The one-pass JSON reader against nlohmann's parser: every document the fast path accepts must
// come out exactly as nlohmann builds it (same values, same number types, same key order), and
// whatever nlohmann rejects must be rejected.
#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "fuzz_support.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const auto ours = core::parse_json(text);
  const core::json reference = core::json::parse(text.begin(), text.end(), nullptr, false);
  if (reference.is_discarded()) {
    if (ours) std::abort();  // accepted what the reference parser rejects
    return 0;
  }
  if (!ours) std::abort();  // rejected a valid document
  // dump() tells 1 from 1.0 and keeps member order, which == does not check.
  if (ours->dump() != reference.dump() || *ours != reference) std::abort();
  return 0;
}
