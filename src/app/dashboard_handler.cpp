#include "app/dashboard_handler.hpp"
#include "app/term_structure.hpp"
#include "app/continuous_api.hpp"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include <date/date.h>
#include <fmt/format.h>

#include "app/market_payload.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace orvanta::app {
namespace {

bool symbol_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '=' || c == '-';
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// The value of cookie `name` in a Cookie header ("a=1; name=value"), or "".
std::string_view cookie_value(const std::string* header, std::string_view name) {
  if (!header) return {};
  std::string_view rest = *header;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    std::string_view pair = core::strip(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && core::strip(pair.substr(0, eq)) == name) return core::strip(pair.substr(eq + 1));
  }
  return {};
}

std::string url_quote_path(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const char* errno_kind(int err) {
  switch (err) {
    case ENOENT: return "FileNotFoundError";
    case EACCES:
    case EPERM: return "PermissionError";
    case EISDIR: return "IsADirectoryError";
    default: return "OSError";
  }
}

std::string errno_detail(int err) { return fmt::format(" ({}: {})", errno_kind(err), std::strerror(err)); }

Response error_page(int status, std::string_view message, bool head_only) {
  Response r;
  r.status = status;
  r.head_only = head_only;
  r.body = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
      "<body>\n<h1>Error response</h1>\n<p>Error code: {}</p>\n<p>Message: {}.</p>\n</body>\n</html>\n",
      status, html_escape(message));
  r.set_header("Content-Type", "text/html;charset=utf-8");
  r.set_header("Content-Length", std::to_string(r.body.size()));
  return r;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = core::ascii_lower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

}  // namespace

// ---------------------------------------------------------------- parameters

bool is_valid_symbol(std::string_view s) {
  return s.size() >= 2 && s.size() <= 32 && std::all_of(s.begin(), s.end(), symbol_char);
}

std::string normalise_period(std::string_view p) {
  for (const char* ok : {"6mo", "1y", "2y", "5y", "max"})
    if (p == ok) return std::string(p);
  return "5y";
}

std::string priority_param(std::string_view p) {
  return p == PRIORITY_PRELOAD ? PRIORITY_PRELOAD : PRIORITY_INTERACTIVE;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

QueryParams::QueryParams(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string name = percent_decode(item.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(item.substr(eq + 1), true);
    std::string_view stripped = core::strip(value);
    if (stripped.empty()) continue;  // an empty value counts as absent
    items_.emplace_back(std::move(name), std::string(stripped));
  }
}

std::optional<std::string> QueryParams::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------- request / response

const std::string* Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

FileBody::~FileBody() = default;

void Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (core::ascii_lower(k) == core::ascii_lower(name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

Response send_json(int status, const json& payload) { return send_json_text(status, core::dump_json(payload)); }

Response send_json_text(int status, std::string body, bool gzipped) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set_header("Content-Type", "application/json; charset=utf-8");
  r.set_header("Cache-Control", "no-store");
  if (gzipped) r.set_header("Content-Encoding", "gzip");
  r.set_header("Content-Length", std::to_string(r.body.size()));
  return r;
}

// ---------------------------------------------------------------- dates and types

std::string http_date(std::int64_t epoch_seconds) {
  const std::tm tm = platform::utc_tm(static_cast<std::time_t>(epoch_seconds));
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  const std::string s(core::strip(text));
  std::tm tm{};
  bool matched = false;
  for (const char* fmt_ : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    if ((matched = platform::parse_tm(s, fmt_, tm))) break;
  }
  if (!matched) return std::nullopt;
  // The fields as UTC (what timegm does, which not every system has).
  const date::sys_days day = date::year{tm.tm_year + 1900} / date::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                             date::day{static_cast<unsigned>(tm.tm_mday)};
  return static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 +
         tm.tm_sec;
}

std::string guess_type(const fs::path& p) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"}, {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".db", "application/vnd.sqlite3"},
      {".xml", "text/xml"}, {".pdf", "application/pdf"}, {".wasm", "application/wasm"}};
  const std::string ext = core::ascii_lower(p.extension().string());
  for (const auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

// ---------------------------------------------------------------- handler

DashboardHandler::DashboardHandler(ServerRoots roots, ApiServices services, int port)
    : roots_(std::move(roots)), services_(std::move(services)), port_(port),
      markets_(std::make_shared<MarketPayloadStore>(roots_.data_root / "ff_data")),
      opening_page_((roots_.app_dir / "index.html").lexically_normal()),
      log_([](const std::string& m) { core::warn(m); }) {
  // Whether the two roots are one folder is asked of the file system once, not per request.
  std::error_code ec;
  same_root_ = roots_.app_dir == roots_.data_root || fs::equivalent(roots_.app_dir, roots_.data_root, ec);
}

fs::path DashboardHandler::translate_path(std::string_view url_path) const {
  url_path = url_path.substr(0, url_path.find('?'));
  url_path = url_path.substr(0, url_path.find('#'));
  const bool trailing_slash = !core::strip(url_path).empty() && core::strip(url_path).back() == '/';
  const std::string decoded = percent_decode(url_path, false);

  // Normalised like a POSIX path: ".." removes the segment before it and is dropped at the
  // top, so no spelling of ".." can climb out of the root. Both "/" and "\" separate
  // segments; a segment holding NUL never reaches a file name.
  std::vector<std::string> segments;
  std::string cur;
  auto flush = [&] {
    if (cur == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!cur.empty() && cur != "." && cur.find('\0') == std::string::npos) {
      segments.push_back(cur);
    }
    cur.clear();
  };
  for (char c : decoded) {
    if (c == '/' || c == '\\') flush();
    else cur += c;
  }
  flush();

  const fs::path& base = (same_root_ || (!segments.empty() && segments.front() == "ff_data"))
                             ? roots_.data_root
                             : roots_.app_dir;
  fs::path out = base;
  for (const auto& s : segments) out /= s;
  if (trailing_slash) out += "/";
  return out;
}

void DashboardHandler::end_headers(Response& resp, std::string_view path) const {
  if (path.starts_with("/api/")) return;
  if (path.ends_with("/") || path.ends_with(".html"))
    resp.set_header("Cache-Control", "no-store, must-revalidate");
  else
    resp.set_header("Cache-Control", "no-cache");
}

void DashboardHandler::log_request(const Request& req, const Response& resp) const {
  if (resp.status < 400) return;
  std::string_view path = req.target;
  path = path.substr(0, path.find('?'));
  if (!(path == "/" || path == "/index.html" || path == "/loading.html" || path.starts_with("/web/")))
    return;
  if (log_) log_(fmt::format("{} could not be served: HTTP {}{}", path, resp.status, resp.error_detail));
}

std::optional<Response> DashboardHandler::check_origin_and_host(const Request& req, std::string_view path) const {
  // DNS rebinding: a page on another name resolving to 127.0.0.1 sends its own Host. A missing
  // Host (plain HTTP/1.0 tools) is allowed; an empty one is not.
  if (const std::string* host = req.header("host")) {
    std::string_view h = core::strip(*host);
    std::string_view name = h, port;
    bool has_port = false;
    if (h.starts_with("[")) {
      auto close = h.find(']');
      if (close == std::string_view::npos) return send_json(403, {{"error", "forbidden host"}});
      name = h.substr(0, close + 1);
      std::string_view rest = h.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return send_json(403, {{"error", "forbidden host"}});
        has_port = true;
        port = rest.substr(1);
      }
    } else if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
      name = h.substr(0, colon);
      has_port = true;
      port = h.substr(colon + 1);
    }
    const bool port_ok = !has_port || port == std::to_string(port_);
    if (h.empty() || !is_loopback_host(name) || !port_ok)
      return send_json(403, {{"error", "forbidden host"}});
  }
  // Cross-site requests: any page the user visits can make the browser call us. Every POST
  // (it changes state) and every GET that spends upstream requests is refused when the browser
  // says the request comes from another site, or names an origin that is not our own. Tools
  // that send none of these headers (curl, scripts) are not browsers acting for a foreign page.
  if (req.method == "POST" || costs_upstream(path)) {
    if (const std::string* site = req.header("sec-fetch-site")) {
      const std::string v = core::ascii_lower(core::strip(*site));
      if (v == "cross-site" || v == "same-site") return send_json(403, {{"error", "cross-site request refused"}});
    }
    const std::string p = std::to_string(port_);
    const auto own_origin = [&p](const std::string& o) {
      return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p || o == "http://[::1]:" + p;
    };
    const std::string* origin = req.header("origin");
    if (origin && !own_origin(core::ascii_lower(core::strip(*origin))))
      return send_json(403, {{"error", "forbidden origin"}});
    // Browsers without Fetch Metadata send neither header on a GET; the page that made the
    // request still shows in its Referer, whose origin (scheme, host, port) must be our own.
    if (!origin && !req.header("sec-fetch-site")) {
      if (const std::string* referer = req.header("referer")) {
        const std::string r = core::ascii_lower(core::strip(*referer));
        const auto scheme_end = r.find("://");
        const auto origin_end =
            scheme_end == std::string::npos ? std::string::npos : r.find_first_of("/?#", scheme_end + 3);
        if (scheme_end == std::string::npos || !own_origin(r.substr(0, origin_end)))
          return send_json(403, {{"error", "forbidden referer"}});
      }
    }
  }
  return std::nullopt;
}

bool DashboardHandler::costs_upstream(std::string_view path) {
  return path == "/api/live-quote" || path == "/api/contract-history";
}

Response DashboardHandler::handle(const Request& req) const {
  std::string_view target = req.target;
  target = target.substr(0, target.find('#'));
  const auto qpos = target.find('?');
  const std::string_view path = target.substr(0, qpos);
  const std::string_view query = qpos == std::string_view::npos ? std::string_view{} : target.substr(qpos + 1);

  Response resp;
  if (auto refused = check_origin_and_host(req, path)) {
    resp = std::move(*refused);
  } else if (req.method == "GET" || req.method == "HEAD") {
    try {
      resp = req.method == "GET" ? handle_get(req, path, query) : serve_static(req, path, query);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error handling %s %s: %s\n", req.method.c_str(), req.target.c_str(), e.what());
      resp = send_json(500, {{"error", e.what()}});
    }
  } else if (req.method == "POST") {
    try {
      resp = handle_post(req, path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error handling %s %s: %s\n", req.method.c_str(), req.target.c_str(), e.what());
      resp = send_json(500, {{"error", e.what()}});
    }
  } else {
    resp = error_page(501, fmt::format("Unsupported method ('{}')", req.method), false);
  }
  end_headers(resp, path);
  log_request(req, resp);
  return resp;
}

Response DashboardHandler::handle_get(const Request& req, std::string_view path, std::string_view query) const {
  if (path == "/api/refresh-status") return send_json(200, services_.refresh_status());
  if (path == "/api/version") return send_json(200, services_.version());
  if (path == "/api/settled-eod") return send_json(200, services_.settled_eod());
  if (path == "/api/risk-notice") return send_json(200, services_.risk_notice());
  if (path == "/api/market") return market_payload(req, query);
  if (is_term_structure_path(path)) {
    TermStructureAnswer a = term_structure_answer(path, QueryParams(query), roots_.data_root / "ff_data" / "orvanta.db");
    return send_json(a.status, a.body);
  }
  if (is_continuous_path(path)) {
    ContinuousAnswer a = continuous_answer(QueryParams(query), roots_.data_root / "ff_data" / "orvanta.db");
    return send_json(a.status, a.body);
  }
  if (path == "/api/contract-history") {
    QueryParams q(query);
    auto symbol = q.get("symbol");
    if (!symbol || !is_valid_symbol(*symbol)) return send_json(400, {{"error", "Ungueltiges Symbol"}});
    const std::string period = normalise_period(q.get("period").value_or("5y"));
    const std::string priority = priority_param(q.get("priority").value_or(""));
    try {
      return send_json(200, services_.contract_history(*symbol, period, priority));
    } catch (const std::exception& e) {
      return send_json(500, {{"error", e.what()}, {"symbol", *symbol}});
    }
  }
  if (path == "/api/live-quote") {
    const int retry_after = services_.live_cooldown_retry_after();
    QueryParams q(query);
    json payload;
    if (auto list = q.get("symbols")) {
      std::vector<std::string> symbols;
      std::string_view rest = *list;
      while (true) {
        auto comma = rest.find(',');
        std::string_view item = core::strip(rest.substr(0, comma));
        if (!item.empty() && is_valid_symbol(item) && symbols.size() < LIVE_QUOTE_BATCH_CAP)
          symbols.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      payload = services_.live_quotes(symbols, priority_param(q.get("priority").value_or("")));
    } else {
      auto symbol = q.get("symbol");
      if (!symbol || !is_valid_symbol(*symbol)) return send_json(400, {{"error", "Ungueltiges Symbol"}});
      payload = services_.live_quote(*symbol);
    }
    if (retry_after > 0) {
      payload["retry_after"] = retry_after;
      return send_json(429, payload);
    }
    return send_json(200, payload);
  }
  return serve_static(req, path, query);
}

// One market's payload out of its category file; gzip when the browser accepts it. The answer
// varies with Accept-Encoding, which the header says even though it is never stored.
Response DashboardHandler::market_payload(const Request& req, std::string_view query) const {
  QueryParams q(query);
  auto key = q.get("key");
  if (!key) return send_json(400, {{"error", "missing market key"}});
  auto part = parse_market_part(q.get("part"));
  if (!part) return send_json(400, {{"error", "part must be chart, panels or head"}});
  const std::string* accept = req.header("accept-encoding");
  MarketAnswer a = markets_->answer(*key, accept && accepts_gzip(*accept), *part);
  if (a.status != 200) return send_json(a.status, {{"error", a.error}});
  Response r = send_json_text(200, *a.body, a.gzipped);
  r.set_header("Vary", "Accept-Encoding");
  return r;
}

Response DashboardHandler::handle_post(const Request& req, std::string_view path) const {
  if (path == "/api/refresh") {
    // A refresh that could not start (its lock cannot be written, no thread) is a failure of
    // this server, not a refresh that is already running.
    json answer = services_.start_refresh("manual");
    const bool failed = answer.is_object() && answer.value("running", true) == false;
    return send_json(failed ? 500 : 200, answer);
  }
  if (path == "/api/risk-notice-ack") {
    try {
      return send_json(200, services_.record_risk_notice_ack());
    } catch (const std::exception& e) {
      return send_json(500, {{"error", e.what()}, {"accepted", false}});
    }
  }
  return send_json(404, {{"error", "not found"}});
}

// The dashboard's page with the head of the market it will open on written into it, before its
// first script: the market the browser showed last (cookie "orvanta_open", set by the page) when
// the data lists it, else the data's first market. The page's start then draws the first candles
// without asking for anything. The tag also names the first market (data-first-key), which an
// address without a market opens on. nullopt (the file as it is) without data, or for a page
// without a script.
std::optional<Response> DashboardHandler::page_with_opening(const Request& req, const FileBody& file) const {
  const auto opening = markets_->opening(cookie_value(req.header("cookie"), "orvanta_open"));
  if (!opening) return std::nullopt;
  std::string page(static_cast<std::size_t>(file.size), '\0');
  if (!platform::read_exact_at(file.handle, 0, page.data(), page.size())) return std::nullopt;
  const auto at = page.find("<script");
  if (at == std::string::npos) return std::nullopt;
  std::string tag;
  tag.reserve(opening->head->size() + 128);
  tag += "<script type=\"application/json\" id=\"orvanta-head\" data-first-key=\"";
  tag += opening->first_key;  // a valid market key: letters, digits and "_"
  tag += "\">";
  // A "<" can stand only inside a JSON string, where \u003c reads the same: nothing in the text
  // can end or re-open the script element.
  for (const char c : *opening->head) {
    if (c == '<') tag += "\\u003c";
    else tag += c;
  }
  tag += "</script>\n";
  page.insert(at, tag);
  Response r;
  r.head_only = req.method == "HEAD";
  r.body = std::move(page);
  r.set_header("Content-Type", "text/html; charset=utf-8");
  r.set_header("Content-Length", std::to_string(r.body.size()));
  return r;
}

Response DashboardHandler::serve_static(const Request& req, std::string_view path, std::string_view query) const {
  const bool head = req.method == "HEAD";
  if (percent_decode(path, false).find('\0') != std::string::npos) return error_page(400, "Bad request path", head);
  fs::path file = translate_path(path);
  // A folder named without its "/": the same path with it.
  auto to_folder = [&] {
    Response r;
    r.status = 301;
    r.head_only = head;
    std::string location = std::string(path) + "/";
    if (!query.empty()) location += "?" + std::string(query);
    r.set_header("Location", location);
    r.set_header("Content-Length", "0");
    return r;
  };
  // A file path costs one open and one fstat: the folder rules below are looked at only for a
  // path ending in "/" or when the opened file turns out to be a folder.
  if (path.ends_with("/")) {
    std::error_code ec;
    if (!fs::is_directory(file, ec)) return error_page(404, "File not found", head);
    bool found = false;
    for (const char* index : {"index.html", "index.htm"}) {
      fs::path candidate = file / index;
      if (fs::is_regular_file(candidate, ec)) {
        file = candidate;
        found = true;
        break;
      }
    }
    if (!found) {
      // Generated listing of the folder.
      std::vector<std::pair<std::string, bool>> entries;
      fs::directory_iterator it(file, ec);
      if (ec) {
        Response r = error_page(404, "No permission to list directory", head);
        r.error_detail = errno_detail(ec.value());
        return r;
      }
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        entries.emplace_back(it->path().filename().string(), it->is_directory(e2));
      }
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return core::ascii_lower(a.first) < core::ascii_lower(b.first); });
      const std::string title = "Directory listing for " + html_escape(percent_decode(path, false));
      std::string body = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                         title + "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<hr>\n<ul>\n";
      for (const auto& [name, is_dir] : entries) {
        const std::string shown = name + (is_dir ? "/" : "");
        body += "<li><a href=\"" + url_quote_path(shown) + "\">" + html_escape(shown) + "</a></li>\n";
      }
      body += "</ul>\n<hr>\n</body>\n</html>\n";
      Response r;
      r.head_only = head;
      r.body = std::move(body);
      r.set_header("Content-Type", "text/html; charset=utf-8");
      r.set_header("Content-Length", std::to_string(r.body.size()));
      return r;
    }
  }

  // A FIFO cannot hang the thread (the open never blocks); only regular files are served.
  platform::OsError open_error;
  auto body = std::make_shared<FileBody>();
  body->handle = platform::open_for_reading(file, &open_error);
  if (!body->handle.valid()) {
    std::error_code ec;
    if (!path.ends_with("/") && fs::is_directory(file, ec)) return to_folder();  // a folder we may not open
    Response r = error_page(404, "File not found", head);
    r.error_detail = errno_detail(open_error.code);
    return r;
  }
  platform::FileInfo st;
  const bool known = platform::file_info(body->handle, st);
  if (known && st.directory && !path.ends_with("/")) return to_folder();
  if (!known || !st.regular) {
    Response r = error_page(404, "File not found", head);
    if (st.directory) r.error_detail = errno_detail(EISDIR);
    return r;
  }
  body->size = st.size;
  const std::int64_t mtime = st.mtime;
  if (fs::path(file).lexically_normal() == opening_page_) {
    if (auto page = page_with_opening(req, *body)) return std::move(*page);
  }

  if (const std::string* ims = req.header("if-modified-since"); ims && !req.header("if-none-match")) {
    if (auto since = parse_http_date(*ims); since && mtime <= *since) {
      Response r;
      r.status = 304;
      r.head_only = true;
      return r;
    }
  }
  Response r;
  r.head_only = head;
  r.set_header("Content-Type", guess_type(file));
  r.set_header("Content-Length", std::to_string(body->size));
  r.set_header("Last-Modified", http_date(mtime));
  if (platform::current_os() == platform::Os::windows) {
    // Windows refuses to replace a file that any handle holds open, so a slow client streaming a
    // data file would block the refresh's rename-over for as long as it reads. There the file is
    // read whole and its handle closed before the answer goes out. Elsewhere the open handle
    // streams it: a replace leaves that handle on the old content.
    if (!head) {
      r.body.resize(static_cast<std::size_t>(body->size));
      if (!platform::read_exact_at(body->handle, 0, r.body.data(), r.body.size()))
        return error_page(500, "File could not be read", head);
    }
    return r;
  }
  r.file = std::move(body);
  return r;
}

}  // namespace orvanta::app
