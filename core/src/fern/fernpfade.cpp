// Remote paths, the temporary working folder and the path-bearing error of
// the remote runs.

#include <algorithm>

#include "korvane/fern/fernlauf.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

// Removes a folder with everything in it; links are removed, never followed.
void baum_entfernen(const Pfad& ordner) {
  if (auto eintraege = plattform::ordner_auflisten(ordner, true)) {
    for (const plattform::Ordnereintrag& e : *eintraege) {
      const Pfad kind = ordner / e.name;
      if (e.meta.art == plattform::Eintragsart::ordner)
        baum_entfernen(kind);
      else
        (void)plattform::datei_entfernen(kind);
    }
  }
  (void)plattform::ordner_entfernen(ordner);
}

constexpr std::string_view TEMP_PRAEFIX = "korvane-";
// The file in a temporary folder that names the data folder of its run.
constexpr std::string_view TEMP_MARKE = ".korvane-datenordner";

Meldung temp_ungueltig(const Pfad& basis) {
  return Meldung::neu("fehler.temp_ungueltig").mit("pfad", text::pfad_text(basis));
}

}  // namespace

std::string fernbasis(std::string_view pfad) {
  std::string ganz(text::trimmen(pfad));
  for (char& c : ganz)
    if (c == '\\') c = '/';
  std::string basis;
  std::size_t anfang = 0;
  while (anfang <= ganz.size()) {
    const std::size_t ende = std::min(ganz.find('/', anfang), ganz.size());
    const std::string_view teil = text::trimmen(std::string_view(ganz).substr(anfang, ende - anfang));
    if (!teil.empty() && teil != ".") {
      if (!basis.empty()) basis += '/';
      basis += teil;
    }
    anfang = ende + 1;
  }
  return basis;
}

std::string fernpfad(std::string_view basis, const Pfad& relativ, bool als_bytes) {
  std::string pfad;
  const auto anhaengen = [&pfad](std::string_view teil) {
    if (!pfad.empty()) pfad += '/';
    pfad += teil;
  };
  std::size_t anfang = 0;
  while (anfang <= basis.size()) {
    const std::size_t ende = std::min(basis.find('/', anfang), basis.size());
    if (ende > anfang) anhaengen(basis.substr(anfang, ende - anfang));
    anfang = ende + 1;
  }
  for (const Pfad& teil : relativ) {
    if (teil.empty()) continue;  // what a trailing separator leaves
    if (teil == teil.root_directory())
      anhaengen("\\");
    else
      anhaengen(als_bytes ? teil.native() : text::pfad_text(teil));
  }
  return pfad;
}

Tempordner::~Tempordner() {
  if (!pfad_.empty()) baum_entfernen(pfad_);
}

std::expected<Tempordner, Meldung> temp_ordner_anlegen(const Einstellungen& einstellungen, const Datenordner& daten,
                                                       const Laufsperre& sperre) {
  (void)sperre;
  const Pfad basis = einstellungen.temp_verzeichnis && !text::ist_leer_oder_leerraum(*einstellungen.temp_verzeichnis)
                         ? Pfad(std::string(text::trimmen(*einstellungen.temp_verzeichnis)))
                         : plattform::system_tempordner();
  // Each folder is marked with the data folder of its run. Only one run of
  // a data folder lives at a time (its run lock, held by the caller): a
  // folder marked with ours belongs to a run that ended without removing
  // it (killed, power lost), and goes now.
  const Pfad kennung = plattform::kanonisch(daten.pfad()).value_or(daten.pfad());
  for (const Pfad& alt : plattform::markierte_tempordner(basis, TEMP_PRAEFIX, TEMP_MARKE, kennung.native()))
    baum_entfernen(alt);
  // The archive of the user's files waits here: nobody else may look in,
  // not even for a moment.
  auto ordner = plattform::temp_ordner_anlegen(basis, TEMP_PRAEFIX);
  if (!ordner) return std::unexpected(temp_ungueltig(basis));
  Tempordner temp(std::move(*ordner));
  auto marke = plattform::Datei::oeffnen(temp.pfad() / std::string(TEMP_MARKE), plattform::Datei::Modus::exklusiv, 0600);
  if (!marke || !marke->schreiben(kennung.native()) || !marke->schliessen()) return std::unexpected(temp_ungueltig(basis));
  return temp;
}

Meldung fehler_mit_pfad(std::string_view fernpfad, const Meldung& meldung) {
  std::string details(fernpfad);
  details += ": ";
  if (const auto it = meldung.werte.find("details"); it != meldung.werte.end() && it->second.is_string())
    details += it->second.get<std::string>();
  return ziel_nicht_erreichbar(std::move(details));
}

}  // namespace korvane
