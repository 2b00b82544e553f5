// The local HTTP/1.0 server: bound to 127.0.0.1 only, one thread per connection, each
// connection one request. Beast parses requests (with size caps); files are streamed.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "app/dashboard_handler.hpp"

namespace orvanta::app {

inline constexpr int PORT = 8000;  // first port tried
inline constexpr int PORT_RANGE = 20;

struct ServerLimits {
  std::size_t header_limit = 16 * 1024;   // request line and headers
  std::size_t body_limit = 64 * 1024;     // bodies are read and discarded
  int read_timeout_ms = 15'000;           // whole request must arrive within this
  int write_stall_timeout_ms = 60'000;    // a client that stops reading is dropped
  int max_connections = 64;               // concurrent connection threads
};

// First port from `first` through first+19 on which a loopback connection attempt fails; `first`
// when all of them accept.
int free_port(int first = PORT);

// True for the errors a client going away causes (broken pipe, reset, abort).
bool is_client_disconnect(int err);

class LocalServer {
 public:
  // Binds 127.0.0.1:port; throws std::runtime_error with the system's text when that fails.
  LocalServer(int port, std::shared_ptr<const DashboardHandler> handler, ServerLimits limits = {});
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const;
  // Accepts until stop() is called (from any thread or a signal handler flag).
  void serve_forever();
  // Ends serve_forever; waits until the loop has returned when called from another thread.
  void stop();
  bool stopped() const;

  struct Impl;
 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a URL in the default browser (xdg-open / open / the Windows shell); errors ignored.
void open_browser(const std::string& url);

// Start of the server: port choice, console lines, browser (after 1.0 s unless open_browser is
// false), serving on the calling thread until Ctrl+C. Returns the process exit status
// (1 when binding fails).
int serve(const ServerRoots& roots, const ApiServices& services, const std::string& html_file,
          bool open_browser_flag, bool mac_app_loop);

}  // namespace orvanta::app
