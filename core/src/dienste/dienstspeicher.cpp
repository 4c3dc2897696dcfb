#include "korvane/dienste/dienstspeicher.hpp"

#include "dienste/dienste_intern.hpp"
#include "korvane/dienste/dienstformate.hpp"
#include "korvane/speicher/laufzeit.hpp"

namespace korvane {

namespace dienste {

std::optional<std::string> konfig_wert(const Dienstkonfiguration& paare, std::string_view schluessel) {
  std::optional<std::string> wert;
  for (const auto& [k, v] : paare)
    if (k == schluessel) wert = v;
  return wert;
}

std::string antwort_fehlertext(const Antwort& antwort) {
  auto [code, nachricht] = fehlerkoerper_lesen(antwort.koerper);
  return status_text(antwort.status, code, nachricht);
}

std::expected<void, Meldung> datei_ergebnis(const std::expected<Antwort, std::string>& antwort) {
  if (!antwort) return std::unexpected(datei_fehler(antwort.error()));
  if (!antwort->erfolg()) return std::unexpected(datei_fehler(antwort_fehlertext(*antwort)));
  return {};
}

std::vector<std::string> wurzelteile(std::string_view wurzel) {
  std::vector<std::string> teile;
  for (auto& t : pfadteile(wurzel))
    if (!t.empty()) teile.push_back(std::move(t));
  return teile;
}

std::vector<std::string> pfadteile(std::string_view pfad) {
  std::vector<std::string> teile;
  if (pfad.empty()) return teile;
  std::size_t anfang = 0;
  while (true) {
    const auto ende = pfad.find('/', anfang);
    teile.emplace_back(pfad.substr(anfang, ende == std::string_view::npos ? pfad.npos : ende - anfang));
    if (ende == std::string_view::npos) break;
    anfang = ende + 1;
  }
  return teile;
}

}  // namespace dienste

std::expected<Fernspeicher_ptr, Meldung> dienstspeicher_bauen(std::string_view dienst,
                                                              const Dienstkonfiguration& paare) {
  return dienstspeicher_bauen(dienst, paare, Dienstgrenzen{});
}

std::expected<Fernspeicher_ptr, Meldung> dienstspeicher_bauen(std::string_view dienst,
                                                              const Dienstkonfiguration& paare,
                                                              const Dienstgrenzen& grenzen) {
  netzwerk_laufzeit();
  std::expected<Fernspeicher_ptr, std::string> speicher;
  if (dienst == "webdav") {
    speicher = dienste::webdav_bauen(paare, grenzen);
  } else if (dienst == "s3") {
    speicher = dienste::s3_bauen(paare, grenzen);
  } else if (dienst == "onedrive") {
    speicher = dienste::onedrive_bauen(paare, grenzen);
  } else if (dienst == "dropbox") {
    speicher = dienste::dropbox_bauen(paare, grenzen);
  } else if (dienst == "gdrive") {
    speicher = dienste::gdrive_bauen(paare, grenzen);
  } else {
    speicher = std::unexpected("unknown storage service \"" + std::string(dienst) + "\"");
  }
  if (!speicher) return std::unexpected(ziel_nicht_erreichbar(std::move(speicher.error())));
  return std::move(*speicher);
}

}  // namespace korvane
