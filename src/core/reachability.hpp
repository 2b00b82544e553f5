// Per-host reachability: fail fast when a remote host cannot be reached at all.
//
// Every outbound request names its host. Requests that fail before any answer arrives (the name
// does not resolve, the connection is refused or times out, the TLS handshake fails) are counted
// per host. After a few such failures in a row with no answer in between, the host is probed:
// one request every couple of seconds goes out and the others wait for its outcome (or, under
// the live policy, fail at once). When the failures have lasted long enough with no answer, the
// host counts as unreachable: its requests are no longer sent and fail with the host's last
// transport error. Under the refresh policy that lasts for the rest of the process (one refresh);
// under the live policy one probe is let through again after a cool-down. Any answer, whatever
// its HTTP status, ends the probing: a host that answers errors is reachable, and what its
// answers mean is for the caller to judge.
//
// Thread safety: one mutex guards the host table; requests and waits run outside it.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"

namespace orvanta::core {

struct ReachPolicy {
  int failures_before_probing = 5;   // failures in a row that start probing
  double probe_interval = 2.0;       // seconds between two probes
  double give_up_after = 10.0;       // seconds of failures with no answer until unreachable
  // Seconds after which an unreachable host is probed again; none: unreachable for good.
  std::optional<double> cooldown;
  // While a host is probed, other requests wait for the probe's outcome (true) or fail at once.
  bool wait_while_probing = true;
  // Connect timeouts in a row after which a host that has not answered once is unreachable:
  // each is seconds of silence, not a blip. A host that has not answered is also unreachable
  // after its first connect timeout when another host already is (the network itself is down,
  // not one slow host). None: connect timeouts count like any other failure.
  std::optional<int> connect_timeouts_to_give_up;
};

// The generator's refresh: requests wait for probes; an unreachable host stays so; hosts whose
// connections time out are given up quickly.
ReachPolicy refresh_reach_policy();
// The launcher's live paths: nothing waits; an unreachable host is probed again after 30 s.
ReachPolicy live_reach_policy();
inline constexpr double LIVE_REACH_COOLDOWN_SECONDS = 30.0;

// What one host's requests came to, for the console and tests.
struct HostReach {
  std::string host;
  long sent = 0;          // requests let through
  long unreached = 0;     // of those, failed before any answer
  long not_sent = 0;      // refused here because the host counted as unreachable
  bool unreachable = false;
  std::string last_error; // the last transport error text
};

class Reachability {
 public:
  explicit Reachability(ReachPolicy policy = live_reach_policy(),
                        std::function<double()> clock = {}, std::function<void(double)> sleep = {});

  struct Ticket {
    bool send = false;     // false: do not send; `error` says why
    bool probe = false;    // this request probes the host
    std::string error;
  };
  // May wait (probing under a waiting policy). Every ticket with send = true must be followed
  // by one record() with the same host and ticket.
  Ticket admit(const std::string& host);
  void record(const std::string& host, const Ticket& ticket, const HttpResponse& response);
  // True when admit() would refuse `host` now (unreachable, no probe due); `error` receives the
  // host's last transport error; a refused request counts as not sent. For callers that ration
  // requests before they send them, so that a request that cannot go out costs nothing.
  bool refusing(const std::string& host, std::string* error = nullptr);
  // Whether `host` counts as unreachable now, asked without counting anything: for waits (a
  // retry's pause) that have no reason to go on once the host is given up.
  bool given_up(const std::string& host);

  // A host once reported unreachable is announced once; answers the hosts newly unreachable
  // since the last call.
  std::vector<HostReach> newly_unreachable();
  std::vector<HostReach> report();
  const ReachPolicy& policy() const { return policy_; }

 private:
  struct Host {
    HostReach reach;
    int failures = 0;           // in a row, with no answer in between
    int connect_timeouts = 0;   // of those, connects that timed out
    bool answered = false;      // reached at least once
    double first_failure = 0;   // start of that streak
    double last_probe = -1e18;
    bool probe_in_flight = false;
    double unreachable_at = 0;
    bool announced = false;
  };
  void mark_unreachable_locked(Host& h, double now);

  const ReachPolicy policy_;
  std::function<double()> clock_;
  std::function<void(double)> sleep_;
  std::mutex mu_;
  std::map<std::string, Host> hosts_;
  bool any_answer_ = false;
};

// A request failed before any answer arrived (set by the transport): see HttpResponse::unreached.
// The process-wide table every outbound client consults; the live policy until
// set_process_reach_policy() installs another (the generator does so before its first request).
Reachability& process_reachability();
void set_process_reach_policy(const ReachPolicy& policy);

// A client that asks the process-wide table before each request of `inner`, and tells it how the
// request went. Requests to a host that counts as unreachable are answered at once with status 0,
// `unreached` and `not_sent` set and the host's last transport error. Names under the reserved
// ".invalid" domain fail as unresolvable without a lookup.
std::shared_ptr<HttpClient> reach_checked(std::shared_ptr<HttpClient> inner);

// The host and port of a URL ("example.org:443"), the key of the table.
std::string reach_key(const std::string& url);

}  // namespace orvanta::core
