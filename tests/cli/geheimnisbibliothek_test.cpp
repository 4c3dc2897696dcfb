// Commands that need no secret never load the credential store's library
// (libsecret with GLib), checked inside this process.
#include <link.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/modell/schluesselbund.hpp"
#include "korvane/plattform/geheimnisse.hpp"
#include "programm.hpp"
#include "testhilfe.hpp"
#include "umgebung.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::test::datei_lesen;
using korvane::test::datei_schreiben;

// libsecret and the GLib libraries it brings, as far as mapped here.
std::vector<std::string> geheimnisbibliotheken() {
  std::vector<std::string> gefunden;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* daten) {
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        for (const char* teil : {"libsecret-1.so", "libglib-2.0.so", "libgobject-2.0.so", "libgio-2.0.so"})
          if (name.find(teil) != std::string_view::npos)
            static_cast<std::vector<std::string>*>(daten)->emplace_back(name);
        return 0;
      },
      &gefunden);
  return gefunden;
}

TEST(Geheimnisbibliothek, CommandsWithoutASecretNeverLoadIt) {
  ASSERT_EQ(geheimnisbibliotheken(), std::vector<std::string>{}) << "mapped at start: linked";

  korvane::test::TempOrdner tmp;
  const fs::path daten = tmp / "daten";
  datei_schreiben(tmp / "quelle" / "a.txt", "alpha");
  datei_schreiben(daten / "profile" / "eins.json",
                  R"({"name": "Eins", "quellen": [")" + (tmp / "quelle").string() +
                      R"("], "ziel": {"art": "ordner", "pfad": ")" + (tmp / "ziel").string() + R"("}})");
  korvane::test::Umgebung u;
  for (const char* name : {"KORVANE_DATEN", "KORVANE_PASSWORT", "KORVANE_ZIELGEHEIMNIS",
                           "DBUS_SESSION_BUS_ADDRESS", "LANGUAGE", "LC_ALL", "LC_MESSAGES"})
    u.setzen(name, std::nullopt);
  u.setzen("XDG_RUNTIME_DIR", tmp.pfad().string());  // no bus socket there
  u.setzen("LANG", "en_US.UTF-8");

  struct Zurueck {
    ~Zurueck() { korvane::plattform::geheimnisbibliothek_fuer_tests("libsecret-1.so.0"); }
  } zurueck;
  // First as shipped, then with a library that cannot be loaded at all.
  for (const char* bibliothek : {"libsecret-1.so.0", "libkorvane-gibt-es-nicht.so.0"}) {
    SCOPED_TRACE(bibliothek);
    korvane::plattform::geheimnisbibliothek_fuer_tests(bibliothek);
    fs::remove_all(tmp / "ziel");
    fs::remove_all(tmp / "zurueck");
    const std::string d = daten.string();
    const std::vector<std::vector<std::string>> befehle = {
        {"--version"},
        {"--daten", d, "sichern", "Eins", "--ziel-anlegen"},
        {"--daten", d, "pruefen", "Eins"},
        {"--daten", d, "verbindung", "Eins"},
        {"--daten", d, "wiederherstellen", "Eins", "--nach", (tmp / "zurueck").string()},
    };
    for (const auto& befehl : befehle) EXPECT_EQ(korvane::cli::programm_ausfuehren(befehl), 0) << befehl.back();
    EXPECT_EQ(datei_lesen(tmp / "ziel" / "quelle" / "a.txt"), "alpha");
    EXPECT_EQ(datei_lesen(tmp / "zurueck" / "quelle" / "a.txt"), "alpha");
    EXPECT_EQ(geheimnisbibliotheken(), std::vector<std::string>{});
  }

  // The first operation that needs a secret does load it (with no bus here
  // it then fails), so the checks above would have seen it.
  korvane::plattform::geheimnisbibliothek_fuer_tests("libsecret-1.so.0");
  korvane::Systemschluesselbund bund;
  EXPECT_FALSE(bund.geheimnis_lesen("eins#ziel").has_value());
  EXPECT_NE(geheimnisbibliotheken(), std::vector<std::string>{});
}

}  // namespace
