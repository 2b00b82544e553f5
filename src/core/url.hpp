// URL pieces every HTTP user needs, free of any transport: the scheme and host of a URL, whether
// that host is a loopback address, and percent-encoding of a query component.
#pragma once
#include <string>
#include <string_view>

namespace orvanta::core {

// The host of an absolute URL, lower-cased, without port or brackets (IPv6); `scheme` receives
// the lower-cased scheme. Empty for a URL without "://" or with user information ('@').
std::string url_host(const std::string& url, std::string& scheme);

// localhost, ::1 or a real IPv4 loopback address (127.x.y.z, each part 0-255), not a name that
// merely starts with "127.".
bool is_loopback_host(const std::string& host);

// True for http(s) URLs whose host is a loopback address.
bool is_loopback_url(const std::string& url);

// Percent-encodes a query component (RFC 3986 unreserved characters kept).
std::string url_encode(std::string_view text);
// The same in form encoding: blanks as "+".
std::string form_encode(std::string_view text);

}  // namespace orvanta::core
