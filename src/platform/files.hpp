// Files as the operating system sees them: open handles, exclusive creation of uniquely named
// temporaries, durable writes, permission bits, rename over an existing file (with the retry a
// Windows sharing violation needs) and the read-only mount test. Everything above this layer
// works with std::filesystem and these calls only. All functions are thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvanta::platform {

// An open file; closed on destruction. `native` is a descriptor on POSIX systems and a HANDLE
// on Windows (pointer-sized, so no handle is truncated).
class File {
 public:
  File() = default;
  explicit File(std::intptr_t native) : native_(native) {}
  File(File&& o) noexcept : native_(o.release()) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool valid() const { return native_ != INVALID; }
  std::intptr_t native() const { return native_; }
  std::intptr_t release() { std::intptr_t n = native_; native_ = INVALID; return n; }
  // Closes now; throws std::system_error when the close reports an error (a late write error).
  void close();

  static constexpr std::intptr_t INVALID = -1;

 private:
  std::intptr_t native_ = INVALID;
};

// What an open file is.
struct FileInfo {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;       // seconds since the Unix epoch
  std::int64_t mtime_nsec = 0;  // sub-second part, where the platform has one
  std::uint64_t device = 0;     // with `identity`: tells a replaced file from the old one
  std::uint64_t identity = 0;   // inode (or file index)
};

// The reason a call failed: the system's error number (errno values on every platform, mapped
// from Windows codes where one exists) and its text.
struct OsError {
  int code = 0;
  std::string text;
  bool not_found() const;  // no such file or folder (also: a path part is not a folder)
};

// Opens an existing file for reading. Never blocks on a FIFO or device; the handle is not
// inherited by child processes.
File open_for_reading(const std::filesystem::path& path, OsError* error = nullptr);
// Information about an open file; false when the system cannot tell.
bool file_info(const File& file, FileInfo& out);
// Reads up to `size` bytes at the current position: the count, 0 at end, -1 on error.
long long read_some(const File& file, char* data, std::size_t size);
// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool read_exact_at(const File& file, std::uint64_t offset, char* data, std::size_t size);

// Random characters for unique temporary names ([a-z0-9_], `length` of them).
std::string random_token(std::size_t length = 8);
// Creates and opens for writing a new file "<prefix><token><suffix>" in `folder` that did not
// exist before (owner read-write only, not inherited by children). Throws std::system_error.
File create_unique(const std::filesystem::path& folder, const std::string& prefix,
                   const std::string& suffix, std::filesystem::path& created);
// Creates and opens for writing the file `path` only when nothing exists there yet (O_EXCL,
// CREATE_NEW): of several processes racing for one name exactly one succeeds. Owner read-write
// (others may read), not inherited by children. An invalid File when it fails; `error` then says
// why (code EEXIST when the name was taken).
File create_exclusive(const std::filesystem::path& path, OsError* error = nullptr);
// Writes all bytes; throws std::system_error.
void write_all(const File& file, const char* data, std::size_t size);
// Opens (creating when missing) `path` and takes an exclusive lock on it without waiting. The
// lock lasts while the returned File stays open and ends with the process however it ends (the
// kernel frees it): liveness that follows the holder, not a pid that may be reused. POSIX: an
// open-file-description lock (fcntl F_OFD_SETLK) where the system has one, else a record lock
// (F_SETLK); Windows: LockFileEx on one byte far past any content, so that the file stays
// readable. An invalid File when the lock is not taken: `busy` is then true when another holder
// has it, and `error` says why otherwise. Not inherited by children.
File lock_exclusive(const std::filesystem::path& path, bool* busy = nullptr, OsError* error = nullptr);
// Whether some other holder has the lock of lock_exclusive on `path` now; false when the file is
// missing or cannot be opened. Asks without taking the lock where the system allows (POSIX);
// on Windows it takes and drops it at once, so a taker should retry briefly before giving up.
bool locked_elsewhere(const std::filesystem::path& path);

// Forces the file's content to stable storage (fsync; F_FULLFSYNC on Apple systems, where fsync
// leaves the data in the drive's cache; FlushFileBuffers on Windows). Throws std::system_error.
void sync_to_disk(const File& file);
// Permission bits of an existing path, none when it does not exist. Windows has no such bits:
// there the answer is 0644, or 0444 for a read-only file.
std::optional<unsigned> permission_bits(const std::filesystem::path& path);
// Gives an open file permission bits (no-op on Windows). Throws std::system_error.
void set_permission_bits(const File& file, unsigned mode);

// The steps of a rename over an existing target, replaceable in tests.
struct ReplaceOps {
  // One attempt: 0 on success, else the platform's error code (errno, or GetLastError()).
  std::function<unsigned(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(double seconds)> sleep;
  bool windows = false;  // whether error codes are Windows codes that a retry may cure
};
ReplaceOps system_replace_ops();

inline constexpr int REPLACE_RETRIES = 10;
inline constexpr double REPLACE_RETRY_SLEEP = 0.25;
// Renames `from` over `to`, replacing it. On Windows an access-denied (5) or sharing violation
// (32), which a reader holding the target open causes, is retried up to REPLACE_RETRIES times,
// REPLACE_RETRY_SLEEP seconds apart; any other error, and every error elsewhere, raises at once.
// Throws std::system_error with the text "cannot replace <to>".
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  const ReplaceOps& ops = system_replace_ops());

// The steps of removing a file, replaceable in tests.
struct RemoveOps {
  // One attempt: 0 on success or when nothing is there, else the platform's error code.
  std::function<unsigned(const std::filesystem::path& path)> remove;
  std::function<void(double seconds)> sleep;
  bool windows = false;  // whether error codes are Windows codes that a retry may cure
};
RemoveOps system_remove_ops();
// Removes `path` (a missing file is no error). On Windows an access-denied (5) or sharing
// violation (32), which a reader holding the file open causes, is retried like a replace
// (REPLACE_RETRIES times, REPLACE_RETRY_SLEEP seconds apart). False when it could not be removed.
bool remove_file(const std::filesystem::path& path, const RemoveOps& ops = system_remove_ops());

// Whether `path` lies on a file system mounted read-only. Throws std::system_error when the
// system cannot tell.
bool on_read_only_mount(const std::filesystem::path& path);

}  // namespace orvanta::platform
