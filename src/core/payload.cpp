#include "core/payload.hpp"

#include "core/json_dom.hpp"

namespace orvanta::core {
namespace {

const Rows kNoRows;
const json kEmptyObject = json::object();

using HeldMember = std::optional<Rows> Payload::*;

// Which of the payload's series a member of the continuous contract is, if any.
HeldMember series_member(std::string_view key) {
  if (key == HISTORY_KEY) return &Payload::history;
  if (key == TOTAL_VOLUME_KEY) return &Payload::total_volume;
  if (key == SEASONAL_KEY) return &Payload::seasonal;
  return nullptr;
}

// Which of the payload's parts a member of its top level is, if any.
HeldMember part_member(std::string_view key) {
  if (key == CONTRACTS_KEY) return &Payload::contracts;
  if (key == DAILY_OI_KEY) return &Payload::daily_oi;
  if (key == CALENDAR_SPREAD_KEY) return &Payload::calendar_spread;
  if (key == COT_KEY) return &Payload::cot;
  return nullptr;
}

// The held rows of member `key` (a null member of `fields` standing for them), or null.
const Rows* held_rows(const Payload& p, HeldMember member, const json& value) {
  return member && (p.*member) && value.is_null() ? &*(p.*member) : nullptr;
}

#ifdef ORVANTA_HAVE_SIMDJSON
// Reads a category file's DOM into payloads: every value as nlohmann builds it, except the held
// series and parts of each payload, which become Rows without a JSON value in between. A
// repeated key keeps its first position and its last value, as everywhere else.
class PayloadReader {
 public:
  detail::DomConverter converter;

  CategoryPayloads category(simdjson::dom::object root) {
    CategoryPayloads out;
    detail::MemberPlacer place(out, root.size());
    for (simdjson::dom::key_value_pair member : root) place.put(member.key, payload(member.value));
    return out;
  }

 private:
  Payload payload(simdjson::dom::element e) {
    Payload p;
    simdjson::dom::object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS) {
      p.fields = converter.convert(e);
      return p;
    }
    detail::MemberPlacer place(p.fields.get_ref<json::object_t&>(), obj.size());
    for (simdjson::dom::key_value_pair member : obj) {
      if (member.key == "continuous_contract") {
        // A repeated continuous contract replaces the series of the earlier one.
        p.history.reset();
        p.total_volume.reset();
        p.seasonal.reset();
        place.put(member.key, continuous_contract(member.value, p));
      } else if (auto part = part_member(member.key)) {
        held(place, member, p.*part);
      } else {
        place.put(member.key, converter.convert(member.value));
      }
    }
    return p;
  }

  // A member that may be held as rows: an array becomes `rows` and the member stays, as a null,
  // to keep its place; a later non-array value of a repeated key replaces the rows.
  void held(detail::MemberPlacer<json::object_t>& place, simdjson::dom::key_value_pair member, std::optional<Rows>& rows_out) {
    simdjson::dom::array arr;
    if (member.value.get_array().get(arr) == simdjson::SUCCESS) {
      rows_out.emplace(rows(arr));
      place.put(member.key, json());
    } else {
      rows_out.reset();
      place.put(member.key, converter.convert(member.value));
    }
  }

  json continuous_contract(simdjson::dom::element e, Payload& p) {
    simdjson::dom::object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS) return converter.convert(e);
    json out = json::object();
    detail::MemberPlacer place(out.get_ref<json::object_t&>(), obj.size());
    for (simdjson::dom::key_value_pair member : obj) {
      if (auto series = series_member(member.key)) held(place, member, p.*series);
      else place.put(member.key, converter.convert(member.value));
    }
    return out;
  }

  Rows rows(simdjson::dom::array arr) {
    Rows out;
    const std::size_t n = arr.size();
    std::size_t per_row = 8;
    for (simdjson::dom::element first : arr) {
      simdjson::dom::object o;
      if (first.get_object().get(o) == simdjson::SUCCESS) per_row = o.size();
      break;
    }
    out.reserve(n, per_row);
    // Keys of the series by their text, looked up once per distinct spelling; a row's members
    // nearly always come in the previous row's order, so each position remembers its last key.
    std::vector<std::pair<std::string_view, Rows::Key>> keys;
    std::vector<std::pair<std::string_view, Rows::Key>> by_position;
    auto key_of = [&](std::string_view name, std::size_t position) {
      if (position < by_position.size() && by_position[position].first == name) return by_position[position].second;
      Rows::Key found = Rows::NO_KEY;
      for (const auto& [k, v] : keys)
        if (k == name) found = v;
      if (found == Rows::NO_KEY) {
        found = out.add_key(name);
        keys.emplace_back(name, found);
      }
      if (position >= by_position.size()) by_position.resize(position + 1);
      by_position[position] = {name, found};
      return found;
    };
    for (simdjson::dom::element item : arr) {
      simdjson::dom::object o;
      if (item.get_object().get(o) != simdjson::SUCCESS) {
        out.push_json(converter.convert(item));
        continue;
      }
      out.begin_row();
      const std::size_t row = out.size() - 1;
      // The keys already in this row, as bits (a repeated key keeps its first place and takes
      // its last value); keys past 63 are checked by a scan.
      std::uint64_t seen = 0;
      std::size_t position = 0;
      for (simdjson::dom::key_value_pair member : o) {
        const Rows::Key k = key_of(member.key, position++);
        const bool repeated = k < 64 ? (seen >> k) & 1u : out.has(row, k);
        if (repeated) {
          out.set(row, k, converter.convert(member.value));
          continue;
        }
        if (k < 64) seen |= std::uint64_t{1} << k;
        add(out, k, member.value);
      }
    }
    return out;
  }

  void add(Rows& out, Rows::Key k, simdjson::dom::element v) {
    using simdjson::dom::element_type;
    switch (v.type()) {
      case element_type::INT64: {
        const std::int64_t i = v.get_int64().value_unsafe();
        if (i < 0) {
          out.add(k, static_cast<long long>(i));
        } else {
          if (i == 0) converter.saw_integer_zero = true;
          out.add_unsigned(k, static_cast<std::uint64_t>(i));
        }
        return;
      }
      case element_type::UINT64: out.add_unsigned(k, v.get_uint64().value_unsafe()); return;
      case element_type::DOUBLE: out.add(k, v.get_double().value_unsafe()); return;
      case element_type::STRING: out.add(k, v.get_string().value_unsafe()); return;
      case element_type::BOOL: out.add(k, v.get_bool().value_unsafe()); return;
      case element_type::NULL_VALUE: out.add(k, nullptr); return;
      default: out.add(k, converter.convert(v)); return;
    }
  }
};
#endif

void append_fields(std::string& out, const Payload& p) {
  if (!p.fields.is_object() || p.fields.empty()) {
    append_json(out, p.fields);
    return;
  }
  out.push_back('{');
  bool first = true;
  for (auto it = p.fields.begin(); it != p.fields.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    append_json_string(out, it.key());
    out += ": ";
    if (const Rows* rows = held_rows(p, part_member(it.key()), *it)) {
      rows->append_json(out);
      continue;
    }
    if (it.key() != "continuous_contract" || !it->is_object() || it->empty()) {
      append_json(out, *it);
      continue;
    }
    out.push_back('{');
    bool first_member = true;
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (!first_member) out += ", ";
      first_member = false;
      append_json_string(out, m.key());
      out += ": ";
      if (const Rows* rows = held_rows(p, series_member(m.key()), *m)) rows->append_json(out);
      else append_json(out, *m);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

}  // namespace

Payload Payload::from_json(json&& payload) {
  Payload p;
  p.fields = std::move(payload);
  if (!p.fields.is_object()) return p;
  for (auto m = p.fields.begin(); m != p.fields.end(); ++m) {
    auto part = part_member(m.key());
    if (!part || !m->is_array()) continue;
    (p.*part).emplace(Rows::from_json(*m));
    *m = nullptr;
  }
  auto cc = p.fields.find("continuous_contract");
  if (cc == p.fields.end() || !cc->is_object()) return p;
  for (auto m = cc->begin(); m != cc->end(); ++m) {
    auto series = series_member(m.key());
    if (!series || !m->is_array()) continue;
    (p.*series).emplace(Rows::from_json(*m));
    *m = nullptr;
  }
  return p;
}

json Payload::to_json() const {
  json out = fields;
  if (!out.is_object()) return out;
  for (auto m = out.begin(); m != out.end(); ++m)
    if (const Rows* rows = held_rows(*this, part_member(m.key()), *m)) *m = rows->to_json();
  auto cc = out.find("continuous_contract");
  if (cc == out.end() || !cc->is_object()) return out;
  for (auto m = cc->begin(); m != cc->end(); ++m)
    if (const Rows* rows = held_rows(*this, series_member(m.key()), *m)) *m = rows->to_json();
  return out;
}

void Payload::append_json(std::string& out) const { append_fields(out, *this); }

const Rows& Payload::history_rows() const { return history ? *history : kNoRows; }
const Rows& Payload::total_volume_rows() const { return total_volume ? *total_volume : kNoRows; }
const Rows& Payload::seasonal_rows() const { return seasonal ? *seasonal : kNoRows; }
const Rows& Payload::contracts_rows() const { return contracts ? *contracts : kNoRows; }
const Rows& Payload::daily_oi_rows() const { return daily_oi ? *daily_oi : kNoRows; }
const Rows& Payload::calendar_spread_rows() const { return calendar_spread ? *calendar_spread : kNoRows; }
const Rows& Payload::cot_rows() const { return cot ? *cot : kNoRows; }

const json& Payload::continuous_contract() const {
  if (!fields.is_object()) return kEmptyObject;
  auto it = fields.find("continuous_contract");
  return it != fields.end() && it->is_object() ? *it : kEmptyObject;
}

CategoryPayloads category_payloads_from_json(json&& object) {
  CategoryPayloads out;
  if (!object.is_object()) return out;
  out.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) out.emplace_back(it.key(), Payload::from_json(std::move(*it)));
  return out;
}

PayloadsByCategory payloads_from_json(const json& by_cat) {
  PayloadsByCategory out;
  if (!by_cat.is_object()) return out;
  for (auto it = by_cat.begin(); it != by_cat.end(); ++it) out.emplace_back(it.key(), category_payloads_from_json(json(*it)));
  return out;
}

json payloads_to_json(const PayloadsByCategory& by_cat) {
  json out = json::object();
  for (const auto& [category, payloads] : by_cat) {
    json& markets = out[category] = json::object();
    for (const auto& [key, p] : payloads) markets[key] = p.to_json();
  }
  return out;
}

struct CategoryFileReader::Buffers {
#ifdef ORVANTA_HAVE_SIMDJSON
  simdjson::dom::parser parser;
#endif
};

CategoryFileReader::CategoryFileReader() : buffers_(std::make_unique<Buffers>()) {}
CategoryFileReader::~CategoryFileReader() = default;

std::optional<CategoryPayloads> CategoryFileReader::parse(const std::string& text, bool* root_is_object) {
  if (root_is_object) *root_is_object = false;
#ifdef ORVANTA_HAVE_SIMDJSON
  {
    simdjson::dom::parser& parser = buffers_->parser;
    simdjson::dom::element root;
    // The string's spare capacity is readable memory of its own allocation.
    const bool padded = text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING;
    const bool room = parser.capacity() >= text.size() ||
                      parser.allocate(text.size(), detail::DOM_MAX_DEPTH) == simdjson::SUCCESS;
    if (room && parser.parse(text.data(), text.size(), !padded).get(root) == simdjson::SUCCESS) {
      simdjson::dom::object obj;
      if (root.get_object().get(obj) != simdjson::SUCCESS) return CategoryPayloads{};
      PayloadReader reader;
      CategoryPayloads out = reader.category(obj);
      // simdjson reads "-0" as the integer 0, nlohmann as a signed 0: the slow path decides.
      if (!(reader.converter.saw_integer_zero && detail::has_negative_zero_integer(text))) {
        if (root_is_object) *root_is_object = true;
        return out;
      }
    }
  }
#endif
  // What simdjson rejects (or reads differently) nlohmann's parser decides, as for every file.
  auto parsed = parse_json(std::string_view(text));
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) return CategoryPayloads{};
  if (root_is_object) *root_is_object = true;
  return category_payloads_from_json(std::move(*parsed));
}

std::optional<CategoryPayloads> parse_category_payloads(const std::string& text, bool* root_is_object) {
  CategoryFileReader reader;
  return reader.parse(text, root_is_object);
}

void append_category_payloads(std::string& out, const CategoryPayloads& payloads) {
  if (payloads.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, p] : payloads) {
    if (!first) out += ", ";
    first = false;
    append_json_string(out, key);
    out += ": ";
    p.append_json(out);
  }
  out.push_back('}');
}

}  // namespace orvanta::core
