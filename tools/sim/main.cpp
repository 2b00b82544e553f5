// orvanta-sim: a local stand-in for Yahoo Finance, the CFTC and the BIS on 127.0.0.1.
//
//   orvanta-sim --port N [--today YYYY-MM-DD | --now EPOCH|YYYY-MM-DDTHH:MM] [--seed N]
//               [--diverge-after YYYY-MM-DD] [--fault key=value]...
//
// --diverge-after serves a second world: the same as the seed's up to that day, another random
// price path after it (so later prices and later COT reports differ).
//
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections and serves until
// stopped. One thread per connection, synchronous Boost.Beast.
//
// Served paths: /v8/finance/chart/{symbol}, /v7/finance/quote, /v1/test/getcrumb and the cookie
// page "/" (Yahoo); /resource/{72hh-3qpy|gpe5-46if|6dca-aqww}.json and /dea/newcot/f_disagg.txt
// (CFTC); /api/v1/data/BIS,WS_CBPOL,1.0/D.{areas} (BIS).
//
// Control (never faulted, never counted):
//   /__sim/faults?key=value&...  sets faults and answers the current set. Keys: 429=N,
//     429_share=F, 5xx=N, 5xx_share=F, 5xx_status=S, slow=N, slow_seconds=F, truncate=N,
//     empty=N, scope=yahoo|cftc|bis|all, crumb=on|off, purge=SYM,..., unpurge=...,
//     cftc_down=ID|legacy|all,..., cftc_up=..., bis_missing=AREA,..., bis_present=..., clear=1.
//     The same keys are accepted by --fault key=value.
//   /__sim/stats   request counts per path, per status, per chart symbol and range (or
//                  "period1..period2"), per quoted symbol, per CFTC resource, BIS total;
//                  with log=1 also every request with its monotonic arrival time.
//   /__sim/reset   clears stats and faults.
//   /__sim/clock?today=YYYY-MM-DD | now=EPOCH | now=YYYY-MM-DDTHH:MM (New York) | now=system
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "sim_service.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using orvanta::sim::SimRequest;
using orvanta::sim::SimResponse;
using orvanta::sim::Simulator;

void serve_connection(tcp::socket socket, Simulator& sim) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    SimRequest request;
    request.method = std::string(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find('?');
    request.path = orvanta::sim::percent_decode(target.substr(0, q), false);
    if (q != std::string_view::npos) request.query = orvanta::sim::parse_query(target.substr(q + 1));
    if (auto it = req.find(http::field::cookie); it != req.end()) {
      request.cookie = std::string(it->value());
    }
    SimResponse answer;
    try {
      answer = sim.handle(request);
    } catch (const std::exception& e) {
      answer.status = 500;
      answer.content_type = "text/plain";
      answer.body = std::string("simulator error: ") + e.what();
    }
    if (answer.delay_seconds > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(answer.delay_seconds));
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status),
                                          req.version()};
    res.set(http::field::server, "orvanta-sim");
    res.set(http::field::content_type, answer.content_type);
    for (const auto& [k, v] : answer.headers) res.insert(k, v);
    bool keep_alive = req.keep_alive() && !answer.truncate;
    res.keep_alive(keep_alive);
    res.body() = std::move(answer.body);
    res.prepare_payload();
    if (answer.truncate) {
      // Announce the whole body, send half of it, then hang up.
      http::response_serializer<http::string_body> sr{res};
      http::write_header(socket, sr, ec);
      if (!ec) {
        asio::write(socket, asio::buffer(res.body().data(), res.body().size() / 2), ec);
      }
      break;
    }
    http::write(socket, res, ec);
    if (ec || !keep_alive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

int usage(const char* msg) {
  std::cerr << "orvanta-sim: " << msg << "\n"
            << "usage: orvanta-sim --port N [--today YYYY-MM-DD] [--now EPOCH|YYYY-MM-DDTHH:MM]"
               " [--seed N] [--diverge-after YYYY-MM-DD] [--fault key=value]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  std::uint64_t seed = 1;
  std::optional<orvanta::core::Days> diverge_after;
  std::vector<std::pair<std::string, std::string>> clock_args;
  std::vector<std::string> faults;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--port") {
      const char* v = value();
      if (!v) return usage("--port needs a value");
      port = std::atoi(v);
    } else if (a == "--seed") {
      const char* v = value();
      if (!v) return usage("--seed needs a value");
      seed = std::strtoull(v, nullptr, 10);
    } else if (a == "--diverge-after") {
      const char* v = value();
      diverge_after = v ? orvanta::core::parse_iso_date(v) : std::nullopt;
      if (!diverge_after) return usage("--diverge-after needs a date YYYY-MM-DD");
    } else if (a == "--today" || a == "--now") {
      const char* v = value();
      if (!v) return usage("--today/--now needs a value");
      clock_args.emplace_back(a.substr(2), v);
    } else if (a == "--fault") {
      const char* v = value();
      if (!v) return usage("--fault needs key=value");
      faults.emplace_back(v);
    } else if (a == "--help" || a == "-h") {
      usage("local stand-in for Yahoo Finance, the CFTC and the BIS");
      return 0;
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (port < 0 || port > 65535) return usage("--port N is required (0 picks a free port)");

  Simulator sim(seed, diverge_after);
  for (const auto& [k, v] : clock_args) {
    SimRequest req;
    req.path = "/__sim/clock";
    req.query.emplace_back(k, v);
    if (sim.handle(req).status != 200) return usage(("bad --" + k + " value " + v).c_str());
  }
  for (const auto& f : faults) {
    auto eq = f.find('=');
    std::string err;
    if (eq == std::string::npos || !sim.apply_fault(f.substr(0, eq), f.substr(eq + 1), &err)) {
      return usage(("bad --fault " + f + (err.empty() ? "" : ": " + err)).c_str());
    }
  }

  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(port)));
    std::printf("listening on http://127.0.0.1:%u\n",
                static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    while (true) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) continue;
      std::thread(serve_connection, std::move(socket), std::ref(sim)).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "orvanta-sim: " << e.what() << "\n";
    return 1;
  }
}
