// Every remote base address lives here. ORVANTA_UPSTREAM replaces all of them as a whole (same
// paths); plain http is accepted there only for loopback hosts.
#pragma once
#include <optional>
#include <string>

namespace orvanta::core {

enum class Upstream {
  YahooQuery1,   // chart and quote API
  YahooQuery2,   // crumb endpoint
  YahooCookie,   // page that sets the session cookies
  CftcReporting, // public reporting service (/resource/{id}.json)
  CftcWebsite,   // legacy report file (/dea/newcot/f_disagg.txt)
  Bis,           // BIS statistics service (/api/v1/data/...)
};

// Base address without a trailing slash.
std::string upstream_base(Upstream which);

// True when ORVANTA_UPSTREAM is set to an acceptable value (https, or http on loopback).
bool upstream_overridden();

// Validates an override value; returns false for non-loopback plain http or a malformed URL.
bool upstream_override_acceptable(const std::string& value);

// The refresh's request rate (per second) towards a loopback upstream, from ORVANTA_UPSTREAM_RATE
// (a number in (0, 1000]). The simulator answers at once, so its tests need not wait for the
// pacing the real services are owed; for any other upstream the variable is ignored.
std::optional<double> upstream_rate_override();

}  // namespace orvanta::core
