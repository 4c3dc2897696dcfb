/*
 * Reads the argument vector into an Aufruf in a single left-to-right pass. It stops at the first
 * unknown "--" option, at a value option with nothing after it, or at an --ueberschreiben value
 * other than immer or nie, returning an empty Aufruffehler.
 */
#include "aufruf.hpp"

#include <string_view>

namespace korvane::cli {

std::expected<Aufruf, Aufruffehler> aufruf_lesen(const std::vector<std::string>& argumente) {
  Aufruf a;
  for (std::size_t i = 0; i < argumente.size(); ++i) {
    const std::string_view arg = argumente[i];
    if (arg == "--json") { a.json = true; continue; }
    if (arg == "--still") { a.still = true; continue; }
    if (arg == "--ziel-anlegen") { a.ziel_anlegen = true; continue; }
    if (arg == "--hilfe" || arg == "--help" || arg == "-h") { a.hilfe = true; continue; }
    if (arg == "--version") { a.version = true; continue; }

    // Points at the field of an option that takes any string; --ueberschreiben also takes a value
    // but is checked against its two words.
    std::optional<std::string>* wertfeld = nullptr;
    if (arg == "--daten") wertfeld = &a.daten;
    else if (arg == "--sprache") wertfeld = &a.sprache;
    else if (arg == "--nach") wertfeld = &a.nach;
    if (wertfeld || arg == "--ueberschreiben") {
      if (i + 1 >= argumente.size()) return std::unexpected(Aufruffehler{});
      // The next argument is taken whatever it is, so "--daten --json" sets the data folder to
      // "--json".
      const std::string& wert = argumente[++i];
      if (wertfeld) {
        *wertfeld = wert;
      } else if (wert == "immer") {
        a.ueberschreiben = Ueberschreiben::immer;
      } else if (wert == "nie") {
        a.ueberschreiben = Ueberschreiben::nie;
      } else {
        return std::unexpected(Aufruffehler{});
      }
      continue;
    }
    if (arg.starts_with("--")) return std::unexpected(Aufruffehler{});
    // The first positional is the command and the rest are its arguments; "-" and single-dash
    // words other than -h count as positionals.
    if (!a.befehl) a.befehl = std::string(arg);
    else a.argumente.emplace_back(arg);
  }
  return a;
}

}  // namespace korvane::cli
