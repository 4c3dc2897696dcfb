#include "korvane/fern/zielangaben.hpp"

#include <cmath>

#include "korvane/text.hpp"

namespace korvane {
namespace {

std::optional<std::string> als_text(const nlohmann::json& wert) {
  if (wert.is_string()) return wert.get_ref<const std::string&>();
  if (wert.is_number_unsigned()) return std::to_string(wert.get<std::uint64_t>());
  if (wert.is_number_integer()) {
    const auto zahl = wert.get<std::int64_t>();
    if (zahl < 0) return std::nullopt;
    return std::to_string(zahl);
  }
  if (wert.is_number_float()) {
    // 22.0 is the integer 22; 22.5, negative and huge numbers are no field value.
    const double zahl = wert.get<double>();
    if (!std::isfinite(zahl) || zahl < 0 || zahl != std::floor(zahl) || zahl >= 18446744073709551616.0)
      return std::nullopt;
    return std::to_string(static_cast<std::uint64_t>(zahl));
  }
  return std::nullopt;
}

Meldung unvollstaendig(std::string_view feld) {
  return Meldung::neu("fehler.verbindung_unvollstaendig").mit("feld", std::string(feld));
}

// The first of the fields that is missing; all of them are read first.
std::expected<void, Meldung> felder_pruefen(const Zusatzfelder& verbindung,
                                            std::initializer_list<std::string_view> felder) {
  std::optional<std::string_view> fehlt;
  for (std::string_view feld : felder)
    if (!verbindungsfeld(verbindung, feld) && !fehlt) fehlt = feld;
  if (fehlt) return std::unexpected(unvollstaendig(*fehlt));
  return {};
}

}  // namespace

std::optional<std::string> verbindungsfeld(const Zusatzfelder& verbindung, std::string_view schluessel) {
  const auto it = verbindung.find(schluessel);
  if (it == verbindung.end()) return std::nullopt;
  const auto text = als_text(it->second);
  if (!text) return std::nullopt;
  const std::string_view getrimmt = text::trimmen(*text);
  if (getrimmt.empty()) return std::nullopt;
  return std::string(getrimmt);
}

std::expected<void, Meldung> zielangaben_pruefen(const Ziel& ziel) {
  const std::string& art = ziel.art;
  if (art == "s3") return felder_pruefen(ziel.verbindung, {"bucket", "zugriffsschluessel"});
  if (art == "sftp") return felder_pruefen(ziel.verbindung, {"adresse", "benutzer"});
  if (art == "webdav") {
    const auto adresse = verbindungsfeld(ziel.verbindung, "adresse");
    if (!adresse || !(adresse->starts_with("https://") || adresse->starts_with("http://")))
      return std::unexpected(unvollstaendig("adresse"));
    return {};
  }
  if (art == "ordner" || art == "dropbox" || art == "onedrive" || art == "googledrive") return {};
  return std::unexpected(Meldung::neu("fehler.zielart_unbekannt").mit("art", art));
}

}  // namespace korvane
