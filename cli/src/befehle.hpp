#pragma once
// The seven commands; each returns the exit code.

#include <cstdint>

namespace korvane::cli {

struct Kontext;

std::uint8_t befehl_profile(const Kontext& k);
std::uint8_t befehl_sichern(const Kontext& k);
std::uint8_t befehl_pruefen(const Kontext& k);
std::uint8_t befehl_protokoll(const Kontext& k);
std::uint8_t befehl_wiederherstellen(const Kontext& k);
std::uint8_t befehl_verbindung(const Kontext& k);
std::uint8_t befehl_anmelden(const Kontext& k);

}  // namespace korvane::cli
