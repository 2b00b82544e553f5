// Per-host reachability on fake time, the transport's verdict on real loopback requests, and
// how the gateway treats requests that never reached Yahoo.
#include "core/reachability.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/http_browser.hpp"
#include "core/upstream.hpp"
#include "gateway/gateway.hpp"
#include "gateway/loopback_server.hpp"

using namespace orvanta;
using core::HttpResponse;
using core::Reachability;

namespace {

// Sleeping advances the clock; nothing else does unless a test says so.
struct FakeTime {
  double now = 100.0;
  double slept = 0;
  std::function<double()> clock() { return [this] { return now; }; }
  std::function<void(double)> sleep() { return [this](double s) { now += s; slept += s; }; }
};

HttpResponse refused() {
  HttpResponse r;
  r.error = "Couldn't connect to server";
  r.unreached = true;
  return r;
}

HttpResponse answered(long status) {
  HttpResponse r;
  r.status = status;
  return r;
}

// Sends requests to `host` until `n` went out or one is refused; each fails as `outcome(i)` says.
struct Drive {
  int sent = 0, refused_at = -1;
  double ended = 0;
};
Drive drive(Reachability& r, FakeTime& t, const std::string& host, int n,
          const std::function<HttpResponse(int, double)>& outcome) {
  Drive run;
  for (int i = 0; i < n; ++i) {
    const auto ticket = r.admit(host);
    if (!ticket.send) {
      run.refused_at = i;
      break;
    }
    ++run.sent;
    r.record(host, ticket, outcome(i, t.now));
  }
  run.ended = t.now;
  return run;
}

}  // namespace

TEST(Reachability, HostThatNeverAnswersIsGivenUpInAboutTenSecondsWithFewRequests) {
  FakeTime t;
  Reachability r(core::refresh_reach_policy(), t.clock(), t.sleep());
  const Drive run = drive(r, t, "yahoo:443", 700, [](int, double) { return refused(); });
  // 5 quick failures, then one probe every 2 s until 10 s have passed.
  EXPECT_GE(run.sent, 8);
  EXPECT_LT(run.sent, 20);
  EXPECT_GE(run.ended - 100.0, 10.0);
  EXPECT_LT(run.ended - 100.0, 12.5);
  // From then on nothing is sent, nothing waits, and the cause is the last transport error.
  const double before = t.now;
  for (int i = 0; i < 50; ++i) {
    const auto ticket = r.admit("yahoo:443");
    ASSERT_FALSE(ticket.send);
    EXPECT_EQ(ticket.error, "Couldn't connect to server");
  }
  EXPECT_EQ(t.now, before);
  const auto news = r.newly_unreachable();
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].sent, run.sent);
  EXPECT_EQ(news[0].not_sent, 51);
  EXPECT_TRUE(r.newly_unreachable().empty()) << "announced once";
  // Another host that answers is not affected.
  EXPECT_TRUE(r.admit("cftc:443").send);
}

// Connects that time out (packets dropped: a dead link, a firewall) under the refresh policy: a
// host that never answered is given up after two of them, and after its first one when another
// host already is; a host that answered before, or refusals, keep the usual rule.
TEST(Reachability, ConnectTimeoutsGiveUpASilentHostQuickly) {
  const auto timed_out = [](FakeTime& t) {
    t.now += core::CONNECT_TIMEOUT_SECONDS;  // the connect waited this long
    HttpResponse r = refused();
    r.error = "Connection timed out";
    r.connect_timeout = true;
    return r;
  };
  FakeTime t;
  Reachability r(core::refresh_reach_policy(), t.clock(), t.sleep());
  const Drive first = drive(r, t, "cftc:443", 10, [&](int, double) { return timed_out(t); });
  EXPECT_EQ(first.sent, 2);
  EXPECT_EQ(first.ended - 100.0, 2 * core::CONNECT_TIMEOUT_SECONDS);
  const Drive second = drive(r, t, "yahoo:443", 10, [&](int, double) { return timed_out(t); });
  EXPECT_EQ(second.sent, 1) << "another host is given up: the network is down";
  EXPECT_EQ(r.newly_unreachable().size(), 2u);

  // A host that answered in this refresh is one slow host, not a dead network.
  ASSERT_TRUE(r.admit("bis:443").send);
  r.record("bis:443", {true, false, {}}, answered(200));
  const Drive slow = drive(r, t, "bis:443", 3, [&](int, double) { return timed_out(t); });
  EXPECT_EQ(slow.sent, 3);

  // Refused connections keep the five failures and ten seconds.
  FakeTime t2;
  Reachability r2(core::refresh_reach_policy(), t2.clock(), t2.sleep());
  drive(r2, t2, "cftc:443", 10, [&](int, double) { return timed_out(t2); });
  const Drive refusing = drive(r2, t2, "yahoo:443", 4, [](int, double) { return refused(); });
  EXPECT_EQ(refusing.sent, 4);

  // The launcher's live policy leaves connect timeouts to the usual rule.
  FakeTime t3;
  Reachability r3(core::live_reach_policy(), t3.clock(), t3.sleep());
  EXPECT_EQ(drive(r3, t3, "yahoo:443", 4, [&](int, double) { return timed_out(t3); }).sent, 4);
  EXPECT_FALSE(r3.given_up("yahoo:443"));
  EXPECT_TRUE(r.given_up("cftc:443"));
  EXPECT_FALSE(r.given_up("bis:443"));
}

TEST(Reachability, AnyAnswerEndsProbingAndAShortBlipLosesNothing) {
  struct Case {
    const char* name;
    double outage_seconds;  // requests fail before any answer while the clock is below this
    long answer_status;     // what the host answers afterwards
  };
  const Case cases[] = {
      {"blip of 3 s, then answers", 3.0, 200},
      {"blip of 8 s, then answers", 8.0, 200},
      {"answers 503 after the blip: an answer all the same", 3.0, 503},
      {"answers 404 at once", 0.0, 404},
  };
  for (const auto& c : cases) {
    FakeTime t;
    Reachability r(core::refresh_reach_policy(), t.clock(), t.sleep());
    const double start = t.now;
    const Drive run = drive(r, t, "sim:80", 200, [&](int, double now) {
      if (now - start < c.outage_seconds) return refused();
      return answered(c.answer_status);
    });
    EXPECT_EQ(run.refused_at, -1) << c.name;
    EXPECT_EQ(run.sent, 200) << c.name;
    // The wait is the outage rounded up to the next probe, not the give-up time.
    EXPECT_LE(run.ended - start, c.outage_seconds + 2.5) << c.name;
    EXPECT_TRUE(r.newly_unreachable().empty()) << c.name;
  }
}

TEST(Reachability, FailuresAfterTheHostWasReachedDoNotCount) {
  FakeTime t;
  Reachability r(core::refresh_reach_policy(), t.clock(), t.sleep());
  HttpResponse cut;
  cut.error = "Transferred a partial file";  // connected, then cut off: the host is there
  const Drive run = drive(r, t, "sim:80", 100, [&](int i, double) { return i % 4 == 3 ? cut : refused(); });
  EXPECT_EQ(run.sent, 100);
  EXPECT_EQ(t.slept, 0.0) << "never five refusals in a row: no probing";
}

TEST(Reachability, NetworkDownGivesUpTheNextHostWithoutAnotherTenSeconds) {
  FakeTime t;
  Reachability r(core::refresh_reach_policy(), t.clock(), t.sleep());
  drive(r, t, "cftc:443", 100, [](int, double) { return refused(); });
  const double after_first = t.now;
  const Drive second = drive(r, t, "yahoo:443", 100, [](int, double) { return refused(); });
  EXPECT_EQ(second.sent, 5);
  EXPECT_EQ(t.now, after_first);

  // Had anything answered in this run, the second host would get its own probes.
  FakeTime t2;
  Reachability r2(core::refresh_reach_policy(), t2.clock(), t2.sleep());
  drive(r2, t2, "bis:443", 1, [](int, double) { return answered(200); });
  drive(r2, t2, "cftc:443", 100, [](int, double) { return refused(); });
  const Drive yahoo = drive(r2, t2, "yahoo:443", 100, [](int, double) { return refused(); });
  EXPECT_GT(yahoo.sent, 5);
}

TEST(Reachability, LivePolicyNeverWaitsAndProbesAgainAfterItsCooldown) {
  FakeTime t;
  Reachability r(core::live_reach_policy(), t.clock(), t.sleep());
  for (int i = 0; i < 5; ++i) r.record("q:443", r.admit("q:443"), refused());
  // Probing: one request per 2 s goes out; the others fail at once instead of waiting.
  auto probe = r.admit("q:443");
  ASSERT_TRUE(probe.send);
  EXPECT_TRUE(probe.probe);
  EXPECT_FALSE(r.admit("q:443").send);
  r.record("q:443", probe, refused());
  t.now += 1.0;
  EXPECT_FALSE(r.admit("q:443").send);
  // Past 10 s of failures: unreachable, and still no sleep anywhere.
  double gave_up = 0;
  for (int i = 0; i < 10 && gave_up == 0; ++i) {
    t.now += 2.0;
    const auto ticket = r.admit("q:443");
    if (ticket.send) r.record("q:443", ticket, refused());
    if (!r.newly_unreachable().empty()) gave_up = t.now;
  }
  EXPECT_EQ(t.slept, 0.0);
  ASSERT_GE(gave_up - 100.0, 10.0);
  ASSERT_LT(gave_up - 100.0, 12.5);
  t.now = gave_up + core::LIVE_REACH_COOLDOWN_SECONDS - 1.0;
  std::string why;
  EXPECT_TRUE(r.refusing("q:443", &why));
  EXPECT_EQ(why, "Couldn't connect to server");
  EXPECT_FALSE(r.admit("q:443").send);
  // After the cool-down one probe goes out; a failed one starts the cool-down again.
  t.now = gave_up + core::LIVE_REACH_COOLDOWN_SECONDS + 0.5;
  EXPECT_FALSE(r.refusing("q:443")) << "a probe is due";
  auto again = r.admit("q:443");
  ASSERT_TRUE(again.send);
  EXPECT_FALSE(r.admit("q:443").send) << "one probe at a time";
  r.record("q:443", again, refused());
  t.now += 5.0;
  EXPECT_FALSE(r.admit("q:443").send);
  // A probe that gets an answer makes the host reachable again at once.
  t.now += core::LIVE_REACH_COOLDOWN_SECONDS;
  auto last = r.admit("q:443");
  ASSERT_TRUE(last.send);
  r.record("q:443", last, answered(200));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(r.admit("q:443").send);
}

TEST(Reachability, KeyIsHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://query1.finance.yahoo.com/v8/finance/chart/GC=F?range=5y", "query1.finance.yahoo.com:443"},
      {"http://127.0.0.1:9/resource/x.json", "127.0.0.1:9"},
      {"http://LOCALHOST/", "localhost:80"},
      {"http://[::1]:8080/x", "::1:8080"},
      {"https://orvanta.invalid:8443", "orvanta.invalid:8443"},
      {"not a url", ""},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(core::reach_key(url), key) << url;
}

// A host that drops packets, on loopback: a listener whose accept queue is full, so a new connect
// gets no answer. Every client gives up on it after its connect timeout, far inside the request's
// own 30 s, and says it was a connect timeout: the plain client (CFTC, BIS) as the browser session.
TEST(Reachability, EveryClientGivesUpOnASilentHostAfterItsConnectTimeout) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 32; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    fillers.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) break;  // this one hangs: the queue is full
  }
  core::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/resource/x.json";
  req.timeout_seconds = 30.0;
  const auto timed = [req](std::shared_ptr<core::HttpClient> client) {
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse res = client->get(req);
    return std::pair{res, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  };
  auto plain = std::async(std::launch::async, timed, std::shared_ptr<core::HttpClient>(core::make_plain_client("t")));
  auto browser = std::async(std::launch::async, timed, core::make_browser_session());
  for (auto* f : {&plain, &browser}) {
    const auto [res, seconds] = f->get();
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(res.unreached) << res.error;
    EXPECT_TRUE(res.connect_timeout) << res.error;
    EXPECT_LT(seconds, 20.0) << "the whole request timeout, not the connect timeout";
  }
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// The transport's verdict on real requests: no connection and no address are "unreached"; any
// HTTP answer is not.
TEST(Reachability, TransportTellsUnreachedFromAnswered) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int closed_port = ntohs(addr.sin_port);
  ::close(fd);

  orvanta::testing::LoopbackServer server([](const orvanta::testing::SeenRequest&) {
    return orvanta::testing::CannedResponse{503, "busy", {}};
  });
  // The product's path: the transport behind the reachability check.
  auto client = core::reach_checked(core::make_plain_client("test"));
  struct Case { std::string url; bool unreached; long status; };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", true, 0},
      {"http://no-such-host.invalid/", true, 0},
      {server.base() + "/x", false, 503},
  };
  for (const auto& c : cases) {
    core::HttpRequest req;
    req.url = c.url;
    req.timeout_seconds = 5;
    const auto res = client->get(req);
    EXPECT_EQ(res.unreached, c.unreached) << c.url << " " << res.error;
    EXPECT_EQ(res.status, c.status) << c.url;
  }
}

// The gateway: a request that never reached Yahoo does not trip the breaker (which is for
// Yahoo's own refusals), and one not sent because Yahoo counts as unreachable is not retried.
TEST(Reachability, GatewayLeavesUnreachedRequestsToReachability) {
  double mono = 1000;
  std::vector<double> sleeps;
  gateway::GatewayOptions o;
  o.capacity = 100;
  o.refill_per_sec = 10;
  o.clock = [&] { return mono; };
  o.wall_clock = [&] { return 1'790'000'000.0; };
  o.sleep = [&](double s) { sleeps.push_back(s); mono += s; };
  o.random = [] { return 0.5; };
  gateway::YahooGateway gw(o);

  int calls = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_THROW(gw.run([&] { ++calls; throw gateway::YahooUnreachedError("no connection", false); },
                        gateway::PRIORITY_BULK),
                 gateway::YahooUnreachedError);
  }
  EXPECT_EQ(calls, 20) << "sent ones are retried as other failures are";
  EXPECT_EQ(gw.breaker().state(), "closed");

  calls = 0;
  sleeps.clear();
  EXPECT_THROW(gw.run([&] { ++calls; throw gateway::YahooUnreachedError("not sent", true); },
                      gateway::PRIORITY_BULK),
               gateway::YahooUnreachedError);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(gw.breaker().state(), "closed");

  // Answers that are errors still count on the breaker as before.
  for (int i = 0; i < 3; ++i)
    EXPECT_THROW(gw.run([] { throw gateway::YahooError("HTTP 503"); }), gateway::YahooError);
  EXPECT_EQ(gw.breaker().state(), "open");
}

// A retry's pause after a request that never reached Yahoo ends as soon as Yahoo's host is given
// up (here by another worker's connect timeouts during the pause), and no retry follows.
TEST(Reachability, RetryPauseEndsWhenYahooIsGivenUp) {
  core::set_process_reach_policy(core::refresh_reach_policy());
  const std::string yahoo = core::reach_key(core::upstream_base(core::Upstream::YahooQuery1));
  double mono = 1000;
  double slept = 0;
  gateway::GatewayOptions o;
  o.capacity = 100;
  o.refill_per_sec = 10;
  o.clock = [&] { return mono; };
  o.wall_clock = [&] { return 1'790'000'000.0; };
  o.sleep = [&](double s) {
    mono += s;
    slept += s;
    if (slept >= 0.5 && !core::process_reachability().given_up(yahoo)) {
      HttpResponse timed_out = refused();
      timed_out.connect_timeout = true;
      for (int i = 0; i < 2; ++i) {
        const auto ticket = core::process_reachability().admit(yahoo);
        core::process_reachability().record(yahoo, ticket, timed_out);
      }
    }
  };
  o.random = [] { return 0.5; };
  gateway::YahooGateway gw(o);
  int calls = 0;
  EXPECT_THROW(gw.run([&] { ++calls; throw gateway::YahooUnreachedError("no connection", false); },
                      gateway::PRIORITY_BULK),
               gateway::YahooUnreachedError);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(slept, 1.0) << "the 2 s pause went on after the host was given up";
  core::set_process_reach_policy(core::live_reach_policy());
}
