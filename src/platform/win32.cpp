// The platform layer on Windows (Win32 and Winsock). Paths and environment cross the API as
// UTF-16; error codes are mapped to errno values where the callers compare them.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <sstream>
#include <iomanip>
#include <locale>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace orvanta::platform {
namespace {

// Carries the portable file, locking, process, system and socket calls out through Win32 and
// Winsock. The small converters at the top feed the rest: strings go through widen and narrow,
// system error codes through errno_of or errno_of_wsa. Failures leave in one of three ways: as a
// std::system_error, through an optional OsError beside an empty File, or as a plain false or -1.
// Windows keeps just one last-error value per thread, so the code reads it before another system
// call can replace it. Sockets need init_sockets first, which tcp_socket calls itself.
HANDLE handle_of(const File& f) { return reinterpret_cast<HANDLE>(f.native()); }

// Converts in two passes: the first call, given no buffer, answers the length needed and the
// second fills it. Empty text returns early because the API treats a source length of 0 as an
// error.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The reverse of widen, with the same two passes. The length is passed explicitly, so the result
// holds no terminating null.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The errno value of a Windows error code, for the cases callers tell apart.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
      return ENOSPC;
    // Every other code becomes EIO, so a caller that must tell a further case apart needs a new
    // entry here.
    default:
      return EIO;
  }
}

std::string message_of(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

// Call it directly after the failing system call: any call in between may change the value
// GetLastError answers. The exception carries the raw Windows code in the system category, not an
// errno value.
[[noreturn]] void throw_last(const std::string& what) {
  const DWORD code = ::GetLastError();
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

int errno_of_wsa(int code) {
  switch (code) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINTR: return EINTR;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    // Sending after the socket's own write side was shut down counts as a broken pipe, which
    // is_disconnect recognises.
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    default: return EIO;
  }
}

long long filetime_to_unix_100ns(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // FILETIME counts 100 ns steps from 1601; subtracting the steps up to 1970 gives Unix time.
  // Earlier dates come out negative, which file_info allows for.
  return static_cast<long long>(u.QuadPart) - 116444736000000000LL;
}

// Backslashes are special only in front of a quote, so they are counted first and written once the
// next character is known. The argument a\"b (one backslash) becomes "a\\\"b", and an empty
// argument becomes "" so that it still counts as an argument.
std::wstring quote_arg(const std::wstring& arg) {
  // The quoting CommandLineToArgvW and the C runtime undo.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // Doubling keeps the pending backslashes literal, and the one extra escapes the quote
      // itself: 1 pending gives 3, none gives 1.
      out.append(backslashes * 2 + 1, L'\\');
      out += c;
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      out += c;
      backslashes = 0;
    }
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

// ---------------------------------------------------------------- files

void File::close() {
  if (native_ == INVALID) return;
  HANDLE h = reinterpret_cast<HANDLE>(native_);
  // Cleared before the handle is closed, so that even when the close throws, a later close()
  // returns at once and does not close the same handle value twice.
  native_ = INVALID;
  if (!::CloseHandle(h)) throw_last("close failed");
}

// Backup semantics let a directory be opened too; file_info then tells it from a file. Sharing
// delete access lets others rename over or delete the file while it is being read. On failure the
// File is empty and `error`, if given, holds the errno value and the system's text.
File open_for_reading(const fs::path& path, OsError* error) {
  HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (error) *error = {errno_of(code), message_of(code)};
    return File{};
  }
  return File{reinterpret_cast<std::intptr_t>(h)};
}

bool file_info(const File& file, FileInfo& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(file), &info)) return false;
  out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.directory && ::GetFileType(handle_of(file)) == FILE_TYPE_DISK;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const long long t = filetime_to_unix_100ns(info.ftLastWriteTime);
  // Rounds down to whole seconds for times before 1970 as well, so the nanoseconds never turn
  // negative: t = -1 (100 ns before 1970) gives mtime -1 and mtime_nsec 999999900.
  out.mtime = t >= 0 ? t / 10000000 : -((-t + 9999999) / 10000000);
  out.mtime_nsec = (t - out.mtime * 10000000) * 100;
  out.device = info.dwVolumeSerialNumber;
  // The file index identifies a file only within its volume, so compare it together with `device`.
  out.identity = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// Reads from the handle's current position and advances it. Answers 0 at the end of the file, -1
// on failure, and may deliver less than asked: one call is capped at 1 GiB so that the size fits a
// DWORD.
long long read_some(const File& file, char* data, std::size_t size) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handle_of(file), data, want, &n, nullptr)) return -1;
  return static_cast<long long>(n);
}

// Reads at an explicit offset, passed in two 32-bit halves through OVERLAPPED, and repeats until
// `size` bytes are in. Reaching the end of the file early is a failure, and `data` may then be
// partly filled. On a synchronous handle these reads also move the file position that read_some
// uses.
bool read_exact_at(const File& file, std::uint64_t offset, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED ov{};
    const std::uint64_t at = offset + done;
    ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    if (!::ReadFile(handle_of(file), data + done, want, &n, &ov) || n == 0) return false;
    done += n;
  }
  return true;
}

// CREATE_NEW makes the existence check and the creation one step, so two processes cannot both get
// the same name. A name already taken leads to a new random token, up to 100 times; other errors
// throw at once. `created` holds the last name tried, even when this throws.
File create_unique(const fs::path& folder, const std::string& prefix, const std::string& suffix, fs::path& created) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    created = folder / path_from_utf8(prefix + random_token() + suffix);
    // Not inheritable (no SECURITY_ATTRIBUTES); others may read and delete it while it is open.
    HANDLE h = ::CreateFileW(created.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return File{reinterpret_cast<std::intptr_t>(h)};
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
      throw std::system_error(static_cast<int>(code), std::system_category(), "cannot create " + created.string());
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot create a temporary file in " + folder.string());
}

File create_exclusive(const fs::path& path, OsError* error) {
  // CREATE_NEW fails with ERROR_FILE_EXISTS when the name is taken; others may read and delete
  // the file while it is open (a stale lock is taken over by a rename over it).
  HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (error) *error = {errno_of(code), message_of(code)};
    return File{};
  }
  return File{reinterpret_cast<std::intptr_t>(h)};
}

namespace {

// The locked byte lies far past any content (4 GiB), so readers of the file are never blocked.
constexpr DWORD LOCK_OFFSET_HIGH = 1;

// Never waits: a range held through another handle fails at once. `code` is written only on
// failure.
bool lock_byte(HANDLE h, DWORD& code) {
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  ov.OffsetHigh = LOCK_OFFSET_HIGH;
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return true;
  code = ::GetLastError();
  return false;
}

// The range must match the one lock_byte took, with the same offset and length, or the system
// refuses to unlock it.
void unlock_byte(HANDLE h) {
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  ov.OffsetHigh = LOCK_OFFSET_HIGH;
  ::UnlockFileEx(h, 0, 1, 0, &ov);
}

HANDLE open_lock_file(const fs::path& path, DWORD access, DWORD disposition) {
  // Not inheritable (no SECURITY_ATTRIBUTES); others may read, write and delete it meanwhile.
  return ::CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// The lock belongs to the open handle, so it lasts as long as the returned File stays open;
// closing it, or the end of the process, frees the byte. The file is created when missing. `busy`
// tells a lock held by someone else from a real failure.
File lock_exclusive(const fs::path& path, bool* busy, OsError* error) {
  if (busy) *busy = false;
  HANDLE h = open_lock_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (error) *error = {errno_of(code), message_of(code)};
    return File{};
  }
  DWORD code = 0;
  if (!lock_byte(h, code)) {
    ::CloseHandle(h);
    if (busy) *busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
    if (error) *error = {code == ERROR_LOCK_VIOLATION ? EAGAIN : errno_of(code), message_of(code)};
    return File{};
  }
  return File{reinterpret_cast<std::intptr_t>(h)};
}

// Tests by trying to take the lock and giving it back at once. A file that is missing or cannot be
// opened counts as not locked. A lock this process holds through another handle does count, since
// Windows ties locks to handles.
bool locked_elsewhere(const fs::path& path) {
  HANDLE h = open_lock_file(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD code = 0;
  const bool free = lock_byte(h, code);
  if (free) unlock_byte(h);
  ::CloseHandle(h);
  return !free && (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING);
}

// WriteFile may take less than asked, and a single request is capped at 1 GiB, so the loop moves
// on by what was really written. When it throws, part of the data may already be in the file.
void write_all(const File& file, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(handle_of(file), data, want, &n, nullptr)) throw_last("write failed");
    data += n;
    size -= n;
  }
}

// The handle needs write access: FlushFileBuffers fails on one opened only for reading.
void sync_to_disk(const File& file) {
  if (!::FlushFileBuffers(handle_of(file))) throw_last("FlushFileBuffers failed");
}

std::optional<unsigned> permission_bits(const fs::path& path) {
  const DWORD attrs = ::GetFileAttributesW(path.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  // Windows has just the read-only attribute to go by, so only these two values occur; none means
  // the attributes could not be read.
  return (attrs & FILE_ATTRIBUTE_READONLY) ? 0444u : 0644u;
}

// Changes nothing: a mode read with permission_bits is not carried over to another file here.
void set_permission_bits(const File&, unsigned) {}

namespace {

// Rename with POSIX semantics (Windows 10 1709 and later, on NTFS): the target is replaced even
// while readers hold it open with FILE_SHARE_DELETE, as every reader of this program opens files;
// they keep reading the old content. MoveFileExW refuses that case (access denied) for as long as
// a reader holds the file. 0 on success, else the error code.
unsigned rename_posix_semantics(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The rename request has no root directory, so the target must be a full path; a relative one is
  // resolved against the current folder first.
  const std::wstring target = fs::absolute(to, ec).wstring();
  if (ec) return ERROR_INVALID_PARAMETER;
  HANDLE h = ::CreateFileW(from.wstring().c_str(), DELETE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<unsigned>(::GetLastError());
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  // The structure ends in a one-character name array, so adding the name's bytes leaves room for a
  // terminating null, which the zero-filled buffer supplies. FileNameLength counts bytes without
  // it: 20 characters give 40.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.data(), name_bytes);
  // FileRenameInfoEx (22); the headers name it only for newer _WIN32_WINNT targets.
  const auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const BOOL ok = ::SetFileInformationByHandle(h, rename_info_ex, info, static_cast<DWORD>(buffer.size()));
  // Read before CloseHandle, which may replace the last error.
  const unsigned err = ok ? 0u : static_cast<unsigned>(::GetLastError());
  ::CloseHandle(h);
  return err;
}

}  // namespace

ReplaceOps system_replace_ops() {
  ReplaceOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) -> unsigned {
    // Any failure of the first way leads to the second, and its code is dropped; the caller sees
    // only the code MoveFileExW left. Both are raw Windows codes, not errno values.
    if (rename_posix_semantics(from, to) == 0) return 0u;
    // Older systems and other file systems: the classic replace (which a reader can block; the
    // caller retries it).
    if (::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return 0u;
    return static_cast<unsigned>(::GetLastError());
  };
  ops.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  ops.windows = true;
  return ops;
}

RemoveOps system_remove_ops() {
  RemoveOps ops;
  ops.remove = [](const fs::path& path) -> unsigned {
    if (::DeleteFileW(path.wstring().c_str())) return 0u;
    const DWORD code = ::GetLastError();
    // A file that is already gone counts as removed, so removing it twice, or racing with another
    // remover, succeeds.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return 0u;
    return static_cast<unsigned>(code);
  };
  ops.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  ops.windows = true;
  return ops;
}

// Asks the volume that holds the path, found from its mount point, and not the file's own
// attributes. The path must exist: a missing one throws ENOENT.
bool on_read_only_mount(const fs::path& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  if (!fs::exists(abs, ec)) throw std::system_error(ENOENT, std::generic_category(), "no such path " + path.string());
  wchar_t volume[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(abs.wstring().c_str(), volume, MAX_PATH)) throw_last("GetVolumePathNameW");
  DWORD flags = 0;
  if (!::GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    throw_last("GetVolumeInformationW");
  return (flags & FILE_READ_ONLY_VOLUME) != 0;
}

// ---------------------------------------------------------------- processes

std::int64_t current_pid() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

namespace {
// Passes straight through to the system. last_error must be asked before close_handle or any other
// call, since the value belongs to the thread's most recent failure.
class SystemKernel32 final : public Kernel32 {
 public:
  std::uintptr_t open_process(std::uint32_t access, bool inherit, std::uint32_t pid) override {
    return reinterpret_cast<std::uintptr_t>(::OpenProcess(access, inherit ? TRUE : FALSE, pid));
  }
  void close_handle(std::uintptr_t handle) override { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }
  std::uint32_t last_error() override { return ::GetLastError(); }
};
}  // namespace

bool pid_alive(std::int64_t pid) {
  SystemKernel32 k32;
  return pid_alive_windows(pid, k32);
}

// There is no null signal here, so the POSIX probe answers with the Windows one.
bool pid_alive_posix(std::int64_t pid) { return pid_alive(pid); }

ChildExit run_child(const fs::path& program, const std::vector<std::string>& args, const fs::path& working_dir) {
  ChildExit out;
  // The program's name comes first because the child takes the first word of the command line as
  // argv[0]. What is started is decided by the separate program path, so no search path is
  // involved.
  std::wstring cmd = quote_arg(program.wstring());
  for (const auto& a : args) cmd += L" " + quote_arg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Flushed first so that text this process has buffered appears before the child's output on the
  // shared console.
  std::fflush(stdout);
  std::fflush(stderr);
  // No handle inheritance: the child shares the console (it is attached to the same one) and
  // holds nothing else of the launcher.
  if (!::CreateProcessW(program.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        working_dir.wstring().c_str(), &si, &pi)) {
    const DWORD code = ::GetLastError();
    out.error = errno_of(code);
    out.error_text = "[WinError " + std::to_string(code) + "] " + message_of(code) + ": '" + program.string() + "'";
    return out;
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  // Stays 1 if the exit code cannot be read, so such a run does not pass for a success.
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  out.started = true;
  // Exit codes are unsigned on Windows, so a crash shows up as a negative status: 0xC0000005
  // becomes -1073741819.
  out.status = static_cast<int>(code);
  return out;
}

int run_command(const std::vector<std::string>& argv, bool wait) {
  if (argv.empty()) throw std::invalid_argument("no command given");
  std::wstring cmd;
  // quote_arg never returns empty text, so `cmd` is empty only before the first word, and each
  // later word gets one space in front.
  for (const auto& a : argv) cmd += (cmd.empty() ? L"" : L" ") + quote_arg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // With no program path given, the system takes the name from the command line and searches for
  // it. CREATE_NO_WINDOW keeps a console helper's output off this process's console.
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    throw_last("cannot run " + argv[0]);
  ::CloseHandle(pi.hThread);
  DWORD code = 0;
  if (wait) {
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::GetExitCodeProcess(pi.hProcess, &code);
  }
  ::CloseHandle(pi.hProcess);
  // Without `wait` this is still the initial 0. Closing the handle does not end the child; it only
  // lets the system drop its record of the process once it exits.
  return static_cast<int>(code);
}

void open_url(const std::string& url) {
  ::ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// ---------------------------------------------------------------- system

Os current_os() { return Os::windows; }

fs::path executable_path(const char* argv0) {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result equal to the buffer size means the path was cut off, and 0 means failure; both fall
  // back to argv0.
  if (n > 0 && n < buf.size()) {
    buf.resize(n);
    return fs::path(buf);
  }
  std::error_code ec;
  fs::path abs = fs::absolute(argv0 ? argv0 : "orvanta", ec);
  return ec ? fs::path(argv0 ? argv0 : "orvanta") : abs;
}

std::optional<std::string> env(const std::string& name) {
  const std::wstring wname = widen(name);
  // Asked without a buffer, the call counts the terminating null, while the second call does not:
  // "abc" gives 4, then 3. A variable set to nothing gives 1, then 0, and comes back as empty
  // text, not as none.
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got);
  return narrow(value);
}

fs::path path_from_utf8(const std::string& text) { return fs::path(widen(text)); }
std::string path_to_utf8(const fs::path& path) { return narrow(path.wstring()); }

fs::path home_folder() {
  // A variable that is set but empty is treated like an unset one.
  if (auto h = env("USERPROFILE"); h && !h->empty()) return path_from_utf8(*h);
  return {};
}

void use_utf8_console() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

// Windows has no broken-pipe signal; a lost peer already shows up as an error of the send call.
void ignore_broken_pipe() {}

// The C runtime runs the Ctrl+C handler on a thread of its own, at the same time as the rest of
// the program, so whatever it touches must be atomic.
void on_interrupt(void (*handler)(int)) {
  std::signal(SIGINT, handler);
  std::signal(SIGTERM, handler);
}

// Microsoft's localtime_s and gmtime_s take the result first and the time second, the reverse of
// the C11 order.
std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

// The classic locale keeps month and day names in English whatever the user's settings. `out` is
// cleared first, so fields the format does not name stay 0, and it is overwritten even when the
// answer is false.
bool parse_tm(const std::string& text, const char* format, std::tm& out) {
  out = {};
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::get_time(&out, format);
  if (in.fail()) return false;
  // Peeking past the last character sets the end flag, which tells a full match from leftover
  // text: "2024-01-02x" read by "%Y-%m-%d" answers false. It comes after the fail() test because a
  // peek at the end can set the fail flag too.
  in.peek();
  return in.eof();
}

std::string os_identifier() { return "win32"; }

// ---------------------------------------------------------------- sockets

void init_sockets() {
  // Winsock must be started before the first socket call; the flag makes that happen once, even
  // when several threads arrive together.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

Socket tcp_socket() {
  init_sockets();
  // WSA_FLAG_NO_HANDLE_INHERIT: the close-on-exec of Windows sockets.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? INVALID_SOCKET_VALUE : static_cast<Socket>(s);
}

// accept has no option against inheritance, so the flag is cleared afterwards. The socket returned
// is blocking, whatever mode the listener is in.
Socket accept_connection(Socket listener) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return INVALID_SOCKET_VALUE;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long off = 0;
  ::ioctlsocket(s, FIONBIO, &off);  // accepted sockets inherit the listener's non-blocking mode
  return static_cast<Socket>(s);
}

void close_socket(Socket s) {
  if (s != INVALID_SOCKET_VALUE) ::closesocket(static_cast<SOCKET>(s));
}

// Ends only the sending side: the peer sees the end of the stream, while data it still sends can
// be received.
void shutdown_write(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }

bool set_nonblocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &mode) == 0;
}

bool loopback_port_in_use(int port) {
  const Socket fd = tcp_socket();
  if (fd == INVALID_SOCKET_VALUE) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close_socket(fd);
  return rc == 0;
}

// Errors and hang-ups also count as ready, so true means the next call will not block, not that it
// will succeed. A timeout and a failed poll both give false; a negative timeout waits without
// limit.
bool wait_ready(Socket s, Ready what, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = what == Ready::read ? POLLRDNORM : POLLWRNORM;
  return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

long long send_some(Socket s, const char* data, std::size_t size) {
  const int n = ::send(static_cast<SOCKET>(s), data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Answers 0 when the peer has closed its side in an orderly way, -1 on error; last_socket_error
// then gives the cause.
long long recv_some(Socket s, char* data, std::size_t size) {
  const int n = ::recv(static_cast<SOCKET>(s), data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Translates the thread's last Winsock code into the errno values that the tests below compare, so
// pass them this result and never a raw WSA code: WSAECONNRESET becomes ECONNRESET, which
// is_disconnect accepts.
int last_socket_error() { return errno_of_wsa(::WSAGetLastError()); }
bool is_would_block(int err) { return err == EWOULDBLOCK || err == EAGAIN; }
bool is_interrupted(int err) { return err == EINTR; }
bool is_disconnect(int err) { return err == EPIPE || err == ECONNRESET || err == ECONNABORTED; }
std::string socket_error_text(int err) { return std::strerror(err); }

void quiet_broken_pipe_on_this_thread() {}

void send_file(Socket s, const File& file, std::uint64_t size, int stall_ms) {
  // TransmitFile sends from the file's current position and needs a blocking socket: the stall
  // limit becomes the socket's send timeout for the call. Files beyond its 2 GiB limit, and an
  // empty file, take the read/send loop.
  std::uint64_t sent = 0;
  // Size 0 must stay out of this branch because TransmitFile takes it to mean the whole file.
  if (size > 0 && size < 0x7FFFFFFEull) {
    set_nonblocking(s, false);
    DWORD timeout = static_cast<DWORD>(stall_ms);
    ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    LARGE_INTEGER zero{};
    ::SetFilePointerEx(handle_of(file), zero, nullptr, FILE_BEGIN);
    const BOOL ok = ::TransmitFile(static_cast<SOCKET>(s), handle_of(file), static_cast<DWORD>(size), 0, nullptr, nullptr, 0);
    // Taken before set_nonblocking, whose own socket call could replace the error. The socket is
    // left non-blocking on success and failure alike, while the send timeout stays set on it.
    const int err = ok ? 0 : last_socket_error();
    set_nonblocking(s, true);
    if (!ok) throw SendError{err};
    return;
  }
  char buf[64 * 1024];
  while (sent < size) {
    const long long n = read_some(file, buf, sizeof buf);
    if (n <= 0) break;
    send_all(s, buf, static_cast<std::size_t>(n), stall_ms);
    sent += static_cast<std::uint64_t>(n);
  }
}

}  // namespace orvanta::platform

#endif  // _WIN32
