#include "app/launcher.hpp"

#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/identity.hpp"
#include "app/local_server.hpp"
#include "app/mac_shell.hpp"
#include "app/refresh.hpp"
#include "app/contract_history.hpp"
#include "app/services.hpp"
#include "app/settled_eod.hpp"
#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "gateway/gateway.hpp"
#include "gateway/live_cache.hpp"
#include "gateway/live_quotes.hpp"
#include "generator/pipeline.hpp"
#include "market/calendar.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace orvanta::app {
namespace {

constexpr const char* USAGE = "usage: orvanta [--refresh] [--no-serve] [--no-browser] [--run-generator]\n";

ApiServices launcher_services(const Folders& folders) {
  ApiServices s = default_services();
  s.refresh_status = [] { return refresh_status_payload(); };
  s.start_refresh = [](const std::string& trigger) { return start_background_refresh(trigger); };
  s.settled_eod = [] { return settled_eod_payload(core::system_clock().now(), market::is_business_day); };
  s.live_quotes = [](const std::vector<std::string>& symbols, const std::string& priority) {
    return gateway::live_quotes_payload(symbols, priority);
  };
  s.live_quote = [](const std::string& symbol) { return gateway::live_quote_payload(symbol); };
  s.live_cooldown_retry_after = [] { return gateway::live_cooldown_retry_after(); };
  const Folders f = folders;
  s.version = [f] { return version_payload(f.app_dir, f.packaged); };
  s.risk_notice = [f] { return risk_notice_payload(f.data_root); };
  s.record_risk_notice_ack = [f] { return record_risk_notice_ack(f.data_root, core::system_clock().now()); };
  auto histories = std::make_shared<ContractHistoryService>(f.data_root, gateway_history_fetcher());
  s.contract_history = [histories](const std::string& symbol, const std::string& period, const std::string& priority) {
    return histories->get(symbol, period, priority);
  };
  return s;
}

}  // namespace

std::optional<Options> parse_args(const std::vector<std::string>& args, std::string* bad) {
  Options o;
  for (const auto& a : args) {
    if (a == "--refresh") o.refresh = true;
    else if (a == "--force-refresh") o.force_refresh = true;
    else if (a == "--no-serve") o.no_serve = true;
    else if (a == "--no-browser") o.no_browser = true;
    else if (a == "--run-generator") o.run_generator = true;
    else {
      if (bad) *bad = a;
      return std::nullopt;
    }
  }
  return o;
}

bool config_js_is_complete(const fs::path& path) {
  std::string text;
  if (!core::read_file(path, text)) return false;
  std::string_view t = core::strip(text);
  return t.starts_with("window.__CONFIG__") && t.ends_with(";");
}

bool dashboard_exists(const fs::path& data_root) {
  const fs::path ff = data_root / "ff_data";
  if (!config_js_is_complete(ff / "config.js")) return false;
  std::error_code ec;
  if (!fs::is_directory(ff, ec)) return false;
  fs::directory_iterator it(ff, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename().string().ends_with(".json")) return true;
  }
  return false;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bad;
  auto opts = parse_args(args, &bad);
  if (!opts) {
    std::fprintf(stderr, "%sorvanta: error: unrecognized arguments: %s\n", USAGE, bad.c_str());
    return 2;
  }
  platform::ignore_broken_pipe();
  platform::use_utf8_console();

  const bool packaged = is_packaged_build();
  // Taken once, before the working directory changes: a relative argv[0] read later would
  // resolve against the data root.
  const fs::path self_exe = executable_path(argc > 0 ? argv[0] : nullptr);
  Folders folders;
  try {
    folders = resolve_folders(packaged, self_exe, current_platform(), process_env());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvanta: cannot create the data folder: %s\n", e.what());
    return 1;
  }

  core::banner();
  std::error_code ec;
  fs::current_path(folders.data_root, ec);
  if (ec) {
    core::fatal(fmt::format("Cannot enter the data folder {}: {}", folders.data_root.string(), ec.message()));
    return 1;
  }

  if (opts->run_generator) return generator::run_generator_role();

  // The installed macOS app refuses to run from a disk image or a translocated download (which
  // can vanish while it runs) and offers to move itself into the Applications folder instead.
  if (relocation_check_applies(packaged, current_platform()) && running_from_unsafe_location()) {
    relocate_from_unsafe_location();
    return 0;
  }

  // The launcher's Yahoo access: the live gateway profile with its shared browser-like session
  // (created now, not at the first request), standing down while a refresh holds the lock, and
  // the one live quote cache over the live fetch.
  auto gw = gateway::configure(gateway::live_profile(folders.data_root / "ff_data" / "refresh.lock",
                                                     [] { return gateway::build_live_session(); }));
  gw->session();
  gateway::install_live_cache(std::make_shared<gateway::LiveQuoteCache>(
      [](const std::vector<std::string>& symbols, std::string_view priority) {
        return gateway::live_fetch_many(symbols, priority);
      }));

  RefreshConfig rc;
  rc.data_root = folders.data_root;
  rc.packaged = packaged;
  rc.self_exe = self_exe;
  configure_refresh(rc);

  // Data step.
  bool generated_now = false;
  if (opts->refresh) {
    if (foreground_refresh() != 0) return 1;
  } else if (dashboard_exists(folders.data_root)) {
    core::step("Using existing dashboard files");
    core::ok("No new data download needed");
  } else if (!packaged) {
    // The first run generates under the refresh lock like any refresh. When another process
    // already refreshes this data root, its result is waited for instead of writing beside it.
    const FirstRun first = first_run_generate();
    if (first == FirstRun::failed) return 1;
    if (first == FirstRun::skipped) {
      core::info("Waiting for that refresh to finish…");
      wait_while_refresh_runs();
      if (!dashboard_exists(folders.data_root)) {
        core::fatal("ff_data/config.js was not created.");
        return 1;
      }
    }
    generated_now = true;
  }

  if (opts->no_serve) {
    core::step("Data mode finished");
    // After an outage line nothing may sound like success.
    if (opts->refresh && last_refresh_got_nothing_fresh()) core::info("Web server was not started");
    else core::ok("Web server was not started");
    return 0;
  }

  // Warm start: refresh in the background while serving what is there. Data generated just now
  // is as fresh as a refresh would make it; a second run would only repeat every request.
  if (!opts->refresh && !generated_now && dashboard_exists(folders.data_root)) {
    const json started = start_background_refresh("auto");
    if (started.value("running", true) == false && started.contains("error") && started["error"].is_string())
      core::warn(fmt::format("Background refresh not started: {}", started["error"].get<std::string>()));
  }

  std::string html_file = "index.html";
  if (packaged && !dashboard_exists(folders.data_root)) {
    html_file = "loading.html";
    // Under the refresh lock too: a second launcher or a --refresh beside it stands aside.
    std::thread([] { first_run_generate(); }).detach();
  }

  return serve(ServerRoots{folders.app_dir, folders.data_root}, launcher_services(folders), html_file,
               !opts->no_browser, should_run_mac_app(packaged));
}

}  // namespace orvanta::app
