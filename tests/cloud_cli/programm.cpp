// korvane-cli for the end-to-end tests of the cloud services: the normal
// program, after the endpoint table has been replaced from the JSON file
// named by KORVANE_TEST_ENDPUNKTE (loopback stand-ins and their test CA).
// Only this test build reads that variable; the shipped program has no
// way to point a user's tokens elsewhere.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvane/dienste/endpunkte.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "programm.hpp"

namespace {

korvane::dienste::Dienstendpunkte dienst(const nlohmann::json& j) {
  auto t = [&](const char* n) { return j.contains(n) ? j[n].get<std::string>() : std::string(); };
  return {t("anmeldung"), t("token"), t("api"), t("inhalt")};
}

}  // namespace

int main(int argc, char** argv) {
  korvane::plattform::prozess_vorbereiten();
  if (auto datei = korvane::plattform::umgebungsvariable("KORVANE_TEST_ENDPUNKTE")) {
    auto text = korvane::plattform::datei_lesen(korvane::plattform::Pfad(*datei));
    if (!text) return 99;
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return 99;
    korvane::dienste::Endpunkte e = korvane::dienste::endpunkte();
    e.onedrive = dienst(j.value("onedrive", nlohmann::json::object()));
    e.dropbox = dienst(j.value("dropbox", nlohmann::json::object()));
    e.google = dienst(j.value("google", nlohmann::json::object()));
    e.ca_datei = j.value("ca", std::string());
    korvane::dienste::endpunkte_ersetzen(std::move(e));
  }
  std::vector<std::string> argumente;
  for (int i = 1; i < argc; ++i) argumente.emplace_back(argv[i]);
  return korvane::cli::programm_ausfuehren(argumente);
}
