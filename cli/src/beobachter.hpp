#pragma once
// The command line's run observer, the run summary, and the records as the
// JSON objects the events carry.

#include <nlohmann/json.hpp>

#include "ausgabe.hpp"
#include "korvane/erfassung/erfassung.hpp"
#include "korvane/lauf/lauf.hpp"
#include "korvane/plattform/abbruch.hpp"

namespace korvane::cli {

class Konsolenbeobachter final : public Laufbeobachter {
 public:
  Konsolenbeobachter(const Ausgabe& ausgabe, bool ziel_anlegen)
      : ausgabe_(ausgabe), ziel_anlegen_(ziel_anlegen) {}

  void fortschritt(const Fortschritt& f) override;
  // A missing target folder is created only with --ziel-anlegen; an existing
  // item is never replaced by asking (runs that would ask never start).
  Antwort rueckfrage(const Rueckfrage& r) override;
  // True once Ctrl-C or SIGTERM asked the run to stop.
  bool abbrechen_gewuenscht() override { return plattform::abbruch_hier().stop_requested(); }
  void eintrag(const Eintrag& e) override;
  // As an error line (or "fehler" event), also under --still.
  void warnung(const Meldung& m) override;

 private:
  const Ausgabe& ausgabe_;
  bool ziel_anlegen_;
};

// The text summary after a backup (wiederherstellung false) or restore run.
void laufergebnis_ausgeben(const Ausgabe& ausgabe, const Laufergebnis& ergebnis, bool wiederherstellung);

// The exit code of a run's outcome.
std::uint8_t exitcode_von(Ergebnis e);

nlohmann::json fortschritt_als_json(const Fortschritt& f);
nlohmann::json datei_als_json(const Eintrag::Datei& d);
nlohmann::json summen_als_json(const Summen& s);
nlohmann::json zaehler_als_json(const Zaehler& z);
nlohmann::json laufergebnis_als_json(const Laufergebnis& e);

}  // namespace korvane::cli
