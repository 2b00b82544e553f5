// An HttpClient that answers from a table of URL fragments and records every request.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/http.hpp"

namespace orvanta::sources::testing {

class FakeHttp : public core::HttpClient {
 public:
  // The first route whose fragment occurs in the URL answers; unrouted URLs get a refusal.
  void route(std::string fragment, core::HttpResponse response) {
    routes_.emplace_back(std::move(fragment), std::move(response));
  }
  void route(std::string fragment, long status, std::string body) {
    core::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    route(std::move(fragment), std::move(r));
  }
  core::HttpResponse get(const core::HttpRequest& request) override {
    requests.push_back(request);
    for (const auto& [fragment, response] : routes_) {
      if (request.url.find(fragment) != std::string::npos) return response;
    }
    core::HttpResponse refused;
    refused.error = "Connection refused";
    return refused;
  }
  std::vector<core::HttpRequest> requests;

 private:
  std::vector<std::pair<std::string, core::HttpResponse>> routes_;
};

}  // namespace orvanta::sources::testing
