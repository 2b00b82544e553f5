// TCP sockets for the local HTTP server and its tests: sockets that no child inherits and that
// never raise SIGPIPE, waits with deadlines, and streaming a file to a socket (Linux sendfile,
// Apple sendfile, TransmitFile on Windows, else a read/write loop). All functions are
// thread-safe; a socket is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.hpp"

namespace orvanta::platform {

// A native socket: a descriptor on POSIX systems, a SOCKET on Windows.
using Socket = std::intptr_t;
inline constexpr Socket INVALID_SOCKET_VALUE = -1;

// Starts the socket library (Windows); a no-op elsewhere. Safe to call more than once.
void init_sockets();

// A new IPv4 TCP socket, close-on-exec from its creation; INVALID_SOCKET_VALUE on failure
// (the reason in last_socket_error()).
Socket tcp_socket();
// Accepts one waiting connection as a blocking, close-on-exec socket; INVALID_SOCKET_VALUE
// when none was waiting or on error.
Socket accept_connection(Socket listener);
void close_socket(Socket s);
void shutdown_write(Socket s);
bool set_nonblocking(Socket s, bool on);
// Whether something listens on 127.0.0.1:port (a connect succeeds).
bool loopback_port_in_use(int port);

enum class Ready { read, write };
// Waits until the socket is ready, at most `timeout_ms`; false on timeout or error.
bool wait_ready(Socket s, Ready what, int timeout_ms);

// One non-blocking send that never raises SIGPIPE: bytes sent, or -1 with last_socket_error().
long long send_some(Socket s, const char* data, std::size_t size);
// One non-blocking receive: bytes received, 0 at the peer's end, -1 with last_socket_error().
long long recv_some(Socket s, char* data, std::size_t size);

// Keeps the broken-pipe signal away from the calling thread (POSIX systems), so a kernel file
// copy to a peer that went away fails with EPIPE instead of ending the process.
void quiet_broken_pipe_on_this_thread();

// The error of the last failed socket call, as an errno value.
int last_socket_error();
bool is_would_block(int err);
bool is_interrupted(int err);
// A peer that closed or reset the connection.
bool is_disconnect(int err);
std::string socket_error_text(int err);

// Raised by the sending helpers: the errno value (ETIMEDOUT when the peer stalled).
struct SendError {
  int err;
};
// Sends all bytes of a non-blocking socket, waiting at most `stall_ms` for each chance to write.
void send_all(Socket s, const char* data, std::size_t size, int stall_ms);
// Sends `size` bytes of `file` from its start the same way (kernel copy where there is one).
void send_file(Socket s, const File& file, std::uint64_t size, int stall_ms);

}  // namespace orvanta::platform
