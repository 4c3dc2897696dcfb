// Commands that are not built yet end like a call error.
#include "befehle.hpp"
#include "programm.hpp"

namespace korvane::cli {
namespace {
// Prints the two call-error lines on standard error and returns 2, the same as a malformed command
// line.
std::uint8_t noch_nicht(const Kontext& k) {
  aufruffehler_ausgeben(k.sprache);
  return 2;
}
}  // namespace

// Each of the seven commands answers this way.
std::uint8_t befehl_profile(const Kontext& k) { return noch_nicht(k); }
std::uint8_t befehl_sichern(const Kontext& k) { return noch_nicht(k); }
std::uint8_t befehl_pruefen(const Kontext& k) { return noch_nicht(k); }
std::uint8_t befehl_protokoll(const Kontext& k) { return noch_nicht(k); }
std::uint8_t befehl_wiederherstellen(const Kontext& k) { return noch_nicht(k); }
std::uint8_t befehl_verbindung(const Kontext& k) { return noch_nicht(k); }
std::uint8_t befehl_anmelden(const Kontext& k) { return noch_nicht(k); }

}  // namespace korvane::cli
