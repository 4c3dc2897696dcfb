// Catalogue files: katalog_lesen accepts exactly the strict JSON objects of
// strings (the later of a repeated key winning); the same text as a file in
// the sprachen folder becomes the chosen catalogue, and every text of it,
// the number, date and size formats included, renders to UTF-8.

#include <cstdlib>
#include <exception>

#include "hilfe.hpp"
#include "korvane/sprache.hpp"

namespace korvane::fuzz {
namespace {

fs::path SPRACHORDNER;

// The catalogue as the rules read it; none when the text is no catalogue.
std::optional<Katalog> erwartet(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Baum b;
  if (!Baumleser::lesen(text, b) || b.art != Baum::Art::objekt) return std::nullopt;
  Katalog k;
  for (std::size_t i = 0; i < b.namen.size(); ++i) {
    if (b.werte[i].art != Baum::Art::text) return std::nullopt;
    k.insert_or_assign(b.namen[i], b.werte[i].text);
  }
  return k;
}

const Werte& beispielwerte() {
  static const Werte w = [] {
    Werte w;
    w["anzahl"] = 1;
    w["n"] = 2.5;
    w["fehler"] = 0;
    w["dateien"] = 1234567;
    w["ordner"] = -1;
    w["gross"] = 1e300;
    w["pfad"] = "C:\\Daten\\Fotos";
    w["profil"] = "Meine Daten";
    w["details"] = "Kein Speicherplatz (os error 28)";
    w["version"] = "2.0.0";
    w["leer"] = nullptr;
    w["ja"] = true;
    w["liste"] = nlohmann::json::array({1, "zwei"});
    w["objekt"] = nlohmann::json::object({{"a", 1}});
    return w;
  }();
  return w;
}

void utf8_pruefen(const std::string& t, const char* was) { pruefen(utf8_gueltig(t), was, t); }

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace korvane::fuzz;
  ::setenv("TZ", "Europe/Berlin", 1);
  const fs::path wurzel = temp_ordner_anlegen("korvane-fuzz-katalog");
  SPRACHORDNER = wurzel / "sprachen";
  fs::create_directories(SPRACHORDNER);
  static const fs::path zu_entfernen = wurzel;
  std::atexit([] { entfernen(zu_entfernen); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace korvane;
  using namespace korvane::fuzz;
  const std::string_view text = als_text(daten, groesse);

  const std::optional<Katalog> katalog = katalog_lesen(text);
  const std::optional<Katalog> soll = erwartet(text);
  pruefen(katalog.has_value() == soll.has_value(),
          katalog ? "a catalogue was read that the rules refuse" : "a catalogue was refused that the rules accept");
  if (!katalog) return 0;
  pruefen(*katalog == *soll, "a catalogue was read with other texts than the rules give");

  // The same text as a catalogue file; the code depends on the input so that
  // a file may replace a built-in catalogue, and may bring plural rules.
  static constexpr const char* CODES[] = {"xx", "de", "en", "pt-BR"};
  const std::string code = CODES[groesse % 4];
  const fs::path datei = SPRACHORDNER / (code + ".json");
  datei_schreiben(datei, text);
  try {
    const Sprache sprache = Sprache::laden(code, std::nullopt, SPRACHORDNER);
    pruefen(sprache.code() == code, "the language of a valid catalogue file was not chosen", sprache.code());
    pruefen(sprache.katalog() == *katalog, "the chosen catalogue is not the file's");
    if (code == "en") pruefen(sprache.ersatzkatalog() == *katalog, "a file for en did not become the fallback");

    std::size_t gerendert = 0;
    for (const auto& [schluessel, _] : *katalog) {
      if (++gerendert > 64) break;
      utf8_pruefen(sprache.text_mit(schluessel, beispielwerte()), "a catalogue text rendered to invalid UTF-8");
      for (const std::string& name : argumentnamen(katalog->at(schluessel)))
        utf8_pruefen(name, "an argument name is not UTF-8");
    }
    for (const char* stempel : {"2024-03-01T09:20:30Z", "2024-03-31T01:30:00+00:00", "1970-01-01T00:00:00-23:59",
                                "9999-12-31T23:59:60.999+14:00", "0000-01-01T00:00:00Z", "gestern"})
      utf8_pruefen(sprache.datum_zeit(stempel), "a date rendered to invalid UTF-8");
    for (std::uint64_t n : {0ULL, 1023ULL, 1536ULL, 1048575ULL, 1099511627776ULL, 18446744073709551615ULL})
      utf8_pruefen(sprache.groesse(n), "a size rendered to invalid UTF-8");
    utf8_pruefen(sprache.zahl("-1.5e3"), "a number rendered to invalid UTF-8");
  } catch (const std::exception& e) {
    verletzt("the localiser threw", e.what());
  }
  fs::remove(datei);
  return 0;
}
