// The message text syntax: formatieren, argumentnamen and the locale
// functions take any template, any arguments and any number text without
// throwing, and always give valid UTF-8.
//
// Input: one byte choosing the language and the arguments, then the
// template, then after a NUL the arguments as a JSON object (anything else
// gives a fixed set), then after another NUL the number text of a branch.

#include <charconv>
#include <cstdlib>
#include <exception>

#include "hilfe.hpp"
#include "korvane/sprache.hpp"

namespace korvane::fuzz {
namespace {

// Holds the temporary root and the loaded languages. It is allocated once at initialisation, never
// freed, and shared by every input.
struct Sprachen {
  fs::path wurzel;
  std::vector<Sprache> liste;
};
Sprachen* SPRACHEN = nullptr;

// German and English as built in, a code without plural rules, and one whose
// catalogue brings an unusual decimal separator and date pattern.
void sprachen_anlegen() {
  SPRACHEN = new Sprachen;
  SPRACHEN->wurzel = temp_ordner_anlegen("korvane-fuzz-formatieren");
  const fs::path ordner = SPRACHEN->wurzel / "sprachen";
  fs::create_directories(ordner);
  // The "xx" catalogue has an empty decimal separator and a date pattern of unusual and incomplete
  // % conversions, ending in a lone "%".
  datei_schreiben(ordner / "xx.json", R"({"sprache.dezimal": "", "sprache.datum_zeit": "%c|%Z|%z|%%|%E|%"})");
  // The "ar" catalogue brings a non-ASCII decimal separator and a date pattern made of less common
  // conversions.
  datei_schreiben(ordner / "ar.json", R"({"sprache.dezimal": "\u066b", "sprache.datum_zeit": "%A %B %e %j %U %G"})");
  for (const char* code : {"de", "en", "xx", "ar"})
    SPRACHEN->liste.push_back(Sprache::laden(std::string(code), std::nullopt, ordner));
  // The folder is removed right after loading, so each input runs against the languages already in
  // memory with no files left behind.
  entfernen(SPRACHEN->wurzel);
}

// The fixed arguments cover edge values: zero, a negative, the largest double, the smallest
// subnormal, a string with braces and '#', invalid UTF-8, null, a boolean and an array holding a
// truncated sequence. The set is built once through the static lambda.
const Werte& feste_werte() {
  static const Werte w = [] {
    Werte w;
    w["anzahl"] = 1;
    w["n"] = 2.5;
    w["null"] = 0;
    w["minus"] = -3;
    w["gross"] = 1.7976931348623157e308;
    w["klein"] = 5e-324;
    w["text"] = "Wert {x} # mit Klammer";
    w["kaputt"] = std::string("\xFF\xFE", 2);
    w["nichts"] = nullptr;
    w["wahr"] = true;
    w["liste"] = nlohmann::json::array({1, std::string("\xC3", 1)});
    return w;
  }();
  return w;
}

// Any JSON object becomes the arguments. A parse error, an empty text or a non-object falls back
// to the fixed set.
Werte werte_aus(std::string_view text) {
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) return feste_werte();
    Werte w;
    for (const auto& [k, v] : j.items()) w.insert_or_assign(k, v);
    return w;
  } catch (...) {
    return feste_werte();
  }
}

void utf8_pruefen(const std::string& t, const char* was) { pruefen(utf8_gueltig(t), was, t); }

// ---------------------------------------------------------------------------
// The message text syntax once more, written straight from its rules, for
// templates whose braces all match (an unmatched '{' is left to the
// implementation) and texts that are valid UTF-8.

// Decodes the code point at `i` (valid UTF-8) and moves past it.
char32_t zeichen(std::string_view t, std::size_t& i) {
  // The length comes from the lead byte: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // else four. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. There is no bounds check, so
  // the input must be valid UTF-8.
  const unsigned char c = static_cast<unsigned char>(t[i]);
  const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t z = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) z = (z << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
  i += n;
  return z;
}

// The Unicode White_Space property.
bool leerraum(char32_t z) {
  return (z >= 0x09 && z <= 0x0D) || z == 0x20 || z == 0x85 || z == 0xA0 || z == 0x1680 ||
         (z >= 0x2000 && z <= 0x200A) || z == 0x2028 || z == 0x2029 || z == 0x202F || z == 0x205F || z == 0x3000;
}

std::string_view trimmen(std::string_view t) {
  std::vector<std::pair<std::size_t, char32_t>> zeichenliste;  // start of each code point
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t start = i;
    zeichenliste.emplace_back(start, zeichen(t, i));
  }
  // Trimming moves a and e over code points, not bytes, so multi-byte white space such as U+3000
  // is removed whole.
  std::size_t a = 0, e = zeichenliste.size();
  while (a < e && leerraum(zeichenliste[a].second)) ++a;
  while (e > a && leerraum(zeichenliste[e - 1].second)) --e;
  // A text made only of white space trims to an empty view.
  if (a == e) return {};
  const std::size_t von = zeichenliste[a].first;
  // If nothing was cut at the end, the slice runs to t.size(); otherwise it stops at the start of
  // the first trailing white-space code point.
  const std::size_t bis = e == zeichenliste.size() ? t.size() : zeichenliste[e].first;
  return t.substr(von, bis - von);
}

// Every '{' has its '}'.
bool ausgeglichen(std::string_view t) {
  // A '}' with no open '{' is ignored, so "}" alone counts as balanced but "}{" does not.
  long ebene = 0;
  for (char c : t) {
    if (c == '{') ++ebene;
    else if (c == '}' && ebene > 0) --ebene;
  }
  return ebene == 0;
}

// Position of the '}' matching the '{' at `auf`.
std::size_t gegenklammer(std::string_view t, std::size_t auf) {
  long ebene = 0;
  for (std::size_t i = auf; i < t.size(); ++i) {
    if (t[i] == '{') ++ebene;
    // Nesting is counted from `auf`, so for "{a{b}c}" with auf = 0 the result is 6. Reaching the
    // end means a brace was lost, which verletzt reports.
    if (t[i] == '}' && --ebene == 0) return i;
  }
  verletzt("the reference lost a brace", t);
}

std::string dezimal(double n) {
  // Zero, including -0.0, prints "0"; other values print in shortest fixed notation, e.g. 2.5
  // gives "2.5". 400 bytes hold even 5e-324 written out in full.
  if (n == 0) return "0";
  char puffer[400];
  const auto r = std::to_chars(puffer, puffer + sizeof puffer, n, std::chars_format::fixed);
  return std::string(puffer, r.ptr);
}

void referenz(const Sprache& sprache, std::string_view t, const Werte& werte, std::optional<std::string_view> zahltext,
              int tiefe, std::string& aus) {
  std::size_t i = 0;
  while (i < t.size()) {
    // '#' becomes the number text of the enclosing plural branch. At the top level without a
    // number text it stays '#'.
    if (t[i] == '#') {
      aus += zahltext ? std::string(*zahltext) : std::string("#");
      ++i;
      continue;
    }
    // Plain text is copied one whole code point at a time, including a stray '}' that ausgeglichen
    // lets through.
    if (t[i] != '{') {
      const std::size_t start = i;
      zeichen(t, i);
      aus += t.substr(start, i - start);
      continue;
    }
    const std::size_t zu = gegenklammer(t, i);
    const std::string_view inhalt = t.substr(i + 1, zu - i - 1);
    i = zu + 1;

    // The content splits at its first comma into name and type and at the second into the branch
    // list; only name and type are trimmed. "{ n , plural, one {x}}" gives name "n", type "plural"
    // and rest " one {x}".
    std::string_view name = inhalt, typ, rest;
    if (const std::size_t k1 = inhalt.find(','); k1 != std::string_view::npos) {
      name = inhalt.substr(0, k1);
      const std::string_view nach = inhalt.substr(k1 + 1);
      const std::size_t k2 = nach.find(',');
      typ = trimmen(nach.substr(0, k2));
      if (k2 != std::string_view::npos) rest = nach.substr(k2 + 1);
    }
    name = trimmen(name);
    const auto it = werte.find(name);
    const nlohmann::json* wert = it == werte.end() ? nullptr : &it->second;

    // Any type other than plural formats as a simple argument. Missing or null gives nothing, a
    // string is inserted raw, a boolean becomes true or false, and any other value becomes its
    // JSON text.
    if (typ != "plural") {
      if (!wert || wert->is_null()) continue;
      if (wert->is_string()) aus += wert->get<std::string>();
      else if (wert->is_boolean()) aus += wert->get<bool>() ? "true" : "false";
      else aus += wert->dump();
      continue;
    }

    // A missing or non-numeric plural argument counts as 0 and prints "0". A number is formatted
    // by the language's zahl from its JSON text.
    double n = 0;
    std::string zahl = "0";
    if (wert && wert->is_number()) {
      n = wert->get<double>();
      zahl = sprache.zahl(wert->dump());
    }
    std::vector<std::pair<std::string_view, std::string_view>> zweige;
    // Each branch is a selector, a run of non-space characters up to '{', followed by a braced
    // body. The selector may be empty, and trailing text without a '{' ends the list.
    for (std::size_t j = 0;;) {
      while (j < rest.size()) {
        std::size_t p = j;
        if (!leerraum(zeichen(rest, p))) break;
        j = p;
      }
      if (j >= rest.size()) break;
      const std::size_t anfang = j;
      while (j < rest.size() && rest[j] != '{') {
        std::size_t p = j;
        if (leerraum(zeichen(rest, p))) break;
        j = p;
      }
      const std::string_view selektor = rest.substr(anfang, j - anfang);
      const std::size_t auf = rest.find('{', j);
      if (auf == std::string_view::npos) break;
      const std::size_t ende = gegenklammer(rest, auf);
      zweige.emplace_back(selektor, rest.substr(auf + 1, ende - auf - 1));
      j = ende + 1;
    }
    // The exact "=n" selector is tried first, then the language's plural category of n, then
    // "other". With n = 1 and branches "=1" and "one", "=1" wins.
    const std::string gleich = "=" + dezimal(n);
    const std::optional<std::string> kategorie = sprache.pluralkategorie(dezimal(n));
    const std::string_view* gewaehlt = nullptr;
    for (const auto& [sel, text] : zweige)
      if (!gewaehlt && sel == gleich) gewaehlt = &text;
    for (const auto& [sel, text] : zweige)
      if (!gewaehlt && kategorie && sel == *kategorie) gewaehlt = &text;
    for (const auto& [sel, text] : zweige)
      if (!gewaehlt && sel == "other") gewaehlt = &text;
    // Without a matching branch only the formatted number is printed. At MAX_VERSCHACHTELUNG depth
    // the chosen branch is copied uninterpreted instead of being formatted again.
    if (!gewaehlt) aus += zahl;
    else if (tiefe + 1 >= MAX_VERSCHACHTELUNG) aus += *gewaehlt;
    else referenz(sprache, *gewaehlt, werte, zahl, tiefe + 1, aus);
  }
}

// All texts inside the arguments are valid UTF-8.
bool werte_utf8(const Werte& werte) {
  for (const auto& [name, wert] : werte) {
    if (!utf8_gueltig(name)) return false;
    // The default error handler of dump throws on an invalid UTF-8 string anywhere inside the
    // value, which is what this check relies on.
    try {
      (void)wert.dump();  // throws on invalid UTF-8
    } catch (...) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "America/St_Johns", 1);  // half-hour offset with daylight saving time
  korvane::fuzz::sprachen_anlegen();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace korvane;
  using namespace korvane::fuzz;
  // An empty input is skipped, since the first byte is needed for the choice.
  if (groesse == 0) return 0;
  const std::uint8_t wahl = daten[0];
  std::string_view rest = als_text(daten + 1, groesse - 1);

  // Without a first NUL the whole rest is the template and the argument text is empty, which gives
  // the fixed set. Without a second NUL there is no number text. "T\0{}" gives template "T",
  // arguments "{}" and no number text.
  const std::size_t nul1 = rest.find('\0');
  const std::string_view vorlage = rest.substr(0, nul1);
  std::string_view werte_text, zahl_text;
  bool mit_zahltext = false;
  if (nul1 != std::string_view::npos) {
    rest.remove_prefix(nul1 + 1);
    const std::size_t nul2 = rest.find('\0');
    werte_text = rest.substr(0, nul2);
    if (nul2 != std::string_view::npos) {
      zahl_text = rest.substr(nul2 + 1);
      mit_zahltext = true;
    }
  }
  // The remainder modulo the four languages picks one, and bit 0x80 picks the fixed arguments.
  // Since 0x80 is a multiple of four, the two choices vary independently.
  const Sprache& sprache = SPRACHEN->liste[wahl % SPRACHEN->liste.size()];
  const Werte werte = (wahl & 0x80) ? feste_werte() : werte_aus(werte_text);
  const std::optional<std::string_view> zahltext =
      mit_zahltext ? std::optional<std::string_view>(zahl_text) : std::nullopt;

  try {
    const std::string ergebnis = formatieren(sprache, vorlage, werte, zahltext);
    utf8_pruefen(ergebnis, "formatieren gave invalid UTF-8");
    // The reference runs only where its rules hold: valid UTF-8 template and number text, balanced
    // braces, and valid UTF-8 arguments. Otherwise only the UTF-8 validity of the result is
    // checked.
    if (utf8_gueltig(vorlage) && ausgeglichen(vorlage) && (!zahltext || utf8_gueltig(*zahltext)) &&
        werte_utf8(werte)) {
      std::string soll;
      referenz(sprache, vorlage, werte, zahltext, 0, soll);
      pruefen(ergebnis == soll, "formatieren differs from the rules of the message text syntax",
              std::string(vorlage) + "\n gave: " + ergebnis + "\n rules: " + soll);
    }
    for (const std::string& name : argumentnamen(vorlage)) utf8_pruefen(name, "an argument name is not UTF-8");
    utf8_pruefen(sprache.text_mit(vorlage, werte), "text_mit gave invalid UTF-8");
    utf8_pruefen(sprache.zahl(vorlage), "zahl gave invalid UTF-8");
    utf8_pruefen(sprache.datum_zeit(vorlage), "datum_zeit gave invalid UTF-8");
    // Up to the first eight template bytes, read big-endian, give the size, so "AB" gives 0x4142 =
    // 16706.
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8 && i < vorlage.size(); ++i)
      n = (n << 8) | static_cast<unsigned char>(vorlage[i]);
    utf8_pruefen(sprache.groesse(n), "groesse gave invalid UTF-8");
  } catch (const std::exception& e) {
    // Any std::exception from any of these calls counts as a failure.
    verletzt("formatting threw", e.what());
  }
  return 0;
}
