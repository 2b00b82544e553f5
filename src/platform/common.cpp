// The parts of the platform layer that are the same on every system: temporary-name tokens, the
// rename retry policy and the Windows liveness decision (kept here so it is tested everywhere).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>

#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace orvanta::platform {

File& File::operator=(File&& o) noexcept {
  // Without this test, assigning a file to itself would close its handle and leave it invalid.
  if (this != &o) {
    try {
      // The old handle is closed before the new one is taken over. A close error is swallowed
      // because this operator is noexcept; a writer that must learn of a late write error calls
      // close() itself first.
      close();
    } catch (...) {
    }
    native_ = o.release();
  }
  return *this;
}

File::~File() {
  try {
    close();
  } catch (...) {
  }
}

std::filesystem::path program_file(const std::filesystem::path& path, Os os) {
  // On Windows "tool" becomes "tool.exe", while "tool.bat" and a path ending in a separator stay
  // as they are.
  if (os != Os::windows || path.has_extension() || path.filename().empty()) return path;
  std::filesystem::path out = path;
  out += ".exe";
  return out;
}

bool OsError::not_found() const { return code == ENOENT || code == ENOTDIR; }

std::string random_token(std::size_t length) {
  static std::atomic<unsigned> counter{0};
  // Each thread seeds its own generator once, so drawing needs no lock; the counter gives every
  // thread's seed a different contribution.
  thread_local std::mt19937_64 rng{
      std::random_device{}() ^ (static_cast<std::uint64_t>(current_pid()) << 32) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      counter.fetch_add(1)};
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string s;
  s.reserve(length);
  // The array's size includes the terminating zero, which the subtraction keeps out of the draw.
  for (std::size_t i = 0; i < length; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
  return s;
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to, const ReplaceOps& ops) {
  constexpr unsigned WIN_ACCESS_DENIED = 5;
  constexpr unsigned WIN_SHARING_VIOLATION = 32;
  for (int attempt = 1;; ++attempt) {
    const unsigned err = ops.rename(from, to);
    if (err == 0) return;
    // The numbers mean something else as errno values, so they count only when the operations
    // report Windows codes.
    const bool sharing = ops.windows && (err == WIN_ACCESS_DENIED || err == WIN_SHARING_VIOLATION);
    // Attempts count from 1, so ten tries have nine pauses between them, 2.25 seconds in all.
    if (!sharing || attempt >= REPLACE_RETRIES) {
      const std::error_category& category = ops.windows ? std::system_category() : std::generic_category();
      throw std::system_error(static_cast<int>(err), category, "cannot replace " + to.string());
    }
    ops.sleep(REPLACE_RETRY_SLEEP);
  }
}

bool remove_file(const std::filesystem::path& path, const RemoveOps& ops) {
  constexpr unsigned WIN_ACCESS_DENIED = 5;
  constexpr unsigned WIN_SHARING_VIOLATION = 32;
  for (int attempt = 1;; ++attempt) {
    const unsigned err = ops.remove(path);
    if (err == 0) return true;
    const bool sharing = ops.windows && (err == WIN_ACCESS_DENIED || err == WIN_SHARING_VIOLATION);
    // Unlike a failed replace, giving up here is reported by the result and not thrown.
    if (!sharing || attempt >= REPLACE_RETRIES) return false;
    ops.sleep(REPLACE_RETRY_SLEEP);
  }
}

bool pid_alive_windows(std::int64_t pid, Kernel32& k32) {
  // The upper limit protects the cast to 32 bits below, where 0x100000001 would turn into pid 1.
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  try {
    const std::uintptr_t h = k32.open_process(WIN_PROCESS_QUERY_LIMITED_INFORMATION, false, static_cast<std::uint32_t>(pid));
    if (h != 0) {
      k32.close_handle(h);
      return true;
    }
    // A refusal still shows that a process with this pid exists.
    return k32.last_error() == WIN_ERROR_ACCESS_DENIED;
  } catch (...) {
    return true;  // a probe that fails cannot prove the process gone
  }
}

void send_all(Socket s, const char* data, std::size_t size, int stall_ms) {
  while (size > 0) {
    const long long n = send_some(s, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    // A send that returns 0 sets no error, so EIO stands in for one and ends the loop.
    const int err = n < 0 ? last_socket_error() : EIO;
    if (is_interrupted(err)) continue;
    if (is_would_block(err)) {
      // The limit applies to each wait, not to the whole transfer: a slow peer that keeps
      // accepting bytes may take much longer in total.
      if (!wait_ready(s, Ready::write, stall_ms)) throw SendError{ETIMEDOUT};
      continue;
    }
    throw SendError{err};
  }
}

}  // namespace orvanta::platform
