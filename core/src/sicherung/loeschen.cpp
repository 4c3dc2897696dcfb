// Deletion in the target: what the completely scanned source folders no
// longer hold is removed from their copies. Names are compared as the raw
// bytes they are. The target is walked from its root's descriptor, every
// folder opened inside its parent without following a link: a link in the
// target is removed as a link, and nothing outside the target is ever
// listed or deleted. Both walks keep their own stack, so a deep tree cannot
// exhaust the C++ stack.

#include <utility>

#include "korvane/plattform/ordner.hpp"
#include "korvane/sicherung/sicherung.hpp"

namespace korvane {
namespace {

using plattform::Eintragsart;
using plattform::Ordner;
using plattform::Ordnereintrag;

// Only a folder itself is walked into; a link to one is an entry like a file.
bool echter_ordner(const Ordnereintrag& e) { return e.meta.art == Eintragsart::ordner; }

void zieldatei_loeschen(const Ordner& ordner, const std::string& name, const Pfad& pfad, Laufkontext& kontext) {
  if (auto r = ordner.datei_entfernen(name); r)
    kontext.datei_buchen(Dateiergebnis::geloescht, pfad.native(), std::nullopt, std::nullopt);
  else
    kontext.datei_buchen(Dateiergebnis::fehler, pfad.native(), std::nullopt, datei_fehler(r.error()));
}

std::vector<Ordnereintrag> eintraege_von(const Ordner& o) {
  auto liste = o.sortiert_auflisten(/*nur_art=*/true);
  return liste ? std::move(*liste) : std::vector<Ordnereintrag>{};
}

// The folder `name` in `eltern` with everything in it. Files are booked;
// folders are removed silently when they end up empty.
void zielordner_loeschen(const Ordner& eltern, const std::string& name, const Pfad& pfad, Laufkontext& kontext) {
  struct Rahmen {
    Ordner ordner;
    Pfad pfad;
    std::vector<Ordnereintrag> eintraege;
    std::size_t naechster = 0;
  };
  std::vector<Rahmen> stapel;
  // Entered by name inside its open parent, never through a link.
  const auto betreten = [&](const Ordner& in, const std::string& n, Pfad p) {
    auto o = in.unterordner(Pfad(n));
    if (!o) return;
    auto eintraege = eintraege_von(*o);
    stapel.push_back({std::move(*o), std::move(p), std::move(eintraege)});
  };
  betreten(eltern, name, pfad);
  if (stapel.empty()) return;
  while (!stapel.empty()) {
    Rahmen& r = stapel.back();
    if (r.naechster == r.eintraege.size()) {
      stapel.pop_back();
      // The emptied folder, inside its parent (or `eltern` for the first).
      const Ordner& drin = stapel.empty() ? eltern : stapel.back().ordner;
      const std::string& ordnername =
          stapel.empty() ? name : stapel.back().eintraege[stapel.back().naechster - 1].name;
      (void)drin.ordner_entfernen(ordnername);
      continue;
    }
    const Ordnereintrag& e = r.eintraege[r.naechster++];
    Pfad p = r.pfad / e.name;
    if (echter_ordner(e))
      betreten(r.ordner, e.name, std::move(p));  // `r` is not used past this point
    else
      zieldatei_loeschen(r.ordner, e.name, p, kontext);
  }
}

// A source folder against its copy in the target, and every pair of
// subfolders below them.
void zielordner_abgleichen(const Pfad& quelle, Ordner ziel, const Pfad& zielpfad, Laufkontext& kontext) {
  struct Rahmen {
    Pfad quelle;
    Ordner ziel;
    Pfad pfad;
    std::vector<Ordnereintrag> eintraege;
    std::size_t naechster = 0;
  };
  std::vector<Rahmen> stapel;
  {
    auto eintraege = ziel.sortiert_auflisten(/*nur_art=*/true);
    if (!eintraege) return;
    stapel.push_back({quelle, std::move(ziel), zielpfad, std::move(*eintraege)});
  }
  while (!stapel.empty()) {
    Rahmen& r = stapel.back();
    if (r.naechster == r.eintraege.size()) {
      stapel.pop_back();
      continue;
    }
    const Ordnereintrag& e = r.eintraege[r.naechster++];
    Pfad gegenstueck = r.quelle / e.name;
    Pfad pfad = r.pfad / e.name;
    const auto meta = plattform::metadaten(gegenstueck, false);
    if (!meta && meta.error().art() == plattform::Fehlerart::nicht_gefunden) {
      if (echter_ordner(e))
        zielordner_loeschen(r.ziel, e.name, pfad, kontext);
      else
        zieldatei_loeschen(r.ziel, e.name, pfad, kontext);
      continue;
    }
    // The counterpart exists (or cannot be read): only a pair of folders is
    // looked into; everything else stays as it is.
    if (!echter_ordner(e)) continue;
    const bool quelle_ist_ordner = (meta && meta->art == Eintragsart::ordner) || plattform::ist_ordner(gegenstueck);
    if (!quelle_ist_ordner) continue;
    auto unter = r.ziel.unterordner(Pfad(e.name));
    if (!unter) continue;
    auto eintraege = unter->sortiert_auflisten(/*nur_art=*/true);
    if (!eintraege) continue;
    // `r` is not used past this point.
    stapel.push_back({std::move(gegenstueck), std::move(*unter), std::move(pfad), std::move(*eintraege)});
  }
}

}  // namespace

void im_ziel_loeschen(const std::vector<ErfassteQuelle>& quellen, const Ordner& wurzel, const Pfad& zielordner,
                      Laufkontext& kontext) {
  for (const ErfassteQuelle& q : quellen) {
    if (!q.ist_ordner || !q.vollstaendig || q.ziel_relativ.empty()) continue;
    if (!plattform::ist_ordner(q.quelle)) continue;
    // The source's copy, reached from the root without following a link.
    auto ziel = wurzel.unterordner(Pfad(q.ziel_relativ));
    if (!ziel) continue;
    zielordner_abgleichen(q.quelle, std::move(*ziel), zielordner / q.ziel_relativ, kontext);
  }
}

}  // namespace korvane
