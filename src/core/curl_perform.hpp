// Shared by the libcurl clients of core: runs a prepared easy handle and collects the answer.
#pragma once
#include <curl/curl.h>

#include "core/http.hpp"

namespace orvanta::core::detail {

// Installs the body and header collectors on `handle`, performs the request and returns status,
// lower-case headers (of the last answer after redirects) and body; on a transport failure
// status 0 and the error text, with no body or headers.
HttpResponse curl_perform(CURL* handle);

}  // namespace orvanta::core::detail
