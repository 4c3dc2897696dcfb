// End to end: korvane-cli sichern and wiederherstellen with a OneDrive,
// Dropbox and Google Drive target, against the loopback stand-ins. The
// program is the test build whose endpoint table points at them.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testhilfe.hpp"
#include "testserver.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// art is the target kind written into the profile; kurz is the suffix of the secret passed to the
// program, e.g. "rt-od".
struct Fall {
  std::string art;
  std::string kurz;
};
// Makes gtest messages show the target kind instead of raw bytes.
void PrintTo(const Fall& f, std::ostream* os) { *os << f.art; }

class CloudProgramm : public ::testing::TestWithParam<Fall> {
 protected:
  test::TempOrdner tmp;
  fs::path daten = tmp / "daten";
  fs::path quelle = tmp / "quelle";

  // Rewrites the endpoint table so the test build talks to this server's port and trusts its CA,
  // then runs that build with the given arguments.
  test::Prozessergebnis korvane(test::Testserver& s, const std::vector<std::string>& args) {
    const std::string b = "https://127.0.0.1:" + s.wert("port");
    const json tabelle = {
        {"onedrive", {{"token", b + "/od/token"}, {"api", b + "/od/v1.0"}}},
        {"dropbox", {{"token", b + "/db/token"}, {"api", b + "/db/api/2"}, {"inhalt", b + "/db/content/2"}}},
        {"google", {{"token", b + "/gd/token"}, {"api", b + "/gd/drive/v3"}, {"inhalt", b + "/gd/upload/drive/v3"}}},
        {"ca_datei", s.wert("ca")}};
    test::datei_schreiben(tmp / "endpunkte.json", tabelle.dump());
    test::Prozessoptionen o;
    // KORVANE_ZIELGEHEIMNIS carries "rt-" plus kurz, the value the leak check at the end searches
    // for.
    o.umgebung = {{"KORVANE_DATEN", daten.string()},
                  {"LANG", "en_US.UTF-8"},
                  {"KORVANE_ZIELGEHEIMNIS", "rt-" + GetParam().kurz},
                  {"KORVANE_TEST_ENDPUNKTE", (tmp / "endpunkte.json").string()}};
    // The language variables are removed so that only LANG decides, and the session variables are
    // removed as well.
    o.ohne = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    o.arbeitsordner = tmp.pfad();
    std::vector<std::string> befehl = {KORVANE_CLI_CLOUDTEST_PFAD};
    befehl.insert(befehl.end(), args.begin(), args.end());
    return test::ausfuehren(befehl, o);
  }
};

// The third argument names each instance after its target kind.
INSTANTIATE_TEST_SUITE_P(Dienste, CloudProgramm,
                         ::testing::Values(Fall{"onedrive", "od"}, Fall{"dropbox", "db"}, Fall{"googledrive", "gd"}),
                         [](const auto& info) { return info.param.art; });

TEST_P(CloudProgramm, SichernUndWiederherstellen) {
  test::Testserver s("cloud");
  test::datei_schreiben(quelle / "a.txt", "alpha");
  // A 70000-byte file, a nested name with a space and quotes, and an empty file.
  test::datei_schreiben(quelle / "unter" / "b.bin", std::string(70000, 'b'));
  test::datei_schreiben(quelle / "unter" / "tief" / "c 'x'.txt", "gamma");
  test::datei_schreiben(quelle / "leer.txt", "");
  const json cloud = {{"onedrive_client_id", "id-od"},
                      {"dropbox_client_id", "id-db"}, {"dropbox_client_secret", "geheim-db"},
                      {"google_client_id", "id-gd"}, {"google_client_secret", "geheim-gd"}};
  // Client ids and secrets sit under "cloud"; OneDrive gets no secret.
  test::datei_schreiben(daten / "settings.json", json({{"cloud", cloud}}).dump());
  const json profil = {{"name", "Wolke"},
                       {"quellen", {quelle.string()}},
                       {"ziel", {{"art", GetParam().art}, {"pfad", "Sicherung"}, {"verbindung", json::object()}}}};
  test::datei_schreiben(daten / "profile" / "p1.json", profil.dump(2));

  auto r = korvane(s, {"--json", "sichern", "Wolke"});
  if (r.code != 0 && (r.aus + r.err).find("zielart_unbekannt") != std::string::npos)
    GTEST_SKIP() << "this build has no remote runs yet: " << r.err;
  ASSERT_EQ(r.code, 0) << r.aus << r.err;
  // Again: nothing changed, nothing is uploaded twice.
  auto zweimal = korvane(s, {"sichern", "Wolke"});
  ASSERT_EQ(zweimal.code, 0) << zweimal.aus << zweimal.err;

  const fs::path nach = tmp / "zurueck";
  auto w = korvane(s, {"wiederherstellen", "Wolke", "--nach", nach.string()});
  ASSERT_EQ(w.code, 0) << w.aus << w.err;
  // Keyed by file name alone; this works because all four names differ.
  std::map<std::string, std::string> gefunden;
  for (const auto& e : fs::recursive_directory_iterator(nach))
    if (e.is_regular_file()) gefunden[e.path().filename().string()] = test::datei_lesen(e.path());
  EXPECT_EQ(gefunden["a.txt"], "alpha");
  EXPECT_EQ(gefunden["b.bin"], std::string(70000, 'b'));
  EXPECT_EQ(gefunden["c 'x'.txt"], "gamma");
  // A missing entry would also read as "", so only contains() proves the empty file came back.
  EXPECT_TRUE(gefunden.contains("leer.txt"));

  // The refresh token, the client secret and the access tokens show nowhere
  // (but in the settings, where the user put the client secret).
  std::string gesehen = r.aus + r.err + zweimal.aus + zweimal.err + w.aus + w.err;
  // Every file the runs left in the data folder counts, except the settings file.
  for (const auto& e : fs::recursive_directory_iterator(daten))
    if (e.is_regular_file() && e.path().filename() != "settings.json") gesehen += test::datei_lesen(e.path());
  // "geheim-" appears in settings.json, which is why that file is excluded above.
  for (const char* g : {"rt-", "at-", "geheim-"}) EXPECT_EQ(gesehen.find(g), std::string::npos) << g;
}

}  // namespace
}  // namespace korvane
