#pragma once
// The command line read into one record.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "korvane/modell/profil.hpp"

namespace korvane::cli {

struct Aufruf {
  std::optional<std::string> befehl;
  std::vector<std::string> argumente;
  std::optional<std::string> daten;
  std::optional<std::string> sprache;
  std::optional<std::string> nach;
  bool ziel_anlegen = false;
  bool json = false;
  bool still = false;
  bool hilfe = false;
  bool version = false;
  std::optional<Ueberschreiben> ueberschreiben;  // only immer or nie
};

struct Aufruffehler {};

// One pass, left to right: flags, value options taking the next argument
// whatever it is, every other "--" argument an error, the rest positional.
std::expected<Aufruf, Aufruffehler> aufruf_lesen(const std::vector<std::string>& argumente);

}  // namespace korvane::cli
