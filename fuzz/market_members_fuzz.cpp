// The member scanner behind /api/market against nlohmann's parser: for every document that is a
// JSON object with distinct member names, the scanner finds the same members in the same order
// and each span holds exactly that member's value; the chart and panels parts of such a document
// are JSON objects again. Whatever the input, spans stay inside the text and never overlap.
#include <cstdlib>
#include <set>
#include <string>

#include "app/market_payload.hpp"
#include "core/json.hpp"
#include "fuzz_support.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const auto ours = app::top_level_members(text);
  if (ours) {
    std::size_t end = 0;
    for (const auto& m : *ours) {
      if (m.offset < end || m.offset + m.length > text.size()) std::abort();
      end = m.offset + m.length;
    }
  }
  // nlohmann reads a NUL byte as the end of its input, so a valid object followed by NULs passes
  // there while the scanner (rightly) refuses the trailing bytes; no differential for such text.
  if (text.find('\0') != std::string::npos) return 0;
  const core::json reference = core::json::parse(text.begin(), text.end(), nullptr, false);
  if (reference.is_discarded() || !reference.is_object()) return 0;
  if (!ours) std::abort();  // a valid object the scanner refused
  std::set<std::string> names;
  for (const auto& m : *ours) names.insert(m.name);
  if (names.size() != ours->size()) return 0;  // duplicate names: the reference keeps one
  if (ours->size() != reference.size()) std::abort();
  std::size_t i = 0;
  for (const auto& [name, value] : reference.items()) {
    const auto& m = (*ours)[i++];
    if (m.name != name) std::abort();
    const auto span = core::json::parse(text.substr(m.offset, m.length), nullptr, false);
    if (span.is_discarded() || span.dump() != value.dump()) std::abort();
  }
  for (auto part : {app::MarketPart::Chart, app::MarketPart::Panels}) {
    const auto out = app::market_part_text(text, part);
    if (!out) std::abort();
    const auto parsed = core::json::parse(*out, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) std::abort();
  }
  return 0;
}
