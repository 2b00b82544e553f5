/*
 * Chooses the address requests go to: ORVANTA_UPSTREAM when its value is acceptable, otherwise a
 * built-in base per service. The environment is read anew on each call, so no result is cached
 * here.
 */
#include "core/upstream.hpp"

#include <cstdlib>
#include <mutex>

#include "core/console.hpp"
#include "core/price.hpp"
#include "core/url.hpp"

namespace orvanta::core {

bool upstream_override_acceptable(const std::string& value) {
  std::string scheme;
  std::string host = url_host(value, scheme);
  // url_host() returns an empty host for a malformed address, which rules it out whatever its
  // scheme.
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(host);
}

std::optional<double> upstream_rate_override() {
  const char* upstream = std::getenv("ORVANTA_UPSTREAM");
  const char* rate = std::getenv("ORVANTA_UPSTREAM_RATE");
  if (!upstream || !*upstream || !rate || !*rate) return std::nullopt;
  std::string scheme;
  const std::string host = url_host(upstream, scheme);
  // Stricter than upstream_override_acceptable(): https towards a remote host does not qualify
  // here.
  if ((scheme != "http" && scheme != "https") || !is_loopback_host(host)) return std::nullopt;
  const auto value = parse_decimal(rate);
  // The negated comparison refuses NaN as well as zero and negative rates.
  if (!value || !(*value > 0.0) || *value > 1000.0) return std::nullopt;
  return value;
}

bool upstream_overridden() {
  const char* v = std::getenv("ORVANTA_UPSTREAM");
  return v && *v && upstream_override_acceptable(v);
}

std::string upstream_base(Upstream which) {
  const char* v = std::getenv("ORVANTA_UPSTREAM");
  if (v && *v) {
    std::string value(v);
    if (upstream_override_acceptable(value)) {
      while (!value.empty() && value.back() == '/') value.pop_back();
      return value;
    }
    // Static, so the warning appears once per process although the fallback happens on each such
    // call.
    static std::once_flag warned;
    std::call_once(warned, [&] {
      warn("ORVANTA_UPSTREAM ignored: plain http is allowed for loopback addresses only");
    });
  }
  switch (which) {
    case Upstream::YahooQuery1: return "https://query1.finance.yahoo.com";
    case Upstream::YahooQuery2: return "https://query2.finance.yahoo.com";
    case Upstream::YahooCookie: return "https://fc.yahoo.com";
    case Upstream::CftcReporting: return "https://publicreporting.cftc.gov";
    case Upstream::CftcWebsite: return "https://www.cftc.gov";
    case Upstream::Bis: return "https://stats.bis.org";
  }
  return {};
}

}  // namespace orvanta::core
