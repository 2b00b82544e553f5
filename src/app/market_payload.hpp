// One market's payload for GET /api/market: the market's member of the category file the
// generator wrote (ff_data/data_<slug>.json), found through the index of ff_data/config.js, so
// the page can draw a market without fetching and parsing the whole category file. The category
// files stay as they are; the answer carries the member's text byte for byte.
//
// Thread safety: MarketPayloadStore is shared by all connection threads; one mutex guards its
// caches and is never held while a file is read or a body is compressed. Every cache entry is
// keyed by the stamp of the file it came from (device, inode, modification time in nanoseconds,
// size) and by the config's dataVersion, so a refresh that replaces the files is picked up at
// the next request.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace orvanta::app {

// A member of a JSON object's top level: its decoded name and the byte range of its value.
struct MemberSpan {
  std::string name;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The members of `text`, which must be one JSON object (white space around it allowed), in file
// order. nullopt when the text is not structurally one object: an unterminated string, brackets
// that do not match, a missing ":" or ",", or anything after the closing brace. Values are
// skipped by structure only (scalars are not validated).
std::optional<std::vector<MemberSpan>> top_level_members(std::string_view text);

// True when an Accept-Encoding header value admits gzip ("gzip", "x-gzip" or "*" without q=0;
// an explicit "gzip;q=0" refuses it even when "*" is listed).
bool accepts_gzip(std::string_view accept_encoding);

// gzip member (RFC 1952) of `data`; throws std::runtime_error when zlib fails.
std::string gzip_compress(std::string_view data, int level = 6);
// The inverse, for tests and benchmarks; nullopt on a corrupt stream.
std::optional<std::string> gzip_decompress(std::string_view data);

// Market keys: 1 to 64 characters from lower-case letters, digits and "_".
bool is_valid_market_key(std::string_view key);

// Which members of a market payload an answer carries. `Chart`: what the header and the price
// chart need, that is everything except the heavy series (`daily_oi_series`,
// `calendar_spread_series`, `cot_series` and the continuous record's `seasonal_history`);
// `Panels`: only those heavy series (the continuous record holding only `seasonal_history`).
// `Head`: the chart part with the continuous record's `history` and `total_volume_series` cut to
// their last HEAD_ROWS elements, what a first daily view draws (a few tens of kilobytes instead of
// megabytes; the page asks for the whole payload once its first candles stand).
// Members keep their order and their text (kept array elements too, joined by ", ").
enum class MarketPart { Whole, Chart, Panels, Head };
inline constexpr std::size_t HEAD_ROWS = 320;
// "chart", "panels", "head", or absent for the whole payload; nullopt for any other value.
std::optional<MarketPart> parse_market_part(std::optional<std::string_view> value);
// The last `n` elements of `array_text` (one JSON array) as an array's text; nullopt when the text
// is not structurally one array.
std::optional<std::string> last_array_elements(std::string_view array_text, std::size_t n);
// The part of one payload's text; nullopt when the text is not one JSON object.
std::optional<std::string> market_part_text(std::string_view payload, MarketPart part);

struct MarketAnswer {
  int status = 200;
  std::string error;                        // set when status != 200
  std::shared_ptr<const std::string> body;  // the JSON answer (gzip bytes when `gzipped`)
  bool gzipped = false;
};

class MarketPayloadStore {
 public:
  // `data_folder` is the ff_data folder (absolute, or relative to the working directory).
  explicit MarketPayloadStore(std::filesystem::path data_folder);

  // {"key": key, "dataVersion": "...", "market": <the member's text, or the part asked for>},
  // gzip-compressed when `gzip` is set. 404 for a key the index does not list or the data file does not hold, and
  // for a missing config.js or category file; 500 for a file that cannot be read or is not one
  // JSON object.
  MarketAnswer answer(std::string_view key, bool gzip, MarketPart part = MarketPart::Whole) const;

  // The market the page opens on and its head (MarketPart::Head, identity), for writing into the
  // page: `wanted` when the index lists it (the market the browser showed last), else the
  // config's firstKey. `first_key` is the config's firstKey either way ("" when it names none).
  // nullopt without complete data or when the market's head cannot be answered.
  struct Opening {
    std::string first_key;
    std::string key;
    std::shared_ptr<const std::string> head;
  };
  std::optional<Opening> opening(std::string_view wanted) const;

  // Bytes held by the caches (bench and tests).
  std::size_t cached_bytes() const;

  // What the caches know a file's content by: device, inode, size, modification time.
  struct Stamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  struct ConfigIndex {
    Stamp stamp;
    bool complete = false;
    std::string data_version;
    std::string first_key;  // "firstKey", when it is a valid key
    std::map<std::string, std::string, std::less<>> slug_of;  // market key -> category slug
  };
  struct CategoryIndex {
    Stamp stamp;
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> spans;
  };
  struct Cached {
    Stamp stamp;
    std::string data_version;
    std::shared_ptr<const std::string> body;
  };

  // config.js's index, read again only when the file changed; a failure is the answer to give.
  std::variant<std::shared_ptr<const ConfigIndex>, MarketAnswer> load_config() const;
  // answer() for a key already checked, with the index already read.
  MarketAnswer answer_from(const ConfigIndex& config, std::string_view key, bool gzip, MarketPart part) const;

  std::filesystem::path folder_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const ConfigIndex> config_;
  mutable std::map<std::string, std::shared_ptr<const CategoryIndex>, std::less<>> categories_;
  // The gzip body per market asked for in that form, and the identity body of heads (a few tens
  // of kilobytes each). The identity body of the other parts is read from the category file by
  // its span at each request (a positioned read of the member's bytes), so the launcher does not
  // hold a second copy of the data files in memory.
  mutable std::map<std::string, Cached, std::less<>> gzip_;
};

}  // namespace orvanta::app
