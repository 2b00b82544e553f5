/*
 * Replaces files by writing a uniquely named temporary in the target's folder and renaming it over
 * the target. write_atomic streams the body through FdBuf and forces it to disk before the rename,
 * and it passes errors on. merge_json_file reads the current object, overlays the new fields and
 * renames without a disk sync, swallowing errors. The two writers name their temporaries
 * differently, and each sweep removes old leftovers of one kind. Merges are serialised by one
 * mutex; write_atomic takes no lock, so among concurrent writers of one path the last rename wins.
 */
#include "core/atomic_file.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace orvanta::core {
namespace {

// A streambuf that writes straight into an open file, so multi-megabyte bodies are never held
// in memory whole.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(const platform::File& file) : file_(file) { setp(buf_, buf_ + sizeof buf_); }
  int sync() override { flush_buf(); return 0; }
  void flush_buf() {
    platform::write_all(file_, pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(buf_, buf_ + sizeof buf_);
  }
 protected:
  // Runs when the buffer is full; the flush makes room, so storing the pending character cannot go
  // past the end.
  int_type overflow(int_type ch) override {
    flush_buf();
    if (ch != traits_type::eof()) { *pptr() = static_cast<char>(ch); pbump(1); }
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Pending bytes go out first to keep the order. With 65,000 of 65,536 bytes used, a 1,000-byte
    // piece exceeds the 536 left, so the buffer is flushed and the piece copied in; a 70,000-byte
    // piece would not fit even then and is written directly.
    if (n > static_cast<std::streamsize>(epptr() - pptr())) {
      flush_buf();
      if (n >= static_cast<std::streamsize>(sizeof buf_)) { platform::write_all(file_, s, static_cast<size_t>(n)); return n; }
    }
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
 private:
  // Held by reference, so the file must outlive the buffer.
  const platform::File& file_;
  char buf_[1 << 16];
};

// Held from the read to the rename, so two merges in this process cannot each start from the same
// old content and lose the other's fields.
std::mutex g_merge_mutex;

}  // namespace

void replace_with_retry(const fs::path& tmp, const fs::path& path) { platform::replace_file(tmp, path); }

void write_atomic(const fs::path& path, const std::function<void(std::ostream&)>& write_body) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Read before the rename, while the path still names the old file.
  const unsigned mode = platform::permission_bits(path).value_or(0644);
  fs::path tmp;
  // Created in the target's own folder because a rename cannot cross file systems.
  platform::File file = platform::create_unique(dir, ".tmp_", ".part", tmp);
  try {
    {
      FdBuf buf(file);
      std::ostream os(&buf);
      // An ostream catches what its buffer throws and just sets badbit. With badbit in the mask
      // the exception is rethrown, so a failed write reaches the catch below instead of letting a
      // short file be renamed.
      os.exceptions(std::ios::badbit);
      write_body(os);
      // Destroying an ostream does not flush it, so without this call the last bytes, up to 64
      // KiB, would be missing from the file.
      buf.flush_buf();
    }
    platform::sync_to_disk(file);
    platform::set_permission_bits(file, mode);
    file.close();
    replace_with_retry(tmp, path);
  } catch (...) {
    // The handle is let go before the removal, since Windows may refuse to delete an open file.
    // The error_code form of remove keeps a failed cleanup from hiding the original exception.
    file = platform::File{};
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
    // The length test requires at least one character between prefix and suffix and keeps the
    // suffix position from wrapping below zero. ".tmp_a.part" has 11 characters against 10 and
    // goes on; ".tmp_.part" has exactly 10 and is skipped.
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    auto mtime = fs::last_write_time(it->path(), e2);
    // Also covers a file that vanished after it was listed, for instance one just renamed into
    // place.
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
  std::string text;
  std::error_code ec;
  // Sized once, with 64 bytes to spare: the JSON reader, which reads past the end of its text in
  // blocks, then reads a data file in place instead of copying it.
  if (const auto size = fs::file_size(path, ec); !ec) text.reserve(static_cast<std::size_t>(size) + 64);
  // The last block is usually short: read reports failure at end of file, but gcount is still
  // positive, so those bytes are appended too.
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return false;
  // Assigned only after a complete read, so on failure the caller's string keeps its old value.
  out = std::move(text);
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
      // With exceptions turned off, broken JSON gives a discarded value that is not an object, so
      // the merge starts from {}.
      auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
      if (parsed.is_object()) current = std::move(parsed);
    }
    // The merge is shallow: a nested object is replaced whole. {"a":1,"b":2} with {"b":3,"c":4}
    // becomes {"a":1,"b":3,"c":4}; known keys keep their place and new ones go last.
    for (auto& [k, v] : fields.items()) current[k] = v;
    const std::string body = dump_json(current);
    {
      platform::File file = platform::create_unique(dir, ".progress_", ".tmp", tmp);
      // Setting the permission bits is best effort; a failure here does not stop the merge.
      try {
        platform::set_permission_bits(file, 0644);
      } catch (...) {
      }
      platform::write_all(file, body.data(), body.size());
      file.close();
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
