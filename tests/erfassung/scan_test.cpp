// The source scan over real temporary trees.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korvane/erfassung/erfassung.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/text.hpp"
#include "testhilfe.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::Ablage;
using korvane::Erfassung;
using korvane::Problemart;
using korvane::test::datei_schreiben;
using Liste = std::vector<std::string>;

// Gathers each file's target path in the order the scan produced it, so that the comparisons below
// check the order as well as the set.
Liste ziele(const Erfassung& e) {
  Liste l;
  for (const auto& d : e.dateien) l.push_back(d.ziel_relativ);
  return l;
}

// Turns a problem kind into its enum name so that expected problems can be written as text; "?" is
// returned only for a value outside the three listed kinds.
std::string art_name(Problemart a) {
  switch (a) {
    case Problemart::quelle_fehlt: return "quelle_fehlt";
    case Problemart::verknuepfung: return "verknuepfung";
    case Problemart::kein_zugriff: return "kein_zugriff";
  }
  return "?";
}

// One "kind path" entry per problem, in the order the scan reported them.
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
  // Builds the absolute native path of a name under the canonical temporary folder; the result is
  // what the scan is expected to report for sources and problems.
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
  // The file link, the folder link and the dangling link below are not followed; each is reported
  // as a verknuepfung problem, as the list checked further down shows.
  fs::create_symlink(t / "quelle/a.txt", t / "quelle/link_datei");
  fs::create_symlink(t / "quelle/sub", t / "quelle/link_ordner");
  fs::create_symlink(t / "nichts", t / "quelle/link_tot");
  // A FIFO inside a source folder is reported the same way as a link and never read.
  ASSERT_EQ(::mkfifo(s("quelle/fifo").c_str(), 0644), 0);
  datei_schreiben(t / "quelle" / roh, "12345");
  datei_schreiben(t / "einzel.log", "einzeln");
  // A link given directly as a source is reported rather than followed, so its target is scanned
  // only once, through "quelle".
  fs::create_symlink(t / "quelle", t / "link_quelle");
  // A known modification time: 2021-01-01 00:00:00.5 UTC.
  const auto zeit = std::chrono::sys_seconds(std::chrono::seconds(1609459200)) + std::chrono::milliseconds(500);
  // Sets the time whose tick value is checked for a.txt below.
  fs::last_write_time(t / "quelle/a.txt", std::chrono::file_clock::from_sys(zeit));

  const Liste quellen = {s("einzel.log"), s("fehlt"), s("link_quelle"), s("quelle")};
  // Filter "*.md" and "*.txt" with empty folders kept; "fehlt" does not exist and "link_quelle" is
  // a link, so only two of the four sources are scanned.
  const Erfassung e = korvane::quellen_erfassen(quellen, {"*.md", "*.txt"}, true, Ablage::ordnername);

  EXPECT_EQ(ziele(e), (Liste{"einzel.log", "quelle/a.txt", "quelle/sub/c.txt", "quelle/" + roh}))
      << "a chosen file is taken whatever the filter says";
  ASSERT_EQ(e.dateien.size(), 4u);
  EXPECT_EQ(e.dateien[0].quelle, s("einzel.log"));
  EXPECT_EQ(e.dateien[1].quelle, s("quelle/a.txt"));
  EXPECT_EQ(e.dateien[1].groesse, 3u);
  // Times are 100-nanosecond ticks since 1601: 1609459200 s × 10,000,000 plus 0.5 s = 5,000,000
  // ticks, plus the fixed offset from 1601 to 1970.
  EXPECT_EQ(e.dateien[1].geaendert, 1609459200ULL * 10000000 + 5000000 + korvane::plattform::TICKS_1601_BIS_1970);
  EXPECT_EQ(e.dateien[3].quelle, s("quelle/" + roh)) << "raw bytes, not the lossy text";
  for (const auto& d : e.dateien) EXPECT_TRUE(d.geaendert.has_value());

  // Folders after their content; a folder of filtered-out files is left out,
  // one holding only empty folders is kept.
  EXPECT_EQ(e.ordner, (Liste{"quelle/nur_leer/e1", "quelle/nur_leer/e2", "quelle/nur_leer",
                                     "quelle/sub/tief", "quelle/sub", "quelle"}));
  // Only folders with no entries at all count as empty; nur_leer holds two folders, so it appears
  // in ordner but not here.
  EXPECT_EQ(e.leere_ordner, (Liste{"quelle/nur_leer/e1", "quelle/nur_leer/e2", "quelle/sub/tief"}));

  // Problems with the sources themselves come first, in source order; then those found inside
  // "quelle", in sorted name order: fifo, link_datei, link_ordner, link_tot.
  EXPECT_EQ(probleme(e), (Liste{"quelle_fehlt " + s("fehlt"), "verknuepfung " + s("link_quelle"),
                                "verknuepfung " + s("quelle/fifo"), "verknuepfung " + s("quelle/link_datei"),
                                "verknuepfung " + s("quelle/link_ordner"), "verknuepfung " + s("quelle/link_tot")}));

  // The missing source and the link source leave no entry here, only a problem.
  ASSERT_EQ(e.quellen.size(), 2u);
  EXPECT_EQ(e.quellen[0].quelle, s("einzel.log"));
  EXPECT_EQ(e.quellen[0].ziel_relativ.native(), "einzel.log");
  EXPECT_FALSE(e.quellen[0].ist_ordner);
  EXPECT_TRUE(e.quellen[0].vollstaendig);
  EXPECT_EQ(e.quellen[1].quelle, s("quelle"));
  EXPECT_EQ(e.quellen[1].ziel_relativ.native(), "quelle");
  EXPECT_TRUE(e.quellen[1].ist_ordner);
  EXPECT_TRUE(e.quellen[1].vollstaendig);

  // Seven folders are visited: quelle, sub, tief, nur_gefiltert, nur_leer, e1 and e2, including
  // nur_gefiltert, which is left out of ordner. Bytes: 7 (einzel.log) + 3 + 4 + 5.
  EXPECT_EQ(e.zaehler, (korvane::Zaehler{.ordner = 7, .dateien = 4, .bytes = 7 + 3 + 4 + 5}));

  // Without a filter every file is taken, and the folder of .log files is kept.
  const Erfassung alle = korvane::quellen_erfassen({s("quelle")}, {}, false, Ablage::ordnername);
  // Names sort by their bytes, so the name starting with 0xFF comes last.
  EXPECT_EQ(ziele(alle), (Liste{"quelle/a.txt", "quelle/b.log", "quelle/nur_gefiltert/x.log", "quelle/sub/c.txt",
                                "quelle/" + roh}));
  // With empty folders off, sub/tief and nur_leer (holding only empty folders) are left out, but
  // the counter would still count them.
  EXPECT_EQ(alle.ordner, (Liste{"quelle/nur_gefiltert", "quelle/sub", "quelle"}));
  EXPECT_TRUE(alle.leere_ordner.empty());
}

TEST_F(Scan, EmptySourceFolder) {
  fs::create_directories(t / "leer");
  // With empty folders kept, the empty source is itself both an empty folder and a recorded
  // folder.
  const Erfassung mit = korvane::quellen_erfassen({s("leer")}, {}, true, Ablage::ordnername);
  EXPECT_EQ(mit.leere_ordner, Liste{"leer"});
  EXPECT_EQ(mit.ordner, Liste{"leer"});
  EXPECT_EQ(mit.zaehler.ordner, 1u);

  // Without them the source is still counted and listed among the sources, but no folder is
  // recorded.
  const Erfassung ohne = korvane::quellen_erfassen({s("leer")}, {}, false, Ablage::ordnername);
  EXPECT_TRUE(ohne.leere_ordner.empty());
  EXPECT_TRUE(ohne.ordner.empty());
  EXPECT_EQ(ohne.zaehler.ordner, 1u);
  ASSERT_EQ(ohne.quellen.size(), 1u);
  EXPECT_TRUE(ohne.quellen[0].ist_ordner);

  // Under the full path, the place is the path without its leading '/'.
  const Erfassung voll = korvane::quellen_erfassen({s("leer")}, {}, true, Ablage::voller_pfad);
  ASSERT_EQ(voll.quellen.size(), 1u);
  // For example, "/tmp/x/leer" is placed at "tmp/x/leer".
  EXPECT_EQ(voll.quellen[0].ziel_relativ.native(), s("leer").substr(1));
  EXPECT_EQ(voll.ordner, Liste{s("leer").substr(1)});
}

TEST_F(Scan, SourceThatIsAFifoIsNeverOpened) {
  // Opening a FIFO for reading blocks until a writer appears, so a scan that opened it would hang
  // this test.
  ASSERT_EQ(::mkfifo(s("fifo").c_str(), 0644), 0);
  const Erfassung e = korvane::quellen_erfassen({s("fifo")}, {}, true, Ablage::ordnername);
  EXPECT_EQ(probleme(e), Liste{"verknuepfung " + s("fifo")});
  EXPECT_TRUE(e.dateien.empty());
  EXPECT_TRUE(e.quellen.empty());
}

// Deeper than any sensible recursion budget; the order must still be that of
// a recursive walk: at every level the file "a", the folder "d", the file "z".
TEST_F(Scan, DeepTreeKeepsRecursiveOrder) {
  // Levels 0 to 250 give 251 folders in all.
  constexpr int tiefe = 250;
  fs::path p = t / "q";
  std::string rel = "q";
  Liste erwartet_vor, erwartet_nach, erwartet_ordner;
  // For a depth of 1 the expected files are q/a, q/d/a, q/d/z, q/z and the folders q/d, q. Every
  // "a" comes before the deeper level, every "z" after it, so each "z" and each folder is put at
  // the front of its list.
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

  // The files are empty, and they are still taken because no filter is set.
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
  // One line per scanned source, telling whether it was read completely.
  for (const auto& q : e.quellen) s += std::string("vollstaendig ") + (q.vollstaendig ? "ja" : "nein") + "\n";
  s += "ordnerzahl " + std::to_string(e.zaehler.ordner) + "\n";
  return s;
}

// What `arbeit` returns, computed as user 65534 in a child process when this
// runs as root (root reads every folder); none when that user cannot be had.
std::optional<std::string> ohne_vorrechte(const fs::path& t, const std::function<std::string()>& arbeit) {
  // Only root needs the switch; any other user already lacks the rights being tested.
  if (::geteuid() != 0) return arbeit();
  // Lets others list and enter t itself, so that user 65534 can reach the tree below it.
  fs::permissions(t, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  int rohr[2];
  // A failed pipe or fork yields none, which the callers treat as a reason to skip.
  if (::pipe(rohr) != 0) return std::nullopt;
  const pid_t kind = ::fork();
  if (kind < 0) return std::nullopt;
  if (kind == 0) {
    ::close(rohr[0]);
    std::string aus;
    // The group must be changed first, because after setuid to a user other than root the process
    // may no longer change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) aus = "SKIP";
    else aus = "OK" + arbeit();
    // Writes in a loop because a write may take only part of the text; on an error the rest is
    // dropped, and the parent then sees a missing or short "OK" text. The child then leaves
    // through _exit, which skips atexit handlers and stdio flushing, so the forked copy of the
    // test framework reports nothing.
    for (std::size_t n = 0; n < aus.size();) {
      const ssize_t w = ::write(rohr[1], aus.data() + n, aus.size() - n);
      if (w <= 0) break;
      n += static_cast<std::size_t>(w);
    }
    ::_exit(0);
  }
  ::close(rohr[1]);
  std::string ergebnis;
  char puffer[4096];
  // Reads until end of file, which comes only once the child has exited; this is why the parent
  // closes its own write end before reading.
  for (ssize_t n; (n = ::read(rohr[0], puffer, sizeof puffer)) > 0;) ergebnis.append(puffer, static_cast<std::size_t>(n));
  ::close(rohr[0]);
  int status = 0;
  ::waitpid(kind, &status, 0);
  // The "OK" prefix tells a finished run apart from "SKIP" and from a child that wrote nothing;
  // the two characters are stripped from the result.
  if (!WIFEXITED(status) || !ergebnis.starts_with("OK")) return std::nullopt;
  return ergebnis.substr(2);
}

TEST_F(Scan, UnreadableSubfolder) {
  datei_schreiben(t / "q/a.txt", "a");
  datei_schreiben(t / "q/zu/geheim.txt", "g");
  datei_schreiben(t / "q/zz.txt", "z");
  // No rights at all, so the unprivileged scan cannot open q/zu.
  fs::permissions(t / "q/zu", fs::perms::none);
  const auto ergebnis = ohne_vorrechte(
      t, [&] { return beschreibung(korvane::quellen_erfassen({s("q")}, {}, true, Ablage::ordnername)); });
  if (!ergebnis) GTEST_SKIP() << "cannot switch to uid 65534";
  // The unreadable folder still counts (ordnerzahl 2) but is not recorded, its content is missing,
  // and the source is marked incomplete.
  EXPECT_EQ(*ergebnis, "kein_zugriff " + s("q/zu") +
                           "\n"
                           "datei q/a.txt\n"
                           "datei q/zz.txt\n"
                           "ordner q\n"
                           "vollstaendig nein\n"
                           "ordnerzahl 2\n");
}

// Everything a scan yields, one line per item, for comparing two scans.
std::string alles(const Erfassung& e) {
  std::string s;
  // Permission bits are printed in octal; a missing time or mode is printed as "-".
  for (const auto& d : e.dateien)
    s += "datei " + d.quelle + " > " + d.ziel_relativ + " " + std::to_string(d.groesse) + " " +
         (d.geaendert ? std::to_string(*d.geaendert) : "-") + " " + (d.rechte ? fmt::format("{:o}", *d.rechte) : "-") +
         "\n";
  // ordnerrechte runs parallel to ordner; a missing entry shows as "-", so a shorter list shows up
  // in the comparison.
  for (std::size_t i = 0; i < e.ordner.size(); ++i)
    s += "ordner " + e.ordner[i] + " " +
         (i < e.ordnerrechte.size() ? fmt::format("{:o}", e.ordnerrechte[i]) : std::string("-")) + "\n";
  for (const auto& o : e.leere_ordner) s += "leer " + o + "\n";
  for (const auto& q : e.quellen)
    s += "quelle " + q.quelle.native() + " > " + q.ziel_relativ.native() + (q.ist_ordner ? " ordner" : " datei") +
         (q.vollstaendig ? " ganz" : " unvollstaendig") + "\n";
  for (const auto& p : probleme(e)) s += "problem " + p + "\n";
  s += "zaehler " + std::to_string(e.zaehler.ordner) + " " + std::to_string(e.zaehler.dateien) + " " +
       std::to_string(e.zaehler.bytes) + "\n";
  return s;
}

// The scan written the plainest way: recursion, one folder at a time, with
// POSIX calls only. Sources are folders or files given by their last name.
class Referenz {
 public:
  Referenz(std::vector<std::string> filter, bool leere_ordner) : filter_(std::move(filter)), leere_(leere_ordner) {}

  // Sources are examined with lstat, so a link given as a source is never followed. The target
  // name is the text after the last '/' (for example "/x/q" gives "q"); with no slash, rfind gives
  // npos and npos + 1 wraps to 0, so the whole string is used. Results build up in e_, so each
  // object is meant for one call.
  Erfassung erfassen(const Liste& quellen) {
    for (const std::string& q : quellen) {
      const std::string ziel = q.substr(q.rfind('/') + 1);
      struct stat st {};
      if (::lstat(q.c_str(), &st) != 0) {
        e_.probleme.push_back({Problemart::quelle_fehlt, q});
      } else if (S_ISDIR(st.st_mode)) {
        bool vollstaendig = true;
        ordner(q, ziel, vollstaendig);
        e_.quellen.push_back({q, ziel, true, vollstaendig});
      } else if (S_ISREG(st.st_mode)) {
        datei(q, ziel, st);
        e_.quellen.push_back({q, ziel, false, true});
      } else {
        e_.probleme.push_back({Problemart::verknuepfung, q});
      }
    }
    return e_;
  }

 private:
  // Returns whether this folder was recorded in e_.ordner. Every folder entered is counted,
  // including one that cannot be opened. A failed opendir marks the whole source incomplete and
  // reports the lossy form of the path.
  bool ordner(const std::string& q, const std::string& z, bool& vollstaendig) {
    e_.zaehler.ordner += 1;
    DIR* d = ::opendir(q.c_str());
    if (!d) {
      vollstaendig = false;
      e_.probleme.push_back({Problemart::kein_zugriff, korvane::text::verlustbehaftet(q)});
      return false;
    }
    Liste namen;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") namen.push_back(n);
    }
    ::closedir(d);
    // An empty folder is recorded, both as empty and as a folder, only when empty folders are
    // wanted; otherwise its parent gains nothing from it.
    if (namen.empty()) {
      if (!leere_) return false;
      e_.leere_ordner.push_back(z);
      ordner_aufnehmen(q, z);
      return true;
    }
    // Sorting by bytes fixes the order that the scan under test must reproduce, whatever order
    // readdir returned.
    std::sort(namen.begin(), namen.end());
    bool inhalt = false;
    for (const std::string& n : namen) {
      const std::string pq = q + "/" + n;
      const std::string pz = z + "/" + n;
      struct stat st {};
      // An entry that vanished between readdir and lstat is skipped without a problem.
      if (::lstat(pq.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // The recursion finishes before this folder is recorded at the end, which puts every
        // folder after its content.
        if (ordner(pq, pz, vollstaendig)) inhalt = true;
      } else if (S_ISREG(st.st_mode)) {
        // Patterns are matched against the last name only, and an empty filter takes every regular
        // file.
        if (filter_.empty() ||
            std::any_of(filter_.begin(), filter_.end(), [&](const std::string& m) { return korvane::muster_passt(m, n); })) {
          datei(pq, pz, st);
          inhalt = true;
        }
      } else {
        // Links, FIFOs, sockets and devices all land here as verknuepfung.
        e_.probleme.push_back({Problemart::verknuepfung, korvane::text::verlustbehaftet(pq)});
      }
    }
    // A folder is kept only when some file below it was taken or an empty subfolder was recorded;
    // a folder of filtered-out files is dropped.
    if (inhalt) ordner_aufnehmen(q, z);
    return inhalt;
  }

  void ordner_aufnehmen(const std::string& q, const std::string& z) {
    struct stat st {};
    ::lstat(q.c_str(), &st);
    e_.ordner.push_back(z);
    // 07777 keeps the permission bits together with the setuid, setgid and sticky bits.
    e_.ordnerrechte.push_back(static_cast<std::uint32_t>(st.st_mode & 07777));
  }

  void datei(const std::string& q, const std::string& z, const struct stat& st) {
    // For example, 1 s and 500,000,000 ns give 10,000,000 + 5,000,000 ticks before the 1601 offset
    // is added.
    const auto zeit = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 10000000 +
                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100 + korvane::plattform::TICKS_1601_BIS_1970;
    e_.dateien.push_back(
        {q, z, static_cast<std::uint64_t>(st.st_size), zeit, static_cast<std::uint32_t>(st.st_mode & 07777)});
    e_.zaehler.dateien += 1;
    e_.zaehler.bytes += static_cast<std::uint64_t>(st.st_size);
  }

  // Patterns, of which any one matching is enough.
  Liste filter_;
  // Whether empty folders are recorded.
  bool leere_;
  // The result built up across all calls of erfassen.
  Erfassung e_;
};

// Many folders of very different sizes, wide and deep, with unreadable
// folders, links and FIFOs in between: whatever order the folders are
// listed in behind the scenes, the scan yields exactly what a plain
// recursive walk does, every time.
TEST_F(Scan, ManyFoldersGiveTheSameResultAsASequentialWalk) {
  // A fixed seed keeps the random tree the same on every run.
  std::mt19937 zufall(7);
  // Yields 0 to bis inclusive.
  const auto zahl = [&](int bis) { return static_cast<int>(zufall() % static_cast<unsigned>(bis + 1)); };
  // The names mix upper and lower case, a space, punctuation and escaped non-ASCII bytes, so that
  // byte order, filters and lossy text all take part.
  const Liste namen = {"a", "B", "b.log", "x.abc", "\xC3\xA4", "\xFF\xFE", "_", "~z", "1.txt", "a b"};
  // Creates the folder and then `anzahl` files whose names cycle through the list plus their
  // index, each holding 0 to 50 bytes.
  const auto dateien = [&](const fs::path& o, int anzahl) {
    fs::create_directories(o);
    for (int i = 0; i < anzahl; ++i)
      datei_schreiben(o / (namen[static_cast<std::size_t>(i) % namen.size()] + std::to_string(i)),
                      std::string(static_cast<std::size_t>(zahl(50)), 'x'));
  };
  // Wide: more folders in one than the scan lists ahead.
  for (int i = 0; i < 300; ++i) {
    const fs::path o = t / "q" / "breit" / (namen[static_cast<std::size_t>(i) % namen.size()] + std::to_string(i));
    // One folder in four stays empty. About one in five gets a subfolder, and about one in ten
    // gets a chain of two empty folders.
    dateien(o, zahl(3) == 0 ? 0 : zahl(25));
    if (zahl(4) == 0) dateien(o / "unter", zahl(5));
    if (zahl(9) == 0) fs::create_directories(o / "leer" / "leerer");
  }
  dateien(t / "q" / "breit" / "viele", 400);
  // Deep: every level a file before and after the next level.
  fs::path tief = t / "q" / "tief";
  // Each level holds two files and zz.abc and then the next folder d0 to d39; the deepest folder
  // is created empty at the end.
  for (int i = 0; i < 40; ++i) {
    dateien(tief, 2);
    datei_schreiben(tief / "zz.abc", "z");
    tief /= "d" + std::to_string(i);
  }
  fs::create_directories(tief);
  // Unreadable folders in the middle, some with content.
  std::string tief_zu = "q/tief";
  // Builds q/tief/d0/…/d29, an unreadable level well inside the deep chain.
  for (int i = 0; i < 30; ++i) tief_zu += "/d" + std::to_string(i);
  const Liste unlesbar = {"q/breit/a0", "q/breit/a b149", "q/breit/_226/unter", tief_zu};
  for (const std::string& zu : unlesbar) {
    // Creates the folders that the random loop may have left out, and gives each one content that
    // then stays unread.
    fs::create_directories(t / zu);
    datei_schreiben(t / zu / "drin", "d");
  }
  // A link back to the scanned tree would loop if it were followed.
  fs::create_symlink(t / "q", t / "q/breit/B1/link_ordner");
  fs::create_symlink("nirgends", t / "q/tief/d0/link_tot");
  ASSERT_EQ(::mkfifo(s("q/breit/viele/fifo").c_str(), 0644), 0);
  dateien(t / "r", 3);
  datei_schreiben(t / "einzeln.dat", "e");

  const Liste quellen = {s("einzeln.dat"), s("fehlt"), s("q"), s("r")};
  const auto vergleichen = [&](const Liste& filter, bool leere_ordner) {
    // Rights are removed only around the run and restored to owner rights once the child is done.
    for (const std::string& zu : unlesbar) fs::permissions(t / zu, fs::perms::none);
    const auto ergebnis = ohne_vorrechte(t, [&] {
      std::string aus = alles(Referenz(filter, leere_ordner).erfassen(quellen));
      // Several times: the helpers' timing differs from run to run.
      for (int i = 0; i < 3; ++i) aus += "\n----\n" + alles(korvane::quellen_erfassen(quellen, filter, leere_ordner, Ablage::ordnername));
      return aus;
    });
    for (const std::string& zu : unlesbar) fs::permissions(t / zu, fs::perms::owner_all);
    if (!ergebnis) return false;
    std::vector<std::string> teile;
    // Splits at each separator; when none is left, substr with npos takes the rest. The step of 6
    // is the separator's length.
    for (std::size_t von = 0;;) {
      const std::size_t bis = ergebnis->find("\n----\n", von);
      teile.push_back(ergebnis->substr(von, bis - von));
      if (bis == std::string::npos) break;
      von = bis + 6;
    }
    // The reference walk plus the three scans.
    EXPECT_EQ(teile.size(), 4u);
    // Checks that the reference really met the unreadable folder, which shows that the run was
    // without root rights.
    EXPECT_NE(teile[0].find("problem kein_zugriff " + s("q/breit/a b149")), std::string::npos) << "the tree as meant";
    for (std::size_t i = 1; i < teile.size(); ++i) EXPECT_EQ(teile[i], teile[0]) << "scan " << i;
    return true;
  };
  // The first comparison also decides whether the switch to uid 65534 works, so the second one's
  // result is not needed.
  if (!vergleichen({}, true)) GTEST_SKIP() << "cannot switch to uid 65534";
  // The filters take ".abc" files, one-character stems and any name containing "1", with empty
  // folders left out.
  vergleichen({"*.abc", "?.*", "*1*"}, false);
}

}  // namespace
