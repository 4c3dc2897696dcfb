// The restore run: from plain copies and from the archive, into the
// sources' places or below another folder, in each overwrite mode.

#include <gtest/gtest.h>

#include "../archiv/testlauf.hpp"
#include "korvane/archiv/archiv.hpp"
#include "korvane/erfassung/erfassung.hpp"
#include "korvane/pfad.hpp"
#include "korvane/wiederherstellung/wiederherstellung.hpp"

namespace korvane {
namespace {

using test::datei_lesen;
using test::datei_schreiben;
using test::fs::path;
using Namen = std::vector<std::string>;

// Returns a file's modification time as whole seconds since the epoch. It converts the filesystem
// clock to the system clock first, so the value compares directly with the seconds given to
// test::zeit_setzen.
std::int64_t geaendert(const path& p) {
  using namespace std::chrono;
  return duration_cast<seconds>(
             test::fs::file_time_type::clock::to_sys(test::fs::last_write_time(p)).time_since_epoch())
      .count();
}

// Every test runs twice: with false it restores from plain copies in the target, with true from an
// archive. The same flag goes into profil_fuer, so the profile and the backup made in SetUp always
// match.
class Wiederherstellung : public ::testing::TestWithParam<bool> {
 protected:
  test::Laufumgebung u;
  // Only Daten is a source; the copy path mirrors its parent q into the target, so the backup
  // holds ziel/Daten/... either way.
  path quelle = u / "q" / "Daten";
  path ziel = u / "ziel";
  // Members are initialised in declaration order, and quelle, ziel and profil are all built from
  // u, so u must stay first.
  Profil profil = test::profil_fuer({quelle}, ziel, GetParam());

  // Builds a backup holding "gesichert" contents and then overwrites the sources with "neu"
  // contents, so each test can tell which version a restore left behind.
  void SetUp() override {
    test::fs::create_directories(ziel);
    datei_schreiben(quelle / "a.txt", "gesichert a");
    datei_schreiben(quelle / "sub" / "b.txt", "gesichert b");
    test::fs::create_directories(quelle / "leer");
    // The odd second 1600000001 is set before backing up, so the time check in BelowAnotherFolder
    // can tell the archive's rounding down to 1600000000 from a copy's exact time.
    test::zeit_setzen(quelle / "a.txt", 1600000001);
    if (GetParam()) {
      Laufkontext k(u.daten, profil.id, u.beobachter);
      auto q = pfad::quellen_bereinigen(profil.quellen);
      Ueberschreiben m = Ueberschreiben::immer;
      // An ASSERT in SetUp ends the test at once if packing returns a message, so no test runs
      // against a missing archive.
      ASSERT_FALSE(
          archiv_packen(profil, u.optionen(), quellen_erfassen(*q, {}, true, profil.ziel.ablage), ziel, m, k)
              .meldung);
    } else {
      // Mirrors q so the target holds Daten with a.txt, sub/b.txt and the empty folder leer. The
      // time is then set again on the copied a.txt, so both ways start from the same second.
      test::fs::copy(u / "q", ziel, test::fs::copy_options::recursive);
      test::zeit_setzen(ziel / "Daten" / "a.txt", 1600000001);
      // BelowAnotherFolder checks that neither this part file nor a c.txt gets restored.
      datei_schreiben(ziel / "Daten" / "c.txt.korvane-teil", "halb");  // left by a crash
    }
    datei_schreiben(quelle / "a.txt", "neu a");
    datei_schreiben(quelle / "sub" / "b.txt", "neu b");
    // Drops the backup run's entries, so each test sees only what its restore reports.
    u.beobachter = {};
  }

  // Passing std::nullopt as nach restores into the sources' own places; a path restores below that
  // folder instead.
  Laufergebnis restore(std::optional<std::string> nach, Ueberschreiben modus) {
    return wiederherstellung_ausfuehren(profil, u.optionen(), u.beobachter, Vorgang::wiederherstellung,
                                        Wiederherstellungsoptionen{std::move(nach), modus});
  }
};

TEST_P(Wiederherstellung, BelowAnotherFolder) {
  const path nach = u / "rueck";
  // The padding spaces and trailing slash are still expected to land in rueck/Daten, so the path
  // is trimmed. The mode nie cannot hold anything back here because rueck starts empty.
  const Laufergebnis e = restore("  " + nach.string() + "/ ", Ueberschreiben::nie);
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg) << (e.meldung ? e.meldung->schluessel : "");
  EXPECT_EQ(datei_lesen(nach / "Daten" / "a.txt"), "gesichert a");
  EXPECT_EQ(datei_lesen(nach / "Daten" / "sub" / "b.txt"), "gesichert b");
  EXPECT_TRUE(test::fs::is_directory(nach / "Daten" / "leer"));
  EXPECT_FALSE(test::fs::exists(nach / "Daten" / "c.txt.korvane-teil"));
  EXPECT_FALSE(test::fs::exists(nach / "Daten" / "c.txt"));
  // The archive keeps the even second below; a copy keeps the time itself.
  EXPECT_EQ(geaendert(nach / "Daten" / "a.txt"), GetParam() ? 1600000000 : 1600000001);
  // Two files come back: "gesichert a" and "gesichert b" are 11 bytes each, which gives the 22
  // bytes checked below.
  EXPECT_EQ(e.summen.kopiert, 2u);
  EXPECT_EQ(e.summen.bytes, 22u);
  // Copies create every folder of the tree, the archive its folder entries.
  EXPECT_EQ(e.summen.ordner, GetParam() ? 1u : 3u);
  // The restore went to another folder, so the source still holds its newer content.
  EXPECT_EQ(datei_lesen(quelle / "a.txt"), "neu a");

  ASSERT_FALSE(u.beobachter.eintraege.empty());
  // The first entry must be a Start marked as a restore and the last an Ende. The log file is
  // written into the target, not into rueck.
  const auto* start = u.beobachter.eintraege.front().als<Eintrag::Start>();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->vorgang, Vorgang::wiederherstellung);
  EXPECT_TRUE(u.beobachter.eintraege.back().als<Eintrag::Ende>());
  EXPECT_TRUE(test::fs::exists(ziel / "KOR_VANE.LOG"));
}

TEST_P(Wiederherstellung, IntoTheSourcesInEachOverwriteMode) {
  struct Fall {
    Ueberschreiben modus;
    std::deque<Antwort> antworten;
    std::size_t fragen;
    std::string a, b;
    Ergebnis ergebnis;
  };
  const std::vector<Fall> faelle = {
      {Ueberschreiben::nie, {}, 0, "neu a", "neu b", Ergebnis::erfolg},
      {Ueberschreiben::immer, {}, 0, "gesichert a", "gesichert b", Ergebnis::erfolg},
      {Ueberschreiben::fragen, {Antwort::nein, Antwort::ja}, 2, "neu a", "gesichert b", Ergebnis::erfolg},
      {Ueberschreiben::fragen, {Antwort::ja_alle}, 1, "gesichert a", "gesichert b", Ergebnis::erfolg},
      {Ueberschreiben::fragen, {Antwort::nein_alle}, 1, "neu a", "neu b", Ergebnis::erfolg},
      {Ueberschreiben::fragen, {Antwort::abbrechen}, 1, "neu a", "neu b", Ergebnis::abgebrochen},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(std::string(name_von(f.modus)) + " " + std::to_string(f.antworten.size()));
    datei_schreiben(quelle / "a.txt", "neu a");
    datei_schreiben(quelle / "sub" / "b.txt", "neu b");
    u.beobachter = {};
    u.beobachter.antworten = f.antworten;
    const Laufergebnis e = restore(std::nullopt, f.modus);
    EXPECT_EQ(e.ergebnis, f.ergebnis);
    EXPECT_EQ(u.beobachter.fragen.size(), f.fragen);
    EXPECT_EQ(datei_lesen(quelle / "a.txt"), f.a);
    EXPECT_EQ(datei_lesen(quelle / "sub" / "b.txt"), f.b);
    if (f.ergebnis == Ergebnis::erfolg) {
      // A file expected to read "gesichert" counts as copied and the other as already present. For
      // example, nein then ja gives kopiert 1 and vorhanden 1.
      const auto kopiert = (f.a == "gesichert a") + (f.b == "gesichert b");
      EXPECT_EQ(e.summen.kopiert, static_cast<std::uint64_t>(kopiert));
      EXPECT_EQ(e.summen.vorhanden, 2u - kopiert);
    }
    // Whatever the mode or the answer, no part file may be left behind in the sources.
    for (const auto& datei : test::fs::recursive_directory_iterator(u / "q"))
      EXPECT_FALSE(datei.path().string().ends_with(".korvane-teil")) << datei.path();
  }
}

// Neu neither exists nor was ever backed up. It must be skipped without raising the error count,
// and rueck/Neu must not be created.
TEST_P(Wiederherstellung, SourceNeverBackedUpIsPassedOverSilently) {
  profil.quellen.push_back((u / "q" / "Neu").string());
  const Laufergebnis e = restore((u / "rueck").string(), Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(e.summen.fehler, 0u);
  EXPECT_EQ(datei_lesen(u / "rueck" / "Daten" / "a.txt"), "gesichert a");
  EXPECT_FALSE(test::fs::exists(u / "rueck" / "Neu"));
}

// A link planted under the part file's name is never written through: it
// goes, and the file is restored in its place.
TEST_P(Wiederherstellung, PlantedLinkAtThePartFileIsNotFollowed) {
  const path nach = u / "rueck";
  datei_schreiben(u / "opfer", "unberuehrt");
  test::fs::create_directories(nach / "Daten");
  // The link points at opfer from the exact name a restore of a.txt uses for its part file.
  test::fs::create_symlink(u / "opfer", nach / "Daten" / "a.txt.korvane-teil");
  const Laufergebnis e = restore(nach.string(), Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(datei_lesen(u / "opfer"), "unberuehrt");
  EXPECT_EQ(datei_lesen(nach / "Daten" / "a.txt"), "gesichert a");
  EXPECT_FALSE(test::fs::is_symlink(nach / "Daten" / "a.txt.korvane-teil"));
  EXPECT_FALSE(test::fs::is_symlink(nach / "Daten" / "a.txt"));
}

// Names the two instances Kopien and Archiv after the parameter.
INSTANTIATE_TEST_SUITE_P(Wege, Wiederherstellung, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Archiv" : "Kopien"; });

// Each case breaks one input. The run must fail with the given key and values, report only start
// and end, leave the profile unchanged, write no log into the target and leave the source file as
// it was.
TEST(WiederherstellungFehler, FatalBeforeAnythingIsRestored) {
  struct Fall {
    std::string name;
    // Receives the profile, the restore folder and the temporary folder, and changes one of them.
    std::function<void(Profil&, std::optional<std::string>&, const path&)> aendern;
    std::string schluessel;
    Werte werte;
  };
  test::Laufumgebung u;
  const path ziel = u / "ziel";
  const std::vector<Fall> faelle = {
      {"schema",
       [](Profil& p, auto&, auto&) { p.schema = 2; },
       "fehler.profil_zu_neu",
       {{"profil", "Meine: Daten"}}},
      {"keine Quelle", [](Profil& p, auto&, auto&) { p.quellen.clear(); }, "fehler.keine_auswahl", {}},
      {"relative Quelle",
       [](Profil& p, auto&, auto&) { p.quellen = {"Daten"}; },
       "fehler.pfad_nicht_absolut",
       {{"pfad", "Daten"}}},
      {"relatives nach",
       [](Profil&, auto& nach, auto&) { nach = " rueck/x/ "; },
       "fehler.pfad_nicht_absolut",
       {{"pfad", "rueck/x"}}},
      {"fernziel",
       [](Profil& p, auto&, auto&) { p.ziel.art = "sftp"; },
       "fehler.verbindung_unvollstaendig",
       {{"feld", "adresse"}}},
      {"kein ziel", [](Profil& p, auto&, auto&) { p.ziel.pfad = " "; }, "fehler.ziel_ungueltig", {}},
      // Never into the backup itself.
      {"nach ist das ziel",
       [&](Profil&, auto& nach, auto&) { nach = ziel.string(); },
       "fehler.nach_im_ziel",
       {{"pfad", ziel.string()}}},
      {"nach im ziel",
       [&](Profil&, auto& nach, auto&) { nach = (ziel / "Daten").string() + "/"; },
       "fehler.nach_im_ziel",
       {{"pfad", (ziel / "Daten").string()}}},
      {"nach durch eine verknuepfung im ziel",
       [&](Profil&, auto& nach, const path& t) {
         // The link leads into the target, but the expected pfad is the path as given through
         // zlink, not the resolved one.
         if (!test::fs::is_symlink(t / "zlink")) test::fs::create_directory_symlink(ziel, t / "zlink");
         nach = (t / "zlink" / "neu").string();
       },
       "fehler.nach_im_ziel",
       {{"pfad", (u / "zlink" / "neu").string()}}},
      {"quelle kaeme ins ziel",
       [&](Profil& p, auto& nach, const path& t) {
         // With nach set to t, the source's last component ziel would be restored to t/ziel, which
         // the expected pfad shows is the target itself.
         p.quellen = {(t / "q" / "ziel").string()};
         nach = t.string();
       },
       "fehler.nach_im_ziel",
       {{"pfad", ziel.string()}}},
      {"ziel fehlt",
       [](Profil& p, auto&, const path& t) { p.ziel.pfad = (t / "fehlt").string(); },
       "fehler.ziel_fehlt",
       {}},
      {"keine kopie", [](Profil&, auto&, auto&) {}, "fehler.keine_sicherung", {}},
      {"kein archiv",
       [](Profil& p, auto&, auto&) { p.komprimieren.aktiv = true; },
       "fehler.keine_sicherung",
       {}},
  };
  datei_schreiben(u / "q" / "Daten" / "a.txt", "a");
  test::fs::create_directories(ziel);
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // A fresh copy-mode profile that would otherwise pass. So "keine kopie" fails only because the
    // target holds no backup, and "kein archiv" fails because compression is on with no archive
    // present.
    Profil p = test::profil_fuer({u / "q" / "Daten"}, ziel, false);
    std::optional<std::string> nach;
    f.aendern(p, nach, u.tmp.pfad());
    // Taken after the change, so the comparison below shows the run itself alters nothing in the
    // profile.
    const Profil vorher = p;
    u.beobachter = {};
    const Laufergebnis e =
        wiederherstellung_ausfuehren(p, u.optionen(), u.beobachter, Vorgang::wiederherstellung,
                                     Wiederherstellungsoptionen{nach, Ueberschreiben::immer});
    EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
    ASSERT_TRUE(e.meldung);
    EXPECT_EQ(e.meldung->schluessel, f.schluessel);
    // For these two keys only pfad is checked, since its value depends on the test's folders.
    if (f.schluessel == "fehler.ziel_fehlt")
      EXPECT_EQ(e.meldung->werte.at("pfad"), (u / "fehlt").string());
    else if (f.schluessel == "fehler.keine_sicherung")
      EXPECT_EQ(e.meldung->werte.at("pfad"), ziel.string());
    else
      EXPECT_EQ(e.meldung->werte, f.werte);
    ASSERT_EQ(u.beobachter.eintraege.size(), 2u);  // start and end entry, nothing between
    // The end entry carries the same message the result returns.
    EXPECT_EQ(u.beobachter.eintraege.back().als<Eintrag::Ende>()->meldung, e.meldung);
    EXPECT_EQ(p, vorher);
    EXPECT_FALSE(test::fs::exists(ziel / "KOR_VANE.LOG"));
    EXPECT_EQ(datei_lesen(u / "q" / "Daten" / "a.txt"), "a");
  }
}

}  // namespace
}  // namespace korvane
