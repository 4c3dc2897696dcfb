// korvane-cli for the end-to-end tests of the cloud services and the
// sign-in: the normal program, except that the services' address table comes
// from the JSON file named by KORVANE_TEST_ENDPUNKTE (loopback stand-ins and
// their test CA), and that KORVANE_TEST_ANMELDEFRIST_MS shortens how long
// anmelden waits. Only this test build reads these variables; the shipped
// program has no way to point a user's tokens elsewhere.

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "anmelden.hpp"
#include "korvane/dienste/endpunkte.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "programm.hpp"

namespace {

korvane::dienste::Dienstendpunkte dienst(const nlohmann::json& j) {
  return {j.value("anmeldung", ""), j.value("token", ""), j.value("api", ""), j.value("inhalt", "")};
}

bool endpunkte_laden(const std::string& datei) {
  auto text = korvane::plattform::datei_lesen(korvane::plattform::Pfad(datei));
  if (!text) return false;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return false;
  korvane::dienste::Endpunkte e = korvane::dienste::endpunkte();
  e.onedrive = dienst(j.value("onedrive", nlohmann::json::object()));
  e.dropbox = dienst(j.value("dropbox", nlohmann::json::object()));
  e.google = dienst(j.value("google", nlohmann::json::object()));
  if (j.contains("google_scope")) e.google_scope = j.value("google_scope", "");
  e.ca_datei = j.value("ca_datei", "");
  korvane::dienste::endpunkte_ersetzen(std::move(e));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::plattform::prozess_vorbereiten();
  if (auto datei = korvane::plattform::umgebungsvariable("KORVANE_TEST_ENDPUNKTE")) {
    if (!endpunkte_laden(*datei)) {
      std::cerr << "KORVANE_TEST_ENDPUNKTE: not a JSON object: " << *datei << "\n";
      return 100;
    }
  }
  if (auto ms = korvane::plattform::umgebungsvariable("KORVANE_TEST_ANMELDEFRIST_MS"))
    korvane::cli::anmeldefrist_ersetzen(std::chrono::milliseconds(std::stol(*ms)));
  std::vector<std::string> argumente;
  for (int i = 1; i < argc; ++i) argumente.emplace_back(argv[i]);
  return korvane::cli::programm_ausfuehren(argumente);
}
