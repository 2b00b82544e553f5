#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace fs = std::filesystem;

namespace orvanta::core {
namespace {

std::string random_token() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1)};
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string s;
  for (int i = 0; i < 8; ++i) s += alphabet[rng() % 37];
  return s;
}

// Opens a new uniquely named file "<prefix><token><suffix>" in `dir` (O_EXCL).
int create_unique(const fs::path& dir, const std::string& prefix, const std::string& suffix,
                  fs::path& out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    out = dir / (prefix + random_token() + suffix);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create " + out.string());
  }
  throw std::runtime_error("cannot create a temporary file in " + dir.string());
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write failed");
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// A streambuf that writes straight into a file descriptor, so multi-megabyte bodies are never
// held in memory whole.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  int sync() override { flush_buf(); return 0; }
  void flush_buf() {
    write_all(fd_, pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(buf_, buf_ + sizeof buf_);
  }
 protected:
  int_type overflow(int_type ch) override {
    flush_buf();
    if (ch != traits_type::eof()) { *pptr() = static_cast<char>(ch); pbump(1); }
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n > static_cast<std::streamsize>(epptr() - pptr())) {
      flush_buf();
      if (n >= static_cast<std::streamsize>(sizeof buf_)) { write_all(fd_, s, static_cast<size_t>(n)); return n; }
    }
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
 private:
  int fd_;
  char buf_[1 << 16];
};

std::mutex g_merge_mutex;

}  // namespace

void replace_with_retry(const fs::path& tmp, const fs::path& path) {
  // POSIX rename replaces an open target without a sharing error, so one attempt decides.
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot replace " + path.string());
}

void write_atomic(const fs::path& path, const std::function<void(std::ostream&)>& write_body) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  mode_t mode = 0644;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  fs::path tmp;
  int fd = create_unique(dir, ".tmp_", ".part", tmp);
  try {
    {
      FdBuf buf(fd);
      std::ostream os(&buf);
      os.exceptions(std::ios::badbit);
      write_body(os);
      buf.flush_buf();
    }
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync failed");
    if (::fchmod(fd, mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod failed");
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw std::system_error(errno, std::generic_category(), "close failed");
    replace_with_retry(tmp, path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

void write_atomic(const fs::path& path, std::string_view content) {
  write_atomic(path, [&](std::ostream& os) { os.write(content.data(), static_cast<std::streamsize>(content.size())); });
}

namespace {

// Deletes the regular files of `folder` named prefix…suffix last modified more than
// `max_age_seconds` ago; errors end the listing or skip the file, never fail.
void sweep_matching(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                    double max_age_seconds) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    auto mtime = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    double age = std::chrono::duration<double>(now - mtime).count();
    if (age > max_age_seconds) fs::remove(it->path(), e2);
  }
}

}  // namespace

void sweep_stale_temp_files(const fs::path& folder, double max_age_seconds) {
  sweep_matching(folder, ".tmp_", ".part", max_age_seconds);
}

void sweep_stale_progress_temp_files(const fs::path& folder, double max_age_seconds) {
  sweep_matching(folder, ".progress_", ".tmp", max_age_seconds);
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(ss).str();
  return true;
}

void merge_json_file(const fs::path& path, const nlohmann::ordered_json& fields) {
  std::lock_guard lock(g_merge_mutex);
  fs::path tmp;
  try {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    fs::create_directories(dir, ec);
    nlohmann::ordered_json current = nlohmann::ordered_json::object();
    std::string text;
    if (read_file(path, text)) {
      auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
      if (parsed.is_object()) current = std::move(parsed);
    }
    for (auto& [k, v] : fields.items()) current[k] = v;
    const std::string body = dump_json(current);
    int fd = create_unique(dir, ".progress_", ".tmp", tmp);
    try {
      ::fchmod(fd, 0644);
      write_all(fd, body.data(), body.size());
      ::close(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    replace_with_retry(tmp, path);
    tmp.clear();
  } catch (...) {
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
  }
}

}  // namespace orvanta::core
