#pragma once
// From the process arguments to the exit code.

#include <cstdint>
#include <string>
#include <vector>

#include "aufruf.hpp"
#include "ausgabe.hpp"
#include "korvane/modell/datenordner.hpp"
#include "korvane/modell/einstellungen.hpp"
#include "korvane/sprache.hpp"

namespace korvane::cli {

// What every command receives from start-up.
struct Kontext {
  const Aufruf& aufruf;
  const Datenordner& daten;
  const Einstellungen& einstellungen;
  const Sprache& sprache;
  const Ausgabe& ausgabe;
};

// The arguments without the program name; returns the exit code 0..4.
std::uint8_t programm_ausfuehren(const std::vector<std::string>& argumente);

}  // namespace korvane::cli
