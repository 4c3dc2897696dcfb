// The backup run of one profile and the check behind `pruefen`.

#include "korvane/sicherung/sicherung.hpp"

#include <fmt/format.h>

#include "korvane/archiv/archiv.hpp"
#include "korvane/fern/zielangaben.hpp"
#include "korvane/kopie/kopie.hpp"
#include "korvane/lauf/rahmen.hpp"
#include "korvane/modell/profilspeicher.hpp"
#include "korvane/plattform/dateikopie.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using plattform::Eintragsart;

// Two last-write times this close count as the same (100-ns ticks): file
// systems keep times at different resolutions (FAT: 2 s).
constexpr Dateizeit ZEITTOLERANZ = 2 * plattform::TICKS_PRO_SEKUNDE;

Meldung mit_pfad(std::string_view schluessel, const std::string& pfad) {
  return Meldung::neu(schluessel).mit("pfad", pfad);
}

// The bytes themselves when they are valid UTF-8 (no copy), else their lossy
// form in `puffer`.
std::string_view als_text(std::string_view roh, std::string& puffer) {
  if (text::ist_utf8(roh)) return roh;
  puffer = text::verlustbehaftet(roh);
  return puffer;
}

Meldung problem_meldung(Problemart art) {
  switch (art) {
    case Problemart::quelle_fehlt: return Meldung::neu("datei.quelle_fehlt");
    case Problemart::verknuepfung: return Meldung::neu("datei.verknuepfung");
    case Problemart::kein_zugriff: return Meldung::neu("datei.kein_zugriff");
  }
  return Meldung::neu("datei.fehler_unbekannt");
}

Dateiergebnis problem_ergebnis(Problemart art) {
  return art == Problemart::verknuepfung ? Dateiergebnis::ausgelassen : Dateiergebnis::fehler;
}

// The incremental rule. Only a regular file can be an unchanged copy: a
// folder or a link of the same size and time must never hide a file from
// the backup.
bool ist_unveraendert(const plattform::Metadaten& ziel, const ErfassteDatei& d) {
  if (ziel.art != Eintragsart::datei || ziel.groesse != d.groesse || !d.geaendert) return false;
  const Dateizeit a = *d.geaendert;
  const Dateizeit b = ziel.geaendert;
  return (a > b ? a - b : b - a) <= ZEITTOLERANZ;
}

// The backup of a profile whose target is a folder: everything between the
// start and the end entry.
class Ordnersicherung {
 public:
  Ordnersicherung(const Profil& profil, const Laufoptionen& optionen, Laufkontext& kontext)
      : profil_(profil), optionen_(optionen), kontext_(kontext) {}

  Laufausgang ausfuehren() {
    if (auto m = vorbereiten()) return fatal(std::move(*m));

    kontext_.fortschritt_senden(Phase::zaehlen, "", 0, 0, 0, 0, true);
    const Erfassung erfassung =
        quellen_erfassen(quellen_, profil_.filter, profil_.leere_ordner, profil_.ziel.ablage);
    for (const auto& p : erfassung.probleme)
      kontext_.datei_buchen(problem_ergebnis(p.art), p.pfad, std::nullopt, problem_meldung(p.art));
    if (erfassung.dateien.empty() && erfassung.ordner.empty()) return fatal(Meldung::neu("fehler.keine_dateien"));
    // A scan can take long: the target may have been unmounted meanwhile,
    // and nothing may go into the folder that is left under its name.
    if (!wurzel_unveraendert()) return fatal(mit_pfad("fehler.ziel_verloren", zieltext_));

    kontext_.summen().ordner = erfassung.ordner.size();
    modus_ = optionen_.ueberschreiben.value_or(profil_.ueberschreiben);

    // One archive instead of the mirror: no incremental rule, no
    // verification, no deletion in the target.
    if (profil_.komprimieren.aktiv)
      return archiv_packen(profil_, optionen_, erfassung, zielordner_, modus_, kontext_, kennung_);

    if (!ordner_anlegen(erfassung)) return ausgang_;
    if (!wurzel_unveraendert()) return fatal(mit_pfad("fehler.ziel_verloren", zieltext_));
    if (!dateien_kopieren(erfassung)) return ausgang_;
    blicke_.clear();
    // Copies written through folders held open went to the right place only
    // when the root is still the folder the run began with.
    if (!wurzel_unveraendert()) return fatal(mit_pfad("fehler.ziel_verloren", zieltext_));

    kontext_.fortschritt_senden(Phase::kopieren, "", dateien_fertig_, bytes_fertig_, erfassung.zaehler.dateien,
                                erfassung.zaehler.bytes, true);
    if (profil_.loeschen_im_ziel) {
      // When not one file of the run could be read or written, the sources
      // are most likely what is gone (a drive unmounted during the run): the
      // previous copies are all the user has left, so nothing is deleted.
      const Summen& s = kontext_.summen();
      const bool nichts_gelungen = !erfassung.dateien.empty() && s.kopiert + s.unveraendert + s.vorhanden == 0;
      if (!nichts_gelungen) im_ziel_loeschen(erfassung.quellen, zielordner_, kontext_);
    }
    return ausgang_;
  }

 private:
  Laufausgang fatal(Meldung m) {
    ausgang_.meldung = std::move(m);
    return ausgang_;
  }

  // Validation, the target folder (asking to create it), the write probe.
  std::optional<Meldung> vorbereiten() {
    auto geprueft = profil_validieren(profil_, optionen_.einstellungen);
    if (!geprueft) return geprueft.error();
    quellen_ = std::move(geprueft->quellen);
    zieltext_ = std::move(geprueft->zielordner);
    zielordner_ = Pfad(zieltext_);

    if (!plattform::ist_ordner(zielordner_)) {
      const Rueckfrage frage{zieltext_, Rueckfrageart::ziel_anlegen, false};
      if (kontext_.beobachter().rueckfrage(frage) != Antwort::ja) return mit_pfad("fehler.ziel_fehlt", zieltext_);
      if (!plattform::ordner_anlegen_alle(zielordner_)) return mit_pfad("fehler.ziel_nicht_beschreibbar", zieltext_);
    }

    const Pfad probe = zielordner_ / fmt::format(".korvane-probe-{}", plattform::prozess_id());
    auto datei = plattform::Datei::oeffnen(probe, plattform::Datei::Modus::neu);
    if (!datei) return mit_pfad("fehler.ziel_nicht_beschreibbar", zieltext_);
    (void)plattform::datei_entfernen(probe);
    (void)datei->schliessen();

    // From here on the root must stay this very folder.
    kennung_ = ordnerkennung(zielordner_);
    if (!kennung_) return mit_pfad("fehler.ziel_verloren", zieltext_);

    if (profil_.komprimieren.aktiv && profil_.komprimieren.passwort_gesetzt &&
        (!optionen_.passwort || optionen_.passwort->empty()))
      return Meldung::neu("fehler.passwort_fehlt").mit("profil", profil_.name);
    return std::nullopt;
  }

  bool wurzel_unveraendert() const { return ordnerkennung(zielordner_) == kennung_; }

  // A fatal message ends the stage (false); any other is booked for `pfad`.
  bool io_fehler(const OsFehler& f, std::string_view pfad) {
    auto m = io_fehler_melden(f, zielordner_, kennung_);
    if (m.fatal) {
      ausgang_.meldung = std::move(m.meldung);
      return false;
    }
    kontext_.datei_buchen(Dateiergebnis::fehler, pfad, std::nullopt, std::move(m.meldung));
    return true;
  }

  // One mkdir for a new folder and one more look for an existing one; only a
  // folder whose parent is missing walks down from the root (never making
  // the root itself).
  std::expected<void, OsFehler> ordner_neu(const Pfad& relativ, const Pfad& voll) {
    if (plattform::ordner_anlegen(voll) || plattform::ist_ordner(voll)) return {};
    return plattform::ordner_anlegen_unter(zielordner_, relativ);
  }

  bool ordner_anlegen(const Erfassung& erfassung) {
    for (const std::string& r : erfassung.ordner) {
      const Pfad relativ(r);
      const Pfad voll = zielordner_ / relativ;
      if (auto r = ordner_neu(relativ, voll); !r && !io_fehler(r.error(), voll.native())) return false;
    }
    return true;
  }

  // After a progress report went out: the root must still be the folder the
  // run started with (not removed, nothing mounted or unmounted there).
  bool wurzel_pruefen_nach_meldung() {
    if (!kontext_.zuletzt_gemeldet() || wurzel_unveraendert()) return true;
    ausgang_.meldung = mit_pfad("fehler.ziel_verloren", zieltext_);
    return false;
  }

  // False when the stage ended (fatal or cancelled).
  bool dateien_kopieren(const Erfassung& erfassung) {
    const std::uint64_t dateien_gesamt = erfassung.zaehler.dateien;
    const std::uint64_t bytes_gesamt = erfassung.zaehler.bytes;
    Laufbeobachter& beobachter = kontext_.beobachter();
    std::string puffer;
    for (const ErfassteDatei& d : erfassung.dateien) {
      if (beobachter.abbrechen_gewuenscht()) {
        ausgang_.abgebrochen = true;
        return false;
      }
      const std::string_view quelle = d.quelle;
      const std::string_view anzeige = als_text(quelle, puffer);
      kontext_.fortschritt_senden(Phase::kopieren, anzeige, dateien_fertig_, bytes_fertig_, dateien_gesamt,
                                  bytes_gesamt, false);
      if (!wurzel_pruefen_nach_meldung()) return false;

      dateien_fertig_ += 1;
      bytes_fertig_ += d.groesse;

      const auto vorhanden = im_ziel(d.ziel_relativ);
      if (vorhanden && profil_.inkrementell && ist_unveraendert(*vorhanden, d)) {
        kontext_.datei_buchen(Dateiergebnis::unveraendert, quelle, std::nullopt, std::nullopt);
        continue;
      }
      const Pfad ziel = zielordner_ / d.ziel_relativ;
      if (vorhanden) {
        switch (ueberschreiben_entscheiden(modus_, ziel, false, kontext_)) {
          case Entscheidung::ersetzen: break;
          case Entscheidung::behalten:
            kontext_.datei_buchen(Dateiergebnis::vorhanden, quelle, std::nullopt, std::nullopt);
            continue;
          case Entscheidung::abbrechen: ausgang_.abgebrochen = true; return false;
        }
      }

      if (profil_.pruefen) {
        kontext_.fortschritt_senden(Phase::pruefen, anzeige, dateien_fertig_, bytes_fertig_, dateien_gesamt,
                                    bytes_gesamt, false);
        if (!wurzel_pruefen_nach_meldung()) return false;
      }

      const auto& blick = blicke_.back().offen;
      auto r = datei_kopieren(d.quelle, d.geaendert, ziel, profil_.pruefen, zielordner_, kennung_,
                              blick ? &*blick : nullptr);
      if (r) {
        kontext_.datei_buchen(Dateiergebnis::kopiert, quelle, d.groesse, std::nullopt);
      } else if (auto* m = std::get_if<Meldung>(&r.error())) {
        kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, std::move(*m));
      } else if (!io_fehler(std::get<OsFehler>(r.error()), quelle)) {
        return false;
      }
    }
    return true;
  }

  // What the target holds at a file's place: its own metadata (a link is not
  // followed), none when nothing is there or it cannot be read. Each target
  // folder is listed once, when the first of its files comes up; a name the
  // listing lacks costs no call, one it has a lookup inside the open folder.
  // The scan's order is depth first, so the open folders form a stack.
  // Leaves the innermost listed folder in `blicke_.back()`.
  std::optional<plattform::Metadaten> im_ziel(const Pfad& relativ) {
    constexpr char TRENNER = Pfad::preferred_separator;
    const std::string_view r = relativ.native();
    const auto schnitt = r.rfind(TRENNER);
    const std::string_view eltern = schnitt == std::string_view::npos ? std::string_view() : r.substr(0, schnitt);
    const std::string_view name = schnitt == std::string_view::npos ? r : r.substr(schnitt + 1);

    const auto enthaelt = [&](const std::string& vorfahr) {
      return vorfahr.empty() || (eltern.starts_with(vorfahr) &&
                                 (eltern.size() == vorfahr.size() || eltern[vorfahr.size()] == TRENNER));
    };
    while (!blicke_.empty() && !enthaelt(blicke_.back().relativ)) blicke_.pop_back();
    if (blicke_.empty() || blicke_.back().relativ != eltern) {
      // Deep trees: only the innermost folders stay open.
      if (blicke_.size() >= MAX_OFFENE_ORDNER) blicke_.erase(blicke_.begin());
      Blick b{std::string(eltern), std::nullopt, false};
      auto offen = plattform::Ordnerblick::oeffnen(eltern.empty() ? zielordner_ : zielordner_ / Pfad(eltern));
      if (offen)
        b.offen = std::move(*offen);
      else
        b.fehlt = offen.error().art() == plattform::Fehlerart::nicht_gefunden;
      blicke_.push_back(std::move(b));
    }
    const Blick& b = blicke_.back();
    if (b.fehlt) return std::nullopt;
    if (b.offen && !b.offen->enthaelt(name)) return std::nullopt;
    auto meta = b.offen ? b.offen->metadaten(name) : plattform::metadaten(zielordner_ / relativ, false);
    if (!meta) return std::nullopt;
    return *meta;
  }

  struct Blick {
    std::string relativ;                          // the folder below the root
    std::optional<plattform::Ordnerblick> offen;  // none: it could not be listed
    bool fehlt = false;                           // it does not exist, so nothing in it does
  };
  static constexpr std::size_t MAX_OFFENE_ORDNER = 32;

  const Profil& profil_;
  const Laufoptionen& optionen_;
  Laufkontext& kontext_;
  Laufausgang ausgang_;
  std::vector<std::string> quellen_;
  std::string zieltext_;
  Pfad zielordner_;
  std::optional<Ordnerkennung> kennung_;
  Ueberschreiben modus_ = Ueberschreiben::immer;
  std::uint64_t dateien_fertig_ = 0;
  std::uint64_t bytes_fertig_ = 0;
  std::vector<Blick> blicke_;
};

// The last-run fields into the profile and its file. The file is read again
// right before writing, so that whatever the graphical program saved during
// the run stays; only the last-run fields of that version change. A file
// that is gone, no regular file or no longer a valid profile is left alone.
void letzten_lauf_eintragen(Profil& profil, const Datenordner& daten, Ergebnis ergebnis) {
  profil.letztes_ergebnis = std::string(name_von(ergebnis));
  const bool mit_zeit = ergebnis == Ergebnis::erfolg || ergebnis == Ergebnis::teilweise;
  if (mit_zeit) profil.letzte_sicherung = zeit_jetzt();
  if (profil.id.empty()) return;

  const Pfad datei = profildatei(daten, profil.id);
  const auto meta = plattform::metadaten(datei, false);
  if (!meta || meta->art != Eintragsart::datei) return;
  const auto inhalt = plattform::datei_lesen(datei);
  if (!inhalt || !text::ist_utf8(*inhalt)) return;
  auto aktuell = profil_aus_json(*inhalt);
  if (!aktuell) return;
  aktuell->id = profil.id;  // the id is the file's stem, whatever the file says
  aktuell->letztes_ergebnis = profil.letztes_ergebnis;
  if (mit_zeit) aktuell->letzte_sicherung = profil.letzte_sicherung;
  (void)profil_speichern(daten, *aktuell);
}

}  // namespace

Laufergebnis sicherung_ausfuehren(Profil& profil, const Laufoptionen& optionen, Laufbeobachter& beobachter) {
  Laufrahmen rahmen(optionen.datenordner, profil, beobachter, Vorgang::sicherung);
  Laufausgang ausgang;
  if (profil.ziel.art != "ordner") {
    // Remote targets are not built yet: say so instead of doing nothing.
    ausgang.meldung = Meldung::neu("fehler.zielart_unbekannt").mit("art", profil.ziel.art);
  } else {
    ausgang = Ordnersicherung(profil, optionen, rahmen.kontext()).ausfuehren();
  }
  Laufergebnis ergebnis = rahmen.beenden(ausgang);
  letzten_lauf_eintragen(profil, optionen.datenordner, ergebnis.ergebnis);
  protokollkopie_schreiben(profil, optionen, ergebnis);
  return ergebnis;
}

std::expected<Zaehler, Meldung> profil_pruefen(const Profil& profil, const Einstellungen& einstellungen) {
  std::vector<std::string> quellen;
  if (profil.ziel.art != "ordner") {
    if (auto z = zielangaben_pruefen(profil.ziel); !z) return std::unexpected(z.error());
    auto q = fernlauf_pruefen(profil);
    if (!q) return std::unexpected(q.error());
    quellen = std::move(*q);
  } else {
    auto g = profil_validieren(profil, einstellungen);
    if (!g) return std::unexpected(g.error());
    if (!plattform::ist_ordner(Pfad(g->zielordner))) return std::unexpected(mit_pfad("fehler.ziel_fehlt", g->zielordner));
    quellen = std::move(g->quellen);
  }
  const Erfassung e = quellen_erfassen(quellen, profil.filter, profil.leere_ordner, profil.ziel.ablage);
  if (e.dateien.empty() && e.ordner.empty()) return std::unexpected(Meldung::neu("fehler.keine_dateien"));
  return e.zaehler;
}

}  // namespace korvane
