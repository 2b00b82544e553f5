// The risk-notice acknowledgement (ff_data/risk_notice_ack.json): the notice answer built from
// it, then a new acknowledgement written over it and read back.
#include <exception>

#include "app/identity.hpp"
#include "fuzz_support.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = fuzz::scratch_dir();
  fuzz::write_bytes(root / app::RISK_ACK_FILE, fuzz::as_text(data, size));
  (void)app::risk_notice_payload(root);
  if (size % 4 == 0) {
    try {
      (void)app::record_risk_notice_ack(root, 1.8e9);
    } catch (const std::exception&) {
      // the API answers 500 and the previous file stays
    }
  }
  return 0;
}
