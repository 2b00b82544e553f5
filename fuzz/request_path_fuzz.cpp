// Request lines and headers of the local server: "METHOD target" on the first line, then
// "name: value" header lines. Whatever the path spells (encoded, double-encoded, backslashes,
// NUL, "..") the handler may only open files under the application folder or ff_data.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/dashboard_handler.hpp"
#include "app/services.hpp"
#include "fuzz_support.hpp"

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The slash added to the root keeps siblings out: with root /s/app, the path /s/app/x passes and
// /s/app2/x does not. The root itself also counts as inside.
bool under(const std::string& path, const fs::path& root) {
  const std::string r = root.string() + "/";
  return path.rfind(r, 0) == 0 || path == root.string();
}

// Members initialise in declaration order, and each path builds on the one above it, with the
// handler last; reordering them would read paths not yet constructed. The two secret.txt files lie
// just outside the permitted folders, so an escape has something real to open.
struct Site {
  fs::path root = fuzz::scratch_dir() / "site";
  fs::path app = root / "app";
  fs::path data = root / "data";
  app::DashboardHandler handler{app::ServerRoots{app, data}, app::default_services(), 8765};
  Site() {
    fuzz::write_bytes(app / "index.html", "<html></html>");
    fuzz::write_bytes(app / "js" / "app.js", "1;");
    fs::create_directories(app / "empty");
    fuzz::write_bytes(data / "ff_data" / "config.js", "window.__CONFIG__ = {};");
    fuzz::write_bytes(data / "ff_data" / "data_energy.json", "{}");
    fuzz::write_bytes(data / "secret.txt", "data root, outside ff_data");
    fuzz::write_bytes(root / "secret.txt", "outside both roots");
    handler.set_log_sink([](const std::string&) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Site site;
  const auto text = fuzz::as_text(data, size);
  // Without a newline eol is npos, and substr(0, npos) takes the whole input as the request line,
  // leaving no headers.
  const auto eol = text.find('\n');
  const std::string_view line = text.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
  app::Request req;
  auto [method, target] = fuzz::split_first(line, ' ');
  req.method = std::string(method.empty() ? std::string_view("GET") : method);
  req.target = std::string(target);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view header = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto [name, value] = fuzz::split_first(header, ':');
    if (name.empty()) continue;
    std::string lower;
    // tolower is undefined for negative values, so bytes above 127 pass through unsigned char
    // first.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A repeated header overwrites the earlier one, so the last value wins.
    req.headers[lower] = std::string(value);
  }

  // Normalising is purely textual and folds any ".." left in the mapped path, so the prefix test
  // cannot be satisfied by a path such as app/../secret.txt.
  const fs::path mapped = site.handler.translate_path(req.target).lexically_normal();
  require(under(mapped.string(), site.app) || under(mapped.string(), site.data / "ff_data"));

  const auto resp = site.handler.handle(req);
  require(resp.status >= 200 && resp.status < 600);
  if (resp.file) {
    char buf[4096];
    // The link under /proc names the file the kernel actually opened, with symlinks resolved,
    // which the textual check on the mapped path cannot show.
    const std::string link = "/proc/self/fd/" + std::to_string(resp.file->handle.native());
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    require(n > 0);
    // readlink does not write a terminating NUL, so the string is built from the returned length.
    const std::string opened(buf, static_cast<std::size_t>(n));
    require(under(opened, site.app) || under(opened, site.data / "ff_data"));
  }
  return 0;
}
