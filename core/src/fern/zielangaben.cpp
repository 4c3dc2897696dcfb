/*
 * Checks that a target's connection fields are complete for its kind, and reads the SFTP access
 * data out of them. zielangaben_pruefen picks the required fields by target kind and reports the
 * first missing one through felder_pruefen. sftp_zugang_lesen builds an SftpZugang and parses its
 * port with port_lesen.
 */
#include "korvane/fern/zielangaben.hpp"

#include "korvane/text.hpp"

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

std::optional<std::uint16_t> port_lesen(std::string_view text) {
  // One leading plus sign is allowed, and at most ten digits may follow, so the value cannot
  // overflow 64 bits before the range check. For example, "+8080" gives 8080 and "65536" is
  // refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t wert = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    wert = wert * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (wert > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(wert);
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
  // These kinds have no connection fields checked here; any other kind is unknown.
  if (art == "ordner" || art == "dropbox" || art == "onedrive" || art == "googledrive") return {};
  return std::unexpected(Meldung::neu("fehler.zielart_unbekannt").mit("art", art));
}

std::expected<SftpZugang, Meldung> sftp_zugang_lesen(const Ziel& ziel, const std::optional<std::string>& geheimnis) {
  SftpZugang z;
  // The port is optional. If it is given but is not a number from 0 to 65535, the access fails; if
  // it is absent, z.port keeps its default.
  if (auto port = verbindungsfeld(ziel.verbindung, "port")) {
    auto wert = port_lesen(*port);
    if (!wert) return std::unexpected(verbindung_unvollstaendig("port"));
    z.port = *wert;
  }
  auto adresse = verbindungsfeld(ziel.verbindung, "adresse");
  if (!adresse) return std::unexpected(verbindung_unvollstaendig("adresse"));
  z.adresse = std::move(*adresse);
  auto benutzer = verbindungsfeld(ziel.verbindung, "benutzer");
  if (!benutzer) return std::unexpected(verbindung_unvollstaendig("benutzer"));
  z.benutzer = std::move(*benutzer);
  // An empty secret leaves the password unset, as if none were given.
  if (geheimnis && !geheimnis->empty()) z.passwort = *geheimnis;
  z.schluesseldatei = verbindungsfeld(ziel.verbindung, "schluesseldatei");
  z.fingerabdruck = verbindungsfeld(ziel.verbindung, "fingerabdruck");
  // The path counts as absolute when its trimmed text starts with a slash.
  z.absolut = text::trimmen(ziel.pfad).starts_with('/');
  return z;
}

}  // namespace korvane
