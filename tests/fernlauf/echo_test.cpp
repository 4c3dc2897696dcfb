// End to end: the real korvane-cli backs up to a careless WebDAV server
// (apache2 behind tests/server/dav_echo.py) that echoes the password in
// other encodings, also escaped twice, in the error of one file: no form of
// it shows in the text output, the --json output, the log printed by
// "protokoll" as text and as JSON, the run logs or the log copy in the
// target. The password holds a percent-escape of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvane/text.hpp"
#include "testhilfe.hpp"
#include "testserver.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string b64(const std::string& s) {
  return text::base64_ohne_fuellung(std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

// The careless server and a profile "Echo" that backs up the folder q to it.
class FernlaufEcho : public ::testing::Test {
 protected:
  FernlaufEcho() {
    fs::create_directories(tmp / "temp");
    test::datei_schreiben(daten / "settings.json", json({{"temp_verzeichnis", (tmp / "temp").string()}}).dump());
    const json profil = {
        {"name", "Echo"},
        {"quellen", {q.string()}},
        {"ziel",
         {{"art", "webdav"},
          {"pfad", "Sicherung"},
          {"verbindung", {{"adresse", server.url() + "/dav"}, {"benutzer", server.benutzer()}}}}},
        {"inkrementell", true},
        {"loeschen_im_ziel", false},
        {"pruefen", false}};
    test::datei_schreiben(daten / "profile" / "p1.json", profil.dump(2));
  }

  test::Prozessergebnis korvane(const std::vector<std::string>& args) {
    test::Prozessoptionen o;
    o.umgebung["KORVANE_DATEN"] = daten.string();
    o.umgebung["LANG"] = "en_US.UTF-8";
    o.umgebung["KORVANE_ZIELGEHEIMNIS"] = passwort;
    o.ohne = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    o.arbeitsordner = tmp.pfad();
    std::vector<std::string> befehl = {"/usr/bin/timeout", "60", KORVANE_CLI_PFAD};
    befehl.insert(befehl.end(), args.begin(), args.end());
    return test::ausfuehren(befehl, o);
  }

  test::TempOrdner tmp;
  test::Testserver server{"webdav-echo"};
  const std::string passwort = server.wert("passwort");
  const fs::path daten = tmp / "daten", q = tmp / "q";
};

TEST_F(FernlaufEcho, DasPasswortZeigtSichInKeinerKodierung) {
  ASSERT_EQ(passwort, "Pw:%41z\xC3\xB6");
  test::datei_schreiben(q / "gut.txt", "gut");
  test::datei_schreiben(q / "echo.txt", "wird abgelehnt");

  const auto text = korvane({"sichern", "Echo"});
  const auto als_json = korvane({"--json", "sichern", "Echo"});
  std::string gesehen;
  for (const auto& r : {text, als_json}) {
    EXPECT_EQ(r.code, 1) << r.aus << r.err;  // one file failed
    gesehen += r.aus + r.err;
  }
  const std::string maskiert = R"(refused for korvane: *** *** {"password": "***"} *** *** *** {"detail": "{\"password\": \"***\"}"})";
  EXPECT_NE(als_json.aus.find(json(maskiert).dump().substr(1, 60)), std::string::npos) << als_json.aus;
  const auto protokoll = korvane({"protokoll", "Echo"});
  const auto protokoll_json = korvane({"--json", "protokoll", "Echo"});
  EXPECT_NE(protokoll.aus.find(maskiert), std::string::npos) << protokoll.aus << protokoll.err;
  EXPECT_NE(protokoll_json.aus.find(json(maskiert).dump().substr(1, 60)), std::string::npos) << protokoll_json.aus;
  gesehen += protokoll.aus + protokoll.err + protokoll_json.aus + protokoll_json.err;
  for (const auto& e : fs::recursive_directory_iterator(daten))
    if (e.is_regular_file()) gesehen += test::datei_lesen(e.path());
  const fs::path logkopie = server.daten() / "Sicherung" / "KOR_VANE.LOG";
  ASSERT_TRUE(fs::exists(logkopie));
  EXPECT_EQ(test::datei_lesen(server.daten() / "Sicherung" / "q" / "gut.txt"), "gut");
  const std::string log = test::datei_lesen(logkopie);
  EXPECT_NE(log.find(maskiert), std::string::npos) << log;
  gesehen += log;

  const std::vector<std::string> formen = {
      "Pw:%41z", "Pw%3a%2541z%c3%b6", "%50%77%3a%25%34%31%7a%c3%b6", "Pw:%41z\\u00f6", "Pw:%41z\\\\u00f6",
      "Pw%3A%2541z%5Cu00f6", "%2541z", b64(passwort), b64("korvane:" + passwort).substr(0, 12)};
  for (const std::string& form : formen) EXPECT_EQ(gesehen.find(form), std::string::npos) << form;
}


// A server that answers a file with a 60,000-byte error message: each output
// carries a few KiB of it, cut at a character and marked as cut.
TEST_F(FernlaufEcho, EinLangerFehlertextDesServersWirdGekuerzt) {
  test::datei_schreiben(q / "lang.txt", "wird abgelehnt");
  std::string gesehen;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"sichern", "Echo"}, {"--json", "sichern", "Echo"}, {"protokoll", "Echo"}, {"--json", "protokoll", "Echo"}}) {
    const auto r = korvane(args);
    // The text output of a backup counts the errors; the rest shows them.
    if (args.size() == 3 || args[0] == "protokoll") {
      EXPECT_NE(r.aus.find(" more bytes]"), std::string::npos) << r.aus.substr(0, 4000);
    }
    EXPECT_LT(r.aus.size() + r.err.size(), 16000u) << args[0];
    gesehen += r.aus + r.err;
  }
  std::vector<fs::path> logs;
  for (const auto& e : fs::recursive_directory_iterator(daten / "protokolle")) logs.push_back(e.path());
  logs.push_back(server.daten() / "Sicherung" / "KOR_VANE.LOG");
  for (const fs::path& log : logs) {
    const std::string inhalt = test::datei_lesen(log);
    EXPECT_LT(inhalt.size(), 16000u) << log;
    EXPECT_NE(inhalt.find(" more bytes]"), std::string::npos) << log;
    EXPECT_TRUE(text::ist_utf8(inhalt)) << log;
    gesehen += inhalt;
  }
  // The end of the message never shows.
  EXPECT_EQ(gesehen.find("ENDE"), std::string::npos);
}

}  // namespace
}  // namespace korvane
