// Deletion in the target: what the completely scanned source folders no
// longer hold is removed from their copies. Names are compared as the raw
// bytes they are; a link in the target is removed as a link, never followed.
// Both walks keep their own stack, so a deep tree cannot exhaust the C++ stack.

#include <utility>

#include "korvane/sicherung/sicherung.hpp"

namespace korvane {
namespace {

using plattform::Eintragsart;
using plattform::Ordnereintrag;

// Only a folder itself is walked into; a link to one is an entry like a file.
bool echter_ordner(const Ordnereintrag& e) { return e.meta.art == Eintragsart::ordner; }

void zieldatei_loeschen(const Pfad& pfad, Laufkontext& kontext) {
  if (auto r = plattform::datei_entfernen(pfad); r)
    kontext.datei_buchen(Dateiergebnis::geloescht, pfad.native(), std::nullopt, std::nullopt);
  else
    kontext.datei_buchen(Dateiergebnis::fehler, pfad.native(), std::nullopt, datei_fehler(r.error()));
}

// A target folder with everything in it. Files are booked; folders are
// removed silently when they end up empty.
void zielordner_loeschen(const Pfad& ordner, Laufkontext& kontext) {
  struct Rahmen {
    Pfad ordner;
    std::vector<Ordnereintrag> eintraege;
    std::size_t naechster = 0;
  };
  std::vector<Rahmen> stapel;
  const auto betreten = [&](Pfad o) {
    auto liste = plattform::ordner_sortiert_auflisten(o, /*nur_art=*/true);
    stapel.push_back({std::move(o), liste ? std::move(*liste) : std::vector<Ordnereintrag>{}});
  };
  betreten(ordner);
  while (!stapel.empty()) {
    Rahmen& r = stapel.back();
    if (r.naechster == r.eintraege.size()) {
      (void)plattform::ordner_entfernen(r.ordner);
      stapel.pop_back();
      continue;
    }
    const Ordnereintrag& e = r.eintraege[r.naechster++];
    Pfad pfad = r.ordner / e.name;
    if (echter_ordner(e))
      betreten(std::move(pfad));  // `r` is not used past this point
    else
      zieldatei_loeschen(pfad, kontext);
  }
}

// A source folder against its copy in the target, and every pair of
// subfolders below them.
void zielordner_abgleichen(const Pfad& quelle, const Pfad& ziel, Laufkontext& kontext) {
  struct Rahmen {
    Pfad quelle;
    Pfad ziel;
    std::vector<Ordnereintrag> eintraege;
    std::size_t naechster = 0;
  };
  std::vector<Rahmen> stapel;
  const auto betreten = [&](Pfad q, Pfad z) {
    if (auto liste = plattform::ordner_sortiert_auflisten(z, /*nur_art=*/true)) stapel.push_back({std::move(q), std::move(z), std::move(*liste)});
  };
  betreten(quelle, ziel);
  while (!stapel.empty()) {
    Rahmen& r = stapel.back();
    if (r.naechster == r.eintraege.size()) {
      stapel.pop_back();
      continue;
    }
    const Ordnereintrag& e = r.eintraege[r.naechster++];
    Pfad gegenstueck = r.quelle / e.name;
    Pfad pfad = r.ziel / e.name;
    const auto meta = plattform::metadaten(gegenstueck, false);
    if (!meta && meta.error().art() == plattform::Fehlerart::nicht_gefunden) {
      if (echter_ordner(e))
        zielordner_loeschen(pfad, kontext);
      else
        zieldatei_loeschen(pfad, kontext);
      continue;
    }
    // The counterpart exists (or cannot be read): only a pair of folders is
    // looked into; everything else stays as it is.
    if (!echter_ordner(e)) continue;
    const bool quelle_ist_ordner = (meta && meta->art == Eintragsart::ordner) || plattform::ist_ordner(gegenstueck);
    if (quelle_ist_ordner) betreten(std::move(gegenstueck), std::move(pfad));  // `r` is not used past this point
  }
}

}  // namespace

void im_ziel_loeschen(const std::vector<ErfassteQuelle>& quellen, const Pfad& zielordner, Laufkontext& kontext) {
  for (const ErfassteQuelle& q : quellen) {
    if (!q.ist_ordner || !q.vollstaendig || q.ziel_relativ.empty()) continue;
    if (!plattform::ist_ordner(q.quelle)) continue;
    zielordner_abgleichen(q.quelle, zielordner / q.ziel_relativ, kontext);
  }
}

}  // namespace korvane
