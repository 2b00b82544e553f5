// The JSON reader against nlohmann's parser: every document must come out exactly as nlohmann
// builds it (same values, same number kinds, same key order), and whatever nlohmann rejects must
// be rejected. Both entries are driven: text copied into the reader's padded buffer and a string
// with spare capacity that is read in place.
#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "fuzz_support.hpp"

using namespace orvanta;

namespace {

// Same kind at every node (== treats 1, 1u and 1.0 as equal), same values, same member order.
bool same(const core::json& a, const core::json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  // dump() tells -0.0 from 0.0, which == does not.
  return a == b && a.dump() == b.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  std::string roomy;
  roomy.reserve(size + 128);
  roomy.assign(text);
  const auto copied = core::parse_json(text);
  const auto in_place = core::parse_json(roomy);
  const core::json reference = core::json::parse(text.begin(), text.end(), nullptr, false);
  if (reference.is_discarded()) {
    if (copied || in_place) std::abort();  // accepted what the reference parser rejects
    return 0;
  }
  if (!copied || !in_place) std::abort();  // rejected a valid document
  if (!same(*copied, reference) || !same(*in_place, reference)) std::abort();
  return 0;
}
