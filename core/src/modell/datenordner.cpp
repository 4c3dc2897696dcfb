#include "korvane/modell/datenordner.hpp"

#include "korvane/plattform/umgebung.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

// The value of an environment variable when it is set and not empty.
std::optional<std::string> gesetzt(const char* name) {
  auto wert = plattform::umgebungsvariable(name);
  if (!wert || wert->empty()) return std::nullopt;
  return wert;
}

}  // namespace

Datenordner Datenordner::finden(const std::optional<std::string>& daten) {
  if (daten) return Datenordner(daten->empty() ? Pfad(".") : Pfad(*daten));
  if (auto w = gesetzt("KORVANE_DATEN")) return Datenordner(Pfad(*w));
  if (auto w = gesetzt("APPDATA")) return Datenordner(Pfad(*w) / "KOR_VANE");
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  if (auto w = gesetzt("XDG_CONFIG_HOME"); w && w->front() == '/')
    return Datenordner(Pfad(*w) / "KOR_VANE");
  if (auto w = gesetzt("HOME")) return Datenordner(Pfad(*w) / ".config" / "KOR_VANE");
  return Datenordner(Pfad("KOR_VANE"));
}

Pfad Datenordner::einstellungsdatei() const { return pfad_ / "settings.json"; }
Pfad Datenordner::profilordner() const { return pfad_ / "profile"; }
Pfad Datenordner::protokollordner() const { return pfad_ / "protokolle"; }
Pfad Datenordner::sprachordner() const { return pfad_ / "sprachen"; }

std::expected<Laufsperre, Meldung> Datenordner::lauf_sperren() const {
  // An empty path is the working directory, which exists.
  if (!pfad_.empty()) {
    if (auto r = plattform::ordner_anlegen_alle(pfad_); !r)
      return std::unexpected(unbekannter_fehler(r.error()));
  }
  auto sperre = plattform::Dateisperre::nehmen(pfad_ / "lauf.sperre");
  if (!sperre) {
    if (sperre.error().ist_sperrkonflikt()) return std::unexpected(Meldung::neu("fehler.lauf_aktiv"));
    // Mostly a data folder that can be read but not written: the message
    // names the file and what to do.
    return std::unexpected(Meldung::neu("fehler.laufsperre")
                               .mit("pfad", text::pfad_text(pfad_ / "lauf.sperre"))
                               .mit("details", sperre.error().anzeige()));
  }
  return Laufsperre(std::move(*sperre));
}

std::expected<void, plattform::OsFehler> atomar_speichern(const Pfad& ziel, std::string_view bytes) {
  if (ziel.has_parent_path()) {
    if (auto r = plattform::ordner_anlegen_alle(ziel.parent_path()); !r) return r;
  }
  const Pfad neu = mit_anhang(ziel, ".neu");
  // Created or truncated, never through a symbolic link.
  auto datei = plattform::Datei::oeffnen(neu, plattform::Datei::Modus::neu);
  if (!datei) return std::unexpected(datei.error());
  // The replacement keeps the permissions of the file it replaces (a
  // profile kept private stays private), and its owner where that may be
  // given.
  if (auto alt = plattform::metadaten(ziel, false); alt && alt->art == plattform::Eintragsart::datei) {
    (void)datei->besitzer_setzen(alt->benutzer, alt->gruppe);
    if (auto r = datei->rechte_setzen(alt->rechte); !r) return r;
  }
  if (auto r = datei->schreiben(bytes); !r) return r;
  if (auto r = datei->synchronisieren(); !r) return r;
  if (auto r = datei->schliessen(); !r) return r;
  return plattform::umbenennen(neu, ziel);
}

Pfad mit_anhang(const Pfad& pfad, std::string_view anhang) {
  Pfad ergebnis = pfad;
  ergebnis.replace_filename(pfad.filename().native() + std::string(anhang));
  return ergebnis;
}

}  // namespace korvane
