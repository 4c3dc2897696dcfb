// The restore run: checks, the choice between copies and archive, and the
// restore from the plain copies of a mirror backup.

#include "korvane/wiederherstellung/wiederherstellung.hpp"


#include "korvane/archiv/archiv.hpp"
#include "korvane/erfassung/erfassung.hpp"
#include "korvane/fern/fernlauf.hpp"
#include "korvane/kopie/kopie.hpp"
#include "korvane/lauf/rahmen.hpp"
#include "korvane/pfad.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

// Anything ending in TEILDATEI_ANHANG is treated as a part file, whatever wrote it.
bool ist_teildatei(std::string_view name) { return name.ends_with(TEILDATEI_ANHANG); }

// Each part becomes its own path component; with no parts the basis comes back unchanged.
Pfad angehaengt(Pfad basis, const std::vector<std::string>& teile) {
  for (const std::string& t : teile) basis /= t;
  return basis;
}

}  // namespace

// Any exception from the restore becomes a Laufausgang, so the frame is always ended. Both log
// copies are written only after beenden, from the finished result.
Laufergebnis wiederherstellung_ausfuehren(const Profil& profil, const Laufoptionen& optionen,
                                          Laufbeobachter& beobachter, Vorgang vorgang,
                                          const Wiederherstellungsoptionen& wiederherstellung) {
  Laufrahmen rahmen(optionen.datenordner, profil, beobachter, vorgang);
  const Laufausgang ausgang = [&] {
    try {
      return wiederherstellung_durchfuehren(profil, optionen, wiederherstellung, rahmen.kontext());
    } catch (...) {
      return ausnahme_als_ausgang();
    }
  }();
  Laufergebnis ergebnis = rahmen.beenden(ausgang);
  protokollkopie_schreiben(profil, optionen, ergebnis);
  fern_protokollkopie(profil, optionen, ergebnis);
  return ergebnis;
}

Laufausgang wiederherstellung_durchfuehren(const Profil& profil, const Laufoptionen& optionen,
                                           const Wiederherstellungsoptionen& wiederherstellung,
                                           Laufkontext& kontext) {
  // Fatal outcomes carry a message and false in the second field, unlike the {nullopt, true}
  // returned on cancel.
  const auto fatal = [](Meldung m) { return Laufausgang{std::move(m), false}; };
  auto quellen = quellen_pruefen(profil);
  if (!quellen) return fatal(std::move(quellen.error()));

  std::optional<Pfad> nach;
  // A nach of only whitespace counts as absent, and files go back to their source paths.
  if (wiederherstellung.nach && !text::ist_leer_oder_leerraum(*wiederherstellung.nach)) {
    // Trimmed and normalised first; the absolute check applies to the normalised form.
    const std::string n = pfad::normalisieren(text::trimmen(*wiederherstellung.nach));
    if (!pfad::ist_absolut(n)) return fatal(Meldung::neu("fehler.pfad_nicht_absolut").mit("pfad", n));
    nach = Pfad(n);
  }
  // A mutable copy, since it is passed on by non-const reference and callees may change it for
  // later items.
  Ueberschreiben modus = wiederherstellung.ueberschreiben;

  // Any target kind other than "ordner" goes through fern_wiederherstellen. It yields either a
  // final outcome or a Tempordner holding the downloaded archive.
  if (profil.ziel.art != "ordner") {
    kontext.fortschritt_senden(Phase::zaehlen, "", 0, 0, 0, 0, true);
    auto fern = fern_wiederherstellen(profil, optionen, nach, modus, kontext);
    if (auto* ausgang = std::get_if<Laufausgang>(&fern)) return std::move(*ausgang);
    // A ZIP backup: unpacked from the downloaded archive, whose folder goes afterwards.
    return aus_archiv_wiederherstellen(profil, optionen, *quellen, std::get<Tempordner>(fern).pfad(), nach, modus,
                                       kontext);
  }

  // The target must be normalised, absolute, free of dot components and an existing folder before
  // anything is read from it.
  const std::string ziel = pfad::normalisieren(profil.ziel.pfad);
  if (ziel.empty() || !pfad::ist_absolut(ziel)) return fatal(Meldung::neu("fehler.ziel_ungueltig"));
  if (pfad::hat_punktbestandteil(ziel)) return fatal(Meldung::neu("fehler.pfad_nicht_absolut").mit("pfad", ziel));
  const Pfad zielordner(ziel);
  if (!plattform::ist_ordner(zielordner)) return fatal(Meldung::neu("fehler.ziel_fehlt").mit("pfad", ziel));
  // Nothing is restored into the backup itself: neither below a `nach`
  // inside the target nor to a place that lies there.
  if (nach && liegt_in_ordner(nach->native(), ziel))
    return fatal(Meldung::neu("fehler.nach_im_ziel").mit("pfad", text::pfad_text(*nach)));
  // Every destination is checked before anything is written, so a refusal leaves no half-finished
  // restore.
  for (const std::string& quelle : *quellen) {
    const std::vector<std::string> teile = pfad::ablage_bestandteile(pfad::ablagename(quelle, profil.ziel.ablage));
    // With nach, the storage-name components go below it; without it, each source returns to its
    // own path.
    const Pfad dorthin = nach ? angehaengt(*nach, teile) : Pfad(quelle);
    if (liegt_in_ordner(dorthin.native(), ziel))
      return fatal(Meldung::neu("fehler.nach_im_ziel").mit("pfad", text::pfad_text(dorthin)));
  }

  kontext.fortschritt_senden(Phase::zaehlen, "", 0, 0, 0, 0, true);
  // A compressed profile is restored from the archive in the target folder, otherwise from the
  // plain copies.
  if (profil.komprimieren.aktiv)
    return aus_archiv_wiederherstellen(profil, optionen, *quellen, zielordner, nach, modus, kontext);
  return aus_kopien_wiederherstellen(profil.ziel.ablage, profil.pruefen, *quellen, zielordner, nach, modus,
                                     kontext);
}

// Walks depth-first in sorted order. Each folder is pushed before its contents, so creating ordner
// front to back makes parents first.
void sicherungsbaum_erfassen(const Pfad& sicherung, std::uint32_t rechte, const Pfad& ziel,
                             std::vector<Wiederherstellungsposten>& posten,
                             std::vector<Wiederherstellungsordner>& ordner) {
  ordner.push_back({ziel, rechte});
  auto eintraege = plattform::ordner_sortiert_auflisten(sicherung);
  // A folder that cannot be listed is still created, but its contents are skipped without a
  // booking.
  if (!eintraege) return;
  for (const plattform::Ordnereintrag& e : *eintraege) {
    switch (e.meta.art) {
      case plattform::Eintragsart::ordner:
        sicherungsbaum_erfassen(sicherung / e.name, e.meta.rechte, ziel / e.name, posten, ordner);
        break;
      case plattform::Eintragsart::datei:
        if (ist_teildatei(e.name)) break;  // left by an interrupted write
        posten.push_back({sicherung / e.name, e.meta.groesse, e.meta.geaendert, ziel / e.name});
        break;
      case plattform::Eintragsart::verknuepfung:
      // Links and other special entries are never restored.
      case plattform::Eintragsart::sonstiges: break;
    }
  }
}

Laufausgang aus_kopien_wiederherstellen(Ablage ablage, bool pruefen, const std::vector<std::string>& quellen,
                                        const Pfad& zielordner, const std::optional<Pfad>& nach,
                                        Ueberschreiben& modus, Laufkontext& kontext) {
  std::vector<Wiederherstellungsposten> posten;
  std::vector<Wiederherstellungsordner> ordner;
  // Items of single-file sources: their destination folder is not in
  // `ordner` and is made sure of right before the copy.
  std::vector<bool> einzeln;
  for (const std::string& quelle : quellen) {
    const std::vector<std::string> teile = pfad::ablage_bestandteile(pfad::ablagename(quelle, ablage));
    // A source whose storage name yields no components has nothing to restore.
    if (teile.empty()) continue;
    const Pfad sicherung = angehaengt(zielordner, teile);
    const Pfad ziel = nach ? angehaengt(*nach, teile) : Pfad(quelle);
    auto meta = plattform::metadaten(sicherung, false);
    // A source with no backup entry is skipped; only when nothing at all is found does the run
    // fail.
    if (!meta) continue;
    if (meta->art == plattform::Eintragsart::datei) {
      posten.push_back({sicherung, meta->groesse, meta->geaendert, ziel});
      // einzeln stays parallel to posten. Items from earlier tree walks are padded with false,
      // then the new last index is marked. With 3 tree items, this single file gets index 3 set
      // true.
      einzeln.resize(posten.size(), false);
      einzeln.back() = true;
    } else if (meta->art == plattform::Eintragsart::ordner) {
      sicherungsbaum_erfassen(sicherung, meta->rechte, ziel, posten, ordner);
    }
  }
  einzeln.resize(posten.size(), false);
  if (posten.empty() && ordner.empty())
    return Laufausgang{Meldung::neu("fehler.keine_sicherung").mit("pfad", text::pfad_text(zielordner)),
                       false};

  // A folder made here is no more open than its backed-up copy.
  for (const Wiederherstellungsordner& o : ordner) {
    // Each folder gets its backed-up permission bits; a failure is booked for that folder and the
    // run goes on.
    if (auto r = plattform::ordner_anlegen_alle(o.ziel, o.rechte); r)
      kontext.summen().ordner += 1;
    else
      kontext.datei_buchen(Dateiergebnis::fehler, text::pfad_text(o.ziel), std::nullopt, datei_fehler(r.error()));
  }

  // Totals are fixed up front so progress can report against them.
  const std::uint64_t dateien_gesamt = posten.size();
  std::uint64_t bytes_gesamt = 0;
  for (const auto& p : posten) bytes_gesamt += p.groesse;
  std::uint64_t dateien_fertig = 0;
  std::uint64_t bytes_fertig = 0;

  for (std::size_t i = 0; i < posten.size(); ++i) {
    const Wiederherstellungsposten& p = posten[i];
    // Cancellation is checked before each item, never in the middle of a copy.
    if (kontext.beobachter().abbrechen_gewuenscht()) return Laufausgang{std::nullopt, true};
    const std::string quelle = text::pfad_text(p.ziel);
    kontext.fortschritt_senden(Phase::kopieren, quelle, dateien_fertig, bytes_fertig, dateien_gesamt,
                               bytes_gesamt, false);
    // Kept and failed items count as done too, so the progress reaches its totals.
    const auto weiter = [&] {
      dateien_fertig += 1;
      bytes_fertig += p.groesse;
    };
    // Whatever the mode: a part file a killed run left beside the file goes.
    plattform::alte_teildatei_entfernen(p.ziel);

    // An existing destination of any kind triggers the overwrite decision.
    if (plattform::metadaten(p.ziel, false)) {
      const Entscheidung d = ueberschreiben_entscheiden(modus, p.ziel, false, kontext);
      if (d == Entscheidung::abbrechen) return Laufausgang{std::nullopt, true};
      if (d == Entscheidung::behalten) {
        kontext.datei_buchen(Dateiergebnis::vorhanden, quelle, std::nullopt, std::nullopt);
        weiter();
        continue;
      }
    }

    const Pfad wurzel = p.ziel.parent_path();
    std::expected<void, Kopierfehler> kopie;
    // Only single-file items need their parent made here; tree items' parents came from the folder
    // pass. A failure becomes a Kopierfehler and is booked below like a copy error.
    if (einzeln[i]) {
      if (auto r = plattform::ordner_anlegen_alle(wurzel); !r)
        kopie = std::unexpected(Kopierfehler(r.error()));
    }
    // kopie starts holding a value, so the copy runs unless creating the parent failed.
    if (kopie) kopie = datei_kopieren(p.sicherung, p.geaendert, p.ziel, pruefen, wurzel);
    if (kopie) {
      kontext.datei_buchen(Dateiergebnis::kopiert, quelle, p.groesse, std::nullopt);
    } else if (const auto* os = std::get_if<plattform::OsFehler>(&kopie.error())) {
      // OS errors go to io_fehler_buchen; when it returns a message, the whole run ends with it.
      if (auto fatal = io_fehler_buchen(kontext, quelle, *os, zielordner)) return Laufausgang{std::move(*fatal), false};
    } else {
      kontext.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, std::get<Meldung>(kopie.error()));
    }
    weiter();
  }

  // A closing progress report with the final counts.
  kontext.fortschritt_senden(Phase::kopieren, "", dateien_fertig, bytes_fertig, dateien_gesamt, bytes_gesamt,
                             true);
  return Laufausgang{};
}

}  // namespace korvane
