/*
 * Keeps a record of connection failures per host and decides from it whether a request may be
 * sent. A request passes through admit, is sent, and its response goes to record with the same
 * ticket. A failing host moves from plain counting to single probes and then to unreachable; an
 * answer takes it back to the start. The table's state is guarded by mu_, while the process-wide
 * table is swapped under a separate mutex.
 */
#include "core/reachability.hpp"

#include <algorithm>
#include <utility>

#include "core/dates.hpp"
#include "core/url.hpp"

namespace orvanta::core {

ReachPolicy refresh_reach_policy() {
  ReachPolicy p;
  p.connect_timeouts_to_give_up = 2;
  return p;
}

// A caller under this policy is refused at once instead of sleeping, and an unreachable host gets
// another probe after each cool-down.
ReachPolicy live_reach_policy() {
  ReachPolicy p;
  p.cooldown = LIVE_REACH_COOLDOWN_SECONDS;
  p.wait_while_probing = false;
  return p;
}

Reachability::Reachability(ReachPolicy policy, std::function<double()> clock, std::function<void(double)> sleep)
    : policy_(std::move(policy)),
      clock_(clock ? std::move(clock) : std::function<double()>([] { return system_clock().monotonic(); })),
      sleep_(sleep ? std::move(sleep) : std::function<void(double)>([](double s) { system_clock().sleep(s); })) {}

// The caller must hold mu_. The time stored here starts the cool-down.
void Reachability::mark_unreachable_locked(Host& h, double now) {
  h.reach.unreachable = true;
  h.unreachable_at = now;
}

// Loops until the request is admitted or refused. The host is looked up afresh on each turn,
// because other threads may change its state while this one sleeps. A ticket with `send` set must
// be given to record: a probe that is never recorded keeps later probes of that host blocked.
Reachability::Ticket Reachability::admit(const std::string& host) {
  std::unique_lock lock(mu_);
  for (;;) {
    Host& h = hosts_[host];
    h.reach.host = host;
    const double now = clock_();
    auto refuse = [&] {
      ++h.reach.not_sent;
      return Ticket{false, false, h.reach.last_error.empty() ? "host unreachable" : h.reach.last_error};
    };
    auto probe = [&] {
      h.probe_in_flight = true;
      h.last_probe = now;
      ++h.reach.sent;
      return Ticket{true, true, {}};
    };

    if (h.reach.unreachable) {
      // Without a cool-down in the policy the host stays refused until a request admitted earlier
      // brings an answer.
      const bool cooled = policy_.cooldown && now - h.unreachable_at >= *policy_.cooldown;
      if (cooled && !h.probe_in_flight) return probe();
      return refuse();
    }
    if (h.failures < policy_.failures_before_probing) {
      ++h.reach.sent;
      return Ticket{true, false, {}};
    }
    // Probing: the failures have gone on too long, or nothing anywhere has answered while
    // another host already proved unreachable (the network itself is down).
    const bool network_down = !any_answer_ && std::any_of(hosts_.begin(), hosts_.end(), [](const auto& kv) {
      return kv.second.reach.unreachable;
    });
    // Time alone can end the probing here, with no further failure recorded: the span runs from
    // the first failure of the current series.
    if (now - h.first_failure >= policy_.give_up_after || network_down) {
      mark_unreachable_locked(h, now);
      return refuse();
    }
    if (!h.probe_in_flight && now - h.last_probe >= policy_.probe_interval) return probe();
    if (!policy_.wait_while_probing) return refuse();
    // While another thread probes, its result is looked for every 0.05 s. Otherwise the rest of
    // the interval is waited for in short steps: with an interval of 5 s and a probe 3 s ago, 2 s
    // remain and are cut to 0.25 s, so an answer from elsewhere is noticed soon.
    double wait = h.probe_in_flight ? 0.05 : policy_.probe_interval - (now - h.last_probe);
    wait = std::clamp(wait, 0.01, 0.25);
    // record needs this mutex to deliver the probe's result, so it cannot be held during the
    // sleep.
    lock.unlock();
    sleep_(wait);
    lock.lock();
  }
}

void Reachability::record(const std::string& host, const Ticket& ticket, const HttpResponse& response) {
  if (!ticket.send) return;
  std::lock_guard lock(mu_);
  Host& h = hosts_[host];
  h.reach.host = host;
  const double now = clock_();
  // Cleared before the outcome is examined, so that success and failure both let the next probe
  // through.
  if (ticket.probe) h.probe_in_flight = false;
  if (!response.unreached) {
    // Any answer, or a failure after the host was reached: the host is there.
    if (response.status != 0) any_answer_ = true;
    h.answered = true;
    h.failures = 0;
    h.connect_timeouts = 0;
    h.reach.unreachable = false;
    // A later outage of this host is then announced again.
    h.announced = false;
    return;
  }
  ++h.reach.unreached;
  if (!response.error.empty()) h.reach.last_error = response.error;
  if (h.failures == 0) h.first_failure = now;
  ++h.failures;
  if (response.connect_timeout) ++h.connect_timeouts;
  if (h.reach.unreachable) {
    h.unreachable_at = now;  // a cool-down probe failed: the cool-down starts again
    return;
  }
  // The quick way to give up applies only to a host that has not answered since the table was
  // made. One connect timeout is enough if another host is already unreachable; otherwise the
  // policy's count must be reached, two under the refresh policy.
  if (policy_.connect_timeouts_to_give_up && response.connect_timeout && !h.answered) {
    const bool other_given_up = std::any_of(hosts_.begin(), hosts_.end(), [&](const auto& kv) {
      return &kv.second != &h && kv.second.reach.unreachable;
    });
    if (other_given_up || h.connect_timeouts >= *policy_.connect_timeouts_to_give_up) {
      mark_unreachable_locked(h, now);
      return;
    }
  }
  // Both limits must be met, so a burst of quick failures does not condemn a host by itself.
  if (h.failures >= policy_.failures_before_probing && now - h.first_failure >= policy_.give_up_after)
    mark_unreachable_locked(h, now);
}

// Asks without taking a ticket or creating an entry. After the cool-down it returns false but
// leaves the probe to be claimed by admit. A true result is already counted as a request not sent,
// so calling admit for the same request would count it twice.
bool Reachability::refusing(const std::string& host, std::string* error) {
  std::lock_guard lock(mu_);
  const auto it = hosts_.find(host);
  if (it == hosts_.end() || !it->second.reach.unreachable) return false;
  Host& h = it->second;
  const bool cooled = policy_.cooldown && clock_() - h.unreachable_at >= *policy_.cooldown;
  if (cooled && !h.probe_in_flight) return false;
  if (error) *error = h.reach.last_error.empty() ? "host unreachable" : h.reach.last_error;
  ++h.reach.not_sent;
  return true;
}

bool Reachability::given_up(const std::string& host) {
  std::lock_guard lock(mu_);
  const auto it = hosts_.find(host);
  return it != hosts_.end() && it->second.reach.unreachable;
}

// Returns a host once per outage, as the announced flag is set while the list is built.
std::vector<HostReach> Reachability::newly_unreachable() {
  std::lock_guard lock(mu_);
  std::vector<HostReach> out;
  for (auto& [key, h] : hosts_)
    if (h.reach.unreachable && !h.announced) {
      h.announced = true;
      out.push_back(h.reach);
    }
  return out;
}

std::vector<HostReach> Reachability::report() {
  std::lock_guard lock(mu_);
  std::vector<HostReach> out;
  for (const auto& [key, h] : hosts_) out.push_back(h.reach);
  return out;
}

namespace {

std::mutex& process_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Reachability>& process_slot() {
  static std::shared_ptr<Reachability> slot = std::make_shared<Reachability>(live_reach_policy());
  return slot;
}

std::shared_ptr<Reachability> process_table() {
  std::lock_guard lock(process_mu());
  return process_slot();
}

bool reserved_invalid(const std::string& key) {
  // The key ends in a port, which has to go before the suffix is compared.
  const std::string host = key.substr(0, key.rfind(':'));
  return host == "invalid" || (host.size() > 8 && host.ends_with(".invalid"));
}

class ReachChecked : public HttpClient {
 public:
  explicit ReachChecked(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
  HttpResponse get(const HttpRequest& request) override {
    // Held for the whole request, so admit and record use the same table even if the policy is
    // replaced in between.
    const auto table = process_table();
    const std::string key = reach_key(request.url);
    // A URL that yields no key is sent without any check or record.
    if (key.empty()) return inner_->get(request);
    const auto ticket = table->admit(key);
    if (!ticket.send) {
      HttpResponse res;
      res.error = ticket.error;
      res.unreached = true;
      res.not_sent = true;
      return res;
    }
    HttpResponse res;
    if (reserved_invalid(key)) {
      // Names under the reserved .invalid domain never resolve: no lookup leaves the machine.
      res.error = "Couldn't resolve host name";
      res.unreached = true;
    } else {
      res = inner_->get(request);
    }
    // Recorded for the reserved names too, since a probe ticket has to be given back.
    table->record(key, ticket, res);
    return res;
  }

 private:
  std::shared_ptr<HttpClient> inner_;
};

}  // namespace

Reachability& process_reachability() {
  // The table lives as long as the process; a replaced one is kept alive by the requests that
  // still hold it.
  return *process_table();
}

// The new table starts with no failures or unreachable hosts; requests under way still record into
// the old one.
void set_process_reach_policy(const ReachPolicy& policy) {
  auto fresh = std::make_shared<Reachability>(policy);
  std::lock_guard lock(process_mu());
  process_slot() = std::move(fresh);
}

std::shared_ptr<HttpClient> reach_checked(std::shared_ptr<HttpClient> inner) {
  if (!inner) return inner;
  return std::make_shared<ReachChecked>(std::move(inner));
}

std::string reach_key(const std::string& url) {
  std::string scheme;
  const std::string host = url_host(url, scheme);
  if (host.empty()) return {};
  const auto p = url.find("://");
  std::string authority = url.substr(p + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // A colon inside the brackets of an IPv6 host is part of the address, so only one after the
  // closing bracket starts a port. Without a port, http gets 80 and any other scheme 443, so the
  // explicit and the implied default share one key.
  std::string port = (colon != std::string::npos && (close == std::string::npos || colon > close))
                         ? authority.substr(colon + 1)
                         : std::string(scheme == "http" ? "80" : "443");
  return host + ":" + port;
}

}  // namespace orvanta::core
