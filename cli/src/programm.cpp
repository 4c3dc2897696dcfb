/*
 * Turns the parsed call into an exit code in a fixed order: a call error, then the version, then
 * help, then the command. A command is found in the table by name, then checked against its
 * allowed argument count. Every call error ends with exit code 2.
 */
#include "programm.hpp"

#include <optional>
#include <string_view>

#include "befehle.hpp"

namespace korvane::cli {
namespace {

constexpr std::string_view VERSION = KORVANE_VERSION;

// One command: its name, the inclusive range of positional arguments it takes, and its handler.
struct Befehlseintrag {
  std::string_view name;
  std::size_t min_argumente;
  std::size_t max_argumente;
  std::uint8_t (*ausfuehren)(const Kontext&);
};

// As a maximum it lets any count pass: "sichern" with 3 arguments gives 3 >= 1 and 3 <= BELIEBIG.
constexpr std::size_t BELIEBIG = static_cast<std::size_t>(-1);

constexpr Befehlseintrag BEFEHLE[] = {
    {"profile", 0, 0, befehl_profile},
    {"sichern", 1, BELIEBIG, befehl_sichern},
    {"pruefen", 1, 1, befehl_pruefen},
    {"protokoll", 1, 1, befehl_protokoll},
    {"wiederherstellen", 1, 1, befehl_wiederherstellen},
    {"verbindung", 1, 1, befehl_verbindung},
    {"anmelden", 1, 1, befehl_anmelden},
};

}  // namespace

std::uint8_t programm_ausfuehren(const std::vector<std::string>& argumente) {
  auto gelesen = aufruf_lesen(argumente);
  if (!gelesen) {
    // A call error is told from the built-in catalogues alone, before the
    // data folder or the settings are looked at.
    const Sprache sprache = Sprache::laden(std::nullopt, systemsprache(), std::nullopt);
    aufruffehler_ausgeben(sprache);
    return 2;
  }
  const Aufruf& aufruf = *gelesen;
  // The version line needs neither the data folder nor a language.
  if (aufruf.version) {
    zeile_aus(VERSION);
    return 0;
  }

  const Datenordner daten = Datenordner::finden(aufruf.daten);
  const GeladeneEinstellungen geladen = einstellungen_laden(daten);
  // --sprache wins over the settings' language; systemsprache() is the next choice.
  const std::optional<std::string> erste = aufruf.sprache ? aufruf.sprache : geladen.einstellungen.sprache;
  const Sprache sprache = Sprache::laden(erste, systemsprache(), daten.sprachordner());
  const Ausgabe ausgabe{sprache, aufruf.json, aufruf.still};

  if (aufruf.hilfe) {
    zeile_aus(sprache.text_mit("cli.hilfe", Werte{{"version", std::string(VERSION)}}));
    return 0;
  }
  // A warning from loading the settings is shown only on the way to a command, never with help or
  // the version.
  if (geladen.warnung) fehler_ausgeben(sprache, aufruf.json, *geladen.warnung);

  const Kontext kontext{aufruf, daten, geladen.einstellungen, sprache, ausgabe};
  if (aufruf.befehl) {
    for (const auto& b : BEFEHLE) {
      if (b.name != *aufruf.befehl) continue;
      const std::size_t n = aufruf.argumente.size();
      // A known name with the wrong count leaves the loop: "pruefen" with 2 arguments gives 2 > 1,
      // so it breaks to the call error.
      if (n >= b.min_argumente && n <= b.max_argumente) return b.ausfuehren(kontext);
      break;
    }
  }
  // Also reached when no command was given or its name is unknown.
  aufruffehler_ausgeben(sprache);
  return 2;
}

}  // namespace korvane::cli
