// The backup onto a remote target: mirror upload with the remote
// incremental rule, or one ZIP archive packed locally and uploaded; and the
// deletion in the remote target.

#include "korvane/archiv/archiv.hpp"
#include "korvane/fern/fernlauf.hpp"
#include "korvane/speicher/auflistungspuffer.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using plattform::TICKS_1601_BIS_1970;
using plattform::TICKS_PRO_SEKUNDE;

// Whole seconds since 1970; a time before 1970 counts as 0.
std::uint64_t sekunden_seit_1970(Dateizeit t) {
  return t < TICKS_1601_BIS_1970 ? 0 : (t - TICKS_1601_BIS_1970) / TICKS_PRO_SEKUNDE;
}

class Fernsicherung {
 public:
  Fernsicherung(const Profil& profil, const Laufoptionen& optionen, Laufkontext& kontext,
                const Speicherfabrik& fabrik)
      : profil_(profil), optionen_(optionen), kontext_(kontext), fabrik_(fabrik) {}

  Laufausgang ausfuehren() {
    auto quellen = fernlauf_pruefen(profil_);
    if (!quellen) return fatal(std::move(quellen.error()));
    if (profil_.komprimieren.aktiv && profil_.komprimieren.passwort_gesetzt && !archivpasswort(profil_, optionen_))
      return fatal(passwort_fehlt(profil_));
    auto speicher = speicher_oeffnen(profil_, optionen_, fabrik_);
    if (!speicher) return fatal(std::move(speicher.error()));
    speicher_ = std::move(*speicher);
    basis_ = fernbasis(profil_.ziel.pfad);

    kontext_.fortschritt_senden(Phase::zaehlen, "", 0, 0, 0, 0, true);
    const Erfassung erfassung =
        quellen_erfassen(*quellen, profil_.filter, profil_.leere_ordner, profil_.ziel.ablage);
    for (const auto& p : erfassung.probleme)
      kontext_.datei_buchen(problem_ergebnis(p.art), p.pfad, std::nullopt, problem_meldung(p.art));
    if (erfassung.dateien.empty() && erfassung.ordner.empty()) return fatal(Meldung::neu("fehler.keine_dateien"));
    kontext_.summen().ordner = erfassung.ordner.size();
    modus_ = optionen_.ueberschreiben.value_or(profil_.ueberschreiben);

    if (profil_.komprimieren.aktiv) return archiv_hochladen(erfassung);
    spiegeln(erfassung);
    return ausgang_;
  }

 private:
  Laufausgang fatal(Meldung m) {
    ausgang_.meldung = std::move(m);
    return ausgang_;
  }

  Laufausgang archiv_hochladen(const Erfassung& erfassung) {
    const std::string name = archiv_dateiname_von(profil_);
    const std::string fernarchiv = fernpfad(basis_, Pfad(name));
    auto vorhanden = speicher_->metadaten(fernarchiv);
    if (!vorhanden) return fatal(std::move(vorhanden.error()));
    if (*vorhanden) {
      switch (ueberschreiben_entscheiden(modus_, Pfad(fernarchiv), true, kontext_)) {
        case Entscheidung::ersetzen: break;
        case Entscheidung::abbrechen: ausgang_.abgebrochen = true; return ausgang_;
        case Entscheidung::behalten:
          for (const ErfassteDatei& d : erfassung.dateien)
            kontext_.datei_buchen(Dateiergebnis::vorhanden, text::verlustbehaftet(d.quelle), std::nullopt,
                                  std::nullopt);
          return ausgang_;
      }
    }
    // The folder goes with this value on every path out of here.
    auto temp = temp_ordner_anlegen(optionen_.einstellungen);
    if (!temp) return fatal(std::move(temp.error()));
    Ueberschreiben neu = Ueberschreiben::immer;  // the folder is new
    const Laufausgang gepackt = archiv_packen(profil_, optionen_, erfassung, temp->pfad(), neu, kontext_);
    if (gepackt.meldung || gepackt.abgebrochen) return gepackt;
    const Pfad archiv = temp->pfad() / name;
    // Not one file could be packed: no archive was written, and the one in
    // the target stays as it is.
    if (!plattform::metadaten(archiv, false)) return ausgang_;
    kontext_.fortschritt_senden(Phase::kopieren, fernarchiv, 0, 0, 1, 0, true);
    if (auto r = speicher_->hochladen(fernarchiv, archiv); !r) return fatal(fehler_mit_pfad(fernarchiv, r.error()));
    return ausgang_;
  }

  void spiegeln(const Erfassung& erfassung) {
    // The files' metadata come from one listing per folder where the storage allows it.
    speicher_ = auflistung_vorschalten(std::move(speicher_));
    for (const std::string& ordner : erfassung.leere_ordner)
      (void)speicher_->ordner_anlegen(fernpfad(basis_, Pfad(ordner)));

    const std::uint64_t dateien_gesamt = erfassung.zaehler.dateien;
    const std::uint64_t bytes_gesamt = erfassung.zaehler.bytes;
    std::uint64_t dateien_fertig = 0;
    std::uint64_t bytes_fertig = 0;
    for (const ErfassteDatei& d : erfassung.dateien) {
      if (kontext_.beobachter().abbrechen_gewuenscht()) {
        ausgang_.abgebrochen = true;
        return;
      }
      const std::string quelle = text::verlustbehaftet(d.quelle);
      kontext_.fortschritt_senden(Phase::kopieren, quelle, dateien_fertig, bytes_fertig, dateien_gesamt,
                                  bytes_gesamt, false);
      dateien_fertig += 1;
      bytes_fertig += d.groesse;
      if (auto fehler = datei_hochladen(d, quelle)) {
        // The file failed: the run goes on only while the storage answers.
        if (auto v = speicher_->verbindung_pruefen(); !v) {
          ausgang_.meldung = std::move(v.error());
          return;
        }
        kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, std::move(*fehler));
      }
      if (ausgang_.abgebrochen) return;
    }
    kontext_.fortschritt_senden(Phase::kopieren, "", dateien_fertig, bytes_fertig, dateien_gesamt, bytes_gesamt,
                                true);
    if (profil_.loeschen_im_ziel) {
      // When not one file could be read or uploaded, the sources are most
      // likely what is gone (a drive unmounted during the run): the copies
      // in the target are then all the user has left, so nothing is deleted.
      const Summen& s = kontext_.summen();
      const bool nichts_gelungen = !erfassung.dateien.empty() && s.kopiert + s.unveraendert + s.vorhanden == 0;
      if (!nichts_gelungen) fern_loeschen_im_ziel(erfassung.quellen, *speicher_, basis_, kontext_);
    }
  }

  // One file; its failure message, or none when it was booked (or the
  // run was cancelled at its question).
  std::optional<Meldung> datei_hochladen(const ErfassteDatei& d, const std::string& quelle) {
    const std::string fernziel = fernpfad(basis_, Pfad(d.ziel_relativ));
    auto vorhanden = speicher_->metadaten(fernziel);
    if (!vorhanden) return std::move(vorhanden.error());
    if (*vorhanden) {
      if (profil_.inkrementell && fern_unveraendert(d, **vorhanden)) {
        kontext_.datei_buchen(Dateiergebnis::unveraendert, quelle, std::nullopt, std::nullopt);
        return std::nullopt;
      }
      switch (ueberschreiben_entscheiden(modus_, Pfad(fernziel), false, kontext_)) {
        case Entscheidung::ersetzen: break;
        case Entscheidung::behalten:
          kontext_.datei_buchen(Dateiergebnis::vorhanden, quelle, std::nullopt, std::nullopt);
          return std::nullopt;
        case Entscheidung::abbrechen: ausgang_.abgebrochen = true; return std::nullopt;
      }
    }
    if (auto r = speicher_->hochladen(fernziel, Pfad(d.quelle)); !r) return std::move(r.error());
    if (profil_.pruefen) {
      auto nachher = speicher_->metadaten(fernziel);
      if (!nachher) return std::move(nachher.error());
      if (!*nachher || (*nachher)->ist_ordner || (*nachher)->groesse != d.groesse)
        return Meldung::neu("datei.groesse_weicht_ab");
    }
    kontext_.datei_buchen(Dateiergebnis::kopiert, quelle, d.groesse, std::nullopt);
    return std::nullopt;
  }

  const Profil& profil_;
  const Laufoptionen& optionen_;
  Laufkontext& kontext_;
  const Speicherfabrik& fabrik_;
  Laufausgang ausgang_;
  Fernspeicher_ptr speicher_;
  std::string basis_;
  Ueberschreiben modus_ = Ueberschreiben::immer;
};

void fern_datei_loeschen(const std::string& fern, Fernspeicher& speicher, Laufkontext& kontext) {
  if (auto r = speicher.loeschen(fern, false))
    kontext.datei_buchen(Dateiergebnis::geloescht, fern, std::nullopt, std::nullopt);
  else
    kontext.datei_buchen(Dateiergebnis::fehler, fern, std::nullopt, std::move(r.error()));
}

}  // namespace

bool fern_unveraendert(const ErfassteDatei& datei, const Fernmetadaten& fern) {
  if (!datei.geaendert || !fern.geaendert || fern.ist_ordner || fern.groesse != datei.groesse) return false;
  // A local time before 1970 is never newer.
  const bool neuer = *datei.geaendert >= TICKS_1601_BIS_1970 &&
                     sekunden_seit_1970(*datei.geaendert) > sekunden_seit_1970(*fern.geaendert);
  return !neuer;
}

Laufausgang fern_sichern(const Profil& profil, const Laufoptionen& optionen, Laufkontext& kontext,
                         const Speicherfabrik& fabrik) {
  return Fernsicherung(profil, optionen, kontext, fabrik).ausfuehren();
}

void fern_loeschen_im_ziel(const std::vector<ErfassteQuelle>& quellen, Fernspeicher& speicher,
                           std::string_view basis, Laufkontext& kontext) {
  for (const ErfassteQuelle& q : quellen) {
    if (!q.ist_ordner || !q.vollstaendig || q.ziel_relativ.empty()) continue;
    const auto meta = plattform::metadaten(q.quelle, false);
    if (!meta || meta->art != plattform::Eintragsart::ordner) continue;
    fern_ordner_abgleichen(q.quelle, fernpfad(basis, q.ziel_relativ), speicher, kontext);
  }
}

void fern_ordner_abgleichen(const Pfad& lokal, std::string_view fern, Fernspeicher& speicher,
                            Laufkontext& kontext) {
  auto eintraege = speicher.auflisten(fern);
  if (!eintraege) return;
  for (const Ferneintrag& e : *eintraege) {
    // A name that cannot be one local name has no local counterpart to
    // compare with: it is left alone.
    if (!fernname_zulaessig(e.name)) continue;
    const Pfad lokales_kind = lokal / e.name;
    const std::string fernes_kind = std::string(fern) + "/" + e.name;
    const auto meta = plattform::metadaten(lokales_kind, false);
    if (!meta && meta.error().art() == plattform::Fehlerart::nicht_gefunden) {
      if (e.ist_ordner)
        fern_ordner_loeschen(fernes_kind, speicher, kontext);
      else
        fern_datei_loeschen(fernes_kind, speicher, kontext);
    } else if (meta && e.ist_ordner && meta->art == plattform::Eintragsart::ordner) {
      fern_ordner_abgleichen(lokales_kind, fernes_kind, speicher, kontext);
    }
  }
}

void fern_ordner_loeschen(std::string_view fern, Fernspeicher& speicher, Laufkontext& kontext) {
  if (auto eintraege = speicher.auflisten(fern)) {
    for (const Ferneintrag& e : *eintraege) {
      if (!fernname_zulaessig(e.name)) continue;
      const std::string kind = std::string(fern) + "/" + e.name;
      if (e.ist_ordner)
        fern_ordner_loeschen(kind, speicher, kontext);
      else
        fern_datei_loeschen(kind, speicher, kontext);
    }
  }
  (void)speicher.loeschen(fern, true);
}

}  // namespace korvane
