/*
 * Reads one connection field from a JSON map as trimmed text. Strings and non-negative whole
 * numbers are accepted; a field that is absent, not text, negative, fractional or blank yields
 * nullopt. verbindung_unvollstaendig builds the message that names a missing field.
 */
#include "korvane/modell/verbindungsfeld.hpp"

#include <cmath>
#include <cstdint>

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
    // A double at or above 2^64 cannot be converted to uint64_t, so it is rejected before the
    // cast. For example, 22.0 gives "22", while 22.5, -1.0 and NaN give nullopt.
    if (!std::isfinite(zahl) || zahl < 0 || zahl != std::floor(zahl) || zahl >= 18446744073709551616.0)
      return std::nullopt;
    return std::to_string(static_cast<std::uint64_t>(zahl));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> verbindungsfeld(const Zusatzfelder& verbindung, std::string_view schluessel) {
  const auto it = verbindung.find(schluessel);
  if (it == verbindung.end()) return std::nullopt;
  const auto text = als_text(it->second);
  if (!text) return std::nullopt;
  // Trimming is applied after conversion: " 7 " becomes "7", and a value of only spaces counts as
  // absent.
  const std::string_view getrimmt = text::trimmen(*text);
  if (getrimmt.empty()) return std::nullopt;
  return std::string(getrimmt);
}

Meldung verbindung_unvollstaendig(std::string_view feld) {
  return Meldung::neu("fehler.verbindung_unvollstaendig").mit("feld", std::string(feld));
}

}  // namespace korvane
