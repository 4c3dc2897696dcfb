#include "korvane/lauf/rahmen.hpp"

#include <exception>

#include "korvane/kopie/kopie.hpp"
#include "korvane/pfad.hpp"
#include "korvane/plattform/abbruch.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/teildatei.hpp"
#include "korvane/protokoll/protokollschreiber.hpp"
#include "korvane/protokoll/text.hpp"
#include "korvane/text.hpp"

namespace korvane {

Ergebnis ergebnis_ableiten(const Laufausgang& ausgang, const Summen& s) {
  if (ausgang.meldung) return Ergebnis::fehlgeschlagen;
  if (ausgang.abgebrochen) return Ergebnis::abgebrochen;
  if (s.fehler == 0) return Ergebnis::erfolg;
  if (s.kopiert + s.unveraendert + s.vorhanden + s.ordner > 0) return Ergebnis::teilweise;
  return Ergebnis::fehlgeschlagen;
}

Laufausgang ausnahme_als_ausgang() {
  std::string details = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    details = text::verlustbehaftet(e.what());
  } catch (...) {
  }
  return Laufausgang{Meldung::neu("fehler.unbekannt").mit("details", std::move(details)), false};
}

Laufrahmen::Laufrahmen(const Datenordner& daten, const Profil& profil, Laufbeobachter& beobachter,
                       Vorgang vorgang)
    : start_(std::chrono::steady_clock::now()), kontext_(daten, profil.id, beobachter) {
  Eintrag::Start s;
  s.zeit = zeit_jetzt();
  s.profil = Profilangabe{profil.id, profil.name};
  s.version = KORVANE_VERSION;
  s.vorgang = vorgang;
  kontext_.eintrag_schreiben(Eintrag(std::move(s)));
}

Laufergebnis Laufrahmen::beenden(const Laufausgang& eingang) {
  Laufausgang ausgang = eingang;
  // A run stopped by Ctrl-C or SIGTERM (plattform::abbruch_hier) is
  // cancelled, also when the stop ended it through a failing transfer, wait
  // or connect.
  if (ausgang.meldung && plattform::abbruch_hier().stop_requested()) {
    ausgang.meldung.reset();
    ausgang.abgebrochen = true;
  }
  Laufergebnis e;
  e.profil_id = kontext_.profil_id();
  e.ergebnis = ergebnis_ableiten(ausgang, kontext_.summen());
  e.summen = kontext_.summen();
  e.meldung = ausgang.meldung;
  if (kontext_.protokoll().offen()) e.protokoll = kontext_.protokoll().pfad();
  e.dauer_ms = dauer_ms_seit(start_);

  Eintrag::Ende ende;
  ende.zeit = zeit_jetzt();
  ende.ergebnis = e.ergebnis;
  ende.summen = e.summen;
  ende.dauer_ms = e.dauer_ms;
  ende.meldung = e.meldung;
  kontext_.eintrag_schreiben(Eintrag(std::move(ende)));
  return e;
}

std::optional<Meldung> io_fehler_buchen(Laufkontext& kontext, std::string_view quelle, const plattform::OsFehler& f,
                                        const Pfad& zielwurzel, std::optional<Ordnerkennung> wurzelkennung) {
  IoMeldung m = io_fehler_melden(f, zielwurzel, wurzelkennung);
  if (m.fatal) return std::move(m.meldung);
  kontext.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, std::move(m.meldung));
  return std::nullopt;
}

void protokollkopie_schreiben(const Profil& profil, const Laufoptionen& optionen,
                              const Laufergebnis& ergebnis) {
  if (ergebnis.ergebnis == Ergebnis::fehlgeschlagen || !optionen.einstellungen.protokoll_mitkopieren ||
      !ergebnis.protokoll)
    return;
  if (profil.ziel.art != "ordner") return;  // remote targets upload their own copy
  const Pfad ordner(pfad::normalisieren(profil.ziel.pfad));
  if (ordner.empty() || !plattform::ist_ordner(ordner)) return;
  auto log = plattform::Datei::oeffnen(*ergebnis.protokoll, plattform::Datei::Modus::lesen);
  if (!log) return;
  // Replaced like any other file of the target, through its own part file
  // (whatever stands at that name, a link too, is removed first, never
  // followed): a full disk, an interrupted run or another run writing the
  // same name leaves the previous copy whole. Rendered and written in
  // pieces, so a long log is never held whole.
  const Pfad ziel = ordner / "KOR_VANE.LOG";
  auto datei = plattform::Teildatei::anlegen(teildatei_pfad(ziel), 0666);
  if (!datei) return;
  Protokolltext renderer(optionen.sprache, false);
  std::string stueck;
  bool ok = true;
  eintraege_durchgehen([&log](std::span<char> puffer) { return log->lesen(puffer); },
                       [&](Eintrag&& e) {
                         renderer.anhaengen(e, stueck);
                         if (stueck.size() >= (1U << 20)) {
                           ok = ok && datei->schreiben(stueck).has_value();
                           stueck.clear();
                         }
                       });
  // A part file not put in place is removed with `datei`.
  ok = ok && datei->schreiben(stueck).has_value() && datei->schliessen().has_value() &&
       datei->einsetzen(ziel).has_value();
}

}  // namespace korvane
