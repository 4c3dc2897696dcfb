#pragma once
// The one strict JSON reader for the system's files (settings, profiles,
// catalogues, run-log lines) and the two writers (compact, pretty).
//
// The reader keeps every object member in file order, repeated names
// included, so that each file format can apply its own rule to repeats.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::json {

enum class Art : std::uint8_t {
  null,
  wahrheit,
  ganz,     // an integer from 0 to 2^64-1 written without fraction or exponent
  negativ,  // a negative integer that fits in 64 bits, written without fraction or exponent
  bruch,    // any other number (fraction, exponent, out of range)
  text,
  feld,
  objekt,
};

struct Knoten {
  // Declared here and defaulted in json.cpp: clang would otherwise define it
  // while std::pair<std::string, Knoten> below is still incomplete.
  Knoten();

  Art art = Art::null;
  bool wahrheit = false;
  std::uint64_t ganz = 0;
  std::int64_t negativ = 0;
  double bruch = 0;
  std::string text;
  std::vector<Knoten> elemente;                             // of an array
  std::vector<std::pair<std::string, Knoten>> mitglieder;  // of an object, in file order

  // As a JSON value; of a repeated member name the later value wins.
  nlohmann::json als_json() const;
};

// Reads exactly one JSON value (RFC 8259), optionally surrounded by space,
// tab, line feed and carriage return. Refused: a UTF-8 byte-order mark,
// invalid UTF-8, anything after the value, and arrays and objects nested more
// than `max_tiefe` levels deep (the outermost counting as level 1).
// Never throws.
std::optional<Knoten> lesen(std::string_view text, std::size_t max_tiefe = 127);

// Typed reads of one value; false when it has another type. An unsigned
// integer must be written without sign, fraction or exponent and fit.
bool lesen(const Knoten& k, bool& ziel);
bool lesen(const Knoten& k, std::uint32_t& ziel);
bool lesen(const Knoten& k, std::uint64_t& ziel);
bool lesen(const Knoten& k, std::string& ziel);
bool lesen(const Knoten& k, std::optional<std::string>& ziel);  // null means none
bool lesen(const Knoten& k, std::vector<std::string>& ziel);

// Compact form: no white space between tokens. Strings escape '"' and '\',
// \b \f \n \r \t, other control characters as \u00xx (lower-case hex), and
// write everything else (also '/', U+007F, non-ASCII) as it is. Invalid UTF-8
// in a string is written as U+FFFD; writing never throws.
std::string kompakt(const nlohmann::json& wert);
std::string kompakt(const nlohmann::ordered_json& wert);
// Appends `text` as a JSON string in the compact form's escaping (invalid
// UTF-8 as U+FFFD): for writers that put a line together by hand.
void text_anhaengen(std::string& ziel, std::string_view text);

// Pretty form: two spaces per level, "key": value, "{}" and "[]" when empty.
std::string huebsch(const nlohmann::ordered_json& wert);

}  // namespace korvane::json
