// Starts the real orvanta-sim binary on a free loopback port for a test and stops it again.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http.hpp"

namespace orvanta::testing {

// Runs the simulator as a child process that lives as long as the object: the constructor forks,
// then blocks until the child prints the line holding its base URL, and the destructor terminates
// it. That URL feeds get() and, through url(), the environment override below. Create the override
// after the process, since it needs the URL.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      std::string bin = std::string(ORVANTA_BIN_DIR) + "/orvanta-sim";
      // Port 0 leaves the choice of port to the system; the real one is learnt from the line the
      // child prints.
      std::vector<std::string> all{bin, "--port", "0"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[256] = {0};
    // Blocks until a line arrives or the pipe closes. The parent has already closed its write end,
    // so a child that cannot exec and exits with 127 gives end of file here, not a hang.
    if (out && std::fgets(line, sizeof line, out)) {
      std::string text(line);
      const std::string prefix = "listening on ";
      if (text.rfind(prefix, 0) == 0) {
        url_ = text.substr(prefix.size());
        while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
      }
    }
    if (out) std::fclose(out);
    if (url_.empty()) {
      // The destructor does not run when a constructor throws, so the child is ended and reaped
      // here.
      stop();
      throw std::runtime_error("orvanta-sim did not start");
    }
  }
  ~SimProcess() { stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& url() const { return url_; }

  // A plain GET against the simulator (path with query).
  core::HttpResponse get(const std::string& path_and_query, double timeout = 30.0) const {
    static auto client = core::make_plain_client("orvanta-tests");
    core::HttpRequest req;
    req.url = url_ + path_and_query;
    req.timeout_seconds = timeout;
    return client->get(req);
  }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  std::string url_;
};

// Sets ORVANTA_UPSTREAM for the scope of a test and restores the previous value.
class UpstreamOverride {
 public:
  explicit UpstreamOverride(const std::string& url) {
    if (const char* v = std::getenv("ORVANTA_UPSTREAM")) previous_ = v, had_ = true;
    ::setenv("ORVANTA_UPSTREAM", url.c_str(), 1);
  }
  ~UpstreamOverride() {
    if (had_) {
      ::setenv("ORVANTA_UPSTREAM", previous_.c_str(), 1);
    } else {
      ::unsetenv("ORVANTA_UPSTREAM");
    }
  }

 private:
  std::string previous_;
  // Tells a variable that was set but empty from one that was not set.
  bool had_ = false;
};

}  // namespace orvanta::testing
