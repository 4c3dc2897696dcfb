#pragma once
// The user settings (settings.json): read once per command, never written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvane/meldung.hpp"
#include "korvane/modell/datenordner.hpp"

namespace korvane {

using Zusatzfelder = std::map<std::string, nlohmann::json, std::less<>>;

struct Cloudzugang {
  std::optional<std::string> onedrive_client_id;
  std::optional<std::string> onedrive_client_secret;
  std::optional<std::string> google_client_id;
  std::optional<std::string> google_client_secret;
  std::optional<std::string> dropbox_client_id;
  std::optional<std::string> dropbox_client_secret;
};

struct Einstellungen {
  std::uint32_t schema = 1;
  std::optional<std::string> sprache;
  std::string design = "system";
  bool protokoll_mitkopieren = true;
  std::uint32_t protokoll_tage = 90;
  std::optional<std::string> temp_verzeichnis;
  std::optional<std::string> standardziel;
  bool update_pruefen = true;
  Cloudzugang cloud;
  Zusatzfelder zusatzfelder;
};

struct GeladeneEinstellungen {
  Einstellungen einstellungen;
  std::optional<Meldung> warnung;  // "fehler.einstellungen_beschaedigt"
};

// Never fails: a missing or unreadable file gives the defaults, a damaged
// one the defaults and the warning.
GeladeneEinstellungen einstellungen_laden(const Datenordner& daten);
// The reader rules alone; none when the text is damaged.
std::optional<Einstellungen> einstellungen_aus_json(std::string_view text);

// The cloud services' application ids, trimmed; blank counts as missing.
std::optional<std::pair<std::string, std::optional<std::string>>> onedrive_zugang(const Cloudzugang& c);
std::optional<std::pair<std::string, std::string>> google_zugang(const Cloudzugang& c);
std::optional<std::pair<std::string, std::string>> dropbox_zugang(const Cloudzugang& c);

}  // namespace korvane
