// The year digests of the archive step (table archive_year_digest). Every refresh re-sends up to
// twenty years of rows the archive already holds exactly, and finding them by reading the stored
// rows back dominated the archive step over a full archive. So when the step has written a
// market's series it records, per year of the fresh rows, their count and a 128-bit digest of
// their cells. The next step digests its fresh rows the same way: a year whose count and digest
// are the recorded ones holds rows the archive stored exactly last time and nothing has written
// since, and is passed over; the other years (usually the first, which the capped fresh window
// cuts anew each day, and the latest) are compared with the stored rows as before. Whatever else
// writes or deletes rows of a series (the upserts by market, the purges) drops the digests it
// may have made stale.
#include <sqlite3.h>

#include "generator/archive_rows.hpp"

namespace orvanta::generator::archive::detail {

void RowDigest::add(const std::vector<Cell>& cells) {
  word(0x526f77ULL << 40 | cells.size());
  for (const Cell& c : cells) {
    word(static_cast<std::uint64_t>(c.kind) << 56);
    switch (c.kind) {
      case Cell::Kind::Absent:
      case Cell::Kind::Null: break;
      case Cell::Kind::Bool:
      case Cell::Kind::Int: word(static_cast<std::uint64_t>(c.i)); break;
      case Cell::Kind::Real: {
        std::uint64_t bits;
        std::memcpy(&bits, &c.d, sizeof bits);
        word(bits);
        break;
      }
      case Cell::Kind::Text: text(c.text); break;
      case Cell::Kind::Nested: text(core::dump_json(*c.nested)); break;
    }
  }
  ++rows_;
}

void RowDigest::text(std::string_view t) {
  word(t.size());
  std::size_t i = 0;
  for (; i + 8 <= t.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    word(w);
  }
  if (i < t.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, t.data() + i, t.size() - i);
    word(w);
  }
}

void drop_digests(Connection& c, std::string_view series, std::string_view key) {
  Statement st(c.handle(), key.empty() ? "DELETE FROM archive_year_digest WHERE series = ?"
                                       : "DELETE FROM archive_year_digest WHERE series = ? AND market_key = ?");
  st.bind_text(1, series);
  if (!key.empty()) st.bind_text(2, key);
  st.step();
}

YearDigests::YearDigests(Connection& c, const char* series)
    : series_(series),
      recorded_(c.handle(), "SELECT year, rows, digest FROM archive_year_digest WHERE series = ? AND market_key = ?"),
      record_(c.handle(), "INSERT OR REPLACE INTO archive_year_digest (series, market_key, year, rows, digest) "
                          "VALUES (?, ?, ?, ?, ?)") {}

void YearDigests::mark_recorded(std::string_view key, std::vector<FreshYear>& years) {
  recorded_.reset();
  recorded_.bind_text_ref(1, series_);
  recorded_.bind_text_ref(2, key);
  sqlite3_stmt* st = recorded_.get();
  while (recorded_.step()) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const std::string_view year(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    for (FreshYear& y : years) {
      if (y.year != year) continue;
      const void* digest = sqlite3_column_blob(st, 2);
      y.recorded = sqlite3_column_int64(st, 1) == static_cast<std::int64_t>(y.end - y.begin) && digest &&
                   sqlite3_column_bytes(st, 2) == static_cast<int>(sizeof(Digest)) &&
                   std::memcmp(digest, y.digest.data(), sizeof(Digest)) == 0;
    }
  }
  recorded_.reset();  // the read is finished before any write
}

void YearDigests::record(std::string_view key, const FreshYear& y) {
  record_.reset();
  record_.bind_text_ref(1, series_);
  record_.bind_text_ref(2, key);
  record_.bind_text_ref(3, y.year);
  sqlite3_bind_int64(record_.get(), 4, static_cast<sqlite3_int64>(y.end - y.begin));
  sqlite3_bind_blob(record_.get(), 5, y.digest.data(), sizeof(Digest), SQLITE_TRANSIENT);
  record_.step();
}

}  // namespace orvanta::generator::archive::detail
