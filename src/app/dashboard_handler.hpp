// Request handling of the local server, independent of the socket layer: static files from the
// application folder and the data root, and the JSON API under /api/. The server feeds it a
// parsed request and writes back the Response (a file body is streamed by the server).
#pragma once
#include "platform/files.hpp"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services.hpp"

namespace orvanta::app {

// Symbol pattern: 2 to 32 characters from letters, digits, "_", ".", "=", "-".
bool is_valid_symbol(std::string_view s);
// "6mo", "1y", "2y", "5y", "max"; anything else (or nothing) becomes "5y".
std::string normalise_period(std::string_view p);
// "preload" selects preload; anything else, or nothing, interactive.
std::string priority_param(std::string_view p);

inline constexpr std::size_t LIVE_QUOTE_BATCH_CAP = 96;

// Query-string parameters: "+" is a blank, percent escapes decoded, the first occurrence of a
// name counts, values are stripped of surrounding white space and empty values are absent.
class QueryParams {
 public:
  explicit QueryParams(std::string_view query);
  std::optional<std::string> get(std::string_view name) const;
 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Percent-decoding ("+" kept unless plus_as_space). Invalid escapes are kept as they are.
std::string percent_decode(std::string_view s, bool plus_as_space);

struct Request {
  std::string method;                          // "GET", "HEAD", "POST", ...
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  const std::string* header(std::string_view name) const;
};

// A file opened for a response; the server streams it in chunks.
struct FileBody {
  platform::File handle;
  std::uint64_t size = 0;
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                  // used when `file` is empty
  std::shared_ptr<FileBody> file;    // streamed body
  bool head_only = false;            // HEAD: headers only
  // Set when an error kept the response from being the file: " (Kind: message)".
  std::string error_detail;
  std::uint64_t content_length() const { return file ? file->size : body.size(); }
  void set_header(std::string name, std::string value);
};

class MarketPayloadStore;

struct ServerRoots {
  std::filesystem::path app_dir;    // static frontend, read-only
  std::filesystem::path data_root;  // holds ff_data
};

class DashboardHandler {
 public:
  DashboardHandler(ServerRoots roots, ApiServices services, int port);

  Response handle(const Request& req) const;

  // Maps a URL path (query and fragment allowed) to a file under one of the two roots; never
  // leaves them. A trailing "/" is kept.
  std::filesystem::path translate_path(std::string_view url_path) const;

  // Where request-log warnings go (defaults to the console warning line).
  void set_log_sink(std::function<void(const std::string&)> sink) { log_ = std::move(sink); }
  // The request-logging rule, applied to every response.
  void log_request(const Request& req, const Response& resp) const;

  int port() const { return port_; }

  // GET routes whose answer may send requests upstream (Yahoo); refused cross-site.
  static bool costs_upstream(std::string_view path);

 private:
  Response handle_get(const Request& req, std::string_view path, std::string_view query) const;
  Response handle_post(const Request& req, std::string_view path) const;
  Response serve_static(const Request& req, std::string_view path, std::string_view query) const;
  Response market_payload(const Request& req, std::string_view query) const;
  std::optional<Response> page_with_opening(const Request& req, const FileBody& file) const;
  std::optional<Response> check_origin_and_host(const Request& req, std::string_view path) const;
  void end_headers(Response& resp, std::string_view path) const;

  ServerRoots roots_;
  bool same_root_ = false;   // app_dir and data_root are one folder (development run)
  ApiServices services_;
  int port_;
  std::shared_ptr<const MarketPayloadStore> markets_;
  std::filesystem::path opening_page_;   // the dashboard's page, app_dir/index.html
  std::function<void(const std::string&)> log_;
};

// JSON answer with the API's headers (UTF-8, no-store, Content-Length).
Response send_json(int status, const json& payload);
// The same for a body that is JSON text already; `gzipped` adds Content-Encoding: gzip.
Response send_json_text(int status, std::string body, bool gzipped = false);

// HTTP date (RFC 7231 IMF-fixdate) of an epoch second, and its parse (also RFC 850 and asctime).
std::string http_date(std::int64_t epoch_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

// Content type by file-name extension.
std::string guess_type(const std::filesystem::path& p);

}  // namespace orvanta::app
