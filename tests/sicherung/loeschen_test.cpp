// Deletion in the target: removed files and folders go, links go as links,
// names are compared as bytes, and nothing goes below an incomplete source.

#include "../kopie/einhaengen.hpp"
#include "testlauf.hpp"

namespace korvane {
namespace {

using test::datei_lesen;
using test::datei_schreiben;
using test::Testlauf;
namespace fs = std::filesystem;

std::string s(const fs::path& p) { return p.string(); }

TEST(ImZielLoeschen, EntferntWasDieQuelleNichtMehrHat) {
  Testlauf l;
  const fs::path k = l.z / "q";
  datei_schreiben(l.q / "a.txt", "a");
  datei_schreiben(l.q / "sub" / "b.txt", "b");
  datei_schreiben(l.q / "jetzt_ordner" / "c.txt", "c");
  datei_schreiben(l.q / "\xff.txt", "bytes");

  datei_schreiben(k / "a.txt.korvane-teil", "stale part file of a file that is copied again");
  datei_schreiben(k / "x.korvane-teil", "stale part file of a file that is gone");
  datei_schreiben(k / "alt" / "x.txt", "x");
  datei_schreiben(k / "alt" / "y" / "z.txt", "z");
  datei_schreiben(k / "sub" / "weg.txt", "weg");
  datei_schreiben(k / "jetzt_ordner", "a file where the source has a folder now");
  datei_schreiben(k / "\xfe.txt", "no source: same lossy text as \\xff.txt, other bytes");
  datei_schreiben(l.t / "aussen" / "bleibt.txt", "outside the target");
  fs::create_symlink(l.t / "aussen" / "bleibt.txt", k / "link_datei");
  fs::create_directory_symlink(l.t / "aussen", k / "link_ordner");
  l.profil.loeschen_im_ziel = true;

  const auto e = l.laufen();
  EXPECT_EQ(l.b.gebucht(Dateiergebnis::geloescht),
            (std::vector<std::string>{s(k / "alt" / "x.txt"), s(k / "alt" / "y" / "z.txt"), s(k / "link_datei"),
                                      s(k / "link_ordner"), s(k / "sub" / "weg.txt"), s(k / "x.korvane-teil"),
                                      s(k) + "/\xEF\xBF\xBD.txt"}));
  EXPECT_EQ(e.summen.geloescht, 7u);  // files and links only, no folders
  EXPECT_FALSE(fs::exists(k / "alt"));
  EXPECT_TRUE(test::teildateien(l.z).empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(k / "link_ordner")));
  EXPECT_EQ(datei_lesen(l.t / "aussen" / "bleibt.txt"), "outside the target");
  EXPECT_FALSE(fs::exists(k / "\xfe.txt"));
  EXPECT_EQ(datei_lesen(k / "\xff.txt"), "bytes");
  EXPECT_EQ(datei_lesen(k / "a.txt"), "a");
  EXPECT_EQ(datei_lesen(k / "sub" / "b.txt"), "b");
  // Left alone; its folder's copy fails on its own.
  EXPECT_EQ(datei_lesen(k / "jetzt_ordner"), "a file where the source has a folder now");
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
}

TEST(ImZielLoeschen, NurUnterVollstaendigenOrdnerquellen) {
  test::TempOrdner t;
  datei_schreiben(t / "quelle" / "da.txt", "da");
  datei_schreiben(t / "einzeln.txt", "e");
  for (const char* ort : {"voll", "unvollstaendig", "einzeln.txt", "verschwunden"})
    datei_schreiben(t / "ziel" / ort / "weg.txt", "weg");
  fs::create_directories(t / "quelle_weg_ist_sie_nicht");

  Datenordner daten(t / "daten");
  test::Beobachter b;
  Laufkontext k(daten, "p1", b);
  const std::vector<ErfassteQuelle> quellen = {
      {t / "quelle", "voll", true, true},
      {t / "quelle", "unvollstaendig", true, false},
      {t / "einzeln.txt", "einzeln.txt", false, true},
      {t / "gibt_es_nicht", "verschwunden", true, true},
      {t / "quelle", "", true, true},
  };
  const auto wurzel = plattform::Ordner::oeffnen(t / "ziel");
  ASSERT_TRUE(wurzel.has_value());
  im_ziel_loeschen(quellen, *wurzel, t / "ziel", k);
  EXPECT_EQ(b.gebucht(Dateiergebnis::geloescht), (std::vector<std::string>{s(t / "ziel" / "voll" / "weg.txt")}));
  for (const char* ort : {"unvollstaendig", "einzeln.txt", "verschwunden"})
    EXPECT_TRUE(fs::exists(t / "ziel" / ort / "weg.txt")) << ort;
}

TEST(ImZielLoeschen, NichtLoeschbareDateiWirdGebuchtUndEsGehtWeiter) {
  Testlauf l;
  const fs::path k = l.z / "q";
  datei_schreiben(l.q / "bleibt", "b");
  datei_schreiben(k / "a_fest", "held by a mount");
  datei_schreiben(k / "b_weg", "weg");
  datei_schreiben(l.t / "anderes", "x");
  // A file with another mounted over it cannot be removed (EBUSY).
  auto mount = test::Einhaengung::binden(l.t / "anderes", k / "a_fest");
  if (!mount.ok()) GTEST_SKIP() << mount.grund();
  l.profil.loeschen_im_ziel = true;
  const auto e = l.laufen();
  const auto* fest = l.b.buchung_von(s(k / "a_fest"));
  ASSERT_TRUE(fest);
  EXPECT_EQ(fest->ergebnis, Dateiergebnis::fehler);
  ASSERT_TRUE(fest->meldung);
  EXPECT_EQ(fest->meldung->schluessel, "datei.fehler_unbekannt");
  EXPECT_TRUE(fest->meldung->werte.contains("details"));
  EXPECT_EQ(l.b.gebucht(Dateiergebnis::geloescht), (std::vector<std::string>{s(k / "b_weg")}));
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
}

// Below the target root nothing is followed: a link standing where a
// target folder belongs is removed as a link and a real folder made, and
// neither the copy nor the deletion ever reaches what it points to.
TEST(ImZielLoeschen, VerknuepfungImZielFuehrtNichtHinaus) {
  struct Fall {
    const char* titel;
    fs::path link;    // below the target
    fs::path zeigt;   // what it points to (relative)
    fs::path datei;   // the source file, relative to q
  };
  const Fall faelle[] = {
      {"copy of the source", "q", "../draussen", "file"},
      {"a folder below it", "q/sub", "../../draussen", "sub/file"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.titel);
    Testlauf l;
    datei_schreiben(l.q / f.datei, "neu");
    datei_schreiben(l.t / "draussen" / "file", "draussen");
    datei_schreiben(l.t / "draussen" / "anderes", "bleibt");
    fs::create_directories((l.z / f.link).parent_path());
    fs::create_symlink(f.zeigt, l.z / f.link);
    l.profil.loeschen_im_ziel = true;
    l.profil.inkrementell = true;
    const auto e = l.laufen();
    EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
    EXPECT_EQ(datei_lesen(l.t / "draussen" / "file"), "draussen");
    EXPECT_EQ(datei_lesen(l.t / "draussen" / "anderes"), "bleibt");
    EXPECT_TRUE(l.b.gebucht(Dateiergebnis::geloescht).empty());
    EXPECT_FALSE(fs::is_symlink(l.z / f.link));
    EXPECT_EQ(datei_lesen(l.z / "q" / f.datei), "neu");
    // The next run finds its copy in the real folder.
    EXPECT_EQ(l.laufen().summen.unveraendert, 1u);
  }
}

// A link standing in the target where an old copy's folder was is removed
// by the deletion as a link; what it points to stays.
TEST(ImZielLoeschen, VerknuepfungAlsVeralteterOrdner) {
  Testlauf l;
  datei_schreiben(l.q / "bleibt", "b");
  datei_schreiben(l.t / "draussen" / "file", "draussen");
  fs::create_directories(l.z / "q");
  fs::create_symlink("../../draussen", l.z / "q" / "alt");
  l.profil.loeschen_im_ziel = true;
  EXPECT_EQ(l.laufen().ergebnis, Ergebnis::erfolg);
  EXPECT_FALSE(fs::exists(fs::symlink_status(l.z / "q" / "alt")));
  EXPECT_EQ(datei_lesen(l.t / "draussen" / "file"), "draussen");
}

}  // namespace
}  // namespace korvane
