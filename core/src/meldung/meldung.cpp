/*
 * Builds Meldung values, each a message key plus named JSON values. mit adds a text value,
 * replacing invalid UTF-8 first; the const& overload works on a copy. mit_wert stores any JSON
 * value unchanged. The helpers fix a key and put the error text under "details", and
 * meldung_als_json turns a message into {schluessel, werte}.
 */
#include "korvane/meldung.hpp"

#include "korvane/text.hpp"

namespace korvane {

Meldung Meldung::neu(std::string_view schluessel) { return Meldung{std::string(schluessel), {}}; }

// A second value under the same name replaces the first. Invalid UTF-8 is converted lossily so the
// stored JSON string always holds valid UTF-8.
Meldung Meldung::mit(std::string_view name, std::string text) && {
  if (!text::ist_utf8(text)) text = text::verlustbehaftet(text);
  werte.insert_or_assign(std::string(name), nlohmann::json(std::move(text)));
  return std::move(*this);
}

Meldung Meldung::mit(std::string_view name, std::string text) const& {
  Meldung kopie = *this;
  return std::move(kopie).mit(name, std::move(text));
}

// Unlike mit, no UTF-8 check is made, so the caller must pass a valid value.
Meldung Meldung::mit_wert(std::string_view name, nlohmann::json wert) && {
  werte.insert_or_assign(std::string(name), std::move(wert));
  return std::move(*this);
}

Meldung unbekannter_fehler(plattform::OsFehler fehler) {
  return Meldung::neu("fehler.unbekannt").mit("details", fehler.anzeige());
}

Meldung datei_fehler(plattform::OsFehler fehler) {
  return Meldung::neu("datei.fehler_unbekannt").mit("details", fehler.anzeige());
}

Meldung datei_fehler(std::string text) {
  return Meldung::neu("datei.fehler_unbekannt").mit("details", std::move(text));
}

Meldung ziel_nicht_erreichbar(std::string text) {
  return Meldung::neu("fehler.ziel_nicht_erreichbar").mit("details", std::move(text));
}

nlohmann::json meldung_als_json(const Meldung& m) {
  // Starts from an explicit object, so a message without values serialises "werte" as {} rather
  // than null.
  nlohmann::json werte = nlohmann::json::object();
  for (const auto& [name, wert] : m.werte) werte[name] = wert;
  return nlohmann::json{{"schluessel", m.schluessel}, {"werte", std::move(werte)}};
}

}  // namespace korvane
