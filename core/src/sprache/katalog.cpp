// Catalogues, the choice of the language and text lookup.

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>

#include "intern.hpp"
#include "korvane/json.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "korvane/sprache.hpp"
#include "korvane/text.hpp"

namespace korvane::sprache_intern {
// Generated from kataloge/*.json (core/CMakeLists.txt): "de", then "en".
extern const std::array<std::pair<std::string_view, std::string_view>, 2> EINGEBAUTE_KATALOGE;
}  // namespace korvane::sprache_intern

namespace korvane {
namespace {

bool ist_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ist_ziffer(char c) { return c >= '0' && c <= '9'; }
bool ist_alnum(char c) { return ist_alpha(c) || ist_ziffer(c); }
char gross(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char klein(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool nur(std::string_view s, bool (*p)(char)) {
  for (char c : s)
    if (!p(c)) return false;
  return true;
}

// Equal when ASCII letters are compared without regard to case; every other
// byte exactly; lengths equal.
bool gleich_ohne_fall(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (klein(a[i]) != klein(b[i])) return false;
  return true;
}

std::string_view vor(std::string_view s, char zeichen) {
  const auto p = s.find(zeichen);
  return p == std::string_view::npos ? s : s.substr(0, p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Catalogue text

std::optional<Katalog> katalog_lesen(std::string_view json_text) {
  // A catalogue is one flat object: nesting beyond it can only be a value of
  // the wrong type, so the reader may refuse it at once.
  std::optional<json::Knoten> wurzel = json::lesen(json_text, 1);
  if (!wurzel || wurzel->art != json::Art::objekt) return std::nullopt;
  Katalog katalog;
  for (auto& [schluessel, wert] : wurzel->mitglieder) {
    if (wert.art != json::Art::text) return std::nullopt;
    katalog.insert_or_assign(std::move(schluessel), std::move(wert.text));  // the later member wins
  }
  return katalog;
}

// ---------------------------------------------------------------------------
// Language choice

namespace {

// Step 3 of the loading: the catalogue files of the sprachen folder, found by
// listing it, stored under their file stems as spelled.
void katalogdateien_laden(const std::optional<std::filesystem::path>& ordner,
                          std::map<std::string, Katalog>& kataloge, std::set<std::string>& aus_dateien) {
  if (!ordner) return;
  auto eintraege = plattform::ordner_auflisten(*ordner, /*nur_art=*/true);
  if (!eintraege) return;
  for (const auto& eintrag : *eintraege) {
    const std::string& name = eintrag.name;
    const auto stamm = text::stamm_mit_endung(name, "json");  // ".json" has no extension
    if (!stamm) continue;
    std::string code(*stamm);
    if (!text::ist_utf8(code)) continue;
    if (eintrag.meta.art == plattform::Eintragsart::ordner) continue;
    auto inhalt = plattform::datei_lesen(*ordner / name);
    if (!inhalt || !text::ist_utf8(*inhalt)) continue;
    auto katalog = katalog_lesen(*inhalt);
    if (!katalog) continue;
    aus_dateien.insert(code);
    kataloge.insert_or_assign(std::move(code), std::move(*katalog));  // replaced whole
  }
}

Katalog eingebauter_katalog(std::string_view code) {
  for (const auto& [c, inhalt] : sprache_intern::EINGEBAUTE_KATALOGE)
    if (c == code) return katalog_lesen(inhalt).value_or(Katalog{});
  return {};
}

}  // namespace

std::map<std::string, Katalog> kataloge_laden(const std::optional<std::filesystem::path>& ordner) {
  std::map<std::string, Katalog> kataloge;
  // 1, 2: the built-in catalogues.
  for (const auto& [code, _] : sprache_intern::EINGEBAUTE_KATALOGE)
    kataloge.emplace(std::string(code), eingebauter_katalog(code));
  // 3: the files.
  std::set<std::string> aus_dateien;
  katalogdateien_laden(ordner, kataloge, aus_dateien);
  return kataloge;
}

std::vector<std::string> sprachkandidaten(const std::optional<std::string>& erste,
                                          const std::optional<std::string>& zweite) {
  std::vector<std::string> kandidaten;
  for (const auto* tag : {&erste, &zweite}) {
    if (!tag->has_value()) continue;
    std::string k(vor(**tag, '.'));
    for (char& c : k)
      if (c == '_') c = '-';
    std::string sprache(vor(k, '-'));
    kandidaten.push_back(std::move(k));
    kandidaten.push_back(std::move(sprache));
  }
  kandidaten.emplace_back("en");
  return kandidaten;
}

std::optional<std::string> sprache_waehlen(const std::vector<std::string>& kandidaten,
                                           const std::map<std::string, Katalog>& kataloge) {
  for (const auto& k : kandidaten) {
    if (k.empty()) continue;
    for (const auto& [code, _] : kataloge)
      if (gleich_ohne_fall(k, code)) return k;
  }
  return std::nullopt;
}

std::optional<std::string> systemsprache() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> wert = plattform::umgebungsvariable(name);
    if (!wert) continue;
    std::string_view w = *wert;
    if (std::strcmp(name, "LANGUAGE") == 0) w = vor(w, ':');
    if (w.empty()) continue;
    // Codeset (".UTF-8") and modifier ("@euro") removed.
    w = w.substr(0, w.find_first_of(".@"));
    if (w.empty() || w == "C" || w == "POSIX") return std::nullopt;
    std::string ergebnis = text::verlustbehaftet(w);
    for (char& c : ergebnis)
      if (c == '_') c = '-';
    return ergebnis;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Plural rules

namespace sprache_intern {

std::optional<std::string> sprachkennung(std::string_view code) {
  // language[-script][-region][-variant]*, subtags separated by '-'.
  std::vector<std::string_view> teile;
  std::size_t anfang = 0;
  while (true) {
    const auto p = code.find('-', anfang);
    teile.push_back(code.substr(anfang, p == std::string_view::npos ? std::string_view::npos
                                                                    : p - anfang));
    if (p == std::string_view::npos) break;
    anfang = p + 1;
  }
  std::size_t i = 0;
  const std::string_view sprache = teile[i++];
  if (!(sprache.size() >= 2 && sprache.size() <= 8 && sprache.size() != 4 && nur(sprache, ist_alpha)))
    return std::nullopt;
  std::string kennung;
  for (char c : sprache) kennung += klein(c);
  if (i < teile.size() && teile[i].size() == 4 && nur(teile[i], ist_alpha)) {
    kennung += '_';
    kennung += gross(teile[i][0]);
    for (char c : teile[i].substr(1)) kennung += klein(c);
    ++i;
  }
  if (i < teile.size() && ((teile[i].size() == 2 && nur(teile[i], ist_alpha)) ||
                           (teile[i].size() == 3 && nur(teile[i], ist_ziffer)))) {
    kennung += '_';
    for (char c : teile[i]) kennung += gross(c);
    ++i;
  }
  std::vector<std::string> varianten;
  for (; i < teile.size(); ++i) {
    const std::string_view v = teile[i];
    const bool gueltig = nur(v, ist_alnum) && ((v.size() >= 5 && v.size() <= 8) ||
                                               (v.size() == 4 && ist_ziffer(v[0])));
    if (!gueltig) return std::nullopt;  // also an extension or private use
    std::string g;
    for (char c : v) g += gross(c);
    for (const auto& frueher : varianten)
      if (frueher == g) return std::nullopt;  // a repeated variant is not well-formed
    varianten.push_back(g);
    kennung += '_';
    kennung += g;
  }
  return kennung;
}

std::unique_ptr<icu::PluralRules> pluralregeln_fuer(std::string_view code) {
  const std::optional<std::string> kennung = sprachkennung(code);
  if (!kennung) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::StringEnumeration> liste(icu::PluralRules::getAvailableLocales(status));
  if (U_FAILURE(status) || !liste) return nullptr;
  bool gelistet = false;
  int32_t laenge = 0;
  while (const char* eintrag = liste->next(&laenge, status)) {
    if (U_FAILURE(status)) return nullptr;
    // ICU writes its ids with '_'; compare ignoring case (the list is lower
    // case for languages, upper case for regions).
    std::string_view e(eintrag, static_cast<std::size_t>(laenge));
    if (e.size() != kennung->size()) continue;
    bool gleich = true;
    for (std::size_t j = 0; j < e.size() && gleich; ++j) {
      const char a = e[j] == '-' ? '_' : e[j];
      gleich = klein(a) == klein((*kennung)[j]);
    }
    if (gleich) {
      gelistet = true;
      break;
    }
  }
  if (!gelistet) return nullptr;
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> regeln(
      icu::PluralRules::forLocale(icu::Locale(kennung->c_str()), UPLURAL_TYPE_CARDINAL, status));
  if (U_FAILURE(status)) return nullptr;
  return regeln;
}

}  // namespace sprache_intern

// ---------------------------------------------------------------------------
// The localiser

Sprache::Sprache() = default;
Sprache::Sprache(Sprache&&) noexcept = default;
Sprache& Sprache::operator=(Sprache&&) noexcept = default;
Sprache::~Sprache() = default;

Sprache Sprache::laden(const std::optional<std::string>& erste,
                       const std::optional<std::string>& zweite,
                       const std::optional<std::filesystem::path>& ordner) {
  // 1 to 3 as kataloge_laden, except that a built-in catalogue is parsed only
  // when it is chosen or is the fallback: the choice needs only the codes.
  std::map<std::string, Katalog> kataloge;
  for (const auto& [c, _] : sprache_intern::EINGEBAUTE_KATALOGE) kataloge.emplace(std::string(c), Katalog{});
  std::set<std::string> bereit;  // codes whose catalogue is read (the files)
  katalogdateien_laden(ordner, kataloge, bereit);
  const auto gelesen = [&](const std::string& c) -> Katalog& {
    Katalog& k = kataloge.at(c);
    if (bereit.insert(c).second) k = eingebauter_katalog(c);
    return k;
  };

  // 4 to 6: candidates and the choice.
  const std::optional<std::string> wahl = sprache_waehlen(sprachkandidaten(erste, zweite), kataloge);
  std::string code = "en";
  if (wahl) {
    for (const auto& [c, _] : kataloge) {
      if (gleich_ohne_fall(c, *wahl)) {
        code = c;
        break;
      }
    }
  }

  Sprache s;
  // 7: the fallback is whatever is stored under exactly "en" now.
  if (kataloge.contains("en")) {
    if (code == "en")
      s.ersatzkatalog_ = gelesen("en");
    else
      s.ersatzkatalog_ = std::move(gelesen("en"));
  }
  // 8: the chosen catalogue, taken out of the collection.
  if (kataloge.contains(code)) s.katalog_ = std::move(gelesen(code));
  // 9: plural rules of exactly this identifier.
  if (auto regeln = sprache_intern::pluralregeln_fuer(code)) {
    s.pluralregeln_ = std::make_unique<Pluralregeln>();
    s.pluralregeln_->regeln = std::move(regeln);
  }
  s.code_ = std::move(code);
  // 10: the other catalogues go with `kataloge`.
  return s;
}

std::string Sprache::text(std::string_view schluessel) const { return text_mit(schluessel, Werte{}); }

const std::string* Sprache::eintrag(std::string_view schluessel) const {
  if (auto it = katalog_.find(schluessel); it != katalog_.end()) return &it->second;
  if (auto it = ersatzkatalog_.find(schluessel); it != ersatzkatalog_.end()) return &it->second;
  return nullptr;
}

std::string Sprache::text_mit(std::string_view schluessel, const Werte& werte) const {
  const std::string* vorlage = eintrag(schluessel);
  if (!vorlage) return text::verlustbehaftet(schluessel);
  return formatieren(*this, *vorlage, werte);
}

}  // namespace korvane
