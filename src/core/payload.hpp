// A market's payload as the category files hold it, with its row series held as Rows and the
// rest as JSON: the three long series of its continuous contract (price history, summed volume,
// seasonal history) and the four array parts of its top level (contract board, open interest,
// calendar spread, COT). Written, it is byte for byte the JSON payload it stands for.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/rows.hpp"

namespace orvanta::core {

struct Payload {
  // The payload without the rows held below: each held part keeps its place in `fields` as a
  // null member (the series in its "continuous_contract" object, the parts at its top level).
  // A member that is no array is not held: it stays in `fields` as it is.
  json fields = json::object();
  // The continuous contract's series.
  std::optional<Rows> history;       // "history"
  std::optional<Rows> total_volume;  // "total_volume_series"
  std::optional<Rows> seasonal;      // "seasonal_history"
  // The top-level parts.
  std::optional<Rows> contracts;        // "contracts"
  std::optional<Rows> daily_oi;         // "daily_oi_series"
  std::optional<Rows> calendar_spread;  // "calendar_spread_series"
  std::optional<Rows> cot;              // "cot_series"

  // The series and parts moved out of a JSON payload (those that are arrays).
  static Payload from_json(json&& payload);
  static Payload from_json(const json& payload) { return from_json(json(payload)); }
  json to_json() const;
  // Appends the payload's JSON text exactly as write_json writes the JSON payload.
  void append_json(std::string& out) const;

  // The rows, or an empty series when the payload holds none.
  const Rows& history_rows() const;
  const Rows& total_volume_rows() const;
  const Rows& seasonal_rows() const;
  const Rows& contracts_rows() const;
  const Rows& daily_oi_rows() const;
  const Rows& calendar_spread_rows() const;
  const Rows& cot_rows() const;
  // The "continuous_contract" object of `fields`, or an empty object.
  const json& continuous_contract() const;
};

inline constexpr std::string_view HISTORY_KEY = "history";
inline constexpr std::string_view TOTAL_VOLUME_KEY = "total_volume_series";
inline constexpr std::string_view SEASONAL_KEY = "seasonal_history";
inline constexpr std::string_view CONTRACTS_KEY = "contracts";
inline constexpr std::string_view DAILY_OI_KEY = "daily_oi_series";
inline constexpr std::string_view CALENDAR_SPREAD_KEY = "calendar_spread_series";
inline constexpr std::string_view COT_KEY = "cot_series";

// Market key -> payload, in file order (a category file).
using CategoryPayloads = std::vector<std::pair<std::string, Payload>>;
// Category name -> its payloads, in order (what the write phase holds for every market).
using PayloadsByCategory = std::vector<std::pair<std::string, CategoryPayloads>>;

// The payloads of a JSON object market key -> payload (a category file's content); non-object
// members are kept as payloads whose fields are that value.
CategoryPayloads category_payloads_from_json(json&& object);
// A JSON object category -> market key -> payload, as PayloadsByCategory.
PayloadsByCategory payloads_from_json(const json& by_cat);
json payloads_to_json(const PayloadsByCategory& by_cat);

// Reads a category file's text (an object market key -> payload) straight into payloads, the
// held series and parts built as Rows without a JSON value in between. Nullopt on invalid JSON; a root
// that is no object gives an empty list and `root_is_object` false.
std::optional<CategoryPayloads> parse_category_payloads(const std::string& text, bool* root_is_object = nullptr);

// The same for several files in a row, keeping the reader's buffers (sized for the largest file
// so far) between them instead of allocating and touching them anew for each file.
class CategoryFileReader {
 public:
  CategoryFileReader();
  ~CategoryFileReader();
  CategoryFileReader(const CategoryFileReader&) = delete;
  CategoryFileReader& operator=(const CategoryFileReader&) = delete;
  std::optional<CategoryPayloads> parse(const std::string& text, bool* root_is_object = nullptr);

 private:
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
};
// Appends the category file's text (the object market key -> payload) as write_json writes it.
void append_category_payloads(std::string& out, const CategoryPayloads& payloads);

}  // namespace orvanta::core
