/*
 * Turns run data into JSON and console output for the command line. Konsolenbeobachter receives
 * progress, questions, log entries and warnings during a run and prints them according to --json
 * and --still; exitcode_von and laufergebnis_ausgeben report the finished run.
 */
#include "beobachter.hpp"

#include "korvane/protokoll/text.hpp"
#include "korvane/text.hpp"

namespace korvane::cli {

nlohmann::json fortschritt_als_json(const Fortschritt& f) {
  return nlohmann::json{{"bytes_fertig", f.bytes_fertig},
                        {"bytes_gesamt", f.bytes_gesamt},
                        {"datei", text::verlustbehaftet(f.datei)},
                        {"dateien_fertig", f.dateien_fertig},
                        {"dateien_gesamt", f.dateien_gesamt},
                        {"phase", name_von(f.phase)},
                        {"profil_id", f.profil_id}};
}

nlohmann::json datei_als_json(const Eintrag::Datei& d) {
  nlohmann::json j{{"art", "datei"},
                   {"ergebnis", name_von(d.ergebnis)},
                   {"quelle", text::verlustbehaftet(d.quelle)},
                   {"zeit", d.zeit}};
  // Bytes and message are left out of the object when absent, not written as null.
  if (d.bytes) j["bytes"] = *d.bytes;
  if (d.meldung) j["meldung"] = meldung_als_json(*d.meldung);
  return j;
}

nlohmann::json summen_als_json(const Summen& s) {
  return nlohmann::json{{"bytes", s.bytes},         {"fehler", s.fehler},
                        {"geloescht", s.geloescht}, {"kopiert", s.kopiert},
                        {"ordner", s.ordner},       {"unveraendert", s.unveraendert},
                        {"vorhanden", s.vorhanden}};
}

nlohmann::json zaehler_als_json(const Zaehler& z) {
  return nlohmann::json{{"bytes", z.bytes}, {"dateien", z.dateien}, {"ordner", z.ordner}};
}

nlohmann::json laufergebnis_als_json(const Laufergebnis& e) {
  // A log path that is not valid UTF-8 is written lossily: the event keeps
  // everything else a caller needs.
  return nlohmann::json{
      {"dauer_ms", e.dauer_ms},
      {"ergebnis", name_von(e.ergebnis)},
      {"meldung", e.meldung ? meldung_als_json(*e.meldung) : nlohmann::json(nullptr)},
      {"profil_id", e.profil_id},
      {"protokoll", e.protokoll ? nlohmann::json(text::pfad_text(*e.protokoll)) : nlohmann::json(nullptr)},
      {"summen", summen_als_json(e.summen)}};
}

void Konsolenbeobachter::fortschritt(const Fortschritt& f) {
  // Progress shows only as JSON events; text output shows none.
  if (ausgabe_.json) ereignis_ausgeben(true, "fortschritt", fortschritt_als_json(f));
}

Antwort Konsolenbeobachter::rueckfrage(const Rueckfrage& r) {
  // Only the target-creation question can be answered yes, and only with --ziel-anlegen; every
  // other question gets no, so runs never wait for input.
  if (r.art == Rueckfrageart::ziel_anlegen) return ziel_anlegen_ ? Antwort::ja : Antwort::nein;
  return Antwort::nein;
}

void Konsolenbeobachter::eintrag(const Eintrag& e) {
  // Entries other than file entries are ignored.
  const auto* d = e.als<Eintrag::Datei>();
  if (!d) return;
  // In text mode only failed files get a line, on standard error with the rendered message, even
  // under --still.
  if (!ausgabe_.json && d->ergebnis == Dateiergebnis::fehler) {
    zeile_err(text::verlustbehaftet(d->quelle) + ": " +
              (d->meldung ? ausgabe_.sprache.text(*d->meldung) : std::string()));
  }
  if (ausgabe_.json) ereignis_ausgeben(true, "datei", datei_als_json(*d));
}

void Konsolenbeobachter::warnung(const Meldung& m) { fehler_ausgeben(ausgabe_.sprache, ausgabe_.json, m); }

std::uint8_t exitcode_von(Ergebnis e) {
  switch (e) {
    case Ergebnis::erfolg: return 0;
    case Ergebnis::teilweise: return 1;
    case Ergebnis::fehlgeschlagen: return 4;
    case Ergebnis::abgebrochen: return 3;
  }
  // Reached only for a value outside the four results, which then counts as a failure.
  return 4;
}

void laufergebnis_ausgeben(const Ausgabe& ausgabe, const Laufergebnis& ergebnis, bool wiederherstellung) {
  const Sprache& sprache = ausgabe.sprache;
  if (ergebnis.meldung) zeile_err(sprache.text(*ergebnis.meldung));
  // The key is the prefix plus the result's name, for example "lauf.ergebnis_" for a backup, with
  // the error count passed as an argument.
  const std::string schluessel = std::string(wiederherstellung ? "wiederherstellung" : "lauf") +
                                 ".ergebnis_" + std::string(name_von(ergebnis.ergebnis));
  const std::string zeile =
      sprache.text_mit(schluessel, Werte{{"fehler", nlohmann::json(ergebnis.summen.fehler)}});
  // Success is printed on standard output and hidden by --still; every other result goes to
  // standard error and is always shown.
  if (ergebnis.ergebnis == Ergebnis::erfolg) {
    if (!ausgabe.still) zeile_aus(zeile);
  } else {
    zeile_err(zeile);
  }
  // The totals lines are skipped after a failed run and under --still.
  if (ergebnis.ergebnis != Ergebnis::fehlgeschlagen && !ausgabe.still) {
    for (const auto& z : summenzeilen(ergebnis.summen, sprache, wiederherstellung)) zeile_aus(z);
  }
}

}  // namespace korvane::cli
