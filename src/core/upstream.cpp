#include "core/upstream.hpp"

#include <cstdlib>
#include <mutex>

#include "core/console.hpp"
#include "core/price.hpp"

namespace orvanta::core {
namespace {

std::string host_of(const std::string& url, std::string& scheme) {
  auto p = url.find("://");
  if (p == std::string::npos) return {};
  scheme = url.substr(0, p);
  std::string rest = url.substr(p + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (authority.find('@') != std::string::npos) return {};
  if (!authority.empty() && authority[0] == '[') {
    auto end = authority.find(']');
    return end == std::string::npos ? std::string() : authority.substr(1, end - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// A loopback host: localhost, ::1 or a real IPv4 loopback address.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // A real IPv4 loopback address (127.x.y.z), not a name that merely starts with "127.".
  int parts = 0;
  size_t pos = 0;
  while (pos <= host.size()) {
    size_t dot = host.find('.', pos);
    std::string part = host.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool upstream_override_acceptable(const std::string& value) {
  std::string scheme;
  std::string host = host_of(value, scheme);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(host);
}

std::optional<double> upstream_rate_override() {
  const char* upstream = std::getenv("ORVANTA_UPSTREAM");
  const char* rate = std::getenv("ORVANTA_UPSTREAM_RATE");
  if (!upstream || !*upstream || !rate || !*rate) return std::nullopt;
  std::string scheme;
  const std::string host = host_of(upstream, scheme);
  if ((scheme != "http" && scheme != "https") || !is_loopback_host(host)) return std::nullopt;
  const auto value = parse_decimal(rate);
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
