// The command verbindung, and remote targets through the real binary where
// no server is needed: a folder target, targets that fail, and the secret
// that must not show in anything the program prints or writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testhilfe.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using korvane::test::datei_lesen;
using korvane::test::datei_schreiben;
using korvane::test::Prozessergebnis;
using korvane::test::Prozessoptionen;
using korvane::test::TempOrdner;

const std::string GEHEIM = "Zi3l-Geh3imnis";

class Verbindung : public ::testing::Test {
 protected:
  TempOrdner tmp;
  fs::path daten = tmp / "daten";
  fs::path quelle = tmp / "quelle";
  fs::path ziel = tmp / "ziel";

  void SetUp() override { datei_schreiben(quelle / "a.txt", "alpha"); }

  Prozessergebnis korvane(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
    Prozessoptionen o;
    o.umgebung = {{"KORVANE_DATEN", daten.string()}, {"LANG", "en_US.UTF-8"}, {"TZ", "UTC"}};
    // No credential store: secrets come from the environment only.
    o.ohne = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    for (auto& [k, v] : env) o.umgebung[k] = v;
    o.arbeitsordner = tmp.pfad();
    return korvane::test::korvane(args, o);
  }

  void profil(const std::string& id, const std::string& name, const json& ziel_) {
    const json p = {{"name", name}, {"quellen", {quelle.string()}}, {"ziel", ziel_}};
    datei_schreiben(daten / "profile" / (id + ".json"), p.dump(2));
  }
};

TEST_F(Verbindung, FolderTargetSucceedsWithoutTouchingAnything) {
  // The folder does not even exist: nothing is contacted or created.
  profil("p1", "Fotos", {{"art", "ordner"}, {"pfad", ziel.string()}});
  const auto text = korvane({"verbindung", "Fotos"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.aus, "The connection to the destination of profile “Fotos” works.\n");
  EXPECT_EQ(text.err, "");

  const auto still = korvane({"--still", "verbindung", "Fotos"});
  EXPECT_EQ(still.code, 0);
  EXPECT_EQ(still.aus, "");

  const auto j = korvane({"--json", "--still", "verbindung", "Fotos"});
  EXPECT_EQ(j.code, 0);
  EXPECT_EQ(json::parse(j.aus), (json{{"ereignis", "verbunden"}, {"fingerabdruck", nullptr}, {"profil_id", "p1"}}));
  EXPECT_FALSE(fs::exists(ziel));
  EXPECT_FALSE(fs::exists(daten / "protokolle"));
}

TEST_F(Verbindung, FailingTargetsEndWithFourAndAMissingProfileWithTwo) {
  profil("p1", "Fremd", {{"art", "ftp"}, {"pfad", "x"}});
  auto r = korvane({"--json", "verbindung", "Fremd"});
  EXPECT_EQ(r.code, 4);
  const json fehler = json::parse(r.aus);
  EXPECT_EQ(fehler["ereignis"], "fehler");
  EXPECT_EQ(fehler["meldung"]["schluessel"], "fehler.zielart_unbekannt");

  profil("p2", "Halb", {{"art", "s3"}, {"pfad", "x"}, {"verbindung", {{"bucket", "b"}}}});
  r = korvane({"verbindung", "Halb"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.aus, "");
  EXPECT_NE(r.err.find("zugriffsschluessel"), std::string::npos) << r.err;

  r = korvane({"verbindung", "Niemand"});
  EXPECT_EQ(r.code, 2);
}

TEST_F(Verbindung, AnUnreachableServerAndTheSecretNeverShows) {
  // Port 1 on the loopback: refused at once, nothing leaves the machine.
  profil("p1", "Dav",
         {{"art", "webdav"},
          {"pfad", "Sicherung"},
          {"verbindung", {{"adresse", "http://127.0.0.1:1/dav"}, {"benutzer", "ich"}}}});
  const std::map<std::string, std::string> env = {{"KORVANE_ZIELGEHEIMNIS", GEHEIM}};
  std::string gesehen;
  for (const auto& args : std::vector<std::vector<std::string>>{{"verbindung", "Dav"},
                                                                {"--json", "verbindung", "Dav"},
                                                                {"sichern", "Dav"},
                                                                {"--json", "sichern", "Dav"},
                                                                {"wiederherstellen", "Dav", "--nach", (tmp / "r").string()},
                                                                {"protokoll", "Dav"}}) {
    const auto r = korvane(args, env);
    if (args[0] != "protokoll") {
      EXPECT_EQ(r.code, 4) << r.err;
    }
    gesehen += r.aus + r.err;
  }
  EXPECT_NE(gesehen.find("fehler.ziel_nicht_erreichbar"), std::string::npos) << gesehen;
  for (const auto& x : fs::recursive_directory_iterator(daten))
    if (x.is_regular_file()) gesehen += datei_lesen(x.path());
  EXPECT_EQ(gesehen.find(GEHEIM), std::string::npos) << gesehen;
  // The backup failed: the profile says so, and nothing of the secret.
  const json p = json::parse(datei_lesen(daten / "profile" / "p1.json"));
  EXPECT_EQ(p["letztes_ergebnis"], "fehlgeschlagen");

  // Without a secret the user name demands one before anything is contacted.
  const auto ohne = korvane({"verbindung", "Dav"});
  EXPECT_EQ(ohne.code, 4);
  EXPECT_NE(ohne.err.find("Dav"), std::string::npos) << ohne.err;
}

}  // namespace
