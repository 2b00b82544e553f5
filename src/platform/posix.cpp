// The platform layer on POSIX systems (Linux, macOS and other Unix systems). Linux and Apple
// specifics sit in small guarded branches; without them the plain POSIX call is used, which is
// also what a build without GNU extensions gets.
#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/uio.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace orvanta::platform {
namespace {

int fd_of(const File& f) { return static_cast<int>(f.native()); }

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

[[maybe_unused]] void set_cloexec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Apple systems have no MSG_NOSIGNAL for every call (and none for sendfile): the socket itself
// is told not to raise SIGPIPE.
void no_sigpipe_option(int fd) {
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)fd;
#endif
}

// In a forked child, before exec: closes every descriptor above standard error except `keep`.
// Only async-signal-safe calls.
void close_inherited_descriptors(int keep) {
#if defined(__linux__) && defined(_GNU_SOURCE) && defined(SYS_close_range)
  const unsigned first_free = keep >= 3 ? static_cast<unsigned>(keep) + 1 : 3u;
  if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
  if (::syscall(SYS_close_range, first_free, ~0u, 0u) == 0) return;
#endif
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  for (int fd = 3; fd < max_fd; ++fd)
    if (fd != keep) ::close(fd);
}

int pipe_cloexec(int fds[2]) {
#if defined(__linux__) && defined(_GNU_SOURCE)
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  set_cloexec(fds[0]);
  set_cloexec(fds[1]);
  return 0;
#endif
}

// In a forked child whose exec failed: reports errno through the close-on-exec pipe and ends.
[[noreturn]] void report_exec_error(int write_fd) {
  const int err = errno;
  ssize_t w = ::write(write_fd, &err, sizeof err);
  (void)w;
  ::_exit(127);
}

// In the parent, after fork: closes the pipe's write end and reads what the child reported;
// 0 when the exec succeeded (the pipe closed without a word), else the child's errno.
int exec_error_of_child(int pipefd[2]) {
  ::close(pipefd[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  return n == static_cast<ssize_t>(sizeof child_err) ? child_err : 0;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

// ---------------------------------------------------------------- files

void File::close() {
  if (native_ == INVALID) return;
  const int fd = static_cast<int>(native_);
  native_ = INVALID;
  if (::close(fd) != 0 && errno != EINTR) throw_errno(errno, "close failed");
}

File open_for_reading(const fs::path& path, OsError* error) {
  // O_NONBLOCK so that opening a FIFO cannot hang; the handle is made blocking again at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = {errno, std::strerror(errno)};
    return File{};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return File{fd};
}

bool file_info(const File& file, FileInfo& out) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return false;
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime = static_cast<std::int64_t>(st.st_mtime);
#if defined(__APPLE__)
  out.mtime_nsec = static_cast<std::int64_t>(st.st_mtimespec.tv_nsec);
#else
  out.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
#endif
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.identity = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

long long read_some(const File& file, char* data, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd_of(file), data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool read_exact_at(const File& file, std::uint64_t offset, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_of(file), data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

File create_unique(const fs::path& folder, const std::string& prefix, const std::string& suffix, fs::path& created) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    created = folder / (prefix + random_token() + suffix);
    const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return File{fd};
    if (errno != EEXIST) throw_errno(errno, "cannot create " + created.string());
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot create a temporary file in " + folder.string());
}

File create_exclusive(const fs::path& path, OsError* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = {errno, std::strerror(errno)};
    return File{};
  }
  return File{fd};
}

namespace {

// Open-file-description locks belong to the open file, not to the process: a second open of the
// same file in the same process conflicts, and closing another descriptor does not drop them.
// Classic record locks (the portable fallback) are per process.
#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK)
constexpr int LOCK_SET = F_OFD_SETLK;
constexpr int LOCK_GET = F_OFD_GETLK;
#else
constexpr int LOCK_SET = F_SETLK;
constexpr int LOCK_GET = F_GETLK;
#endif

struct flock whole_file_write_lock() {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long the file grows
  return fl;
}

}  // namespace

File lock_exclusive(const fs::path& path, bool* busy, OsError* error) {
  if (busy) *busy = false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = {errno, std::strerror(errno)};
    return File{};
  }
  File file{fd};
  struct flock fl = whole_file_write_lock();
  int rc;
  do {
    rc = ::fcntl(fd, LOCK_SET, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (busy) *busy = err == EAGAIN || err == EACCES;
    if (error) *error = {err, std::strerror(err)};
    return File{};
  }
  return file;
}

bool locked_elsewhere(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock fl = whole_file_write_lock();
  const bool held = ::fcntl(fd, LOCK_GET, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

void write_all(const File& file, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_of(file), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write failed");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void sync_to_disk(const File& file) {
#if defined(__APPLE__) && defined(F_FULLFSYNC)
  // fsync on Apple systems leaves the data in the drive's cache; F_FULLFSYNC flushes that too.
  // Some file systems (network, FAT) refuse it: fsync is then the best there is.
  if (::fcntl(fd_of(file), F_FULLFSYNC) == 0) return;
#endif
  if (::fsync(fd_of(file)) != 0) throw_errno(errno, "fsync failed");
}

std::optional<unsigned> permission_bits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

void set_permission_bits(const File& file, unsigned mode) {
  if (::fchmod(fd_of(file), static_cast<mode_t>(mode)) != 0) throw_errno(errno, "chmod failed");
}

ReplaceOps system_replace_ops() {
  ReplaceOps ops;
  // POSIX rename replaces a target even while others hold it open: one attempt decides.
  ops.rename = [](const fs::path& from, const fs::path& to) -> unsigned {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0u : static_cast<unsigned>(errno);
  };
  ops.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  ops.windows = false;
  return ops;
}

RemoveOps system_remove_ops() {
  RemoveOps ops;
  // POSIX unlink removes a file even while others hold it open: one attempt decides.
  ops.remove = [](const fs::path& path) -> unsigned {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0u;
    return static_cast<unsigned>(errno);
  };
  ops.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  ops.windows = false;
  return ops;
}

bool on_read_only_mount(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) throw_errno(errno, "statvfs " + path.string());
  return (st.f_flag & ST_RDONLY) != 0;
}

// ---------------------------------------------------------------- processes

std::int64_t current_pid() { return static_cast<std::int64_t>(::getpid()); }

bool pid_alive_posix(std::int64_t pid) {
  if (pid <= 0 || pid > 0x7FFFFFFFLL) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

bool pid_alive(std::int64_t pid) { return pid_alive_posix(pid); }

ChildExit run_child(const fs::path& program, const std::vector<std::string>& args, const fs::path& working_dir) {
  ChildExit out;
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  for (const auto& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = working_dir.string();

  // The child reports a failed chdir/exec through a close-on-exec pipe.
  int pipefd[2];
  if (pipe_cloexec(pipefd) != 0) {
    out.error = errno;
    out.error_text = std::strerror(out.error);
    return out;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    out.error = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    out.error_text = std::strerror(out.error);
    return out;
  }
  if (pid == 0) {
    // Everything the launcher holds is close-on-exec already; this also keeps out what libraries
    // opened (the HTTP client's pooled connections), so the child holds nothing of the parent.
    ::close(pipefd[0]);
    close_inherited_descriptors(pipefd[1]);
    if (::chdir(cwd.c_str()) == 0) ::execv(argv[0], argv.data());
    report_exec_error(pipefd[1]);
  }
  const int child_err = exec_error_of_child(pipefd);
  const int status = wait_child(pid);
  if (child_err != 0) {
    out.error = child_err;
    out.error_text = "[Errno " + std::to_string(child_err) + "] " + std::strerror(child_err) + ": '" + argv_store[0] + "'";
    return out;
  }
  out.started = true;
  if (status >= 0 && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  else if (status >= 0 && WIFSIGNALED(status)) out.status = -WTERMSIG(status);
  else out.status = 1;
  return out;
}

#if defined(_GNU_SOURCE) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define ORVANTA_SPAWN_CLOSEFROM 1
#endif

// Starts `args` (searched on PATH) with standard output and error on /dev/null and no descriptor
// of ours above standard error: ours are close-on-exec already, but a library's (the HTTP
// client's pooled upstream connections) are not. Throws when the program cannot be started.
static pid_t spawn_quiet(std::vector<char*>& args) {
#if defined(ORVANTA_SPAWN_CLOSEFROM) || defined(__APPLE__)
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(ORVANTA_SPAWN_CLOSEFROM)
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  // Apple: every descriptor not named by a file action is closed in the child.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), std::string("cannot run ") + args[0]);
  return pid;
#else
  // Plain POSIX spawn cannot close descriptors it is not told about: fork, close them, exec.
  // The child reports a failed exec through a close-on-exec pipe, as posix_spawnp would.
  int pipefd[2];
  if (pipe_cloexec(pipefd) != 0) throw_errno(errno, "pipe");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    throw_errno(err, "fork");
  }
  if (pid == 0) {
    ::close(pipefd[0]);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    close_inherited_descriptors(pipefd[1]);
    ::execvp(args[0], args.data());
    report_exec_error(pipefd[1]);
  }
  if (const int child_err = exec_error_of_child(pipefd); child_err != 0) {
    wait_child(pid);
    throw std::system_error(child_err, std::generic_category(), std::string("cannot run ") + args[0]);
  }
  return pid;
#endif
}

int run_command(const std::vector<std::string>& argv, bool wait) {
  if (argv.empty()) throw std::invalid_argument("no command given");
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = spawn_quiet(args);
  if (!wait) {
    // Reaped in the background so that no zombie is left while this process lives on.
    std::thread([pid] { wait_child(pid); }).detach();
    return 0;
  }
  const int st = wait_child(pid);
  if (st < 0) throw_errno(errno, "waitpid");
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

void open_url(const std::string& url) {
#if defined(__APPLE__)
  const char* tool = "open";
#else
  const char* tool = "xdg-open";
#endif
  try {
    run_command({tool, url}, true);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- system

Os current_os() {
#if defined(__APPLE__)
  return Os::macos;
#else
  return Os::linux_like;
#endif
}

fs::path executable_path(const char* argv0) {
  std::error_code ec;
#if defined(__linux__)
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !p.empty()) return p;
#elif defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) {
    fs::path p = fs::weakly_canonical(buf, ec);
    if (!ec) return p;
    return fs::path(buf);
  }
#endif
  fs::path abs = fs::absolute(argv0 ? argv0 : "orvanta", ec);
  return ec ? fs::path(argv0 ? argv0 : "orvanta") : abs;
}

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path path_from_utf8(const std::string& text) { return fs::path(text); }
std::string path_to_utf8(const fs::path& path) { return path.string(); }

fs::path home_folder() {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  return {};
}

void use_utf8_console() {}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

void on_interrupt(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

bool parse_tm(const std::string& text, const char* format, std::tm& out) {
  out = {};
  const char* end = ::strptime(text.c_str(), format, &out);
  return end && *end == '\0';
}

std::string os_identifier() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  struct utsname u {};
  if (::uname(&u) == 0) {
    std::string s = u.sysname;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  }
  return "unknown";
#endif
}

// ---------------------------------------------------------------- sockets

void init_sockets() {}

Socket tcp_socket() {
#if defined(SOCK_CLOEXEC)
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  set_cloexec(fd);
#endif
  if (fd >= 0) no_sigpipe_option(fd);
  return fd;
}

Socket accept_connection(Socket listener) {
  while (true) {
#if defined(__linux__) && defined(_GNU_SOURCE)
    // The flag is set in the same call, so a child forked by the refresh thread at that moment
    // cannot inherit the connection.
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
#else
    const int fd = ::accept(static_cast<int>(listener), nullptr, nullptr);
    set_cloexec(fd);
    // BSD sockets inherit the listener's O_NONBLOCK; connections are handled blocking.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd >= 0) no_sigpipe_option(fd);
#endif
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

void close_socket(Socket s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

void shutdown_write(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

bool set_nonblocking(Socket s, bool on) {
  const int fd = static_cast<int>(s);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool loopback_port_in_use(int port) {
  const Socket fd = tcp_socket();
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close_socket(fd);
  return rc == 0;
}

bool wait_ready(Socket s, Ready what, int timeout_ms) {
  pollfd p{static_cast<int>(s), static_cast<short>(what == Ready::read ? POLLIN : POLLOUT), 0};
  while (true) {
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

namespace {
constexpr int SEND_FLAGS = 0
#if defined(MSG_NOSIGNAL)
                           | MSG_NOSIGNAL
#endif
#if defined(MSG_DONTWAIT)
                           | MSG_DONTWAIT
#endif
    ;
constexpr int RECV_FLAGS = 0
#if defined(MSG_DONTWAIT)
                           | MSG_DONTWAIT
#endif
    ;
}  // namespace

long long send_some(Socket s, const char* data, std::size_t size) {
  return ::send(static_cast<int>(s), data, size, SEND_FLAGS);
}

long long recv_some(Socket s, char* data, std::size_t size) {
  return ::recv(static_cast<int>(s), data, size, RECV_FLAGS);
}

int last_socket_error() { return errno; }
bool is_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool is_interrupted(int err) { return err == EINTR; }
bool is_disconnect(int err) { return err == EPIPE || err == ECONNRESET || err == ECONNABORTED; }
std::string socket_error_text(int err) { return std::strerror(err); }

void quiet_broken_pipe_on_this_thread() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
}

void send_file(Socket s, const File& file, std::uint64_t size, int stall_ms) {
  const int sock = static_cast<int>(s);
  const int fd = fd_of(file);
  std::uint64_t sent = 0;
#if defined(__linux__)
  off_t offset = 0;
  while (sent < size) {
    const ssize_t n = ::sendfile(sock, fd, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, 1 << 20)));
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the file shrank underneath us
    if (errno == EINTR) continue;
    if (is_would_block(errno)) {
      if (!wait_ready(s, Ready::write, stall_ms)) throw SendError{ETIMEDOUT};
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) break;  // fall back to read/send below
    throw SendError{errno};
  }
  if (sent >= size) return;
  if (::lseek(fd, static_cast<off_t>(sent), SEEK_SET) < 0) throw SendError{errno};
#elif defined(__APPLE__) && (!defined(_POSIX_C_SOURCE) || defined(_DARWIN_C_SOURCE))
  // Apple's sendfile takes the file first and reports the bytes it sent in `len`, also when it
  // stops early with EAGAIN.
  while (sent < size) {
    off_t len = static_cast<off_t>(std::min<std::uint64_t>(size - sent, 1 << 20));
    const int rc = ::sendfile(fd, sock, static_cast<off_t>(sent), &len, nullptr, 0);
    const int err = errno;
    if (len > 0) sent += static_cast<std::uint64_t>(len);
    if (rc == 0) {
      if (len == 0) break;  // end of file
      continue;
    }
    if (err == EINTR) continue;
    if (is_would_block(err)) {
      if (len > 0) continue;
      if (!wait_ready(s, Ready::write, stall_ms)) throw SendError{ETIMEDOUT};
      continue;
    }
    if (err == ENOTSUP || err == EOPNOTSUPP || err == ENOTSOCK) break;  // read/send below
    throw SendError{err};
  }
  if (sent >= size) return;
  if (::lseek(fd, static_cast<off_t>(sent), SEEK_SET) < 0) throw SendError{errno};
#endif
  char buf[64 * 1024];
  while (sent < size) {
    const long long n = read_some(file, buf, sizeof buf);
    if (n <= 0) break;
    send_all(s, buf, static_cast<std::size_t>(n), stall_ms);
    sent += static_cast<std::uint64_t>(n);
  }
}

}  // namespace orvanta::platform

#endif  // !_WIN32
