/*
 * Fetches weekly COT series over HTTPS and keeps the result for the life of the process.
 * fetch_cftc_cot first asks fetch_cftc_cot_api, which queries the datasets one by one and picks
 * one dataset per market code, and turns to the legacy text file when that yields nothing. Request
 * errors become exceptions in get_public_text and warnings further up, so a failed source ends as
 * an empty map and not as an error for the caller. The stored map is guarded by a mutex that is
 * not held during requests.
 */
#include "sources/cot_client.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/upstream.hpp"
#include "core/reachability.hpp"
#include "core/url.hpp"
#include "sources/cot_legacy.hpp"
#include "sources/csv.hpp"

namespace orvanta::sources {

core::HttpClient& https_context() {
  // The plain client reads the program's CA bundle (ORVANTA_CA_BUNDLE) when one is provided
  // and the system trust store otherwise; every request names its own User-Agent. Requests to a
  // host that cannot be reached fail fast (core/reachability.hpp).
  static std::shared_ptr<core::HttpClient> client =
      core::reach_checked(core::make_plain_client(std::string(CFTC_USER_AGENT)));
  return *client;
}

namespace {

std::mutex fetched_mutex;
std::optional<CotSeriesMap> fetched_memo;

}  // namespace

namespace detail {

std::string get_public_text(core::HttpClient& client, const std::string& url, std::string_view user_agent,
                            double timeout_seconds) {
  core::HttpRequest req;
  req.url = url;
  req.headers.emplace_back("User-Agent", std::string(user_agent));
  req.timeout_seconds = timeout_seconds;
  auto res = client.get(req);
  // Status 0 stands for a request that got no HTTP answer at all, so the transport's own error
  // text is reported in place of a status.
  if (res.status == 0) throw std::runtime_error(res.error.empty() ? "no answer" : res.error);
  if (!res.ok()) throw std::runtime_error(fmt::format("HTTP {}", res.status));
  return drop_invalid_utf8(res.body);
}

bool looks_like_html(std::string_view body) {
  auto t = core::strip(body);
  return !t.empty() && t.front() == '<';
}

// Destroys the stored map, so references handed out earlier by fetch_cftc_cot dangle after this
// call.
void forget_fetched_cot() {
  std::lock_guard lock(fetched_mutex);
  fetched_memo.reset();
}

}  // namespace detail

CotSeriesMap fetch_cftc_dataset(core::HttpClient& client, const CftcDataset& dataset,
                                const std::vector<std::string>& codes) {
  if (codes.empty()) return {};
  std::string where = "cftc_contract_market_code in(";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) where += ",";
    where += "'" + codes[i] + "'";
  }
  where += ")";
  // Newest rows come first, so if the row limit cuts the answer, the oldest weeks are lost and not
  // the current ones.
  const std::vector<std::pair<std::string, std::string>> params{
      {"$limit", std::to_string(CFTC_ROW_LIMIT)},
      {"$select", fmt::format("report_date_as_yyyy_mm_dd,cftc_contract_market_code,contract_market_name,"
                              "market_and_exchange_names,open_interest_all,{},{}",
                              dataset.long_field, dataset.short_field)},
      {"$where", where},
      {"$order", "report_date_as_yyyy_mm_dd DESC"},
  };
  std::string url = fmt::format("{}/resource/{}.json", core::upstream_base(core::Upstream::CftcReporting), dataset.id);
  for (size_t i = 0; i < params.size(); ++i) {
    url += i ? "&" : "?";
    url += core::form_encode(params[i].first) + "=" + core::form_encode(params[i].second);
  }
  auto body = detail::get_public_text(client, url, CFTC_USER_AGENT, CFTC_TIMEOUT_SECONDS);
  auto doc = core::parse_json(body);
  if (!doc || !doc->is_array()) {
    throw std::runtime_error(detail::looks_like_html(body) ? "answer is an HTML page, not JSON rows"
                                                           : "answer is not a JSON array of rows");
  }
  return finish_cot_result(detail::parse_cftc_dataset_rows(dataset, *doc), dataset.name);
}

CotSeriesMap fetch_cftc_cot_api(core::HttpClient& client, const std::vector<CotMarket>& markets) {
  auto codes = wanted_cftc_codes(markets);
  auto categories = code_to_category(markets);
  std::map<std::string, CotSeriesMap, std::less<>> by_dataset;
  for (const auto& dataset : CFTC_DATASETS) {
    CotSeriesMap result;
    try {
      result = fetch_cftc_dataset(client, dataset, codes);
    } catch (const std::exception& e) {
      core::gen_warn(fmt::format("CFTC {} failed: {}", dataset.name, e.what()));
    }
    // An entry is stored even after a failure, as an empty map. The lookup by dataset name below
    // dereferences its result without a check and depends on this.
    by_dataset.emplace(std::string(dataset.name), std::move(result));
  }
  CotSeriesMap combined;
  std::vector<std::string> missing;
  for (const auto& code : codes) {
    bool found = false;
    // A code takes its whole series from the first dataset in preference order that has rows for
    // it. Weeks of different datasets are not mixed, as they count different trader groups.
    for (const auto& dataset : dataset_order_for(categories[code])) {
      const auto& map = by_dataset.find(dataset.name)->second;
      auto it = map.find(code);
      if (it != map.end() && !it->second.empty()) {
        combined.emplace(code, it->second);
        found = true;
        break;
      }
    }
    if (!found) missing.push_back(code);
  }
  if (!missing.empty()) core::gen_warn(fmt::format("No CFTC series for: {}", fmt::join(missing, ", ")));
  const std::string loaded = fmt::format("CFTC COT (Public Reporting API combined): {} markets loaded", combined.size());
  combined.empty() ? core::gen_warn(loaded) : core::gen_ok(loaded);
  return combined;
}

const CotSeriesMap& fetch_cftc_cot() { return fetch_cftc_cot(https_context()); }

const CotSeriesMap& fetch_cftc_cot(core::HttpClient& client, const std::vector<CotMarket>& markets) {
  {
    std::lock_guard lock(fetched_mutex);
    // Once a map is stored, the client and markets of later calls are ignored.
    if (fetched_memo) return *fetched_memo;
  }
  // No lock is held while fetching; the map is fetched on the main thread before any reader.
  CotSeriesMap result;
  try {
    result = fetch_cftc_cot_api(client, markets);
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("CFTC Public Reporting API failed: {}", e.what()));
  }
  // The fallback depends on an empty result, not on an exception, because fetch_cftc_cot_api
  // already swallows the failure of a single dataset.
  if (result.empty()) {
    try {
      result = fetch_cftc_cot_legacy_txt(client, markets);
    } catch (const std::exception& e) {
      core::gen_warn(fmt::format("CFTC Legacy-TXT failed: {}", e.what()));
      result.clear();
    }
  }
  std::lock_guard lock(fetched_mutex);
  // If two threads fetched at once, the first stored map stays, which keeps references already
  // returned valid. An empty map is stored as well, so after a double failure later calls do not
  // try again.
  if (!fetched_memo) fetched_memo = std::move(result);
  return *fetched_memo;
}

}  // namespace orvanta::sources
