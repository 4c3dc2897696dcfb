// Message formatting and the locale functions of the localiser.

#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include "intern.hpp"
#include "korvane/json.hpp"
#include "korvane/plattform/zeit.hpp"
#include "korvane/sprache.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

constexpr std::size_t NICHTS = std::string_view::npos;

// ---------------------------------------------------------------------------
// Parsing the message text syntax. The texts handed to these helpers are valid
// UTF-8, so the ASCII characters of the syntax can be searched byte by byte.

// Position of the '}' that matches the '{' at `auf`, counted by nesting; none
// when the text ends first.
std::size_t passende_klammer(std::string_view t, std::size_t auf) {
  // Depth counting assumes `auf` holds a '{', which lifts the depth to 1; for "{a{b}c}" from 0 the
  // depth runs 1, 2, 1, 0 and 6 is returned.
  std::size_t ebene = 0;
  for (std::size_t i = auf; i < t.size(); ++i) {
    if (t[i] == '{') {
      ++ebene;
    } else if (t[i] == '}') {
      if (--ebene == 0) return i;
    }
  }
  return NICHTS;
}

// The text without its last character (code point).
std::string_view ohne_letztes_zeichen(std::string_view t) {
  if (t.empty()) return t;
  std::size_t ende = t.size() - 1;
  while (ende > 0 && (static_cast<unsigned char>(t[ende]) & 0xC0) == 0x80) --ende;
  return t.substr(0, ende);
}

// The content between the '{' at `auf` and its matching '}', and where the
// text goes on. A '{' without a match takes the rest of the text without its
// last character as its content, and the text ends there.
struct Klammerinhalt {
  std::string_view inhalt;
  std::size_t weiter;
};
Klammerinhalt klammerinhalt(std::string_view t, std::size_t auf) {
  const std::size_t zu = passende_klammer(t, auf);
  // Matched: the content excludes both braces, so "x{ab}y" with `auf` 1 and `zu` 4 gives "ab" and
  // goes on at 5.
  if (zu != NICHTS) return {t.substr(auf + 1, zu - auf - 1), zu + 1};
  // Unmatched: `weiter` is the text's size, so every caller's loop ends after this placeholder.
  return {ohne_letztes_zeichen(t.substr(auf + 1)), t.size()};
}

struct Platzhalter {
  std::string_view name;
  bool plural = false;
  std::string_view rest;  // the branch list of a plural placeholder
};

// The first comma ends the name and the second ends the type; only the type "plural" keeps the
// rest. "n, plural, one{# file}" gives name "n" and rest " one{# file}", still with its leading
// space. Any other type, as in "n, number", leaves a plain placeholder named "n".
Platzhalter zerlegen(std::string_view inhalt) {
  Platzhalter p;
  const auto komma1 = inhalt.find(',');
  if (komma1 == NICHTS) {
    p.name = text::trimmen(inhalt);
    return p;
  }
  p.name = text::trimmen(inhalt.substr(0, komma1));
  const std::string_view nach = inhalt.substr(komma1 + 1);
  const auto komma2 = nach.find(',');
  const std::string_view typ = text::trimmen(komma2 == NICHTS ? nach : nach.substr(0, komma2));
  if (typ == "plural") {
    p.plural = true;
    if (komma2 != NICHTS) p.rest = nach.substr(komma2 + 1);
  }
  return p;
}

struct Zweig {
  std::string_view selektor;
  std::string_view text;
};

std::vector<Zweig> zweige_lesen(std::string_view rest) {
  std::vector<Zweig> zweige;
  std::size_t i = 0;
  while (true) {
    // 1: white space; the end of the list.
    while (i < rest.size()) {
      std::size_t p = i;
      // `p` moves past one code point, and `i` follows it only when that code point was white
      // space, so multi-byte white space is skipped whole.
      if (!text::ist_leerraum(text::naechstes_zeichen(rest, p))) break;
      i = p;
    }
    if (i >= rest.size()) break;
    // 2: the selector, up to white space or '{'.
    const std::size_t anfang = i;
    while (i < rest.size() && rest[i] != '{') {
      std::size_t p = i;
      if (text::ist_leerraum(text::naechstes_zeichen(rest, p))) break;
      i = p;
    }
    // The selector may be empty, as in "{x}". Step 3 then skips any text between the selector and
    // the next '{'.
    const std::string_view selektor = rest.substr(anfang, i - anfang);
    // 3: up to the next '{'; without one the selector is dropped.
    const std::size_t auf = rest.find('{', i);
    if (auf == NICHTS) break;
    if (auf + 1 >= rest.size()) break;  // a '{' as the list's last character: no branch
    // 4: the branch text up to its matching '}'.
    const Klammerinhalt k = klammerinhalt(rest, auf);
    // For " one{# file} other{# files}" the loop gives ("one", "# file") and then ("other", "#
    // files").
    zweige.push_back({selektor, k.inhalt});
    i = k.weiter;
  }
  return zweige;
}

// ---------------------------------------------------------------------------
// Argument values

const nlohmann::json* argument(const Werte& werte, std::string_view name) {
  const auto it = werte.find(name);
  return it == werte.end() ? nullptr : &it->second;
}

void wert_anhaengen(std::string& aus, const nlohmann::json* wert) {
  // An absent or null argument adds nothing, so "{x}" without x renders as empty.
  if (!wert || wert->is_null()) return;
  if (wert->is_string()) {
    const auto& s = wert->get_ref<const std::string&>();
    // A string that is not valid UTF-8 is added in its lossy form, so the output stays UTF-8.
    if (text::ist_utf8(s)) aus += s;
    else aus += text::verlustbehaftet(s);
    return;
  }
  if (wert->is_boolean()) {
    aus += wert->get<bool>() ? "true" : "false";
    return;
  }
  aus += json::kompakt(*wert);  // numbers, arrays, objects: their compact JSON text
}

// ---------------------------------------------------------------------------
// The renderer

void rendern(const Sprache& sprache, std::string_view vorlage, const Werte& werte,
             std::optional<std::string_view> zahltext, int tiefe, std::string& aus);

void plural_rendern(const Sprache& sprache, const Platzhalter& p, const Werte& werte, int tiefe,
                    std::string& aus) {
  // An absent or non-numeric argument counts as 0 and its '#' text is a plain "0"; a number is
  // written in its compact JSON form with the language's decimal separator.
  double n = 0;
  std::string zahltext = "0";
  if (const nlohmann::json* wert = argument(werte, p.name); wert && wert->is_number()) {
    n = wert->get<double>();
    zahltext = sprache.zahl(json::kompakt(*wert));
  }
  const std::vector<Zweig> zweige = zweige_lesen(p.rest);
  const Zweig* gewaehlt = nullptr;

  // Branches are chosen in this order: an exact "=N" on the decimal form, then the language's
  // plural category, then "other". For n = 2.5 the form is "2.5", so "=2.5" matches because its
  // size is 3 + 1.
  const std::string dezimal = sprache_intern::dezimalform(n);
  for (const auto& z : zweige) {
    if (z.selektor.size() == dezimal.size() + 1 && z.selektor[0] == '=' &&
        z.selektor.substr(1) == dezimal) {
      gewaehlt = &z;
      break;
    }
  }
  if (!gewaehlt) {
    if (const auto kategorie = sprache.pluralkategorie(dezimal)) {
      for (const auto& z : zweige) {
        if (z.selektor == *kategorie) {
          gewaehlt = &z;
          break;
        }
      }
    }
  }
  if (!gewaehlt) {
    for (const auto& z : zweige) {
      if (z.selektor == "other") {
        gewaehlt = &z;
        break;
      }
    }
  }
  // With no branch at all, only the number text is shown.
  if (!gewaehlt) {
    aus += zahltext;
    return;
  }
  // `tiefe + 1` is the depth the branch would render at; this caps the recursion between `rendern`
  // and `plural_rendern`.
  if (tiefe + 1 >= MAX_VERSCHACHTELUNG) {
    aus += gewaehlt->text;  // too deep: shown as it is, not descended into
    return;
  }
  // The number text goes along, so each '#' in the chosen branch prints the number.
  rendern(sprache, gewaehlt->text, werte, zahltext, tiefe + 1, aus);
}

void rendern(const Sprache& sprache, std::string_view vorlage, const Werte& werte,
             std::optional<std::string_view> zahltext, int tiefe, std::string& aus) {
  std::size_t i = 0;
  while (i < vorlage.size()) {
    const std::size_t p = vorlage.find_first_of("{#", i);
    if (p == NICHTS) {
      aus.append(vorlage.substr(i));
      break;
    }
    aus.append(vorlage.substr(i, p - i));
    if (vorlage[p] == '#') {
      // A '#' becomes the number text only when one is given, which is inside a plural branch or
      // when `formatieren` receives one; otherwise it stays literal.
      if (zahltext) aus.append(*zahltext);
      else aus += '#';
      i = p + 1;
      continue;
    }
    if (p + 1 == vorlage.size()) {  // a '{' as the very last character stays as it is
      aus += '{';
      break;
    }
    const Klammerinhalt k = klammerinhalt(vorlage, p);
    const Platzhalter ph = zerlegen(k.inhalt);
    if (ph.plural) plural_rendern(sprache, ph, werte, tiefe, aus);
    else wert_anhaengen(aus, argument(werte, ph.name));
    // After an unmatched '{', `weiter` is the template's end, so rendering stops there.
    i = k.weiter;
  }
}

// Parses the same way as `rendern`, but looks only at '{', since '#' names nothing. It descends
// into plural branches under the same depth limit, so it collects the names that rendering could
// look up. Typed and empty placeholders add their names too.
void namen_sammeln(std::string_view vorlage, int tiefe, std::set<std::string>& namen) {
  std::size_t i = 0;
  while (i < vorlage.size()) {
    const std::size_t p = vorlage.find('{', i);
    if (p == NICHTS || p + 1 == vorlage.size()) break;
    const Klammerinhalt k = klammerinhalt(vorlage, p);
    const Platzhalter ph = zerlegen(k.inhalt);
    namen.emplace(ph.name);
    if (ph.plural && tiefe + 1 < MAX_VERSCHACHTELUNG)
      for (const auto& z : zweige_lesen(ph.rest)) namen_sammeln(z.text, tiefe + 1, namen);
    i = k.weiter;
  }
}

// ---------------------------------------------------------------------------
// Time stamps

bool ziffern(std::string_view t, std::size_t pos, std::size_t anzahl, int& wert) {
  // Fails when the span runs past the end or holds a non-digit; `wert` may then be partly written.
  // For "0042", 4 digits give 42.
  if (pos + anzahl > t.size()) return false;
  wert = 0;
  for (std::size_t i = pos; i < pos + anzahl; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    wert = wert * 10 + (t[i] - '0');
  }
  return true;
}

bool schaltjahr(int j) { return (j % 4 == 0 && j % 100 != 0) || j % 400 == 0; }

int tage_im_monat(int j, int m) {
  static constexpr int tage[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12; `rfc3339_lesen` checks the month before calling this.
  return m == 2 && schaltjahr(j) ? 29 : tage[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t tage_seit_1970(int j, int m, int t) {
  // Counts years from March, so a leap day falls at a year's end. `era` is a 400-year cycle of
  // 146097 days, and subtracting 399 first makes the division floor for negative years.
  const std::int64_t y = m <= 2 ? j - 1 : j;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// An RFC 3339 date-time with offset (fractions of a second allowed) as
// seconds since 1970-01-01 UTC.
std::optional<std::int64_t> rfc3339_lesen(std::string_view t) {
  int jahr, monat, tag, stunde, minute, sekunde;
  // The `||` chain runs in order: the 4-digit check and the size check come before any fixed index
  // is read.
  if (!ziffern(t, 0, 4, jahr) || t.size() < 19 || t[4] != '-' || !ziffern(t, 5, 2, monat) ||
      t[7] != '-' || !ziffern(t, 8, 2, tag) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !ziffern(t, 11, 2, stunde) || t[13] != ':' || !ziffern(t, 14, 2, minute) || t[16] != ':' ||
      !ziffern(t, 17, 2, sekunde))
    return std::nullopt;
  // A second of 60 is accepted for a leap second.
  if (monat < 1 || monat > 12 || tag < 1 || tag > tage_im_monat(jahr, monat) || stunde > 23 ||
      minute > 59 || sekunde > 60)
    return std::nullopt;
  std::size_t i = 19;
  // Fraction digits are skipped, not used, but at least one must follow the '.'.
  if (i < t.size() && t[i] == '.') {
    const std::size_t anfang = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == anfang) return std::nullopt;
  }
  // An offset or 'Z' is required; a time without one is rejected.
  if (i >= t.size()) return std::nullopt;
  int versatz = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    int vh, vm;
    // `ziffern` covers i+1..i+2 and the size check covers the colon before it is read. "+02:30"
    // gives 9000 seconds and "-02:30" gives -9000.
    if (!ziffern(t, i + 1, 2, vh) || i + 3 >= t.size() || t[i + 3] != ':' ||
        !ziffern(t, i + 4, 2, vm) || vh > 23 || vm > 59)
      return std::nullopt;
    versatz = (vh * 60 + vm) * 60 * (t[i] == '-' ? -1 : 1);
    // Skips the sign, two digits, the colon and two digits.
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  if (sekunde == 60) sekunde = 59;  // a leap second stays in its minute
  // The offset is subtracted: a local time 9000 seconds ahead of UTC names a UTC instant 9000
  // seconds earlier.
  return tage_seit_1970(jahr, monat, tag) * 86400 + stunde * 3600 + minute * 60 + sekunde -
         versatz;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace sprache_intern {

std::string dezimalform(double n) {
  if (n == 0) return "0";  // also -0
  char puffer[400];         // the longest fixed form of a double has about 330 characters
  // Fixed format never uses an exponent, and without a precision it is the shortest form that
  // reads back as the same double: 0.1 gives "0.1" and 1e20 gives 21 plain digits, which suits
  // "=N" selectors and ICU's decimal input.
  const auto [ende, fehler] = std::to_chars(puffer, puffer + sizeof puffer, n, std::chars_format::fixed);
  if (fehler != std::errc()) return "0";
  return std::string(puffer, ende);
}

}  // namespace sprache_intern

std::string formatieren(const Sprache& sprache, std::string_view vorlage, const Werte& werte,
                        std::optional<std::string_view> zahltext) {
  std::string sichere_vorlage, sicherer_zahltext;
  // The parsers search byte by byte for ASCII syntax, which needs valid UTF-8, so invalid input is
  // first replaced by its lossy form.
  if (!text::ist_utf8(vorlage)) {
    sichere_vorlage = text::verlustbehaftet(vorlage);
    vorlage = sichere_vorlage;
  }
  if (zahltext && !text::ist_utf8(*zahltext)) {
    sicherer_zahltext = text::verlustbehaftet(*zahltext);
    zahltext = sicherer_zahltext;
  }
  std::string aus;
  aus.reserve(vorlage.size() + 32);
  rendern(sprache, vorlage, werte, zahltext, 0, aus);
  return aus;
}

std::set<std::string> argumentnamen(std::string_view vorlage) {
  std::set<std::string> namen;
  // Always parses the lossy form, matching what `formatieren` would render.
  const std::string sicher = text::verlustbehaftet(vorlage);
  namen_sammeln(sicher, 0, namen);
  return namen;
}

std::optional<std::string> Sprache::pluralkategorie(std::string_view dezimal) const {
  // Without rules the result is nullopt, and `plural_rendern` falls through to "other"; ICU
  // failures below return "other" directly.
  if (!pluralregeln_ || !pluralregeln_->regeln) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // The root locale with unlimited precision hands the rules the exact digits of the decimal form,
  // with no rounding.
  const icu::number::FormattedNumber zahl =
      icu::number::NumberFormatter::withLocale(icu::Locale::getRoot())
          .precision(icu::number::Precision::unlimited())
          .formatDecimal(icu::StringPiece(dezimal.data(), static_cast<int32_t>(dezimal.size())),
                         status);
  if (U_FAILURE(status)) return "other";
  const icu::UnicodeString kategorie = pluralregeln_->regeln->select(zahl, status);
  if (U_FAILURE(status)) return "other";
  std::string aus;
  kategorie.toUTF8String(aus);
  return aus;
}

std::string Sprache::zahl(std::string_view zahl_text) const {
  std::string eingabe = text::verlustbehaftet(zahl_text);
  const std::string* trenner_eintrag = eintrag("sprache.dezimal");
  // Without a "sprache.dezimal" entry, or with ".", the lossy input comes back unchanged.
  if (!trenner_eintrag) return eingabe;
  const std::string& trenner = *trenner_eintrag;
  if (trenner == ".") return eingabe;
  std::string aus;
  aus.reserve(eingabe.size() + 4);
  // Each '.' becomes the separator, which may be several bytes: "1234.5" with "," gives "1234,5".
  // No digit grouping is added.
  for (char c : eingabe) {
    if (c == '.') aus += trenner;
    else aus += c;
  }
  return aus;
}

std::string Sprache::datum_zeit(std::string_view zeitstempel) const {
  const std::optional<std::int64_t> sekunden = rfc3339_lesen(zeitstempel);
  // A time stamp that does not parse is shown as text.
  if (!sekunden) return text::verlustbehaftet(zeitstempel);

  static const std::string STANDARDMUSTER = "%Y-%m-%d %H:%M";
  const std::string* gefunden = eintrag("sprache.datum_zeit");
  const std::string& muster = gefunden ? *gefunden : STANDARDMUSTER;

  // A pattern that is empty or starts with NUL could only give strftime's ambiguous 0, so the
  // stamp is returned instead.
  if (muster.empty() || muster.front() == '\0') return text::verlustbehaftet(zeitstempel);

  const plattform::Lokalzeit l = plattform::lokalzeit(*sekunden);
  std::tm tm{};
  tm.tm_year = l.jahr - 1900;
  tm.tm_mon = l.monat - 1;
  tm.tm_mday = l.tag;
  tm.tm_hour = l.stunde;
  tm.tm_min = l.minute;
  tm.tm_sec = l.sekunde;
  tm.tm_wday = l.wochentag;
  tm.tm_yday = l.jahrestag;
  tm.tm_isdst = l.sommerzeit ? 1 : 0;
#if defined(__GLIBC__) || defined(__APPLE__)
  // Only these platforms have `tm_gmtoff`; elsewhere %z relies on what strftime finds itself.
  tm.tm_gmtoff = l.versatz_sekunden;  // for %z
#endif

  // strftime gives 0 both for an empty result and for a buffer too small;
  // the buffer grows a few times, then the time stamp comes back unchanged.
  std::string puffer;
  // For a 14-byte pattern the sizes tried are 184, 736, 2944, 11776 and 47104; the next, 188416,
  // passes the 66432 limit.
  for (std::size_t groesse = 128 + muster.size() * 4; groesse <= 65536 + muster.size() * 64;
       groesse *= 4) {
    puffer.resize(groesse);
    const std::size_t n = std::strftime(puffer.data(), puffer.size(), muster.c_str(), &tm);
    if (n > 0) {
      puffer.resize(n);
      return text::verlustbehaftet(puffer);
    }
  }
  return text::verlustbehaftet(zeitstempel);
}

std::string Sprache::groesse(std::uint64_t bytes) const {
  static constexpr const char* EINHEITEN[] = {"B", "KB", "MB", "GB", "TB"};
  std::string zahltext;
  int k = 0;
  // Below 1024 the exact integer is shown with "B".
  if (bytes < 1024) {
    zahltext = std::to_string(bytes);
  } else {
    double x = static_cast<double>(bytes) / 1024.0;
    k = 1;
    // Divides until the value is below 1024 or the unit is TB. 1536 gives 1.5 → "1.50" → "1.5 KB";
    // 1048576 gives 1 → "1.00" → "1 MB".
    while (x >= 1024.0 && k < 4) {
      x /= 1024.0;
      ++k;
    }
    char puffer[64];
    const auto [ende, fehler] =
        std::to_chars(puffer, puffer + sizeof puffer, x, std::chars_format::fixed, 2);
    zahltext = fehler == std::errc() ? std::string(puffer, ende) : std::string("0.00");
    // Always "digits.dd": the zeros can only be stripped down to the point.
    while (zahltext.back() == '0') zahltext.pop_back();
    if (zahltext.back() == '.') zahltext.pop_back();
  }
  // The number text then gets the language's decimal separator.
  return zahl(zahltext) + " " + EINHEITEN[k];
}

}  // namespace korvane
