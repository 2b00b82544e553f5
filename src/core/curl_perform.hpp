// Shared by the libcurl clients of core: runs a prepared easy handle and collects the answer.
#pragma once
#include <curl/curl.h>

#include "core/http.hpp"

namespace orvanta::core::detail {

// Installs the body and header collectors and the CA bundle named by ORVANTA_CA_BUNDLE (when
// set) on `handle`, performs the request, then frees `headers` and the handle. Returns status,
// lower-case headers (of the last answer after redirects) and body; on a transport failure
// status 0 and the error text, with no body or headers.
HttpResponse curl_perform(CURL* handle, curl_slist* headers);

}  // namespace orvanta::core::detail
