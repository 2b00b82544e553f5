// Shared pieces of the fuzz targets: a scratch folder per process, file writing, and an HTTP
// client that answers every request with the fuzzer's bytes.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace orvanta::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process under $TMPDIR (scripts/fuzz points TMPDIR at a run folder it removes).
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
    auto d = base / ("orvanta-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return std::filesystem::canonical(d);
  }();
  return dir;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Splits "head<sep>rest" at the first separator; without one the head is empty.
inline std::pair<std::string_view, std::string_view> split_first(std::string_view text, char sep) {
  const auto pos = text.find(sep);
  if (pos == std::string_view::npos) return {{}, text};
  return {text.substr(0, pos), text.substr(pos + 1)};
}

// Answers every request through `answer` (URL in, response out).
class ScriptedClient : public core::HttpClient {
 public:
  explicit ScriptedClient(std::function<core::HttpResponse(const std::string& url)> answer)
      : answer_(std::move(answer)) {}
  core::HttpResponse get(const core::HttpRequest& request) override { return answer_(request.url); }

 private:
  std::function<core::HttpResponse(const std::string& url)> answer_;
};

inline core::HttpResponse http_answer(long status, std::string_view body) {
  core::HttpResponse r;
  r.status = status;
  r.body = std::string(body);
  return r;
}

}  // namespace orvanta::fuzz

namespace orvanta::fuzz {

// An upstream answer: "NNN\n" first picks the HTTP status (200 without it), the rest is the body.
inline core::HttpResponse upstream_answer(std::string_view text) {
  if (text.size() >= 4 && text[3] == '\n' && text[0] >= '1' && text[0] <= '5' &&
      text[1] >= '0' && text[1] <= '9' && text[2] >= '0' && text[2] <= '9')
    return http_answer((text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'), text.substr(4));
  return http_answer(200, text);
}

}  // namespace orvanta::fuzz
