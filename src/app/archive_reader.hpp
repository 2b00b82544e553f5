// A read-only connection to the archive with one read transaction open for its lifetime, for the
// API routes that read it beside a refresh (/api/curve, /api/continuous). Not thread-safe: one
// per request.
#pragma once
#include <filesystem>
#include <string>

struct sqlite3;

namespace orvanta::app {

class ArchiveReader {
 public:
  // No file: not open and no problem (nothing archived yet). A file that cannot be opened or
  // read now: not open, with SQLite's reason. `pragmas` (SQL run before the transaction begins)
  // tunes the connection for its reads.
  ArchiveReader(const std::filesystem::path& db, int busy_timeout_ms, const char* pragmas = nullptr);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  bool open() const { return db_ && problem_.empty(); }
  const std::string& problem() const { return problem_; }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::string problem_;
};

}  // namespace orvanta::app
