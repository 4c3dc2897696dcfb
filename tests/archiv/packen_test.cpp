// Packing a scan into the profile's ZIP archive, checked with independent
// readers (Python's zipfile, 7-Zip, Info-ZIP unzip).

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <random>

#include <fmt/format.h>

#include "korvane/archiv/archiv.hpp"
#include "korvane/erfassung/erfassung.hpp"
#include "korvane/pfad.hpp"
#include "korvane/plattform/teildatei.hpp"
#include "testlauf.hpp"

namespace korvane {
namespace {

using test::datei_lesen;
using test::datei_schreiben;
using test::fs::path;
using Namen = std::vector<std::string>;

// Each case pairs a raw ZIP entry name with the components eintrag_bestandteile returns, or with
// nullopt where the name is refused: empty or a lone slash, rooted by a slash or backslash, led by
// a drive letter, holding a "." or ".." component or an empty one from a doubled slash, or
// carrying a NUL. Dots inside a component ("..a", "b.."), a backslash and a colon after the first
// component are kept.
TEST(Archivnamen, UnsafeEntryNamesHaveNoComponents) {
  const std::vector<std::pair<std::string, std::optional<Namen>>> faelle = {
      {"a.txt", Namen{"a.txt"}},
      {"Daten/x/y.txt", Namen{"Daten", "x", "y.txt"}},
      {"leer/", Namen{"leer"}},
      {"ü/ß.txt", Namen{"ü", "ß.txt"}},
      {"..a/b..", Namen{"..a", "b.."}},
      {"a\\..\\b", Namen{"a\\..\\b"}},  // one name on Linux, nothing climbs
      {"x/C:", Namen{"x", "C:"}},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/abs.txt", std::nullopt},
      {"\\abs.txt", std::nullopt},
      {"C:/x.txt", std::nullopt},
      {"c:x.txt", std::nullopt},
      {"../evil.txt", std::nullopt},
      {"a/../../x.txt", std::nullopt},
      {"a/..", std::nullopt},
      {"./a", std::nullopt},
      {"a/./b", std::nullopt},
      {"a//b", std::nullopt},
      {"leer//", std::nullopt},
      {std::string("nul\0/x", 6), std::nullopt},
  };
  // The name is streamed with a failure so that the failing case can be told apart in the output.
  for (const auto& [name, erwartet] : faelle) EXPECT_EQ(eintrag_bestandteile(name), erwartet) << name;
}

// archiv_dateiname_von uses komprimieren.archivname when it holds more than whitespace, trimmed,
// and otherwise the profile name; ':', '/' and '?' become '_' and ".zip" is added, e.g. "
// Fotos/2024?  " gives "Fotos_2024_.zip".
TEST(Archivnamen, ArchiveFileAndEntryNames) {
  Profil p;
  p.name = "Meine: Daten";
  EXPECT_EQ(archiv_dateiname_von(p), "Meine_ Daten.zip");
  p.komprimieren.archivname = " \t ";
  // A name of blanks and a tab counts as no name, so the profile name is used again.
  EXPECT_EQ(archiv_dateiname_von(p), "Meine_ Daten.zip");
  p.komprimieren.archivname = "  Fotos/2024?  ";
  EXPECT_EQ(archiv_dateiname_von(p), "Fotos_2024_.zip");

  // Entry names use forward slashes and drop a trailing slash. A byte that is not valid UTF-8
  // (0xFF) becomes the replacement character U+FFFD, encoded as EF BF BD. An empty path gives an
  // empty name.
  EXPECT_EQ(eintragsname(path("Daten/sub/b.txt")), "Daten/sub/b.txt");
  EXPECT_EQ(eintragsname(path("Daten/sub/")), "Daten/sub");
  EXPECT_EQ(eintragsname(path("D\xFF"
                              "aten/x")),
            "D\xEF\xBF\xBD"
            "aten/x");
  EXPECT_EQ(eintragsname(path()), "");
}

// Each test gets a fresh run environment and a source folder "Daten" holding a.txt (5000 bytes),
// sub/b.txt (1 byte) and the empty folder leer. The archive path is the name this profile yields,
// as in the test above.
class Packen : public ::testing::Test {
 protected:
  test::Laufumgebung u;
  path quelle = u / "quelle" / "Daten";
  path ziel = u / "ziel";
  Profil profil = test::profil_fuer({quelle}, ziel, true);
  path archiv = ziel / "Meine_ Daten.zip";
  // Built anew by each packen call, so summen() read afterwards covers only the latest run.
  std::optional<Laufkontext> kontext;

  void SetUp() override {
    datei_schreiben(quelle / "a.txt", std::string(5000, 'a'));
    datei_schreiben(quelle / "sub" / "b.txt", "b");
    test::fs::create_directories(quelle / "leer");
    test::fs::create_directories(ziel);
  }

  // Scans the sources the way a run does. EXPECT is used here because gtest's ASSERT macros need a
  // void function.
  Erfassung erfassen() const {
    auto quellen = pfad::quellen_bereinigen(profil.quellen);
    EXPECT_TRUE(quellen.has_value());
    return quellen_erfassen(*quellen, profil.filter, profil.leere_ordner, profil.ziel.ablage);
  }
  // Taking a finished scan lets a test change the files between scan and packing, or add scan
  // entries by hand.
  Laufausgang packen(const Erfassung& erfassung, Ueberschreiben modus = Ueberschreiben::immer,
                     std::optional<std::string> passwort = std::nullopt) {
    kontext.emplace(u.daten, profil.id, u.beobachter);
    return archiv_packen(profil, u.optionen(std::move(passwort)), erfassung, ziel, modus, *kontext);
  }
  Laufausgang packen(Ueberschreiben modus = Ueberschreiben::immer,
                     std::optional<std::string> passwort = std::nullopt) {
    return packen(erfassen(), modus, std::move(passwort));
  }
  // The part file is the archive name plus ".korvane-teil". Finding it after a run means it was
  // left behind.
  bool teildatei_da() const { return test::fs::exists(ziel / "Meine_ Daten.zip.korvane-teil"); }
};

TEST_F(Packen, EntriesFollowTheLayoutWithFolderEntriesOnlyForEmptyFolders) {
  datei_schreiben(quelle / "grüße.txt", "");
  // relative_path drops the leading "/", so entries under voller_pfad carry the whole source path
  // without a root.
  const std::string voll = quelle.relative_path().string();
  struct Fall {
    bool leere_ordner;
    Ablage ablage;
    Namen namen;
  };
  // In each expected list the empty-folder entry comes before the files, and the folder's own
  // files come before those of sub.
  const std::vector<Fall> faelle = {
      {true, Ablage::ordnername, {"Daten/leer/", "Daten/a.txt", "Daten/grüße.txt", "Daten/sub/b.txt"}},
      {false, Ablage::ordnername, {"Daten/a.txt", "Daten/grüße.txt", "Daten/sub/b.txt"}},
      {true,
       Ablage::voller_pfad,
       {voll + "/leer/", voll + "/a.txt", voll + "/grüße.txt", voll + "/sub/b.txt"}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.namen.front());
    profil.leere_ordner = f.leere_ordner;
    profil.ziel.ablage = f.ablage;
    // Cleared so that berichte.back() below is the last report of this run.
    u.beobachter = {};
    const Laufausgang a = packen();
    EXPECT_FALSE(a.meldung);
    EXPECT_FALSE(a.abgebrochen);
    EXPECT_FALSE(teildatei_da());
    EXPECT_EQ(test::zip_namen(archiv), f.namen);
    // Only files are counted: a.txt, grüße.txt and sub/b.txt, with 5000 + 0 + 1 = 5001 bytes; the
    // folder entry adds nothing.
    EXPECT_EQ(kontext->summen().kopiert, 3u);
    EXPECT_EQ(kontext->summen().bytes, 5001u);
    // Not padded to a block size: the end record closes the file.
    const std::string inhalt = datei_lesen(archiv);
    // An end-of-central-directory record without a comment is 22 bytes long and starts with this
    // signature. Finding it exactly 22 bytes before the end shows that nothing follows it.
    EXPECT_EQ(inhalt.substr(inhalt.size() - 22, 4), "PK\x05\x06");

    for (const auto& e : test::zip_eintraege(archiv)) {
      const std::string name = e["name"];
      if (name.ends_with("/")) {  // stored, mode 040755, 1980-01-01 00:00:00
        EXPECT_EQ(e["methode"], 0);
        // 040755 is a directory with rwxr-xr-x permissions.
        EXPECT_EQ(e["modus"], 040755);
        EXPECT_EQ(e["zeit"], nlohmann::json({1980, 1, 1, 0, 0, 0}));
      } else {
        EXPECT_EQ(e["methode"], 8) << name;  // Deflate
        // 0170000 masks the file-type bits and 0100000 means a regular file, so only the type is
        // checked, not the permissions.
        EXPECT_EQ(e["modus"].get<unsigned>() & 0170000, 0100000u) << name;
        EXPECT_FALSE(e["zip64"].get<bool>()) << name;
        // A name that is not ASCII carries the UTF-8 flag.
        EXPECT_EQ((e["flags"].get<unsigned>() & 0x800) != 0, name.ends_with("grüße.txt")) << name;
      }
    }
    // unzip tests every entry and its checksum on its own, apart from the reader behind
    // zip_eintraege.
    const auto t = test::ausfuehren({"/usr/bin/unzip", "-t", archiv.string()});
    EXPECT_EQ(t.code, 0) << t.aus << t.err;

    // The last report closes the packing phase: no current file, three of three files done, 5001
    // bytes in all.
    const Fortschritt& letzter = u.beobachter.berichte.back();
    EXPECT_EQ(letzter.phase, Phase::packen);
    EXPECT_EQ(letzter.datei, "");
    EXPECT_EQ(letzter.dateien_fertig, 3u);
    EXPECT_EQ(letzter.dateien_gesamt, 3u);
    EXPECT_EQ(letzter.bytes_gesamt, 5001u);
  }
}

// The DOS fields hold the local time, the even second below, and
// 1980-01-01 00:00:00 for times outside 1980..2107.
TEST_F(Packen, DosTimesAreLocalEvenSecondsWithA1980Floor) {
  // Only the four files with set times are packed.
  test::fs::remove_all(quelle);
  const std::vector<std::pair<std::string, std::int64_t>> dateien = {
      {"ungerade", 1623760497},  // 2021-06-15 12:34:57 UTC
      {"silvester", 315532799},  // 1979-12-31 23:59:59 UTC
      {"anfang", 315532801},     // 1980-01-01 00:00:01 UTC
      {"spaet", 4418064000},     // 2110-01-01 00:00:00 UTC
  };
  for (const auto& [name, zeit] : dateien) {
    datei_schreiben(quelle / name, name);
    test::zeit_setzen(quelle / name, zeit);
  }
  using Zeiten = std::map<std::string, std::vector<int>>;
  // An odd second is rounded down (57 becomes 56). A local time before the DOS range, or past its
  // last year, gets the floor value. In Berlin, "silvester" falls at 00:59:59 local time, inside
  // the range, so it keeps its even second 00:59:58 instead of the floor.
  const std::vector<std::pair<std::string, Zeiten>> zonen = {
      {"UTC",
       {{"ungerade", {2021, 6, 15, 12, 34, 56}},
        {"silvester", {1980, 1, 1, 0, 0, 0}},
        {"anfang", {1980, 1, 1, 0, 0, 0}},
        {"spaet", {1980, 1, 1, 0, 0, 0}}}},
      {"Europe/Berlin",  // local time is UTC + 1 h in winter, + 2 h in summer
       {{"ungerade", {2021, 6, 15, 14, 34, 56}},
        {"silvester", {1980, 1, 1, 0, 59, 58}},
        {"anfang", {1980, 1, 1, 1, 0, 0}},
        {"spaet", {1980, 1, 1, 0, 0, 0}}}},
  };
  // TZ is kept so it can be set back after the loop.
  const std::string vorher = std::getenv("TZ") ? std::getenv("TZ") : "";
  for (const auto& [zone, erwartet] : zonen) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    // The archive is packed anew under each zone; immer replaces the previous one.
    packen();
    Zeiten gelesen;
    for (const auto& e : test::zip_eintraege(archiv))
      gelesen[e["name"].get<std::string>().substr(6)] = e["zeit"].get<std::vector<int>>();
    EXPECT_EQ(gelesen, erwartet);
  }
  ::setenv("TZ", vorher.c_str(), 1);
  ::tzset();
}

// Both runs pass the password "geheim". Only the profile's passwort_gesetzt decides whether it is
// used.
TEST_F(Packen, PasswordEncryptsEveryFileOnlyWhenTheProfileHasOne) {
  datei_schreiben(quelle / "leer.txt", "");
  for (const bool gesetzt : {true, false}) {
    SCOPED_TRACE(gesetzt);
    profil.komprimieren.passwort_gesetzt = gesetzt;
    ASSERT_FALSE(packen(Ueberschreiben::immer, "geheim").meldung);
    // 7z's technical listing prints a "Path = " line before each entry's "Encrypted = " line. The
    // loop files each flag under the most recent path.
    const auto liste = test::ausfuehren({"/usr/bin/7z", "l", "-slt", "-pgeheim", archiv.string()});
    ASSERT_EQ(liste.code, 0) << liste.aus;
    std::map<std::string, std::string> verschluesselt;
    std::string pfad_;
    std::istringstream zeilen(liste.aus);
    for (std::string z; std::getline(zeilen, z);) {
      if (z.starts_with("Path = ")) pfad_ = z.substr(7);
      if (z.starts_with("Encrypted = ")) verschluesselt[pfad_] = z.substr(12);
    }
    // Every file is encrypted, an empty one too; folders never are.
    const std::string ja = gesetzt ? "+" : "-";
    EXPECT_EQ(
        verschluesselt,
        (std::map<std::string, std::string>{
            {"Daten/leer", "-"}, {"Daten/a.txt", ja}, {"Daten/leer.txt", ja}, {"Daten/sub/b.txt", ja}}));
    // The right password must pass the test for both the encrypted and the plain archive.
    const auto richtig = test::ausfuehren({"/usr/bin/7z", "t", "-pgeheim", archiv.string()});
    EXPECT_EQ(richtig.code, 0) << richtig.aus;
    if (gesetzt) {
      const auto falsch = test::ausfuehren({"/usr/bin/7z", "t", "-pfalsch", archiv.string()});
      EXPECT_NE(falsch.code, 0);
      EXPECT_NE((falsch.aus + falsch.err).find("Wrong password"), std::string::npos) << falsch.aus;
    } else {
      const auto t = test::ausfuehren({"/usr/bin/unzip", "-t", archiv.string()});
      EXPECT_EQ(t.code, 0) << t.aus;
    }
  }
  // A profile with a password is never packed without it.
  profil.komprimieren.passwort_gesetzt = true;
  // The bytes of the plain archive from the last loop run, to show that the refused run leaves
  // them untouched.
  const auto alt = datei_lesen(archiv);
  // An empty string counts as no password, so the run stops with fehler.passwort_fehlt before
  // anything is written.
  const Laufausgang a = packen(Ueberschreiben::immer, "");
  ASSERT_TRUE(a.meldung);
  EXPECT_EQ(a.meldung->schluessel, "fehler.passwort_fehlt");
  EXPECT_EQ(datei_lesen(archiv), alt);
}

// nie keeps the old archive without asking, and immer replaces it. fragen asks once and follows
// the answer: ja replaces, nein_alle keeps, abbrechen ends the run. No case yields an error
// message.
TEST_F(Packen, ExistingArchiveFollowsTheOverwriteMode) {
  struct Fall {
    Ueberschreiben modus;
    std::optional<Antwort> antwort;
    bool ersetzt;
    bool abgebrochen;
  };
  const std::vector<Fall> faelle = {
      {Ueberschreiben::nie, std::nullopt, false, false},
      {Ueberschreiben::immer, std::nullopt, true, false},
      {Ueberschreiben::fragen, Antwort::ja, true, false},
      {Ueberschreiben::fragen, Antwort::nein_alle, false, false},
      {Ueberschreiben::fragen, Antwort::abbrechen, false, true},
  };
  for (const Fall& f : faelle) {
    // Mode times ten plus the answer, or -1 without one, gives each case its own trace value.
    SCOPED_TRACE(static_cast<int>(f.modus) * 10 + (f.antwort ? static_cast<int>(*f.antwort) : -1));
    // A stand-alone text in place of an archive, so a byte comparison shows whether it was
    // replaced.
    datei_schreiben(archiv, "das alte Archiv");
    u.beobachter = {};
    if (f.antwort) u.beobachter.antworten = {*f.antwort};
    Ueberschreiben modus = f.modus;
    const Laufausgang a = packen(erfassen(), modus);
    EXPECT_FALSE(a.meldung);
    EXPECT_EQ(a.abgebrochen, f.abgebrochen);
    EXPECT_FALSE(teildatei_da());
    EXPECT_EQ(datei_lesen(archiv) != "das alte Archiv", f.ersetzt);
    // Only fragen asks, once, and the question names the archive path.
    ASSERT_EQ(u.beobachter.fragen.size(), f.antwort ? 1u : 0u);
    if (f.antwort) {
      EXPECT_TRUE(u.beobachter.fragen[0].archiv);
      EXPECT_EQ(u.beobachter.fragen[0].pfad, archiv.string());
    }
    if (!f.ersetzt && !f.abgebrochen) {  // every scanned file is booked as present
      EXPECT_EQ(u.beobachter.dateien(), (Namen{"vorhanden " + (quelle / "a.txt").string(),
                                               "vorhanden " + (quelle / "sub/b.txt").string()}));
    }
  }
}

// The scan comes first, and the tree changes after it, so packing meets files that no longer match
// their scan entries.
TEST_F(Packen, FileThatCannotBeOpenedIsBookedAndTheRestIsPacked) {
  datei_schreiben(quelle / "c.txt", "c");
  const Erfassung erfassung = erfassen();
  test::fs::remove(quelle / "a.txt");
  // A link put in place of a scanned file is not followed.
  test::fs::remove(quelle / "c.txt");
  // c.txt becomes a symbolic link. It is booked as failed, not packed with the content of the
  // link's target.
  test::fs::create_symlink("/etc/hostname", quelle / "c.txt");

  EXPECT_FALSE(packen(erfassung).meldung);
  // Only the empty folder and b.txt get entries; a.txt and c.txt get none.
  EXPECT_EQ(test::zip_namen(archiv), (Namen{"Daten/leer/", "Daten/sub/b.txt"}));
  const Namen gebucht = u.beobachter.dateien();
  // Bookings follow scan order: a.txt, c.txt, then sub/b.txt.
  ASSERT_EQ(gebucht.size(), 3u);
  EXPECT_EQ(gebucht[0], "fehler " + (quelle / "a.txt").string() + " datei.quelle_fehlt");
  EXPECT_EQ(gebucht[1], "fehler " + (quelle / "c.txt").string() + " datei.fehler_unbekannt");
  EXPECT_EQ(gebucht[2], "kopiert " + (quelle / "sub/b.txt").string());
}

// The sources vanish after the scan, so both files fail and none is packed. The archive of the
// first run is kept instead of being replaced by one without files.
TEST_F(Packen, PreviousArchiveStaysWhenNoFileCouldBePacked) {
  ASSERT_FALSE(packen().meldung);
  const std::string alt = datei_lesen(archiv);
  const Erfassung erfassung = erfassen();
  test::fs::remove_all(quelle);
  u.beobachter = {};
  EXPECT_FALSE(packen(erfassung).meldung);
  EXPECT_EQ(datei_lesen(archiv), alt);
  EXPECT_FALSE(teildatei_da());
  EXPECT_EQ(kontext->summen().fehler, 2u);
  EXPECT_EQ(kontext->summen().kopiert, 0u);
}

TEST_F(Packen, CancelLeavesNeitherPartFileNorArchive) {
  // The observer cancels after one booked file. No archive existed before, so none may remain.
  u.beobachter.abbrechen_nach = 1;
  const Laufausgang a = packen();
  EXPECT_TRUE(a.abgebrochen);
  EXPECT_FALSE(test::fs::exists(archiv));
  EXPECT_FALSE(teildatei_da());
  EXPECT_EQ(kontext->summen().kopiert, 1u);  // booked, though in no archive
}

TEST_F(Packen, FullTargetKeepsThePreviousArchive) {
  // A 1 MiB tmpfs mounted over the target, skipped with the stated reason where it cannot be
  // mounted.
  test::Tmpfs platte(ziel, "size=1m");
  if (!platte.aktiv()) GTEST_SKIP() << platte.grund;
  ASSERT_FALSE(packen().meldung);
  const std::string alt = datei_lesen(archiv);

  std::mt19937_64 zufall(7);
  std::string gross(3 << 20, '\0');
  // Random bytes, so Deflate cannot shrink 3 MiB below the 1 MiB the disk holds.
  for (char& c : gross) c = static_cast<char>(zufall());
  datei_schreiben(quelle / "gross.bin", gross);
  // Many small files too, coded ahead on the workers when the disk fills.
  for (int i = 0; i < 100; ++i) datei_schreiben(quelle / fmt::format("z{:03}", i), gross.substr(i * 7000, 7000));
  const Laufausgang a = packen();
  ASSERT_TRUE(a.meldung);
  EXPECT_EQ(a.meldung->schluessel, "fehler.ziel_voll");
  // The error names the target folder. The old archive stays and the part file is removed.
  EXPECT_EQ(a.meldung->werte.at("pfad"), ziel.string());
  EXPECT_EQ(datei_lesen(archiv), alt);
  EXPECT_FALSE(teildatei_da());
}

// A file that yields fewer bytes than its size (here a sysfs file: 4,096
// bytes by its metadata, a few when read) gets an entry of the bytes read
// with their true size and checksum, and is booked as failed. Beside it a
// file large enough to be streamed in pieces.
TEST_F(Packen, FileThatShrinksHoldsOnlyTheBytesRead) {
  const path kurz = "/sys/devices/system/cpu/online";
  std::error_code f;
  // Skipped unless the file exists and its metadata reports exactly 4096 bytes.
  if (test::fs::file_size(kurz, f) != 4096 || f) GTEST_SKIP() << kurz << " is not there as expected";
  const std::string inhalt = datei_lesen(kurz);
  std::mt19937_64 zufall(3);
  std::string gross(3 << 20, '\0');
  // Every seventh byte is random and the rest are 'g', which gives 3 MiB that compress but are not
  // trivial.
  for (std::size_t i = 0; i < gross.size(); ++i) gross[i] = static_cast<char>(i % 7 == 0 ? zufall() : 'g');
  datei_schreiben(quelle / "gross.bin", gross);
  Erfassung e = erfassen();
  // The sysfs file is added by hand as a scan entry claiming 4096 bytes, and the counters are
  // raised to match, since scanning "Daten" would not find it.
  e.dateien.push_back(ErfassteDatei{kurz.string(), "Daten/online", 4096, std::nullopt, std::nullopt});
  e.zaehler.dateien += 1;
  e.zaehler.bytes += 4096;
  for (const std::optional<std::string>& passwort : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
    SCOPED_TRACE(passwort.value_or("-"));
    profil.komprimieren.passwort_gesetzt = passwort.has_value();
    u.beobachter = {};
    ASSERT_FALSE(packen(e, Ueberschreiben::immer, passwort).meldung);
    // The short file is booked last and as failed, even though it has an entry.
    EXPECT_EQ(u.beobachter.dateien().back(), "fehler " + kurz.string() + " datei.fehler_unbekannt");
    // Both archives must pass 7z's test, so the checksum stored for the short entry must match the
    // bytes actually read.
    const auto t = test::ausfuehren({"/usr/bin/7z", "t", "-ppw", archiv.string()});
    EXPECT_EQ(t.code, 0) << t.aus << t.err;
    if (!passwort) {
      // Without encryption, zipfile reads the entry back, and it must equal a direct read of the
      // sysfs file.
      const auto r = test::ausfuehren({"/usr/bin/python3", "-c",
                                       "import sys, zipfile\n"
                                       "z = zipfile.ZipFile(sys.argv[1])\n"
                                       "assert z.testzip() is None\n"
                                       "sys.stdout.write(z.read('Daten/online').decode())",
                                       archiv.string()});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.aus, inhalt);
    }
  }
}

// A part file standing under the archive's part-file name (a leftover, or a
// link) is replaced, never followed; a part file that another program puts
// its own file in place of is never renamed onto the archive.
TEST_F(Packen, PartFileIsOursAlone) {
  datei_schreiben(u / "draussen.txt", "bleibt");
  // A symbolic link under the part-file name that points outside the target. Packing must replace
  // the link, not write through it, so draussen.txt keeps "bleibt".
  test::fs::create_symlink(u / "draussen.txt", ziel / "Meine_ Daten.zip.korvane-teil");
  ASSERT_FALSE(packen().meldung);
  EXPECT_EQ(datei_lesen(u / "draussen.txt"), "bleibt");
  EXPECT_FALSE(teildatei_da());
  EXPECT_EQ(test::zip_namen(archiv).size(), 3u);

  // Teildatei is used directly here. Once its name holds another file, einsetzen refuses, so "x"
  // keeps "vorher" and the foreign file is not touched.
  const path teil = ziel / "x.korvane-teil";
  const path fertig = ziel / "x";
  datei_schreiben(fertig, "vorher");
  {
    auto t = plattform::Teildatei::anlegen(teil);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->datei().schreiben("unseres").has_value());
    // Another run clears the name and makes its own part file there.
    test::fs::remove(teil);
    datei_schreiben(teil, "fremd");
    EXPECT_FALSE(t->einsetzen(fertig).has_value());
  }
  EXPECT_EQ(datei_lesen(fertig), "vorher");
  EXPECT_EQ(datei_lesen(teil), "fremd");  // not ours: left alone
  {
    // Creating a part file over the stale one replaces it. einsetzen then renames it onto "x" and
    // leaves no part file.
    auto t = plattform::Teildatei::anlegen(teil);  // the stale one goes
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->datei().schreiben("neu").has_value());
    ASSERT_TRUE(t->einsetzen(fertig).has_value());
  }
  EXPECT_EQ(datei_lesen(fertig), "neu");
  EXPECT_FALSE(test::fs::exists(teil));
}

// Many files, small ones coded whole on the workers and large ones in
// pieces, come out in scan order, booked in that order, and readable by
// 7-Zip and zipfile; a file missing by then is booked in its place.
TEST_F(Packen, ManyFilesOnTheWorkersKeepScanOrder) {
  std::mt19937_64 zufall(11);
  Namen erwartet = {"Daten/leer/"};
  for (int i = 0; i < 300; ++i) {
    const std::string name = fmt::format("f{:03}.txt", i);
    std::string inhalt;
    // 3 MiB + 17 bytes for i = 5, 102, 199 and 296, 1 MiB where i is a multiple of 13, and
    // otherwise fewer than 5000 random bytes.
    const std::size_t laenge = i % 97 == 5 ? (1 << 20) * 3 + 17 : i % 13 == 0 ? (1 << 20) : zufall() % 5000;
    // Every fifth byte is random and the rest cycle through 'a', 'b', 'c'.
    for (std::size_t k = 0; k < laenge; ++k) inhalt += static_cast<char>(k % 5 ? 'a' + k % 3 : zufall());
    datei_schreiben(quelle / name, inhalt);
    // f150.txt is removed after the scan, so it gets no entry.
    if (i != 150) erwartet.push_back("Daten/" + name);
  }
  erwartet.push_back("Daten/a.txt");
  // Sorting from the second element keeps "Daten/leer/" first; sub/b.txt is appended after Daten's
  // own files.
  std::sort(erwartet.begin() + 1, erwartet.end());
  erwartet.push_back("Daten/sub/b.txt");
  const Erfassung e = erfassen();
  test::fs::remove(quelle / "f150.txt");
  for (const std::optional<std::string>& passwort : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
    SCOPED_TRACE(passwort.value_or("-"));
    profil.komprimieren.passwort_gesetzt = passwort.has_value();
    u.beobachter = {};
    ASSERT_FALSE(packen(e, Ueberschreiben::immer, passwort).meldung);
    EXPECT_EQ(test::zip_namen(archiv), erwartet);
    Namen gebucht;
    // Expected bookings in scan order: f150.txt as failed with datei.quelle_fehlt, every other
    // file as copied.
    for (const ErfassteDatei& d : e.dateien)
      gebucht.push_back((d.quelle.ends_with("f150.txt") ? "fehler " : "kopiert ") + d.quelle +
                        (d.quelle.ends_with("f150.txt") ? " datei.quelle_fehlt" : ""));
    EXPECT_EQ(u.beobachter.dateien(), gebucht);
    const auto t = test::ausfuehren({"/usr/bin/7z", "t", "-ppw", archiv.string()});
    EXPECT_EQ(t.code, 0) << t.aus << t.err;
    if (!passwort) {
      const auto r = test::ausfuehren(
          {"/usr/bin/python3", "-c", "import sys, zipfile\nassert zipfile.ZipFile(sys.argv[1]).testzip() is None",
           archiv.string()});
      EXPECT_EQ(r.code, 0) << r.err;
    }
  }
  // A cancel in the middle: the part file goes, the archive before stays.
  const std::string alt = datei_lesen(archiv);
  profil.komprimieren.passwort_gesetzt = false;
  u.beobachter = {};
  // Cancelling after 120 booked files must leave exactly 120 bookings, the archive of the
  // encrypted run and no part file.
  u.beobachter.abbrechen_nach = 120;
  const Laufausgang a = packen(e);
  EXPECT_TRUE(a.abgebrochen);
  EXPECT_EQ(u.beobachter.dateien().size(), 120u);
  EXPECT_EQ(datei_lesen(archiv), alt);
  EXPECT_FALSE(teildatei_da());
}

// Sizes above 4,294,967,294 bytes need ZIP64 fields; 4,294,967,294 bytes
// do not. Sparse files keep the test cheap on disk; packing 4 GiB of zeros
// takes some seconds.
TEST_F(Packen, Zip64ExactlyAboveTheThreshold) {
  test::fs::remove_all(quelle);
  test::fs::create_directories(quelle);
  // One size fits the 32-bit fields and the other is one byte more; both files are sparse.
  const std::map<std::string, std::uint64_t> groessen = {{"a.bin", 4294967294ULL}, {"b.bin", 4294967295ULL}};
  for (const auto& [name, groesse] : groessen) {
    { std::ofstream(quelle / name); }
    test::fs::resize_file(quelle / name, groesse);
  }
  ASSERT_FALSE(packen().meldung);
  const auto e = test::zip_eintraege(archiv);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["groesse"].get<std::uint64_t>(), 4294967294ULL);
  EXPECT_FALSE(e[0]["zip64"].get<bool>());
  // 4294967295 is 0xFFFFFFFF, the value that marks a ZIP64 field in a 32-bit size. A file of
  // exactly that size therefore needs ZIP64, and one byte less does not.
  EXPECT_EQ(e[1]["groesse"].get<std::uint64_t>(), 4294967295ULL);
  EXPECT_TRUE(e[1]["zip64"].get<bool>());
  const auto t = test::ausfuehren({"/usr/bin/7z", "t", archiv.string()});
  EXPECT_EQ(t.code, 0) << t.aus << t.err;
}

// Sizes above 4,294,967,294 bytes need ZIP64 fields. A sparse file keeps the
// test cheap on disk; packing its 4 GiB of zeros takes some seconds.
TEST_F(Packen, LargeFileGetsZip64) {
  // 2^32 + 1 bytes, more than any 32-bit size field can hold.
  const std::uint64_t groesse = 4294967297ULL;
  test::fs::remove_all(quelle);
  test::fs::create_directories(quelle);
  { std::ofstream(quelle / "gross.bin"); }
  // Extends the empty file to a sparse file of the full size.
  test::fs::resize_file(quelle / "gross.bin", groesse);
  ASSERT_FALSE(packen().meldung);
  const auto e = test::zip_eintraege(archiv);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["groesse"].get<std::uint64_t>(), groesse);
  EXPECT_TRUE(e[0]["zip64"].get<bool>());
}

}  // namespace
}  // namespace korvane
