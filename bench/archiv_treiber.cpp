// Drives the ZIP packing and the restore from the archive through the
// library, as the backup and restore runs do, for bench/archiv while (or
// where) the command line cannot run them.
//
//   archiv_treiber profil    DATEN QUELLE ZIEL [passwort]  writes the profile "bench"
//   archiv_treiber packen    DATEN [passwort]              packs into ZIEL
//   archiv_treiber auspacken DATEN NACH [passwort]         restores below NACH

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "korvane/archiv/archiv.hpp"
#include "korvane/erfassung/erfassung.hpp"
#include "korvane/lauf/rahmen.hpp"
#include "korvane/modell/profil.hpp"
#include "korvane/pfad.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "korvane/wiederherstellung/wiederherstellung.hpp"

using namespace korvane;

namespace {

// Observer for unattended runs: it prints nothing, drops every progress report and log entry,
// never asks to cancel, and answers every question with yes, so a question such as whether to
// create the target never stops the run.
class Still : public Laufbeobachter {
 public:
  void fortschritt(const Fortschritt&) override {}
  Antwort rueckfrage(const Rueckfrage&) override { return Antwort::ja; }
  bool abbrechen_gewuenscht() override { return false; }
  void eintrag(const Eintrag&) override {}
};

// Prints one summary line on standard error with the result's name, the copied, error and byte
// counts, and the message key when there is one. It returns 0 only for erfolg, so a partial run
// also exits with 1.
int ende(const Laufergebnis& e) {
  std::fprintf(stderr, "%s: kopiert %llu, fehler %llu, bytes %llu%s%s\n",
               std::string(name_von(e.ergebnis)).c_str(), static_cast<unsigned long long>(e.summen.kopiert),
               static_cast<unsigned long long>(e.summen.fehler),
               static_cast<unsigned long long>(e.summen.bytes), e.meldung ? ", " : "",
               e.meldung ? e.meldung->schluessel.c_str() : "");
  return e.ergebnis == Ergebnis::erfolg ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  plattform::prozess_vorbereiten();
  // Every command needs at least the data folder, so fewer arguments end with exit code 2 before
  // anything is read.
  if (argc < 3) {
    std::fprintf(stderr, "usage: archiv_treiber profil|packen|auspacken DATEN ...\n");
    return 2;
  }
  const std::string befehl = argv[1];
  const Datenordner daten{Pfad(argv[2])};

  // With fewer than three operands, "profil" falls through: it reads the stored profile and then
  // ends as an unknown command with 2, or with 1 when no profile exists.
  if (befehl == "profil" && argc >= 5) {
    Profil p;
    p.id = "bench";
    p.name = "bench";
    p.quellen = {argv[3]};
    p.ziel.pfad = argv[4];
    p.komprimieren.aktiv = true;
    // Only the flag is stored. The password itself is never written to the profile, so packen and
    // auspacken must be given it again as their last argument.
    p.komprimieren.passwort_gesetzt = argc >= 6;
    p.ueberschreiben = Ueberschreiben::immer;
    p.leere_ordner = true;
    // The profile always goes to bench.json in the profile folder, overwriting an earlier one;
    // packen and auspacken read exactly that file.
    if (auto r = atomar_speichern(daten.profilordner() / "bench.json", profil_als_json(p)); !r) {
      std::fprintf(stderr, "cannot write the profile: %s\n", r.error().anzeige().c_str());
      return 1;
    }
    return 0;
  }

  auto text = plattform::datei_lesen(daten.profilordner() / "bench.json");
  // A missing file and text that does not parse as a profile both lead to the same "no profile"
  // exit with 1.
  std::optional<Profil> profil = text ? profil_aus_json(*text) : std::nullopt;
  if (!profil) {
    std::fprintf(stderr, "no profile \"bench\" in %s\n", argv[2]);
    return 1;
  }
  auto sperre = daten.lauf_sperren();
  // If the run lock cannot be taken, the program exits with 1 and prints no message.
  if (!sperre) return 1;
  Einstellungen einstellungen;
  einstellungen.protokoll_mitkopieren = false;
  const Sprache sprache = Sprache::laden(std::string("en"), std::nullopt, std::nullopt);
  Still still;

  if (befehl == "packen") {
    // The first field takes the password from the fourth argument when it is given; the other
    // optional fields stay empty.
    const Laufoptionen optionen{argc >= 4 ? std::optional<std::string>(argv[3]) : std::nullopt,
                                std::nullopt,
                                daten,
                                einstellungen,
                                sprache,
                                *sperre,
                                std::nullopt};
    // The ZIP branch of the backup run: validation, scan, packing.
    Laufrahmen rahmen(daten, *profil, still, Vorgang::sicherung);
    // When validation fails, only the message is set; the frame is still ended below, so a failed
    // check also yields a full run result.
    Laufausgang ausgang;
    auto geprueft = profil_validieren(*profil, einstellungen);
    if (!geprueft) {
      ausgang.meldung = geprueft.error();
    } else {
      const Erfassung erfassung =
          quellen_erfassen(geprueft->quellen, profil->filter, profil->leere_ordner, profil->ziel.ablage);
      // The folder count comes from the scan and enters the totals before packing, since packing
      // only adds file counts.
      rahmen.kontext().summen().ordner = erfassung.ordner.size();
      Ueberschreiben modus = profil->ueberschreiben;
      ausgang =
          archiv_packen(*profil, optionen, erfassung, Pfad(geprueft->zielordner), modus, rahmen.kontext());
    }
    // beenden turns the outcome into the run result that ende prints and maps to the exit code.
    return ende(rahmen.beenden(ausgang));
  }
  // NACH is the fourth argument and the password the optional fifth; the restore always overwrites
  // existing files.
  if (befehl == "auspacken" && argc >= 4) {
    const Laufoptionen optionen{argc >= 5 ? std::optional<std::string>(argv[4]) : std::nullopt,
                                std::nullopt,
                                daten,
                                einstellungen,
                                sprache,
                                *sperre,
                                std::nullopt};
    return ende(wiederherstellung_ausfuehren(
        *profil, optionen, still, Vorgang::wiederherstellung,
        Wiederherstellungsoptionen{std::string(argv[3]), Ueberschreiben::immer}));
  }
  // Reached by unknown commands and by profil or auspacken given too few operands.
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
