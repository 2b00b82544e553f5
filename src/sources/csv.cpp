/*
 * Turns downloaded text into usable values. parse_csv walks the text once, character by character,
 * collecting a field, then a row, with one flag that decides whether commas and line ends are data
 * or separators. drop_invalid_utf8 and parse_decimal are independent of it and hold no state.
 */
#include "sources/csv.hpp"

#include "core/price.hpp"
#include "core/text.hpp"

namespace orvanta::sources {

std::vector<CsvRow> parse_csv(std::string_view text) {
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string field;
  bool in_quotes = false;
  bool row_has_content = false;  // a record that is only a line end is skipped
  auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
  };
  auto end_row = [&] {
    if (row_has_content) {
      end_field();
      // The moved-from row is cleared below before it is filled again.
      rows.push_back(std::move(row));
    }
    row.clear();
    field.clear();
    row_has_content = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one: "a ""b""" reads as a "b".
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    switch (c) {
      case '"':
        in_quotes = true;
        // Set even for an empty quoted field, so a line holding only "" still yields a record with
        // one empty field.
        row_has_content = true;
        break;
      case ',':
        end_field();
        row_has_content = true;
        break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        end_row();
        break;
      case '\n':
        end_row();
        break;
      default:
        field.push_back(c);
        row_has_content = true;
    }
  }
  // Stores a last record that has no line end after it.
  end_row();
  return rows;
}

std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    unsigned min = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Lead bytes outside these ranges leave len at 0 and are dropped. min is the smallest code
    // point that needs this length, so overlong forms fail: E0 80 80 decodes to 0, below 0x800.
    if (b >= 0xC2 && b <= 0xDF) { len = 2; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; min = 0x10000; }
    bool ok = len > 0 && i + len <= s.size();
    unsigned cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Surrogates D800 to DFFF and values above 10FFFF are not valid in UTF-8, even when the byte
    // pattern fits.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      ++i;  // drop the lead byte; continuation bytes that follow are dropped on their own
    }
  }
  return out;
}

std::optional<double> parse_decimal(std::string_view text) {
  return core::parse_decimal(core::strip(text));
}

}  // namespace orvanta::sources
