// The source scan over real temporary trees.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "korvane/erfassung/erfassung.hpp"
#include "korvane/plattform/dateien.hpp"
#include "testhilfe.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::Ablage;
using korvane::Erfassung;
using korvane::Problemart;
using korvane::test::datei_schreiben;
using Liste = std::vector<std::string>;

Liste ziele(const Erfassung& e) {
  Liste l;
  for (const auto& d : e.dateien) l.push_back(d.ziel_relativ);
  return l;
}

std::string art_name(Problemart a) {
  switch (a) {
    case Problemart::quelle_fehlt: return "quelle_fehlt";
    case Problemart::verknuepfung: return "verknuepfung";
    case Problemart::kein_zugriff: return "kein_zugriff";
  }
  return "?";
}

Liste probleme(const Erfassung& e) {
  Liste l;
  for (const auto& p : e.probleme) l.push_back(art_name(p.art) + " " + p.pfad);
  return l;
}

class Scan : public ::testing::Test {
 protected:
  korvane::test::TempOrdner tmp;
  // The real path, so that what the scan reports can be compared as text.
  fs::path t = fs::canonical(tmp.pfad());
  std::string s(const fs::path& relativ) const { return (t / relativ).native(); }
};

TEST_F(Scan, TreeWithLinksFilterAndEmptyFolders) {
  const std::string roh = "\xFF\xFEname.txt";  // not UTF-8
  datei_schreiben(t / "quelle/a.txt", "aaa");
  datei_schreiben(t / "quelle/b.log", "bb");
  datei_schreiben(t / "quelle/sub/c.txt", "cccc");
  fs::create_directories(t / "quelle/sub/tief");
  datei_schreiben(t / "quelle/nur_gefiltert/x.log", "x");
  fs::create_directories(t / "quelle/nur_leer/e1");
  fs::create_directories(t / "quelle/nur_leer/e2");
  fs::create_symlink(t / "quelle/a.txt", t / "quelle/link_datei");
  fs::create_symlink(t / "quelle/sub", t / "quelle/link_ordner");
  fs::create_symlink(t / "nichts", t / "quelle/link_tot");
  ASSERT_EQ(::mkfifo(s("quelle/fifo").c_str(), 0644), 0);
  datei_schreiben(t / "quelle" / roh, "12345");
  datei_schreiben(t / "einzel.log", "einzeln");
  fs::create_symlink(t / "quelle", t / "link_quelle");
  // A known modification time: 2021-01-01 00:00:00.5 UTC.
  const auto zeit = std::chrono::sys_seconds(std::chrono::seconds(1609459200)) + std::chrono::milliseconds(500);
  fs::last_write_time(t / "quelle/a.txt", std::chrono::file_clock::from_sys(zeit));

  const Liste quellen = {s("einzel.log"), s("fehlt"), s("link_quelle"), s("quelle")};
  const Erfassung e = korvane::quellen_erfassen(quellen, {"*.md", "*.txt"}, true, Ablage::ordnername);

  EXPECT_EQ(ziele(e), (Liste{"einzel.log", "quelle/a.txt", "quelle/sub/c.txt", "quelle/" + roh}))
      << "a chosen file is taken whatever the filter says";
  ASSERT_EQ(e.dateien.size(), 4u);
  EXPECT_EQ(e.dateien[0].quelle, s("einzel.log"));
  EXPECT_EQ(e.dateien[1].quelle, s("quelle/a.txt"));
  EXPECT_EQ(e.dateien[1].groesse, 3u);
  EXPECT_EQ(e.dateien[1].geaendert, 1609459200ULL * 10000000 + 5000000 + korvane::plattform::TICKS_1601_BIS_1970);
  EXPECT_EQ(e.dateien[3].quelle, s("quelle/" + roh)) << "raw bytes, not the lossy text";
  for (const auto& d : e.dateien) EXPECT_TRUE(d.geaendert.has_value());

  // Folders after their content; a folder of filtered-out files is left out,
  // one holding only empty folders is kept.
  EXPECT_EQ(e.ordner, (Liste{"quelle/nur_leer/e1", "quelle/nur_leer/e2", "quelle/nur_leer",
                                     "quelle/sub/tief", "quelle/sub", "quelle"}));
  EXPECT_EQ(e.leere_ordner, (Liste{"quelle/nur_leer/e1", "quelle/nur_leer/e2", "quelle/sub/tief"}));

  EXPECT_EQ(probleme(e), (Liste{"quelle_fehlt " + s("fehlt"), "verknuepfung " + s("link_quelle"),
                                "verknuepfung " + s("quelle/fifo"), "verknuepfung " + s("quelle/link_datei"),
                                "verknuepfung " + s("quelle/link_ordner"), "verknuepfung " + s("quelle/link_tot")}));

  ASSERT_EQ(e.quellen.size(), 2u);
  EXPECT_EQ(e.quellen[0].quelle, s("einzel.log"));
  EXPECT_EQ(e.quellen[0].ziel_relativ.native(), "einzel.log");
  EXPECT_FALSE(e.quellen[0].ist_ordner);
  EXPECT_TRUE(e.quellen[0].vollstaendig);
  EXPECT_EQ(e.quellen[1].quelle, s("quelle"));
  EXPECT_EQ(e.quellen[1].ziel_relativ.native(), "quelle");
  EXPECT_TRUE(e.quellen[1].ist_ordner);
  EXPECT_TRUE(e.quellen[1].vollstaendig);

  EXPECT_EQ(e.zaehler, (korvane::Zaehler{.ordner = 7, .dateien = 4, .bytes = 7 + 3 + 4 + 5}));

  // Without a filter every file is taken, and the folder of .log files is kept.
  const Erfassung alle = korvane::quellen_erfassen({s("quelle")}, {}, false, Ablage::ordnername);
  EXPECT_EQ(ziele(alle), (Liste{"quelle/a.txt", "quelle/b.log", "quelle/nur_gefiltert/x.log", "quelle/sub/c.txt",
                                "quelle/" + roh}));
  EXPECT_EQ(alle.ordner, (Liste{"quelle/nur_gefiltert", "quelle/sub", "quelle"}));
  EXPECT_TRUE(alle.leere_ordner.empty());
}

TEST_F(Scan, EmptySourceFolder) {
  fs::create_directories(t / "leer");
  const Erfassung mit = korvane::quellen_erfassen({s("leer")}, {}, true, Ablage::ordnername);
  EXPECT_EQ(mit.leere_ordner, Liste{"leer"});
  EXPECT_EQ(mit.ordner, Liste{"leer"});
  EXPECT_EQ(mit.zaehler.ordner, 1u);

  const Erfassung ohne = korvane::quellen_erfassen({s("leer")}, {}, false, Ablage::ordnername);
  EXPECT_TRUE(ohne.leere_ordner.empty());
  EXPECT_TRUE(ohne.ordner.empty());
  EXPECT_EQ(ohne.zaehler.ordner, 1u);
  ASSERT_EQ(ohne.quellen.size(), 1u);
  EXPECT_TRUE(ohne.quellen[0].ist_ordner);

  // Under the full path, the place is the path without its leading '/'.
  const Erfassung voll = korvane::quellen_erfassen({s("leer")}, {}, true, Ablage::voller_pfad);
  ASSERT_EQ(voll.quellen.size(), 1u);
  EXPECT_EQ(voll.quellen[0].ziel_relativ.native(), s("leer").substr(1));
  EXPECT_EQ(voll.ordner, Liste{s("leer").substr(1)});
}

TEST_F(Scan, SourceThatIsAFifoIsNeverOpened) {
  ASSERT_EQ(::mkfifo(s("fifo").c_str(), 0644), 0);
  const Erfassung e = korvane::quellen_erfassen({s("fifo")}, {}, true, Ablage::ordnername);
  EXPECT_EQ(probleme(e), Liste{"verknuepfung " + s("fifo")});
  EXPECT_TRUE(e.dateien.empty());
  EXPECT_TRUE(e.quellen.empty());
}

// Deeper than any sensible recursion budget; the order must still be that of
// a recursive walk: at every level the file "a", the folder "d", the file "z".
TEST_F(Scan, DeepTreeKeepsRecursiveOrder) {
  constexpr int tiefe = 250;
  fs::path p = t / "q";
  std::string rel = "q";
  Liste erwartet_vor, erwartet_nach, erwartet_ordner;
  for (int i = 0; i <= tiefe; ++i) {
    fs::create_directories(p);
    datei_schreiben(p / "a", "");
    datei_schreiben(p / "z", "");
    erwartet_vor.push_back(rel + "/a");
    erwartet_nach.insert(erwartet_nach.begin(), rel + "/z");
    erwartet_ordner.insert(erwartet_ordner.begin(), rel);
    p /= "d";
    rel += "/d";
  }
  Liste erwartet = erwartet_vor;
  erwartet.insert(erwartet.end(), erwartet_nach.begin(), erwartet_nach.end());

  const Erfassung e = korvane::quellen_erfassen({s("q")}, {}, true, Ablage::ordnername);
  EXPECT_EQ(ziele(e), erwartet);
  EXPECT_EQ(e.ordner, erwartet_ordner);
  EXPECT_EQ(e.zaehler.ordner, static_cast<std::uint64_t>(tiefe + 1));
  EXPECT_TRUE(e.probleme.empty());
}

// What the unreadable-folder scan yields, as text (it may come from a child process).
std::string beschreibung(const Erfassung& e) {
  std::string s;
  for (const auto& p : probleme(e)) s += p + "\n";
  for (const auto& z : ziele(e)) s += "datei " + z + "\n";
  for (const auto& o : e.ordner) s += "ordner " + o + "\n";
  for (const auto& q : e.quellen) s += std::string("vollstaendig ") + (q.vollstaendig ? "ja" : "nein") + "\n";
  s += "ordnerzahl " + std::to_string(e.zaehler.ordner) + "\n";
  return s;
}

TEST_F(Scan, UnreadableSubfolder) {
  datei_schreiben(t / "q/a.txt", "a");
  datei_schreiben(t / "q/zu/geheim.txt", "g");
  datei_schreiben(t / "q/zz.txt", "z");
  fs::permissions(t / "q/zu", fs::perms::none);
  const auto scannen = [&] { return beschreibung(korvane::quellen_erfassen({s("q")}, {}, true, Ablage::ordnername)); };

  std::string ergebnis;
  if (::geteuid() != 0) {
    ergebnis = scannen();
  } else {
    // Root reads every folder: scan as an unprivileged user in a child process.
    fs::permissions(t, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    int rohr[2];
    ASSERT_EQ(::pipe(rohr), 0);
    const pid_t kind = ::fork();
    ASSERT_GE(kind, 0);
    if (kind == 0) {
      ::close(rohr[0]);
      std::string aus;
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) aus = "SKIP cannot switch to uid 65534";
      else aus = scannen();
      (void)!::write(rohr[1], aus.data(), aus.size());
      ::_exit(0);
    }
    ::close(rohr[1]);
    char puffer[4096];
    for (ssize_t n; (n = ::read(rohr[0], puffer, sizeof puffer)) > 0;) ergebnis.append(puffer, static_cast<std::size_t>(n));
    ::close(rohr[0]);
    int status = 0;
    ::waitpid(kind, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (ergebnis.starts_with("SKIP")) GTEST_SKIP() << ergebnis.substr(5);
  }
  EXPECT_EQ(ergebnis, "kein_zugriff " + s("q/zu") +
                          "\n"
                          "datei q/a.txt\n"
                          "datei q/zz.txt\n"
                          "ordner q\n"
                          "vollstaendig nein\n"
                          "ordnerzahl 2\n");
}

}  // namespace
