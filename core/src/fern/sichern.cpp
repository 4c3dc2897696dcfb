// The backup onto a remote target: mirror upload with the remote
// incremental rule, or one ZIP archive packed locally and uploaded; and the
// deletion in the remote target.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "korvane/archiv/archiv.hpp"
#include "korvane/fern/fernlauf.hpp"
#include "korvane/lauf/rahmen.hpp"
#include "fern/uebertragungen.hpp"
#include "korvane/plattform/abbruch.hpp"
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
                const Speicherfabrik& fabrik, Fernlaufgrenzen grenzen)
      : profil_(profil), optionen_(optionen), kontext_(kontext), fabrik_(fabrik), grenzen_(grenzen) {}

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
    if (auto pfad = speicher_->ungelistet())
      kontext_.beobachter().warnung(Meldung::neu("fehler.ziel_verbirgt_namen").mit("pfad", std::move(*pfad)));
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
    auto temp = temp_ordner_anlegen(optionen_.einstellungen, optionen_.datenordner, optionen_.sperre);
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
      if (const auto fern = fernziel(ordner)) (void)speicher_->ordner_anlegen(*fern);
    {
      // The order of the files, so a storage that can asks ahead for them.
      std::vector<std::string> pfade;
      for (const ErfassteDatei& d : erfassung.dateien)
        if (auto fern = fernziel(d.ziel_relativ)) pfade.push_back(std::move(*fern));
      speicher_->vorausschau(pfade);
    }

    folge_.emplace(kontext_, ausgang_, erfassung.zaehler.dateien, erfassung.zaehler.bytes);
    {
      // Uploads run side by side; every booking, report and question
      // stays in scan order here.
      fern_intern::Planung planung(*speicher_, grenzen_.uebertragungen, *folge_);
      if (!planung.alle(erfassung.dateien.size(),
                        [&](std::size_t i) { return planen(erfassung.dateien, i, planung); }))
        return;
    }
    folge_->abschliessen();
    // Ctrl-C or SIGTERM after the last file: deletion never starts.
    if (plattform::abbruch_hier().stop_requested()) {
      ausgang_.abgebrochen = true;
      return;
    }
    if (profil_.loeschen_im_ziel) {
      // When not one file could be read or uploaded, the sources are most
      // likely what is gone (a drive unmounted during the run): the copies
      // in the target are then all the user has left, so nothing is deleted.
      const Summen& s = kontext_.summen();
      const bool nichts_gelungen = !erfassung.dateien.empty() && s.kopiert + s.unveraendert + s.vorhanden == 0;
      if (!nichts_gelungen) fern_loeschen_im_ziel(erfassung.quellen, *speicher_, basis_, kontext_);
    }
  }

  // The remote path of a relative path; none when the storage cannot keep
  // its name as it is (it is never stored under another name).
  std::optional<std::string> fernziel(const std::string& relativ) const {
    const bool als_bytes = speicher_->namen_als_bytes();
    if (!als_bytes && !text::ist_utf8(relativ)) return std::nullopt;
    return fernpfad(basis_, Pfad(relativ), als_bytes);
  }

  // None when no earlier file of this run has taken the remote path (on a
  // storage that does not tell case apart, in any case); else the message
  // for this file, which is then not uploaded, so no copy ever replaces
  // another.
  std::optional<Meldung> fernname_vergeben(const std::string& fernziel, const std::string& quelle) {
    const auto [erster, neu] = vergeben_.try_emplace(vergleichsform(fernziel), quelle);
    if (neu) return std::nullopt;
    return Meldung::neu("datei.name_doppelt_im_ziel").mit("pfad", erster->second);
  }

  // The form in which remote paths are compared for `fernname_vergeben`.
  std::string vergleichsform(const std::string& fernziel) const {
    return speicher_->gross_klein_gleich() && text::ist_utf8(fernziel) ? text::klein(fernziel) : fernziel;
  }

  // The metadata of the file `dateien[index]` at `fernziel`. Unless the
  // limits ask for single requests, those of the next files that will be
  // looked up come with it in one request to the storage, and are taken
  // from there in scan order.
  Metadatenergebnis nachschlagen(const std::vector<ErfassteDatei>& dateien, std::size_t index,
                                 const std::string& fernziel) {
    if (grenzen_.metadaten_voraus <= 1) return speicher_->metadaten(fernziel);
    if (voraus_.empty() || voraus_.front().first != fernziel) {
      voraus_vergessen();
      voraus_holen(dateien, index, fernziel);
      if (voraus_.empty() || voraus_.front().first != fernziel) return speicher_->metadaten(fernziel);
    }
    Metadatenergebnis ergebnis = std::move(voraus_.front().second);
    voraus_pfade_.erase(vergleichsform(voraus_.front().first));
    voraus_.pop_front();
    // After a failure the storage may have failed the rest unasked: each of
    // them is asked again in its turn.
    if (!ergebnis) voraus_neu_beginnen();
    return ergebnis;
  }

  void voraus_holen(const std::vector<ErfassteDatei>& dateien, std::size_t index, const std::string& fernziel) {
    std::vector<std::string> pfade{fernziel};
    // Only files that will be looked up: a name the storage cannot keep, or
    // one an earlier file has taken, is not.
    std::unordered_set<std::string> genommen;
    const std::size_t anzahl = std::min(voraus_anzahl_, grenzen_.metadaten_voraus);
    voraus_anzahl_ = std::min(2 * anzahl, grenzen_.metadaten_voraus);
    for (std::size_t j = index + 1; j < dateien.size() && pfade.size() < anzahl; ++j) {
      std::optional<std::string> ziel = this->fernziel(dateien[j].ziel_relativ);
      if (!ziel) continue;
      std::string form = vergleichsform(*ziel);
      if (vergeben_.contains(form) || !genommen.insert(std::move(form)).second)
        continue;
      pfade.push_back(std::move(*ziel));
    }
    std::vector<Metadatenergebnis> ergebnisse = speicher_->metadaten_alle(pfade);
    for (std::size_t i = 0; i < pfade.size() && i < ergebnisse.size(); ++i) {
      voraus_pfade_.insert(vergleichsform(pfade[i]));
      voraus_.emplace_back(std::move(pfade[i]), std::move(ergebnisse[i]));
    }
  }

  void voraus_vergessen() {
    voraus_.clear();
    voraus_pfade_.clear();
  }

  // What was taken ahead is dropped after a failure or a question; the next
  // requests start small and grow again, so a run with a question or a
  // failure at every file does not ask for whole windows it throws away.
  void voraus_neu_beginnen() {
    voraus_vergessen();
    voraus_anzahl_ = 1;
  }

  // An upload to `fernziel` creates the folders above it: what was taken
  // ahead for one of them no longer holds.
  void voraus_vor_hochladen(const std::string& fernziel) {
    if (voraus_pfade_.empty()) return;
    const std::string form = vergleichsform(fernziel);
    for (auto schnitt = form.find('/'); schnitt != std::string::npos; schnitt = form.find('/', schnitt + 1))
      if (voraus_pfade_.contains(form.substr(0, schnitt))) return voraus_vergessen();
  }

  bool fehlschlag(const std::string& quelle, Meldung fehler) {
    return folge_->fehlschlag(*speicher_, quelle, std::move(fehler));
  }

  // What one file needs: the lookup of its remote copy and the decision
  // now, the upload on a worker; none when the run ends here.
  std::optional<fern_intern::Schritt> planen(const std::vector<ErfassteDatei>& dateien, std::size_t index,
                                             fern_intern::Planung& planung) {
    const ErfassteDatei& d = dateien[index];
    const std::string quelle = text::verlustbehaftet(d.quelle);
    bool gemeldet = false;
    if (!planung.ankuendigen(quelle, d.groesse, gemeldet)) return std::nullopt;
    const auto ziel = fernziel(d.ziel_relativ);
    std::optional<Meldung> abgelehnt;
    if (!ziel)
      abgelehnt = Meldung::neu("datei.name_nicht_speicherbar");
    else
      abgelehnt = fernname_vergeben(*ziel, quelle);
    if (abgelehnt)
      return folge_->schritt(gemeldet, quelle, d.groesse, [this, quelle, m = std::move(*abgelehnt)] {
        kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, m);
        return true;
      });
    const std::string& fernziel = *ziel;
    auto vorhanden = nachschlagen(dateien, index, fernziel);
    if (!vorhanden) {
      // Known here, on the run's own connection: the files before it are
      // finished and the storage checked now, as before a question, so no
      // later file is uploaded after a run that ends at this one.
      if (!planung.vor_frage(quelle, d.groesse, gemeldet) || !fehlschlag(quelle, std::move(vorhanden.error())))
        return std::nullopt;
      return fern_intern::Schritt{true, {}, [] { return true; }};
    }
    if (*vorhanden) {
      if (profil_.inkrementell && fern_unveraendert(d, **vorhanden))
        return folge_->schritt(gemeldet, quelle, d.groesse, [this, quelle] {
          kontext_.datei_buchen(Dateiergebnis::unveraendert, quelle, std::nullopt, std::nullopt);
          return true;
        });
      if (modus_ == Ueberschreiben::fragen && !planung.vor_frage(quelle, d.groesse, gemeldet)) return std::nullopt;
      // While a question waits for its answer, the target may change: what
      // was taken ahead, here and in the listings behind the storage, is
      // asked again.
      if (modus_ == Ueberschreiben::fragen) {
        voraus_neu_beginnen();
        speicher_->vergessen();
      }
      if (auto ende = folge_->vorhanden_entscheiden(modus_, Pfad(fernziel), gemeldet, quelle, d.groesse))
        return std::move(*ende);
    }
    voraus_vor_hochladen(fernziel);
    // Never overwriting a file that was not there: another writer may put
    // one there before the upload, which then leaves it alone where the
    // storage can tell.
    const bool nur_neu = !*vorhanden && modus_ == Ueberschreiben::nie && speicher_->bedingt_schreibbar();
    auto hochgeladen = planung.pool().starten<std::expected<bool, Meldung>>(
        [fernziel, lokal = Pfad(d.quelle), groesse = d.groesse, pruefen = profil_.pruefen,
         nur_neu](Fernspeicher& s) { return hochladen(s, fernziel, lokal, groesse, pruefen, nur_neu); },
        [](const std::expected<bool, Meldung>& r) { return !r.has_value(); });
    return folge_->schritt(gemeldet, quelle, d.groesse, [this, quelle, groesse = d.groesse, hochgeladen]() mutable {
      auto r = hochgeladen.holen();
      if (!r) return folge_->fehlschlag(*speicher_, quelle, std::move(r.error()), hochgeladen.geprueft());
      if (!*r)
        kontext_.datei_buchen(Dateiergebnis::vorhanden, quelle, std::nullopt, std::nullopt);
      else
        kontext_.datei_buchen(Dateiergebnis::kopiert, quelle, groesse, std::nullopt);
      return true;
    });
  }

  // The upload of one file, with the size check of `pruefen`: whether it
  // was written (false: with `nur_neu`, an item was there and is left
  // alone), or the failure.
  static std::expected<bool, Meldung> hochladen(Fernspeicher& speicher, const std::string& fernziel,
                                                const Pfad& lokal, std::uint64_t groesse, bool pruefen, bool nur_neu) {
    if (nur_neu) {
      auto r = speicher.hochladen_wenn_neu(fernziel, lokal);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return false;
    } else if (auto r = speicher.hochladen(fernziel, lokal); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (pruefen) {
      auto nachher = speicher.metadaten(fernziel);
      if (!nachher) return std::unexpected(std::move(nachher.error()));
      if (!*nachher || (*nachher)->ist_ordner || (*nachher)->groesse != groesse)
        return std::unexpected(Meldung::neu("datei.groesse_weicht_ab"));
    }
    return true;
  }

  const Profil& profil_;
  const Laufoptionen& optionen_;
  Laufkontext& kontext_;
  const Speicherfabrik& fabrik_;
  const Fernlaufgrenzen grenzen_;
  Laufausgang ausgang_;
  Fernspeicher_ptr speicher_;
  std::string basis_;
  Ueberschreiben modus_ = Ueberschreiben::immer;
  std::unordered_map<std::string, std::string> vergeben_;  // remote path (compared form) -> first local file
  // Metadata taken ahead for the next files, in scan order, and their
  // paths (compared form).
  std::deque<std::pair<std::string, Metadatenergebnis>> voraus_;
  std::unordered_set<std::string> voraus_pfade_;
  std::size_t voraus_anzahl_ = SIZE_MAX;  // paths the next request may hold (bounded by the limits)
  std::optional<fern_intern::Dateifolge> folge_;
};

// Booked under the path as it is on the server.
void fern_datei_loeschen(const std::string& fern, Fernspeicher& speicher, Laufkontext& kontext) {
  if (auto r = speicher.loeschen(fern, false))
    kontext.datei_buchen(Dateiergebnis::geloescht, speicher.anzeigepfad(fern), std::nullopt, std::nullopt);
  else
    kontext.datei_buchen(Dateiergebnis::fehler, speicher.anzeigepfad(fern), std::nullopt, std::move(r.error()));
}

// The form in which a storage that keeps names as text (not as bytes)
// shows a local name: lossy text, and in lower case where it does not tell
// case apart.
std::string gezeigte_form(std::string_view name, bool gross_klein_gleich) {
  std::string form = text::verlustbehaftet(name);
  return gross_klein_gleich ? text::klein(form) : form;
}

// A local folder's names by the form the storage shows them in; none when
// the folder cannot be listed.
std::optional<std::unordered_map<std::string, std::string>> lokale_formen(const Pfad& lokal,
                                                                          bool gross_klein_gleich) {
  auto eintraege = plattform::ordner_auflisten(lokal, true);
  if (!eintraege) return std::nullopt;
  std::unordered_map<std::string, std::string> formen;
  for (plattform::Ordnereintrag& e : *eintraege) {
    std::string form = gezeigte_form(e.name, gross_klein_gleich);
    formen.try_emplace(std::move(form), std::move(e.name));
  }
  return formen;
}

// A server may nest folders without end: nothing is compared or deleted
// where no local path could reach; such an item is booked as an error.
bool zu_tief(const Pfad& lokal, const std::string& fern, const Fernspeicher& speicher, Laufkontext& kontext) {
  if (lokal.native().size() < plattform::PFADLAENGE_MAX) return false;
  kontext.datei_buchen(Dateiergebnis::fehler, speicher.anzeigepfad(fern), std::nullopt,
                       Meldung::neu("datei.pfad_zu_lang"));
  return true;
}

// The subfolders one level of the deletion visits once it has let go of
// its listing, in the listing's order: what is done (compare or delete), the
// remote name and the local one where it differs, packed into one string so
// that a listing of many folders leaves little behind while the levels
// below it are listed.
class Unterordner {
 public:
  void merken(bool abgleichen, std::string_view fern, std::string_view lokal) {
    daten_ += abgleichen ? 'a' : 'l';
    daten_.append(fern);
    daten_ += '\0';
    if (lokal != fern) daten_.append(lokal);
    daten_ += '\0';
  }
  void schrumpfen() { daten_.shrink_to_fit(); }
  std::size_t groesse() const { return daten_.size(); }
  // Calls `besuchen(abgleichen, fernname, lokalname)` for each.
  template <class F>
  void fuer_jeden(F&& besuchen) const {
    const std::string_view d(daten_);
    for (std::size_t i = 0; i < d.size();) {
      const std::size_t ende_fern = d.find('\0', i + 1);
      const std::size_t ende_lokal = d.find('\0', ende_fern + 1);
      const std::string_view fern = d.substr(i + 1, ende_fern - i - 1);
      const std::string_view lokal = d.substr(ende_fern + 1, ende_lokal - ende_fern - 1);
      besuchen(d[i] == 'a', fern, lokal.empty() ? fern : lokal);
      i = ende_lokal + 1;
    }
  }

 private:
  std::string daten_;  // names hold no NUL (fernname_zulaessig, local names)
};

// The subfolders the levels of one deletion note together stay below this
// many bytes: a level that would go beyond it stops its pass at that
// folder, visits what it noted, and lists its folder once more to go on
// behind it (listings are sorted by name bytes). A server that names a
// great many folders at every level, however deep, gets no more memory
// than this and one listing.
constexpr std::size_t UNTERORDNER_BYTES_MAX = 16U << 20;

struct Loeschlauf {
  Fernspeicher& speicher;
  Laufkontext& kontext;
  std::size_t gemerkt = 0;  // bytes the levels above note now
};

void ordner_abgleichen(const Pfad& lokal, std::string_view fern, Loeschlauf& lauf);
void ordner_loeschen(std::string_view fern, const Pfad& lokal, Loeschlauf& lauf);

// Visits the noted subfolders, their bytes counted as noted meanwhile.
void unterordner_besuchen(Unterordner& unterordner, const Pfad& lokal, std::string_view fern, Loeschlauf& lauf) {
  unterordner.schrumpfen();
  lauf.gemerkt += unterordner.groesse();
  unterordner.fuer_jeden([&](bool abgleichen, std::string_view name, std::string_view lokaler_name) {
    const std::string fernes_kind = std::string(fern) + "/" + std::string(name);
    const Pfad lokales_kind = lokal / std::string(lokaler_name);
    if (abgleichen)
      ordner_abgleichen(lokales_kind, fernes_kind, lauf);
    else
      ordner_loeschen(fernes_kind, lokales_kind, lauf);
  });
  lauf.gemerkt -= unterordner.groesse();
}

// Each level lets go of its listing before it goes down: the files are
// deleted as the listing is read, and only the subfolders are noted, so a
// server cannot stack one large listing per level.
void ordner_abgleichen(const Pfad& lokal, std::string_view fern, Loeschlauf& lauf) {
  Fernspeicher& speicher = lauf.speicher;
  Laufkontext& kontext = lauf.kontext;
  std::optional<std::string> ab;  // the entries up to this name are done
  do {
    Unterordner unterordner;
    std::optional<std::string> weiter;
    {
      auto eintraege = speicher.auflisten(fern);
      if (!eintraege) return;
      // Where the storage keeps names as text, a remote name can stand for a
      // local name it does not equal byte for byte; read once when needed.
      std::optional<std::optional<std::unordered_map<std::string, std::string>>> formen;
      for (const Ferneintrag& e : *eintraege) {
        if (ab && std::string_view(e.name) <= *ab) continue;
        // A name that cannot be one local name has no local counterpart to
        // compare with: it is left alone.
        if (!fernname_zulaessig(e.name)) continue;
        std::string_view lokaler_name = e.name;
        Pfad lokales_kind = lokal / e.name;
        const std::string fernes_kind = std::string(fern) + "/" + e.name;
        if (zu_tief(lokales_kind, fernes_kind, speicher, kontext)) continue;
        auto meta = plattform::metadaten(lokales_kind, false);
        if (!meta && meta.error().art() == plattform::Fehlerart::nicht_gefunden && !speicher.namen_als_bytes()) {
          if (!formen) formen = lokale_formen(lokal, speicher.gross_klein_gleich());
          if (!*formen) continue;  // nothing is deleted without knowing what the folder holds
          const auto it = (*formen)->find(gezeigte_form(e.name, speicher.gross_klein_gleich()));
          if (it != (*formen)->end()) {
            // The copy of a local item: of one whose name the storage cannot
            // keep (from an older run, left alone), or of one that differs
            // only in case, compared as that item.
            if (!text::ist_utf8(it->second)) continue;
            lokaler_name = it->second;
            lokales_kind = lokal / it->second;
            meta = plattform::metadaten(lokales_kind, false);
          }
        }
        const bool fehlt = !meta && meta.error().art() == plattform::Fehlerart::nicht_gefunden;
        if (fehlt && !e.ist_ordner) {
          fern_datei_loeschen(fernes_kind, speicher, kontext);
        } else if (e.ist_ordner && (fehlt || (meta && meta->art == plattform::Eintragsart::ordner))) {
          unterordner.merken(!fehlt, e.name, lokaler_name);
          if (lauf.gemerkt + unterordner.groesse() > UNTERORDNER_BYTES_MAX) {
            weiter = e.name;
            break;
          }
        }
      }
    }
    unterordner_besuchen(unterordner, lokal, fern, lauf);
    ab = std::move(weiter);
  } while (ab);
}

void ordner_loeschen(std::string_view fern, const Pfad& lokal, Loeschlauf& lauf) {
  Fernspeicher& speicher = lauf.speicher;
  std::optional<std::string> ab;  // the entries up to this name are done
  do {
    Unterordner unterordner;
    std::optional<std::string> weiter;
    if (auto eintraege = speicher.auflisten(fern)) {
      for (const Ferneintrag& e : *eintraege) {
        if (ab && std::string_view(e.name) <= *ab) continue;
        if (!fernname_zulaessig(e.name)) continue;
        const std::string kind = std::string(fern) + "/" + e.name;
        if (zu_tief(lokal / e.name, kind, speicher, lauf.kontext)) continue;
        if (!e.ist_ordner) {
          fern_datei_loeschen(kind, speicher, lauf.kontext);
          continue;
        }
        unterordner.merken(false, e.name, e.name);
        if (lauf.gemerkt + unterordner.groesse() > UNTERORDNER_BYTES_MAX) {
          weiter = e.name;
          break;
        }
      }
    }
    unterordner_besuchen(unterordner, lokal, fern, lauf);
    ab = std::move(weiter);
  } while (ab);
  (void)speicher.loeschen(fern, true);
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
                         const Speicherfabrik& fabrik, Fernlaufgrenzen grenzen) {
  try {
    return Fernsicherung(profil, optionen, kontext, fabrik, grenzen).ausfuehren();
  } catch (...) {
    return ausnahme_als_ausgang();
  }
}

void fern_loeschen_im_ziel(const std::vector<ErfassteQuelle>& quellen, Fernspeicher& speicher,
                           std::string_view basis, Laufkontext& kontext) {
  const bool als_bytes = speicher.namen_als_bytes();
  for (const ErfassteQuelle& q : quellen) {
    if (!q.ist_ordner || !q.vollstaendig || q.ziel_relativ.empty()) continue;
    // A source whose name the storage cannot keep never had its files
    // stored under it: what stands under another form of it is not ours to judge.
    if (!als_bytes && !text::ist_utf8(q.ziel_relativ.native())) continue;
    const auto meta = plattform::metadaten(q.quelle, false);
    if (!meta || meta->art != plattform::Eintragsart::ordner) continue;
    fern_ordner_abgleichen(q.quelle, fernpfad(basis, q.ziel_relativ, als_bytes), speicher, kontext);
  }
}

void fern_ordner_abgleichen(const Pfad& lokal, std::string_view fern, Fernspeicher& speicher,
                            Laufkontext& kontext) {
  Loeschlauf lauf{.speicher = speicher, .kontext = kontext};
  ordner_abgleichen(lokal, fern, lauf);
}

void fern_ordner_loeschen(std::string_view fern, const Pfad& lokal, Fernspeicher& speicher, Laufkontext& kontext) {
  Loeschlauf lauf{.speicher = speicher, .kontext = kontext};
  ordner_loeschen(fern, lokal, lauf);
}

}  // namespace korvane
