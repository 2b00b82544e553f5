// BIS statistics answers: daily central-bank policy rates of the WS_CBPOL dataflow as CSV.
#include <fmt/format.h>

#include "sim_service.hpp"

namespace orvanta::sim {
namespace {

using date::days;

constexpr std::string_view NO_RESULTS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<message:Error xmlns:message=\"http://www.sdmx.org/resources/sdmxml/schemas/v2_1/message\" "
    "xmlns:common=\"http://www.sdmx.org/resources/sdmxml/schemas/v2_1/common\">\n"
    "  <message:ErrorMessage code=\"100\">\n"
    "    <common:Text xml:lang=\"en\">No Results Found</common:Text>\n"
    "  </message:ErrorMessage>\n"
    "</message:Error>\n";

// A 404 ignores text and answers with the fixed NO_RESULTS document. For other statuses the code
// and text are placed in the template as they are, so text must be plain wording without XML
// markup characters.
SimResponse sdmx_error(int status, std::string_view text) {
  SimResponse r;
  r.status = status;
  r.content_type = "application/xml";
  if (status == 404) {
    r.body = std::string(NO_RESULTS);
  } else {
    r.body = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<message:Error><message:ErrorMessage "
        "code=\"{}\"><common:Text xml:lang=\"en\">{}</common:Text></message:ErrorMessage>"
        "</message:Error>\n",
        status, text);
  }
  return r;
}

std::string rate_text(double v) {
  std::string s = fmt::format("{:.3f}", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  // A tiny negative rate such as -0.0001 prints as -0.000 and would otherwise end up as -0.
  if (s == "-0") s = "0";
  return s;
}

}  // namespace

SimResponse Simulator::bis_data(const SimRequest& request, std::string_view flow,
                                std::string_view key, bool empty) {
  if (flow != "BIS,WS_CBPOL,1.0" && flow != "BIS,WS_CBPOL" && flow != "WS_CBPOL") {
    return sdmx_error(404, "No Results Found");
  }
  auto dot = key.find('.');
  if (dot == std::string_view::npos || key.substr(0, dot) != "D") {
    return sdmx_error(400, "Semantic Error - the key does not match the dataflow");
  }
  std::vector<std::string> areas;
  std::string_view rest = key.substr(dot + 1);
  std::size_t start = 0;
  // Splits the areas at '+' and drops empty pieces, so "US++GB" gives US and GB. At the last piece
  // plus equals the size, which pushes start one past it and ends the loop.
  while (start <= rest.size()) {
    auto plus = rest.find('+', start);
    if (plus == std::string_view::npos) plus = rest.size();
    if (plus > start) areas.emplace_back(rest.substr(start, plus - start));
    start = plus + 1;
  }
  std::string format = request.param("format").value_or("csv");
  if (format != "csv") return sdmx_error(406, "Not Acceptable - only csv is simulated");
  bool data_only = request.param("detail").value_or("") == "dataonly";

  Days today = ny_time(clock_.now()).date;
  Days last_day = today - days{1};  // published with a day's lag
  Days first_day = Days{date::year{2010} / 1 / 1};
  // A start can only move the range later than 2010-01-01, never earlier. A four-digit value such
  // as 2020 stands for 1 January of that year.
  if (auto sp = request.param("startPeriod")) {
    if (auto d = core::parse_iso_date(*sp)) {
      first_day = std::max(first_day, *d);
    } else if (sp->size() == 4 && std::all_of(sp->begin(), sp->end(), ::isdigit)) {
      first_day = std::max(first_day, Days{date::year{std::stoi(*sp)} / 1 / 1});
    } else {
      return sdmx_error(400, "Semantic Error - invalid startPeriod");
    }
  }
  if (auto ep = request.param("endPeriod")) {
    if (auto d = core::parse_iso_date(*ep)) last_day = std::min(last_day, *d);
  }
  Faults f = faults();
  std::string out = data_only
                        ? "FREQ,REF_AREA,TIME_PERIOD,OBS_VALUE\r\n"
                        : "DATAFLOW,FREQ,REF_AREA,TIME_PERIOD,OBS_VALUE,UNIT_MEASURE,TITLE\r\n";
  std::size_t rows = 0;
  for (const auto& area : areas) {
    if (f.bis_missing.count(area) || empty) continue;
    auto schedule = rate_schedule(area, last_day, world_.seed());
    if (schedule.empty()) continue;
    // k marks the rate step in force. It only moves forward along with the days, which relies on a
    // schedule sorted by date. Days before the first step take that step's rate.
    std::size_t k = 0;
    std::string label = bis_area_label(area);
    for (Days d = first_day; d <= last_day; d += days{1}) {
      while (k + 1 < schedule.size() && schedule[k + 1].first <= d) ++k;
      // A rare day carries no value: empty, or "NaN" in the labelled layout.
      bool gap = d != last_day &&
                 mix64(world_.seed() ^ hash_text(area) ^
                       static_cast<std::uint64_t>(d.time_since_epoch().count())) % 211 == 0;
      // The gap test hashes seed, area and date, so a repeated request finds the same gaps. The
      // last day of the range is exempt and carries a rate.
      std::string value = gap ? (data_only ? "" : "NaN") : rate_text(schedule[k].second);
      if (data_only) {
        out += "D,";
        out += area;
        out += ',';
        out += core::iso(d);
        out += ',';
        out += value;
      } else {
        out += "BIS:WS_CBPOL(1.0),\"D: Daily\",\"";
        out += area;
        out += ": ";
        out += label;
        out += "\",";
        out += core::iso(d);
        out += ',';
        out += value;
        // The title contains a comma, so its quotes are needed to keep the row at the header's
        // seven columns.
        out += ",\"368: Per cent per year\",\"Policy rate, ";
        out += label;
        out += '"';
      }
      out += "\r\n";
      ++rows;
    }
  }
  // A start after the end, or areas without a schedule, leave no rows and give a 404. A reply
  // forced empty keeps the CSV header instead.
  if (rows == 0 && !empty) return sdmx_error(404, "No Results Found");
  SimResponse r;
  r.content_type = "text/csv; charset=utf-8";
  r.body = std::move(out);
  return r;
}

}  // namespace orvanta::sim
