#pragma once
// A message: a key and named arguments, rendered only at the output edge.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvane/plattform/fehler.hpp"

namespace korvane {

// The arguments of a message, ordered by name in ascending byte order.
using Werte = std::map<std::string, nlohmann::json, std::less<>>;

struct Meldung {
  std::string schluessel;
  Werte werte;

  static Meldung neu(std::string_view schluessel);

  // Stores `text` as a JSON string under `name`, replacing an earlier value.
  // Text that is not valid UTF-8 is stored lossily.
  Meldung mit(std::string_view name, std::string text) &&;
  Meldung mit(std::string_view name, std::string text) const&;
  // The same for any JSON value (counts for plural forms).
  Meldung mit_wert(std::string_view name, nlohmann::json wert) &&;

  bool operator==(const Meldung&) const = default;
};

// Error builders: the key and `details` = the error's display text.
Meldung unbekannter_fehler(plattform::OsFehler fehler);      // "fehler.unbekannt"
Meldung datei_fehler(plattform::OsFehler fehler);            // "datei.fehler_unbekannt"
Meldung datei_fehler(std::string text);                      // "datei.fehler_unbekannt"
Meldung ziel_nicht_erreichbar(std::string text);             // "fehler.ziel_nicht_erreichbar"

// The persisted form {"schluessel": ..., "werte": {...}}.
nlohmann::json meldung_als_json(const Meldung& m);

}  // namespace korvane
