#include "korvane/fern/zielangaben.hpp"

namespace korvane {
namespace {

// The first of the fields that is missing; all of them are read first.
std::expected<void, Meldung> felder_pruefen(const Zusatzfelder& verbindung,
                                            std::initializer_list<std::string_view> felder) {
  std::optional<std::string_view> fehlt;
  for (std::string_view feld : felder)
    if (!verbindungsfeld(verbindung, feld) && !fehlt) fehlt = feld;
  if (fehlt) return std::unexpected(verbindung_unvollstaendig(*fehlt));
  return {};
}

}  // namespace

std::expected<void, Meldung> zielangaben_pruefen(const Ziel& ziel) {
  const std::string& art = ziel.art;
  if (art == "s3") return felder_pruefen(ziel.verbindung, {"bucket", "zugriffsschluessel"});
  if (art == "sftp") return felder_pruefen(ziel.verbindung, {"adresse", "benutzer"});
  if (art == "webdav") {
    const auto adresse = verbindungsfeld(ziel.verbindung, "adresse");
    if (!adresse || !(adresse->starts_with("https://") || adresse->starts_with("http://")))
      return std::unexpected(verbindung_unvollstaendig("adresse"));
    return {};
  }
  if (art == "ordner" || art == "dropbox" || art == "onedrive" || art == "googledrive") return {};
  return std::unexpected(Meldung::neu("fehler.zielart_unbekannt").mit("art", art));
}

}  // namespace korvane
