// The restore from a remote target and the text log copy in it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "fern/uebertragungen.hpp"
#include "korvane/archiv/archiv.hpp"
#include "korvane/fern/fernlauf.hpp"
#include "korvane/kopie/kopie.hpp"
#include "korvane/lauf/rahmen.hpp"
#include "korvane/pfad.hpp"
#include "korvane/plattform/abbruch.hpp"
#include "korvane/plattform/teildatei.hpp"
#include "korvane/protokoll/protokollschreiber.hpp"
#include "korvane/protokoll/text.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

// What the log copy gets after a cancel.
constexpr std::chrono::seconds PROTOKOLLKOPIE_NACH_ABBRUCH{3};

Laufausgang fatal(Meldung m) { return Laufausgang{std::move(m), false}; }

class Fernwiederherstellen {
 public:
  Fernwiederherstellen(const Profil& profil, const Laufoptionen& optionen, const std::optional<Pfad>& nach,
                       Ueberschreiben& modus, Laufkontext& kontext, Fernlaufgrenzen grenzen)
      : profil_(profil), optionen_(optionen), nach_(nach), modus_(modus), kontext_(kontext), grenzen_(grenzen) {}

  Fernwiederherstellung ausfuehren(const Speicherfabrik& fabrik) {
    auto quellen = fernlauf_pruefen(profil_);
    if (!quellen) return fatal(std::move(quellen.error()));
    auto speicher = speicher_oeffnen(profil_, optionen_, fabrik);
    if (!speicher) return fatal(std::move(speicher.error()));
    speicher_ = std::move(*speicher);
    basis_ = fernbasis(profil_.ziel.pfad);
    ort_ = basis_.empty() ? profil_.ziel.art : profil_.ziel.art + ":" + basis_;
    if (profil_.komprimieren.aktiv) return archiv_holen();
    return spiegel(*quellen);
  }

 private:
  Meldung keine_sicherung() const { return Meldung::neu("fehler.keine_sicherung").mit("pfad", ort_); }

  Fernwiederherstellung archiv_holen() {
    const std::string name = archiv_dateiname_von(profil_);
    const std::string fernarchiv = fernpfad(basis_, Pfad(name));
    auto meta = speicher_->metadaten(fernarchiv);
    if (!meta) return fatal(std::move(meta.error()));
    if (!*meta) return fatal(keine_sicherung());
    auto temp = temp_ordner_anlegen(optionen_.einstellungen, optionen_.datenordner, optionen_.sperre);
    if (!temp) return fatal(std::move(temp.error()));
    kontext_.fortschritt_senden(Phase::kopieren, fernarchiv, 0, 0, 1, 0, true);
    if (auto r = herunterladen_nach(*speicher_, fernarchiv, temp->pfad() / name, (*meta)->groesse); !r)
      return fatal(fehler_mit_pfad(fernarchiv, r.error()));
    return std::move(*temp);
  }

  Laufausgang spiegel(const std::vector<std::string>& quellen) {
    Fernbaum baum;
    for (const std::string& quelle : quellen) {
      Pfad relativ;
      for (const std::string& teil : pfad::ablage_bestandteile(pfad::ablagename(quelle, profil_.ziel.ablage)))
        relativ /= teil;
      if (relativ.empty()) continue;
      const std::string fern = fernpfad(basis_, relativ, speicher_->namen_als_bytes());
      const Pfad ziel = nach_ ? *nach_ / relativ : Pfad(quelle);
      auto meta = speicher_->metadaten(fern);
      if (!meta) return fatal(std::move(meta.error()));
      if (!*meta) continue;
      if (!(*meta)->ist_ordner)
        baum.posten.push_back({fern, ziel, (*meta)->groesse});
      else if (auto r = fern_baum_lesen(*speicher_, fern, ziel, baum); !r)
        return fatal(fehler_mit_pfad(fern, r.error()));
    }
    if (baum.posten.empty() && baum.ordner.empty()) return fatal(keine_sicherung());

    for (const Pfad& o : baum.ordner)
      if (plattform::ordner_anlegen_alle(o)) kontext_.summen().ordner += 1;
    // What the walk could not take, once the storage has shown it still answers.
    if (!baum.fehler.empty())
      if (auto v = speicher_->verbindung_pruefen(); !v) return fatal(std::move(v.error()));
    for (auto& [pfad, meldung] : baum.fehler)
      kontext_.datei_buchen(Dateiergebnis::fehler, text::pfad_text(pfad), std::nullopt, std::move(meldung));

    const std::vector<Fernposten>& posten = baum.posten;

    std::uint64_t bytes_gesamt = 0;
    for (const Fernposten& p : posten) bytes_gesamt += p.groesse;
    folge_.emplace(kontext_, ausgang_, posten.size(), bytes_gesamt);
    {
      // Downloads run side by side; every booking, report and question
      // stays in the order of the list here.
      fern_intern::Planung planung(*speicher_, grenzen_.uebertragungen, *folge_);
      planung.wartegrenze_setzen(wartegrenze(posten));
      if (!planung.alle(posten.size(), [&](std::size_t i) { return planen(posten[i], planung); })) return ausgang_;
    }
    folge_->abschliessen();
    return Laufausgang{};
  }

  // What the downloads done before their turn may hold in part files: the
  // limit, and a quarter of the free space where the first of them goes, so
  // a restore on several connections fills no disk that one file after the
  // other would not.
  std::uint64_t wartegrenze(const std::vector<Fernposten>& posten) const {
    std::uint64_t grenze = grenzen_.wartende_bytes;
    if (!posten.empty())
      if (auto frei = plattform::freier_platz(posten.front().ziel.parent_path())) grenze = std::min(grenze, *frei / 4);
    return grenze;
  }

  // What one item needs: the overwrite decision now, the download on a
  // worker; none when the restore ends here.
  std::optional<fern_intern::Schritt> planen(const Fernposten& p, fern_intern::Planung& planung) {
    const std::string quelle = text::pfad_text(p.ziel);
    bool gemeldet = false;
    if (!planung.ankuendigen(quelle, p.groesse, gemeldet)) return std::nullopt;
    // Whatever the mode: a part file a killed run left beside the file goes
    // (this run's download of it has not started yet).
    plattform::alte_teildatei_entfernen(p.ziel);
    if (plattform::metadaten(p.ziel, false)) {
      if (modus_ == Ueberschreiben::fragen && !planung.vor_frage(quelle, p.groesse, gemeldet)) return std::nullopt;
      if (auto ende = folge_->vorhanden_entscheiden(modus_, p.ziel, gemeldet, quelle, p.groesse))
        return std::move(*ende);
    }
    // The download runs on a worker into a part file; it is put in place
    // only in its turn, so a run that ends before that turn leaves the
    // local file as it was, as one file after the other would.
    using Geladen = std::expected<Heruntergeladen, Meldung>;
    if (!planung.platz_fuer(p.groesse)) return std::nullopt;
    auto geladen = planung.pool().starten<Geladen>(
        [fern = p.fern, ziel = p.ziel, groesse = p.groesse](Fernspeicher& s) -> Geladen {
          if (auto r = plattform::ordner_anlegen_alle(ziel.parent_path()); !r)
            return std::unexpected(datei_fehler(r.error()));
          return herunterladen_in_teil(s, fern, ziel, groesse);
        },
        [](const Geladen& g) { return !g.has_value(); });
    fern_intern::Schritt schritt =
        folge_->schritt(gemeldet, quelle, p.groesse, [this, quelle, ziel = p.ziel, geladen]() mutable {
          auto datei = geladen.holen();
          if (!datei) return folge_->fehlschlag(*speicher_, quelle, std::move(datei.error()), geladen.geprueft());
          if (auto r = datei->einsetzen(ziel); !r)
            return folge_->fehlschlag(*speicher_, quelle, std::move(r.error()));
          kontext_.datei_buchen(Dateiergebnis::kopiert, quelle, datei->bytes, std::nullopt);
          return true;
        });
    schritt.bytes = p.groesse;
    return schritt;
  }

  const Profil& profil_;
  const Laufoptionen& optionen_;
  const std::optional<Pfad>& nach_;
  Ueberschreiben& modus_;
  Laufkontext& kontext_;
  const Fernlaufgrenzen grenzen_;
  Fernspeicher_ptr speicher_;
  std::string basis_;
  std::string ort_;
  Laufausgang ausgang_;
  std::optional<fern_intern::Dateifolge> folge_;
};

}  // namespace

Fernwiederherstellung fern_wiederherstellen(const Profil& profil, const Laufoptionen& optionen,
                                            const std::optional<Pfad>& nach, Ueberschreiben& modus,
                                            Laufkontext& kontext, const Speicherfabrik& fabrik,
                                            Fernlaufgrenzen grenzen) {
  try {
    return Fernwiederherstellen(profil, optionen, nach, modus, kontext, grenzen).ausfuehren(fabrik);
  } catch (...) {
    return ausnahme_als_ausgang();
  }
}

std::expected<void, Meldung> fern_baum_lesen(Fernspeicher& speicher, std::string_view fern, const Pfad& lokal,
                                             Fernbaum& baum) {
  baum.ordner.push_back(lokal);
  auto eintraege = speicher.auflisten(fern);
  if (!eintraege) return std::unexpected(std::move(eintraege.error()));
  // Some services keep several items of one name in a folder; a download
  // by path then gets one of them, so only the first is taken.
  std::set<std::string_view> namen;
  for (const Ferneintrag& e : *eintraege) {
    if (e.name.ends_with(TEILDATEI_ANHANG)) continue;  // left by an interrupted upload
    // "..", "a/b" and the like would lead out of the destination: such a
    // name never becomes a local path.
    if (!fernname_zulaessig(e.name)) continue;
    const std::string fernes_kind = std::string(fern) + "/" + e.name;
    const Pfad lokales_kind = lokal / e.name;
    if (!namen.insert(e.name).second) {
      baum.fehler.emplace_back(lokales_kind,
                               Meldung::neu("datei.name_mehrfach").mit("name", text::verlustbehaftet(e.name)));
      continue;
    }
    // A server may nest folders without end: the walk stops where no local
    // path could reach.
    if (lokales_kind.native().size() >= plattform::PFADLAENGE_MAX) {
      baum.fehler.emplace_back(lokales_kind, Meldung::neu("datei.pfad_zu_lang"));
      continue;
    }
    if (!e.ist_ordner) {
      baum.posten.push_back({fernes_kind, lokales_kind, e.groesse});
    } else if (auto r = fern_baum_lesen(speicher, fernes_kind, lokales_kind, baum); !r) {
      // A folder that cannot be listed is not taken for an empty one.
      baum.fehler.emplace_back(lokales_kind, std::move(r.error()));
    }
  }
  return {};
}

void protokoll_hochladen(const Profil& profil, const Laufoptionen& optionen, std::span<const std::byte> text,
                         const Speicherfabrik& fabrik, Fernspeicher* verbindung) {
  const std::string ziel = fernpfad(fernbasis(profil.ziel.pfad), Pfad("KOR_VANE.LOG"));
  // A connection that broke or timed out during the run fails here at
  // once; a new one then gets the same chance the copy had before.
  if (verbindung && verbindung->schreiben(ziel, text)) return;
  auto speicher = fabrik(profil, optionen.zielgeheimnis, optionen.einstellungen.cloud);
  if (!speicher) return;
  (void)(*speicher)->schreiben(ziel, text);
}

void fern_protokollkopie(const Profil& profil, const Laufoptionen& optionen, const Laufergebnis& ergebnis,
                         const Speicherfabrik& fabrik, Fernspeicher* verbindung) {
  if (profil.ziel.art == "ordner" || ergebnis.ergebnis == Ergebnis::fehlgeschlagen ||
      !optionen.einstellungen.protokoll_mitkopieren || !ergebnis.protokoll)
    return;
  // Written after a cancel too, the copy is not part of the run's work; it
  // then gets a few seconds, so a server that no longer answers does not
  // hold the end of the program.
  std::stop_source frist;
  std::jthread wecker;
  if (plattform::abbruch_hier().stop_requested()) {
    wecker = std::jthread([&frist](std::stop_token fertig) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      (void)cv.wait_for(l, fertig, PROTOKOLLKOPIE_NACH_ABBRUCH, [] { return false; });
      if (!fertig.stop_requested()) frist.request_stop();
    });
  }
  const plattform::Abbruchbereich bereich(frist.get_token());
  std::string text;
  Protokolltext renderer(optionen.sprache, false);
  if (!protokoll_durchgehen(*ergebnis.protokoll, [&](Eintrag&& e) { renderer.anhaengen(e, text); })) return;
  protokoll_hochladen(profil, optionen, std::as_bytes(std::span(text)), fabrik, verbindung);
}

}  // namespace korvane
