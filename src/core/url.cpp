/*
 * Takes URLs apart and encodes text by plain string work, without resolving any name.
 * is_loopback_url() combines url_host() with is_loopback_host(), and form_encode() reuses
 * url_encode() for everything but blanks.
 */
#include "core/url.hpp"

#include <cctype>

#include "core/text.hpp"

namespace orvanta::core {

std::string url_host(const std::string& url, std::string& scheme) {
  const auto p = url.find("://");
  // scheme keeps its old value on this path, so callers must judge by the empty host.
  if (p == std::string::npos) return {};
  scheme = ascii_lower(url.substr(0, p));
  std::string authority = url.substr(p + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return {};
  if (!authority.empty() && authority[0] == '[') {
    // An IPv6 address contains colons itself, so it ends at the bracket, not at the port's colon.
    const auto end = authority.find(']');
    return end == std::string::npos ? std::string() : ascii_lower(authority.substr(1, end - 1));
  }
  return ascii_lower(authority.substr(0, authority.find(':')));
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  int parts = 0;
  std::size_t pos = 0;
  // Including the end position lets a trailing dot yield an empty part, which is refused.
  while (pos <= host.size()) {
    const std::size_t dot = host.find('.', pos);
    const std::string part = host.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // The length and digit checks come first, so std::stoi cannot throw or overflow.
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

bool is_loopback_url(const std::string& url) {
  std::string scheme;
  const std::string host = url_host(url, scheme);
  return (scheme == "http" || scheme == "https") && is_loopback_host(host);
}

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 127 non-negative, as std::isalnum and the hex index need: byte
  // 0xC3 becomes %C3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A literal plus becomes %2B, so it stays distinct from a blank.
    if (c == ' ') out.push_back('+');
    else out += url_encode(std::string_view(&c, 1));
  }
  return out;
}

}  // namespace orvanta::core
