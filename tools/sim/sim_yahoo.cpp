// Yahoo Finance answers: the daily chart, the batch quote, and the cookie/crumb handshake.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <date/date.h>

#include "core/json.hpp"
#include "core/time_zones.hpp"
#include "market/catalogue.hpp"
#include "sim_service.hpp"

namespace orvanta::sim {
namespace {

using date::days;

constexpr std::string_view NOT_FOUND_BODY =
    R"({"chart":{"result":null,"error":{"code":"Not Found","description":"No data found, symbol may be delisted"}}})";
constexpr std::string_view INVALID_CRUMB_BODY =
    R"({"finance":{"result":null,"error":{"code":"Unauthorized","description":"Invalid Crumb"}}})";
constexpr std::string_view INVALID_COOKIE_BODY =
    R"({"finance":{"result":null,"error":{"code":"Unauthorized","description":"Invalid Cookie"}}})";

// Leaves the content type at the SimResponse default, application/json.
SimResponse json_response(int status, std::string body) {
  SimResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// UTC offset (seconds) and abbreviation of a zone at an instant.
std::pair<long long, std::string> zone_offset(const std::string& zone, double epoch) {
  const core::TimeZone* tz = core::find_zone(zone);
  // An unknown zone falls back to New York standard time, five hours behind UTC: -5 * 3600 =
  // -18000.
  if (!tz) return {-18000, "EST"};
  const auto info = core::zone_offset(*tz, static_cast<long long>(epoch));
  return {info.seconds, std::string(info.abbrev)};
}

// The put_ helpers append to the answer in place. Answers are built as text, so keys appear in
// exactly the order they are written.
void put_num(std::string& out, double v) { core::append_double(out, v); }

void put_int(std::string& out, long long v) { out += std::to_string(v); }

void put_str(std::string& out, std::string_view s) { core::append_json_string(out, s); }

// For a single contract, `contract_index` must be a valid index into contracts(); it is not
// checked here.
std::string display_name(const SymbolInfo& sym) {
  const auto& cfg = sym.market->config();
  if (sym.kind == SymbolKind::CashIndex) return "US Dollar Index";
  if (sym.kind == SymbolKind::Continuous) return std::string(cfg.display_name);
  const auto& c = sym.market->contracts()[static_cast<std::size_t>(sym.contract_index)];
  // Pads the year to two digits: 2026 gives "26", while 2005 gives "5" and gets a "0" in front.
  return std::string(cfg.display_name) + " " + std::string(market::month_name(c.month)) + " " +
         std::to_string(c.year % 100).insert(0, c.year % 100 < 10 ? "0" : "");
}

// Works on a copy of the market's facts, so the overrides for the cash index do not affect its
// futures.
ExchangeInfo exchange_of(const SymbolInfo& sym) {
  ExchangeInfo info = sym.market->exchange();
  if (sym.kind == SymbolKind::CashIndex) {
    info.instrument_type = "INDEX";
    info.currency = "USD";
  }
  return info;
}

// The settle instant Yahoo reports for a finished session: just before 17:00 New York time.
double settle_time(Days d) { return core::zoned_to_epoch(d, 17, 0, "America/New_York") - 2; }

// The dates are inclusive bounds for MarketSim::bars, and the optional fields narrow the result
// afterwards. A period request sets `p1` and `p2` and leaves `range` empty; a range request does
// the reverse.
struct Window {
  Days from;
  Days to;
  std::optional<int> last_n;  // "Nd": the last N sessions
  std::optional<double> p1, p2;
  std::string range;
};

// Parses a Yahoo range word ("5d", "1mo", "5y", "ytd", "max", "20y", "3wk").
std::optional<Window> window_for_range(const std::string& range, Days today, Days start) {
  Window w;
  w.range = range;
  w.to = today;
  if (range == "max") {
    w.from = start;
    return w;
  }
  if (range == "ytd") {
    w.from = Days{date::year_month_day{today}.year() / 1 / 1};
    return w;
  }
  std::size_t i = 0;
  while (i < range.size() && std::isdigit(static_cast<unsigned char>(range[i]))) ++i;
  // Needs one to four leading digits, which also keeps std::stoi well inside int: the largest
  // number is 9999.
  if (i == 0 || i > 4) return std::nullopt;
  int n = std::stoi(range.substr(0, i));
  std::string unit = range.substr(i);
  if (n <= 0) return std::nullopt;
  date::year_month_day ymd{today};
  if (unit == "d") {
    w.last_n = n;
    // Looks back further than N calendar days, because weekends, holidays and null bars yield no
    // session: "5d" starts 5 * 2 + 14 = 24 days ago. The caller then trims to the last N through
    // `last_n`.
    w.from = today - days{n * 2 + 14};
  } else if (unit == "wk") {
    w.from = today - days{7 * n};
  } else if (unit == "mo") {
    // Steps back in whole months and keeps the day if it exists, else takes the month's last day:
    // one month before 31 March is 28 or 29 February.
    auto ym = date::year_month{ymd.year(), ymd.month()} - date::months{n};
    auto target = ym / ymd.day();
    w.from = target.ok() ? Days{target} : Days{ym / date::last};
  } else if (unit == "y") {
    // The same fallback is needed only for 29 February: one year before 2024-02-29 is 2023-02-28.
    auto target = (ymd.year() - date::years{n}) / ymd.month() / ymd.day();
    w.from = target.ok() ? Days{target} : Days{(ymd.year() - date::years{n}) / ymd.month() / date::last};
  } else {
    return std::nullopt;
  }
  return w;
}

// Takes whole seconds only: "1.5", an empty string or a number beyond long long gives nullopt,
// which the chart answers with a 400. A negative epoch is accepted.
std::optional<long long> parse_epoch(const std::string& s) {
  long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// put_str supplies the quotes around both texts, so the literals leave them out. The description
// can contain text taken from the request and must go through it.
std::string chart_error(std::string_view code, std::string_view description) {
  std::string out = R"({"chart":{"result":null,"error":{"code":)";
  put_str(out, code);
  out += R"(,"description":)";
  put_str(out, description);
  out += "}}}";
  return out;
}

}  // namespace

SimResponse Simulator::yahoo_chart(const SimRequest& request, std::string_view symbol_in,
                                   bool empty) {
  std::string symbol(symbol_in);
  // Read once, so that the window, the bars and the metadata all describe the same instant even
  // when the system clock is running.
  double now = clock_.now();
  Days today = ny_time(now).date;
  std::string interval = request.param("interval").value_or("1d");
  if (interval != "1d") {
    return json_response(400, chart_error("Bad Request", "Invalid input - interval=" + interval +
                                                             " is not supported"));
  }
  {
    // Covers only the lookup in the purged set; the bars are computed without the lock. A purged
    // symbol gets the same 404 body as an unknown one, so a client cannot tell them apart.
    std::lock_guard lock(mu_);
    if (faults_.purged.count(symbol)) return json_response(404, std::string(NOT_FOUND_BODY));
  }
  auto sym = world_.resolve(symbol, today);
  if (!sym) return json_response(404, std::string(NOT_FOUND_BODY));
  const MarketSim& m = *sym->market;

  // The first day with data: the market's history start, or the listing day for a single contract.
  // It bounds "max" and period1 and is reported as firstTradeDate.
  Days start = m.history_start();
  if (sym->kind == SymbolKind::Contract) {
    start = m.contracts()[static_cast<std::size_t>(sym->contract_index)].listed;
  }
  Window w;
  auto p1 = request.param("period1");
  // period1 takes precedence over `range`, and a missing period2 means now.
  if (p1) {
    auto a = parse_epoch(*p1);
    auto p2s = request.param("period2");
    std::optional<long long> b = p2s ? parse_epoch(*p2s) : std::optional<long long>(
                                                               static_cast<long long>(now));
    if (!a || !b) {
      return json_response(400, chart_error("Bad Request", "Invalid input - period1/period2"));
    }
    w.p1 = static_cast<double>(*a);
    w.p2 = static_cast<double>(*b);
    // The epochs are turned into UTC dates, which can differ from the exchange's local date: 02:00
    // UTC on 5 March is still the evening of 4 March in New York. One extra day on each side
    // ensures no bar is missed, and the stamp filter below removes the surplus.
    w.from = std::max(start, Days{date::floor<days>(date::sys_seconds{std::chrono::seconds{*a}})} -
                                 days{1});
    w.to = std::min(today, Days{date::floor<days>(date::sys_seconds{std::chrono::seconds{*b}})} +
                               days{1});
  } else {
    std::string range = request.param("range").value_or("1mo");
    auto parsed = window_for_range(range, today, start);
    if (!parsed) {
      return json_response(422, chart_error("Unprocessable Entity",
                                            "Invalid input - range=" + range));
    }
    w = *parsed;
  }

  std::vector<SimBar> rows;
  // An "empty" fault or a window that ends before it begins leaves no rows, yet the answer is
  // still a 200 with full metadata.
  if (!empty && w.from <= w.to) rows = m.bars(*sym, w.from, w.to, now);
  if (w.p1) {
    // Half-open by stamp: a bar exactly at period1 is kept, one exactly at period2 is dropped, so
    // adjoining windows do not repeat a bar.
    std::erase_if(rows, [&](const SimBar& b) { return b.stamp < *w.p1 || b.stamp >= *w.p2; });
  }
  if (w.last_n) {
    // Walks back from the newest row, counting only bars with data. For rows A, B, null, C and N =
    // 2 it counts C, passes the null, counts B and stops at i = 1, so only A is erased and the
    // null bar stays. With fewer than N bars, i reaches 0 and nothing is removed.
    std::size_t keep = 0, i = rows.size();
    while (i > 0 && keep < static_cast<std::size_t>(*w.last_n)) {
      --i;
      if (!rows[i].null_bar) ++keep;
    }
    rows.erase(rows.begin(), rows.begin() + static_cast<long>(i));
  }

  ExchangeInfo ex = exchange_of(*sym);
  // One offset for the whole answer, the one in force now; bars from the other side of a clock
  // change do not alter it.
  auto [offset, abbrev] = zone_offset(ex.timezone_name, now);
  // Asked separately from the rows, so the current price is there even when the window holds no
  // bars.
  auto last = m.last_bars(*sym, now);
  double market_price = last.last ? last.last->close : 0;
  // A forming bar is as fresh as the clock, while a settled one is dated to its session's close,
  // 16:59:58 New York time.
  double market_time = last.last ? (last.last->forming ? now : settle_time(last.last->date)) : now;
  double prev_close = 0;
  for (const auto& b : rows) {
    if (!b.null_bar) {
      prev_close = b.close;
      break;
    }
  }
  // Starting from the current price gives both limits a value when there are no rows. The loop
  // runs from newest to oldest and stops at the first bar more than 365 days old, which relies on
  // the rows being in ascending date order.
  double hi52 = market_price, lo52 = market_price;
  for (auto it = rows.rbegin(); it != rows.rend() && it->date + days{365} >= today; ++it) {
    if (it->null_bar) continue;
    hi52 = std::max(hi52, it->high);
    lo52 = std::min(lo52, it->low);
  }
  double first_trade = core::zoned_to_epoch(start, 0, 0, ex.timezone_name);

  std::string out;
  // Room for about 110 characters per row, enough to spare most regrowth: each row contributes a
  // timestamp and six series values.
  out.reserve(256 + rows.size() * 110);
  out += R"({"chart":{"result":[{"meta":{"currency":)";
  put_str(out, ex.currency);
  out += R"(,"symbol":)";
  put_str(out, symbol);
  out += R"(,"exchangeName":)";
  put_str(out, ex.exchange_name);
  out += R"(,"fullExchangeName":)";
  put_str(out, ex.full_exchange_name);
  out += R"(,"instrumentType":)";
  put_str(out, ex.instrument_type);
  out += R"(,"firstTradeDate":)";
  put_int(out, static_cast<long long>(first_trade));
  out += R"(,"regularMarketTime":)";
  put_int(out, static_cast<long long>(market_time));
  out += R"(,"hasPrePostMarketData":false,"gmtoffset":)";
  put_int(out, offset);
  out += R"(,"timezone":)";
  put_str(out, abbrev);
  out += R"(,"exchangeTimezoneName":)";
  put_str(out, ex.timezone_name);
  out += R"(,"regularMarketPrice":)";
  put_num(out, market_price);
  out += R"(,"fiftyTwoWeekHigh":)";
  put_num(out, hi52);
  out += R"(,"fiftyTwoWeekLow":)";
  put_num(out, lo52);
  // Without any bar the three day fields are left out, while the price above is written as 0.
  if (last.last) {
    out += R"(,"regularMarketDayHigh":)";
    put_num(out, last.last->high);
    out += R"(,"regularMarketDayLow":)";
    put_num(out, last.last->low);
    out += R"(,"regularMarketVolume":)";
    // A bar without volume reads 0 here but null in the volume series below.
    put_int(out, last.last->volume.value_or(0));
  }
  out += R"(,"longName":)";
  put_str(out, display_name(*sym));
  out += R"(,"shortName":)";
  put_str(out, display_name(*sym));
  out += R"(,"chartPreviousClose":)";
  put_num(out, prev_close);
  out += R"(,"priceHint":)";
  // At least two decimals are announced: a tick with 0 decimals gives 2, one with 4 gives 4.
  put_int(out, std::max(2, m.config().tick_decimals));
  out += R"(,"dataGranularity":"1d","range":)";
  put_str(out, w.p1 ? std::string() : w.range);
  out += R"(,"validRanges":["1d","5d","1mo","3mo","6mo","1y","2y","5y",)";
  if (sym->kind != SymbolKind::Contract) out += R"("10y",)";
  out += R"("ytd","max"]})";
  // With no rows the "timestamp" key is absent, not an empty array, and "quote" holds one empty
  // object. Clients have to cope with that shape.
  if (!rows.empty()) {
    out += R"(,"timestamp":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i) out += ',';
      put_int(out, static_cast<long long>(rows[i].stamp));
    }
    out += ']';
  }
  out += R"(,"indicators":{"quote":[{)";
  if (!rows.empty()) {
    // Yahoo's key order inside the quote block is not open, high, low, close.
    auto series = [&](const char* name, auto value) {
      out += '"';
      out += name;
      out += "\":[";
      // Every series writes one entry per row, so position i matches timestamp i. A null bar must
      // write null; skipping it would shift all later values.
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        value(rows[i]);
      }
      out += ']';
    };
    auto price = [&](double SimBar::*field) {
      // `field` is captured by value because the returned lambda outlives the call to price; `out`
      // belongs to the enclosing method and can be held by reference.
      return [&out, field](const SimBar& b) {
        if (b.null_bar) {
          out += "null";
        } else {
          put_num(out, b.*field);
        }
      };
    };
    series("volume", [&](const SimBar& b) {
      // A bar can have prices but no volume, so null appears here in that case as well.
      if (b.null_bar || !b.volume) {
        out += "null";
      } else {
        put_int(out, *b.volume);
      }
    });
    out += ',';
    series("low", price(&SimBar::low));
    out += ',';
    series("close", price(&SimBar::close));
    out += ',';
    series("open", price(&SimBar::open));
    out += ',';
    series("high", price(&SimBar::high));
    out += R"(}],"adjclose":[{)";
    // The adjusted close repeats the plain close value for value.
    series("adjclose", price(&SimBar::close));
    out += "}]";
  } else {
    // Closes the quote object opened above while it is still empty; no "adjclose" block is
    // written.
    out += "}]";
  }
  out += R"(}}],"error":null}})";
  return json_response(200, std::move(out));
}

SimResponse Simulator::yahoo_quote(const SimRequest& request, bool empty) {
  // One snapshot serves both the crumb check and the purged lookups in the loop, so a concurrent
  // fault change cannot affect half a batch.
  Faults f = faults();
  if (f.crumb_check) {
    std::string cookie_value;
    auto pos = request.cookie.find("A3=");
    if (pos != std::string::npos) {
      // The value runs from after "A3=" to the next ';' or the end of the header. In "A3=abc;
      // A1=x", pos is 0 and end is 6, so 6 - 0 - 3 = 3 characters are taken: "abc".
      auto end = request.cookie.find(';', pos);
      cookie_value = request.cookie.substr(pos + 3, end == std::string::npos ? std::string::npos
                                                                             : end - pos - 3);
    }
    auto crumb = request.param("crumb");
    // The expected crumb is recomputed from the cookie sent along, so a crumb fetched with a
    // different cookie is refused with 401.
    if (cookie_value.empty() || !crumb || *crumb != crumb_for(cookie_value)) {
      return json_response(401, std::string(INVALID_CRUMB_BODY));
    }
  }
  double now = clock_.now();
  Days today = ny_time(now).date;
  std::string symbols = request.param("symbols").value_or("");
  std::string out = R"({"quoteResponse":{"result":[)";
  bool first = true;
  std::size_t start = 0;
  // An "empty" fault skips the loop and gives a valid 200 answer with no results.
  while (!empty && start <= symbols.size()) {
    std::size_t end = symbols.find(',', start);
    if (end == std::string::npos) end = symbols.size();
    std::string symbol = symbols.substr(start, end - start);
    // Moved on before the `continue` statements below; otherwise a skipped symbol would be read
    // again forever.
    start = end + 1;
    // Purged and unknown symbols are silently left out, not reported as errors, so a client must
    // match results by symbol and not by position.
    if (symbol.empty() || f.purged.count(symbol)) continue;
    auto sym = world_.resolve(symbol, today);
    if (!sym) continue;
    const MarketSim& m = *sym->market;
    // A continuous symbol's quote comes from the contract that leads by volume, not from the
    // contract its chart settles on.
    SymbolInfo priced = *sym;
    if (sym->kind == SymbolKind::Continuous) {
      // Only the bars come from `priced`. Name, type and symbol below still follow `sym`, so a
      // continuous symbol keeps its own identity and gets no expiry fields.
      priced.kind = SymbolKind::Contract;
      priced.contract_index = m.lead_contract(today);
      if (priced.contract_index < 0) continue;
    }
    auto last = m.last_bars(priced, now);
    if (!last.last) continue;
    const SimBar& b = *last.last;
    // Without an earlier bar the previous close equals the current one, which makes the change 0.
    double prev = last.previous ? last.previous->close : b.close;
    ExchangeInfo ex = exchange_of(*sym);
    auto [offset, abbrev] = zone_offset(ex.timezone_name, now);
    double market_time = b.forming ? now : settle_time(b.date);
    // Depends only on symbol and seed, so a symbol that lacks the optional field lacks it in every
    // answer.
    std::uint64_t h = hash_text(symbol, world_.seed());
    // The comma follows what has actually been written, since skipped symbols would make a
    // position in the list misleading.
    if (!first) out += ',';
    first = false;
    out += R"({"language":"en-US","region":"US","quoteType":)";
    put_str(out, sym->kind == SymbolKind::CashIndex ? "INDEX" : "FUTURE");
    out += R"(,"typeDisp":)";
    put_str(out, sym->kind == SymbolKind::CashIndex ? "Index" : "Futures");
    out += R"(,"currency":)";
    put_str(out, ex.currency);
    out += R"(,"exchange":)";
    put_str(out, ex.exchange_name);
    out += R"(,"shortName":)";
    put_str(out, display_name(*sym));
    out += R"(,"exchangeTimezoneName":)";
    put_str(out, ex.timezone_name);
    out += R"(,"exchangeTimezoneShortName":)";
    put_str(out, abbrev);
    out += R"(,"gmtOffSetMilliseconds":)";
    // From seconds to milliseconds: -18000 becomes -18000000.
    put_int(out, offset * 1000);
    out += R"(,"market":"us24_market","marketState":)";
    put_str(out, session_forming(today, now) ? "REGULAR" : "CLOSED");
    out += R"(,"regularMarketPrice":)";
    put_num(out, b.close);
    out += R"(,"regularMarketTime":)";
    put_int(out, static_cast<long long>(market_time));
    out += R"(,"regularMarketChange":)";
    put_num(out, b.close - prev);
    out += R"(,"regularMarketChangePercent":)";
    // A rise from 70 to 71.4 gives 1.4 / 70 * 100 = 2 percent; a previous close of 0 gives 0
    // instead of a division by zero.
    put_num(out, prev != 0 ? (b.close - prev) / prev * 100.0 : 0.0);
    out += R"(,"regularMarketDayHigh":)";
    put_num(out, b.high);
    out += R"(,"regularMarketDayLow":)";
    put_num(out, b.low);
    if (h % 7 != 0) {  // optional fields come and go
      out += R"(,"regularMarketOpen":)";
      put_num(out, b.open);
    }
    // Left out when the bar has no volume, unlike the chart's metadata, which writes 0.
    if (b.volume) {
      out += R"(,"regularMarketVolume":)";
      put_int(out, *b.volume);
    }
    out += R"(,"regularMarketPreviousClose":)";
    put_num(out, prev);
    if (sym->kind == SymbolKind::Contract) {
      const auto& c = m.contracts()[static_cast<std::size_t>(sym->contract_index)];
      out += R"(,"underlyingSymbol":)";
      put_str(out, std::string(m.config().yf_root) + "=F");
      out += R"(,"expireDate":)";
      // The last trading day as midnight UTC, not exchange time, so the date reads back unchanged
      // in UTC.
      put_int(out, static_cast<long long>(core::zoned_to_epoch(c.expiry, 0, 0, "UTC")));
    }
    out += R"(,"symbol":)";
    put_str(out, symbol);
    out += '}';
  }
  out += R"(],"error":null}})";
  return json_response(200, std::move(out));
}

SimResponse Simulator::yahoo_crumb(const SimRequest& request) {
  auto pos = request.cookie.find("A3=");
  // Only the presence of an A3 cookie is checked; its value need not have been issued by this
  // process. The crumb is derived from it and sent as bare text, not JSON, and the `crumb_check`
  // setting plays no part here.
  if (pos == std::string::npos) return json_response(401, std::string(INVALID_COOKIE_BODY));
  auto end = request.cookie.find(';', pos);
  std::string value =
      request.cookie.substr(pos + 3, end == std::string::npos ? std::string::npos : end - pos - 3);
  SimResponse r;
  r.content_type = "text/plain;charset=utf-8";
  r.body = crumb_for(value);
  return r;
}

SimResponse Simulator::yahoo_cookie_page() {
  std::uint64_t n;
  {
    // The lock covers only the counter; the local copy `n` is then used freely, and two
    // simultaneous requests still get different numbers.
    std::lock_guard lock(mu_);
    n = ++cookie_counter_;
  }
  // Each visit hashes a new number, so it gets a new cookie, yet a run with the same seed hands
  // out the same cookies in the same order.
  std::uint64_t h = mix64(world_.seed() ^ n * 0x9e3779b97f4a7c15ULL);
  char buf[40];
  // Eight characters, 16 hex digits and another eight make 32, plus the terminating null, which
  // fits the 40-byte buffer.
  std::snprintf(buf, sizeof buf, "d=AQABBK%016llx&S=AQAAA", static_cast<unsigned long long>(h));
  SimResponse r;
  // The cookies arrive with a 404, so a client has to read Set-Cookie regardless of the status.
  r.status = 404;
  r.content_type = "text/html;charset=utf-8";
  r.body = "<!doctype html><html><head><title>Yahoo</title></head><body>Not Found</body></html>";
  // No Domain and no Secure attribute: the cookie must come back over plain loopback http.
  r.headers.emplace_back("Set-Cookie",
                         std::string("A3=") + buf + "; Max-Age=31557600; Path=/; HttpOnly");
  // Carries the same value as A3, but the crumb and quote handlers read only A3. The lifetime is
  // 365.25 days: 365.25 * 86400 = 31557600 seconds.
  r.headers.emplace_back("Set-Cookie", std::string("A1=") + buf + "; Max-Age=31557600; Path=/");
  return r;
}

}  // namespace orvanta::sim
