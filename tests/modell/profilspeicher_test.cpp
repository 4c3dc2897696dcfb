/*
 * Tests the profile store, which loads every profile JSON file in the "profile" folder under a
 * data folder, finds one profile by name, and saves one. Each test gets a fresh temporary folder
 * from the fixture and writes raw files into it with ablegen. It then calls profile_laden,
 * profil_finden or profil_speichern and checks the loaded profiles, the problem messages or the
 * error returned.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/modell/profilspeicher.hpp"
#include "testhilfe.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::TempOrdner;

// Builds the smallest profile JSON with the given name and id, pasting the name in unescaped. The
// "buero" case below shows that the loaded id comes from the file name, not from this id field.
std::string profiltext(const std::string& name, const std::string& id = "egal") {
  return R"({"name": ")" + name + R"(", "id": ")" + id + R"("})";
}

// Members initialise in declaration order. t must therefore come before daten and ordner, which
// are both derived from its path. The fixture never creates the profile folder itself.
class Profilspeicher : public ::testing::Test {
 protected:
  TempOrdner t;
  Datenordner daten{t.pfad()};
  Pfad ordner = t / "profile";

  void ablegen(const std::string& datei, const std::string& inhalt) {
    test::datei_schreiben(ordner / datei, inhalt);
  }
  // The path string as the loader reports it in the "datei" value of a problem message.
  std::string datei(const std::string& name) const { return (ordner / name).string(); }
};

// With no profile folder, loading reports neither profiles nor problems, and a lookup fails with
// the name it was asked for.
TEST_F(Profilspeicher, FehlenderOrdnerGibtLeereListen) {
  auto l = profile_laden(daten);
  EXPECT_TRUE(l.profile.empty());
  EXPECT_TRUE(l.probleme.empty());
  auto f = profil_finden(daten, "x");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), Meldung::neu("fehler.profil_nicht_gefunden").mit("profil", "x"));
}

// Only files directly in the folder whose names end in lowercase ".json" after a non-empty stem
// are read. The uppercase extension, the ".neu" file, the bare ".json", the file without an
// extension and the subfolder entry are all skipped silently. Unreadable candidates are reported
// as problems instead.
TEST_F(Profilspeicher, WelcheDateienZaehlen) {
  ablegen("a.JSON", profiltext("gross"));
  ablegen("a.json.neu", profiltext("rest"));
  ablegen(".json", profiltext("versteckt"));
  ablegen("ohne", profiltext("ohne"));
  ablegen("unter/u.json", profiltext("unterordner"));
  ablegen("a.b.json", profiltext("punkt"));
  ablegen("buero.json", profiltext("Büro", "anders"));
  ablegen("bom.json", "\xEF\xBB\xBF" + profiltext("bom"));
  ablegen("utf8.json", profiltext("\xff"));
  ablegen("falsch.json", R"({"name": 5})");
  ablegen("\xff\xfe.json", profiltext("unlesbarer Name"));
  fs::create_directory(ordner / "x.json");

  auto l = profile_laden(daten);
  std::vector<std::string> ids;
  for (const auto& p : l.profile) ids.push_back(p.id + "=" + p.name);
  // The profiles come out sorted by name, so "Büro" precedes "punkt". A stem with an inner dot,
  // such as "a.b", keeps it in the id.
  EXPECT_EQ(ids, (std::vector<std::string>{"buero=Büro", "a.b=punkt"}));

  std::vector<std::string> beschaedigt;
  for (const auto& m : l.probleme) {
    EXPECT_EQ(m.schluessel, "fehler.profil_beschaedigt");
    beschaedigt.push_back(m.werte.at("datei").get<std::string>());
  }
  // The order of the problems is not part of the contract, so it is sorted before comparing. The
  // undecodable file name appears in a converted spelling, not as its raw bytes.
  std::sort(beschaedigt.begin(), beschaedigt.end());
  EXPECT_EQ(beschaedigt, (std::vector<std::string>{
                             datei("bom.json"), datei("falsch.json"), datei("utf8.json"),
                             datei("x.json"), datei("\xEF\xBF\xBD\xEF\xBF\xBD.json")}));
}

TEST_F(Profilspeicher, SortierungUndSuche) {
  ablegen("b1.json", profiltext("beta"));
  ablegen("a2.json", profiltext("alpha"));
  ablegen("a1.json", profiltext("Alpha"));
  ablegen("c.json", profiltext("alpha "));
  ablegen("s.json", profiltext("ΣΑΣ"));
  auto l = profile_laden(daten);
  std::vector<std::string> ids;
  for (const auto& p : l.profile) ids.push_back(p.id);
  // "alpha" before "alpha " (a prefix first), then "beta", then Greek.
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "c", "b1", "s"}));

  // The query is trimmed of ASCII and Unicode white space and compared without case. "ALPHA" fits
  // both a1 and a2, and a1, the first in the sorted list, is returned.
  auto a = profil_finden(daten, " \t ALPHA\u00a0\u3000");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->id, "a1");
  // The stored name in capitals is found by a lowercase query ending in final sigma, so final and
  // ordinary sigma compare alike.
  auto s = profil_finden(daten, "σας");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id, "s");

  // A prefix is not a match. The error carries the trimmed query, not the raw input.
  auto kurz = profil_finden(daten, "  alph ");
  ASSERT_FALSE(kurz.has_value());
  EXPECT_EQ(kurz.error(), Meldung::neu("fehler.profil_nicht_gefunden").mit("profil", "alph"));
  auto gross = profil_finden(daten, "GAMMA");
  ASSERT_FALSE(gross.has_value());
  // Without white space to trim, the error keeps the query in its original capitals.
  EXPECT_EQ(gross.error().werte.at("profil"), "GAMMA");
}

// The query is trimmed while the stored name keeps its trailing space, so neither spelling matches
// "nur ".
TEST_F(Profilspeicher, NameMitLeerzeichenAmEnde) {
  ablegen("n.json", profiltext("nur "));
  EXPECT_FALSE(profil_finden(daten, "nur ").has_value());
  EXPECT_FALSE(profil_finden(daten, "nur").has_value());
}

TEST_F(Profilspeicher, BeschaedigtesProfilWirdNichtGefunden) {
  // The unknown field "pruefen" makes this file damaged, so a search skips it while the other file
  // stays findable.
  ablegen("k.json", R"({"name": "kaputt", "pruefen": 1})");
  ablegen("g.json", profiltext("gut"));
  EXPECT_FALSE(profil_finden(daten, "kaputt").has_value());
  EXPECT_TRUE(profil_finden(daten, "gut").has_value());
}

TEST_F(Profilspeicher, Speichern) {
  Profil p;
  p.id = "neu";
  p.name = "Neu";
  p.letztes_ergebnis = "erfolg";
  // The file holds exactly profil_als_json of the profile and ends up at profildatei for the id.
  // No ".neu" sibling is left behind.
  ASSERT_TRUE(profil_speichern(daten, p).has_value());  // creates the folder
  EXPECT_EQ(profildatei(daten, "neu"), ordner / "neu.json");
  EXPECT_EQ(test::datei_lesen(ordner / "neu.json"), profil_als_json(p));
  EXPECT_FALSE(fs::exists(ordner / "neu.json.neu"));

  auto gefunden = profil_finden(daten, "neu");
  ASSERT_TRUE(gefunden.has_value());
  EXPECT_EQ(*gefunden, p);

  // A second save overwrites the existing file in place.
  p.letzte_sicherung = "jetzt";
  ASSERT_TRUE(profil_speichern(daten, p).has_value());
  EXPECT_EQ(profil_finden(daten, "neu")->letzte_sicherung, "jetzt");
}

TEST_F(Profilspeicher, SpeichernFehlschlagIstUnbekannterFehler) {
  // A directory at the ".neu" path makes the write fail. The error is reported as fehler.unbekannt
  // carrying the OS text, and the existing p.json keeps its old contents.
  fs::create_directories(ordner / "p.json.neu");
  test::datei_schreiben(ordner / "p.json", "alt");
  Profil p;
  p.id = "p";
  auto r = profil_speichern(daten, p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().schluessel, "fehler.unbekannt");
  EXPECT_EQ(r.error().werte.at("details"), "Is a directory (os error 21)");
  EXPECT_EQ(test::datei_lesen(ordner / "p.json"), "alt");

  // An id that would leave the profile folder is refused.
  p.id = "../draussen";
  // The id containing ".." is refused, and no file appears outside the profile folder.
  auto raus = profil_speichern(daten, p);
  ASSERT_FALSE(raus.has_value());
  EXPECT_EQ(raus.error().schluessel, "fehler.unbekannt");
  EXPECT_FALSE(fs::exists(t / "draussen.json"));
}

}  // namespace
}  // namespace korvane
