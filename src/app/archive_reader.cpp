/*
 * Opens the SQLite archive read-only and begins a transaction that the destructor ends, so queries
 * made through the handle share one view of the data. A missing file leaves both handle and
 * problem empty, while a failed open or BEGIN records SQLite's message.
 */
#include "app/archive_reader.hpp"

#include <sqlite3.h>

#include "platform/system.hpp"

namespace orvanta::app {

ArchiveReader::ArchiveReader(const std::filesystem::path& db, int busy_timeout_ms, const char* pragmas) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db, ec)) return;
  if (sqlite3_open_v2(platform::path_to_utf8(db).c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails; its message is copied before the
    // close that frees it.
    problem_ = db_ ? sqlite3_errmsg(db_) : "cannot open the archive";
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  // A refresh commits its one transaction in well under this; waiting beats failing.
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  if (pragmas) sqlite3_exec(db_, pragmas, nullptr, nullptr, nullptr);
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) problem_ = sqlite3_errmsg(db_);
}

ArchiveReader::~ArchiveReader() {
  if (!db_) return;
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
}

}  // namespace orvanta::app
