/*
 * Parses JSON text into the Knoten tree through nlohmann's SAX interface, keeping object members,
 * duplicates included, in written order, and turns such trees back into nlohmann values. lesen
 * refuses a byte order mark, an embedded NUL, binary values and nesting past a given depth. The
 * typed lesen overloads then take single values out of a Knoten after checking its kind.
 * text_anhaengen writes a string as a JSON string literal, and kompakt and huebsch dump nlohmann
 * values, giving "null" if an exception escapes.
 */
#include "korvane/json.hpp"

#include "korvane/text.hpp"

namespace korvane::json {
namespace {

using nlohmann::json;

// Builds the member-preserving tree; refuses nesting beyond the limit.
class Baumbauer {
 public:
  explicit Baumbauer(std::size_t max_tiefe) : max_tiefe_(max_tiefe) {}

  bool null() { return wert(Knoten{}); }
  bool boolean(bool b) {
    Knoten k;
    k.art = Art::wahrheit;
    k.wahrheit = b;
    return wert(std::move(k));
  }
  bool number_integer(json::number_integer_t i) {
    // Only numbers written with a minus sign come here ("-0" too).
    Knoten k;
    k.art = Art::negativ;
    k.negativ = i;
    return wert(std::move(k));
  }
  bool number_unsigned(json::number_unsigned_t u) {
    Knoten k;
    k.art = Art::ganz;
    k.ganz = u;
    return wert(std::move(k));
  }
  bool number_float(json::number_float_t d, const json::string_t&) {
    Knoten k;
    k.art = Art::bruch;
    k.bruch = d;
    return wert(std::move(k));
  }
  bool string(json::string_t& s) {
    Knoten k;
    k.art = Art::text;
    k.text = std::move(s);
    return wert(std::move(k));
  }
  // Returning false stops the parse, so both binary values and parse errors make lesen return
  // none.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return oeffnen(Art::objekt); }
  // Keys wait on a stack of their own, because a nested value under a key can push further keys
  // before that key's value is attached.
  bool key(json::string_t& s) {
    schluessel_.push_back(std::move(s));
    return true;
  }
  bool end_object() { return schliessen(); }
  bool start_array(std::size_t) { return oeffnen(Art::feld); }
  bool end_array() { return schliessen(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::optional<Knoten> ergebnis() { return std::move(ergebnis_); }

 private:
  // Each open object or array waits on the stack until its end event, so the stack depth is the
  // nesting depth. With max_tiefe 2, "[[[]]]" fails at the third opening bracket.
  bool oeffnen(Art art) {
    if (stapel_.size() >= max_tiefe_) return false;
    Knoten k;
    k.art = art;
    stapel_.push_back(std::move(k));
    return true;
  }
  bool schliessen() {
    Knoten k = std::move(stapel_.back());
    stapel_.pop_back();
    return wert(std::move(k));
  }
  // A value with no open container is the whole document. Otherwise it goes into the innermost
  // container; in an object, it goes under the key pushed last.
  bool wert(Knoten k) {
    if (stapel_.empty()) {
      ergebnis_ = std::move(k);
      return true;
    }
    Knoten& eltern = stapel_.back();
    if (eltern.art == Art::feld) {
      eltern.elemente.push_back(std::move(k));
    } else {
      eltern.mitglieder.emplace_back(std::move(schluessel_.back()), std::move(k));
      schluessel_.pop_back();
    }
    return true;
  }

  std::size_t max_tiefe_;
  std::vector<Knoten> stapel_;
  std::vector<std::string> schluessel_;
  std::optional<Knoten> ergebnis_;
};

}  // namespace

Knoten::Knoten() = default;

json Knoten::als_json() const {
  switch (art) {
    case Art::null: return nullptr;
    case Art::wahrheit: return wahrheit;
    case Art::ganz: return ganz;
    case Art::negativ: return negativ;
    case Art::bruch: return bruch;
    case Art::text: return text;
    case Art::feld: {
      json a = json::array();
      for (const auto& e : elemente) a.push_back(e.als_json());
      return a;
    }
    case Art::objekt: {
      json o = json::object();
      // Duplicate names collapse here, and the last member with a given name wins.
      for (const auto& [name, wert] : mitglieder) o[name] = wert.als_json();
      return o;
    }
  }
  return nullptr;
}

std::optional<Knoten> lesen(std::string_view text, std::size_t max_tiefe) {
  // A leading UTF-8 byte order mark is refused, not skipped.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // No JSON text holds a raw NUL, and nlohmann's lexer would take one for the
  // end of the input and ignore whatever follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Baumbauer bauer(max_tiefe);
  try {
    // In strict mode the whole input must be one value with nothing after it, and comments are
    // rejected.
    const bool ok = json::sax_parse(text.begin(), text.end(), &bauer,
                                    json::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
    if (!ok) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return bauer.ergebnis();
}

bool lesen(const Knoten& k, bool& ziel) {
  if (k.art != Art::wahrheit) return false;
  ziel = k.wahrheit;
  return true;
}

bool lesen(const Knoten& k, std::uint32_t& ziel) {
  // Only non-negative integers up to 0xFFFFFFFF fit; a negative or fractional number fails even
  // when its value would be in range.
  if (k.art != Art::ganz || k.ganz > 0xFFFFFFFFULL) return false;
  ziel = static_cast<std::uint32_t>(k.ganz);
  return true;
}

bool lesen(const Knoten& k, std::uint64_t& ziel) {
  if (k.art != Art::ganz) return false;
  ziel = k.ganz;
  return true;
}

bool lesen(const Knoten& k, std::string& ziel) {
  if (k.art != Art::text) return false;
  ziel = k.text;
  return true;
}

bool lesen(const Knoten& k, std::optional<std::string>& ziel) {
  // JSON null clears the optional; any other kind besides text fails.
  if (k.art == Art::null) {
    ziel.reset();
    return true;
  }
  if (k.art != Art::text) return false;
  ziel = k.text;
  return true;
}

bool lesen(const Knoten& k, std::vector<std::string>& ziel) {
  if (k.art != Art::feld) return false;
  // The target is cleared first, so after a non-text element it holds only the elements before
  // that one.
  ziel.clear();
  for (const auto& e : k.elemente) {
    if (e.art != Art::text) return false;
    ziel.push_back(e.text);
  }
  return true;
}

void text_anhaengen(std::string& ziel, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  ziel.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain characters go in at once.
    std::size_t j = i;
    while (j < text.size()) {
      const auto c = static_cast<unsigned char>(text[j]);
      // Control characters, the quote, the backslash and every byte from 0x80 up end the plain
      // run.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++j;
    }
    ziel.append(text.substr(i, j - i));
    if (j == text.size()) break;
    const auto c = static_cast<unsigned char>(text[j]);
    if (c >= 0x80) {
      // One character, or one maximal invalid part as U+FFFD.
      std::size_t k = j;
      const char32_t z = korvane::text::naechstes_zeichen(text, k);
      // naechstes_zeichen moves k past the character. Valid UTF-8 is copied unchanged, and an
      // invalid part becomes the three-byte replacement character.
      ziel.append(z == 0xFFFD ? std::string_view("\xEF\xBF\xBD") : text.substr(j, k - j));
      i = k;
      continue;
    }
    switch (c) {
      case '"': ziel.append("\\\""); break;
      case '\\': ziel.append("\\\\"); break;
      case '\b': ziel.append("\\b"); break;
      case '\f': ziel.append("\\f"); break;
      case '\n': ziel.append("\\n"); break;
      case '\r': ziel.append("\\r"); break;
      case '\t': ziel.append("\\t"); break;
      default:
        ziel.append("\\u00");
        ziel.push_back(HEX[c >> 4]);
        ziel.push_back(HEX[c & 0xF]);
    }
    i = j + 1;
  }
  ziel.push_back('"');
}

std::string kompakt(const json& wert) {
  try {
    // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing; any exception
    // still thrown gives "null".
    return wert.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

std::string kompakt(const nlohmann::ordered_json& wert) {
  try {
    return wert.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

// Works like kompakt, but indents by two spaces.
std::string huebsch(const nlohmann::ordered_json& wert) {
  try {
    return wert.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

}  // namespace korvane::json
