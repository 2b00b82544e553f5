#include "core/upstream.hpp"

#include <cstdlib>
#include <mutex>

#include "core/console.hpp"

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

}  // namespace

bool upstream_override_acceptable(const std::string& value) {
  std::string scheme;
  std::string host = host_of(value, scheme);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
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
