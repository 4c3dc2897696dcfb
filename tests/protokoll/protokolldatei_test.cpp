// Log files: names, creation that never follows or empties anything,
// writing entry by entry, and reading back.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvane/protokoll/protokollschreiber.hpp"
#include "testhilfe.hpp"

using korvane::Datenordner;
using korvane::Dateiergebnis;
using korvane::Eintrag;
using korvane::Ergebnis;
using korvane::Meldung;
using korvane::Protokollschreiber;
using korvane::Vorgang;
using korvane::eintrag_als_zeile;
using korvane::test::TempOrdner;
using korvane::test::datei_lesen;
using korvane::test::datei_schreiben;
using std::string;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t ZEITPUNKT = 1709296496;  // 2024-03-01 12:34:56 UTC (tests run with TZ=UTC)
// ZEITPUNKT as year, month, day, dash, hour, minute, second; every expected log name starts with
// it.
const string STEMPEL = "20240301-123456";

// A start, two file results and an end whose sums match them: one copied, one error, one folder
// and 12 bytes.
const std::vector<Eintrag> EINTRAEGE = {
    Eintrag::Start{"2024-03-01T12:34:56+00:00", {"p1", "Fotos"}, "2.0.0", Vorgang::sicherung},
    Eintrag::Datei{"2024-03-01T12:34:57+00:00", Dateiergebnis::kopiert, "/q/a.txt", 12, std::nullopt},
    Eintrag::Datei{"2024-03-01T12:34:58+00:00", Dateiergebnis::fehler, "/q/b.txt", std::nullopt,
                   Meldung::neu("datei.kein_zugriff")},
    Eintrag::Ende{"2024-03-01T12:35:00+00:00", Ergebnis::teilweise, {1, 0, 0, 0, 1, 1, 12}, 4000,
                  std::nullopt},
};

// The exact file content after the first anzahl entries have been written, one line plus LF each;
// anzahl must not exceed EINTRAEGE.size().
string zeilen(std::size_t anzahl) {
  string s;
  for (std::size_t i = 0; i < anzahl; ++i) s += eintrag_als_zeile(EINTRAEGE[i]) + "\n";
  return s;
}

// A failed read is recorded as a test failure but still returns an empty vector, so the caller's
// comparison runs and reports too.
std::vector<Eintrag> lesen(const fs::path& p) {
  auto e = korvane::protokoll_lesen(p);
  EXPECT_TRUE(e.has_value()) << p;
  return e.value_or(std::vector<Eintrag>{});
}

}  // namespace

// Within one second the first name is the bare stamp and later ones get "-2", "-3" before the
// underscore. An empty id is written as "ohne-id", and anlegen creates the missing data and log
// folders.
TEST(Protokolldatei, NamesWithinOneSecondGetCounters) {
  TempOrdner t;
  const Datenordner daten(t.pfad() / "daten");  // neither it nor "protokolle" exists yet
  const fs::path ordner = t.pfad() / "daten" / "protokolle";
  const string erwartet[] = {STEMPEL + "_p1.jsonl", STEMPEL + "-2_p1.jsonl", STEMPEL + "-3_p1.jsonl"};
  // Keeping every writer open keeps its file in place, so each new name must differ from files
  // that are still in use.
  std::vector<Protokollschreiber> schreiber;  // all stay open
  for (const auto& name : erwartet) {
    schreiber.push_back(Protokollschreiber::anlegen(daten, "p1", ZEITPUNKT));
    EXPECT_TRUE(schreiber.back().offen());
    EXPECT_EQ(schreiber.back().pfad(), ordner / name);
  }
  const auto ohne_id = Protokollschreiber::anlegen(daten, "", ZEITPUNKT);
  EXPECT_EQ(ohne_id.pfad(), ordner / (STEMPEL + "_ohne-id.jsonl"));
  EXPECT_TRUE(fs::is_regular_file(ohne_id.pfad()));

  // With the real clock too: never the same file twice.
  const auto a = Protokollschreiber::anlegen(daten, "p2");
  const auto b = Protokollschreiber::anlegen(daten, "p2");
  // Two writers made back to back with the real clock can fall in the same second, so their paths
  // may differ only by the counter.
  EXPECT_TRUE(a.offen() && b.offen());
  EXPECT_NE(a.pfad(), b.pfad());
  EXPECT_EQ(a.pfad().parent_path(), ordner);
}

// Whatever holds the candidate's name (a folder, a link to another file, a
// dangling link, another run's log) is left alone; the counter goes on.
TEST(Protokolldatei, TakenNameIsNeverFollowedOrEmptied) {
  // The four things that can already hold the first candidate name: a folder, a link to a file, a
  // dangling link, and a finished log.
  enum class Belegt { ordner, link_auf_datei, link_ins_leere, fremdes_protokoll };
  for (const auto belegt : {Belegt::ordner, Belegt::link_auf_datei, Belegt::link_ins_leere,
                            Belegt::fremdes_protokoll}) {
    SCOPED_TRACE(static_cast<int>(belegt));
    TempOrdner t;
    // The writer is given the temp folder as its data folder, so logs go into this "protokolle"
    // folder.
    const fs::path ordner = t / "protokolle";
    const fs::path name = ordner / (STEMPEL + "_p1.jsonl");
    const fs::path fremd = t / "fremd.txt";
    fs::create_directories(ordner);
    // Content that must survive the run; a writer that followed the link and emptied its target
    // would change it.
    datei_schreiben(fremd, "wertvoll");
    switch (belegt) {
      case Belegt::ordner: fs::create_directory(name); break;
      case Belegt::link_auf_datei: fs::create_symlink(fremd, name); break;
      case Belegt::link_ins_leere: fs::create_symlink(t / "neu.txt", name); break;
      case Belegt::fremdes_protokoll: datei_schreiben(name, zeilen(1)); break;
    }

    auto s = Protokollschreiber::anlegen(Datenordner(t.pfad()), "p1", ZEITPUNKT);
    ASSERT_TRUE(s.offen());
    // The taken name is skipped, never opened, so the writer ends up on the "-2" name in every
    // case.
    EXPECT_EQ(s.pfad(), ordner / (STEMPEL + "-2_p1.jsonl"));
    s.schreiben(EINTRAEGE[0]);
    // The new file holds only the one line just written, so it was created empty and not appended
    // to.
    EXPECT_EQ(datei_lesen(s.pfad()), zeilen(1));

    EXPECT_EQ(datei_lesen(fremd), "wertvoll");
    // The dangling link's target must still not exist; following the link on open would have
    // created it.
    EXPECT_FALSE(fs::exists(t / "neu.txt"));
    if (belegt == Belegt::fremdes_protokoll) {
      EXPECT_EQ(datei_lesen(name), zeilen(1));
    }
    if (belegt == Belegt::ordner) {
      EXPECT_TRUE(fs::is_directory(name));
    }
  }
}

// A plain file named "protokolle" stops the log folder from being made; the writer is then not
// open but still reports the path it would have used.
TEST(Protokolldatei, NoLogWhenTheFolderIsAFile) {
  TempOrdner t;
  datei_schreiben(t / "protokolle", "x");
  auto s = Protokollschreiber::anlegen(Datenordner(t.pfad()), "p1", ZEITPUNKT);
  EXPECT_FALSE(s.offen());
  EXPECT_EQ(s.pfad(), t / "protokolle" / (STEMPEL + "_p1.jsonl"));
  for (const auto& e : EINTRAEGE) s.schreiben(e);  // does nothing, does not fail
  EXPECT_EQ(datei_lesen(t / "protokolle"), "x");
}

// The file is read after each schreiben without closing the writer, so every entry must reach the
// file as a whole line right away.
TEST(Protokolldatei, EachEntryIsOneLineInTheFileAtOnce) {
  TempOrdner t;
  auto s = Protokollschreiber::anlegen(Datenordner(t.pfad()), "p1", ZEITPUNKT);
  ASSERT_TRUE(s.offen());
  // A new log starts empty; nothing is written until the first entry.
  EXPECT_EQ(datei_lesen(s.pfad()), "");
  for (std::size_t i = 0; i < EINTRAEGE.size(); ++i) {
    s.schreiben(EINTRAEGE[i]);
    EXPECT_EQ(datei_lesen(s.pfad()), zeilen(i + 1));  // without closing or flushing
  }
  EXPECT_EQ(lesen(s.pfad()), EINTRAEGE);
}

// On POSIX, removing a name leaves an open descriptor writable, so the second entry goes to the
// unlinked file and no new file appears under the old name.
TEST(Protokolldatei, WritingGoesOnAfterTheFileVanished) {
  TempOrdner t;
  auto s = Protokollschreiber::anlegen(Datenordner(t.pfad()), "p1", ZEITPUNKT);
  s.schreiben(EINTRAEGE[0]);
  fs::remove(s.pfad());
  s.schreiben(EINTRAEGE[1]);  // the open file takes it; nothing fails
  EXPECT_FALSE(fs::exists(s.pfad()));
}

// The child writes three entries, reports over the pipe and then waits forever. SIGKILL cannot be
// caught, so nothing is flushed at exit, and the three lines must already be in the file.
TEST(Protokolldatei, RunKilledAfterThreeEntriesLeavesThem) {
  TempOrdner t;
  int rohr[2];
  ASSERT_EQ(::pipe(rohr), 0);
  const pid_t kind = ::fork();
  ASSERT_GE(kind, 0);
  if (kind == 0) {
    ::close(rohr[0]);
    auto s = Protokollschreiber::anlegen(Datenordner(t.pfad()), "p1", ZEITPUNKT);
    // If the child leaves early, its pipe write end closes and the parent's read gets 0, which
    // fails the assertion there.
    if (!s.offen()) ::_exit(1);
    for (std::size_t i = 0; i < 3; ++i) s.schreiben(EINTRAEGE[i]);
    const char fertig = '3';
    // The byte is sent only after all three schreiben calls have returned, so the parent kills the
    // child no earlier than that.
    if (::write(rohr[1], &fertig, 1) != 1) ::_exit(2);
    for (;;) ::pause();  // the end entry never comes
  }
  ::close(rohr[1]);
  char gelesen = 0;
  ASSERT_EQ(::read(rohr[0], &gelesen, 1), 1);
  ::close(rohr[0]);
  ASSERT_EQ(::kill(kind, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(kind, &status, 0), kind);
  // Checks that the child died of the signal and did not exit on its own after writing more.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The child used the same ZEITPUNKT in a fresh folder, so its log got the bare stamp name.
  const auto eintraege = lesen(t / "protokolle" / (STEMPEL + "_p1.jsonl"));
  EXPECT_EQ(eintraege, std::vector<Eintrag>(EINTRAEGE.begin(), EINTRAEGE.begin() + 3));
}

// CR LF, a missing final LF and blank lines are accepted, and unreadable lines are skipped. A line
// that is not UTF-8 stops reading altogether, and a leading byte order mark is not stripped, so it
// spoils the first line.
TEST(Protokolldatei, ReadingFiles) {
  const string z0 = eintrag_als_zeile(EINTRAEGE[0]);
  const string z1 = eintrag_als_zeile(EINTRAEGE[1]);
  const string z3 = eintrag_als_zeile(EINTRAEGE[3]);
  struct Fall {
    const char* wozu;
    string inhalt;
    std::vector<Eintrag> erwartet;
  };
  // In the cut-short case the first 20 bytes of z1 run straight into a full z1, making one
  // unreadable line, so EINTRAEGE[1] is lost too.
  const Fall faelle[] = {
      {"empty file", "", {}},
      {"LF", z0 + "\n" + z1 + "\n", {EINTRAEGE[0], EINTRAEGE[1]}},
      {"CR LF", z0 + "\r\n" + z1 + "\r\n", {EINTRAEGE[0], EINTRAEGE[1]}},
      {"last line without LF", z0 + "\n" + z1, {EINTRAEGE[0], EINTRAEGE[1]}},
      {"last line without LF after CR LF", z0 + "\r\n" + z1, {EINTRAEGE[0], EINTRAEGE[1]}},
      {"empty and blank lines", "\n" + z0 + "\n\r\n  \n" + z1 + "\n\n", {EINTRAEGE[0], EINTRAEGE[1]}},
      {"damaged lines are skipped", z0 + "\n{\"art\":\"datei\"}\nx\n" + z3 + "\n", {EINTRAEGE[0], EINTRAEGE[3]}},
      {"a cut-short line spoils only itself", z0 + "\n" + z1.substr(0, 20) + z1 + "\n" + z3,
       {EINTRAEGE[0], EINTRAEGE[3]}},
      {"a line that is not UTF-8 ends reading", z0 + "\n" + z1 + "\xFF\n" + z3 + "\n", {EINTRAEGE[0]}},
      {"a byte order mark makes the first line unreadable", "\xEF\xBB\xBF" + z0 + "\n" + z1,
       {EINTRAEGE[1]}},
  };
  // One file is rewritten for each case, so every case reads only its own content.
  TempOrdner t;
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.wozu);
    datei_schreiben(t / "l.jsonl", f.inhalt);
    EXPECT_EQ(lesen(t / "l.jsonl"), f.erwartet);
  }
}

// Lines longer than the read buffer, and a source that hands out a few bytes
// at a time, give the same entries.
TEST(Protokolldatei, LinesAcrossBufferBoundaries) {
  std::vector<Eintrag> erwartet;
  string inhalt;
  // Each line is longer than laenge by the fixed JSON around the path, and all lines end in CR LF.
  for (const std::size_t laenge : {1u, 8100u, 8192u, 20000u}) {
    erwartet.push_back(Eintrag::Datei{"z", Dateiergebnis::kopiert, string("/").append(laenge, 'a'), 1, std::nullopt});
    inhalt += eintrag_als_zeile(erwartet.back()) + "\r\n";
  }
  TempOrdner t;
  datei_schreiben(t / "l.jsonl", inhalt);
  EXPECT_EQ(lesen(t / "l.jsonl"), erwartet);

  // The source hands out at most happen bytes per call and returns 0 once inhalt is used up, which
  // the reader must take as the end.
  for (const std::size_t happen : {1u, 3u, 8191u}) {
    std::size_t pos = 0;
    const auto quelle = [&](std::span<char> p) -> std::expected<std::size_t, korvane::plattform::OsFehler> {
      // The third bound stops the copy at the end of inhalt, so pos never passes its size.
      const std::size_t n = std::min({happen, p.size(), inhalt.size() - pos});
      inhalt.copy(p.data(), n, pos);
      pos += n;
      return n;
    };
    EXPECT_EQ(korvane::eintraege_lesen(quelle), erwartet) << happen;
  }
}

TEST(Protokolldatei, ReadErrorEndsReadingWithWhatWasRead) {
  // The first read gives two whole lines and most of the third, the next fails.
  const string inhalt = zeilen(2) + eintrag_als_zeile(EINTRAEGE[3]) + "\n" + zeilen(1);
  // Two whole lines plus 30 bytes of the end line; that partial line must be dropped, not parsed.
  const std::size_t bis = zeilen(2).size() + 30;
  bool gelesen = false;
  const auto quelle = [&](std::span<char> p) -> std::expected<std::size_t, korvane::plattform::OsFehler> {
    // Every call after the first fails with EIO, so the last line of inhalt is never delivered.
    if (gelesen) return std::unexpected(korvane::plattform::OsFehler::aus_errno(EIO));
    gelesen = true;
    return inhalt.copy(p.data(), std::min(p.size(), bis));
  };
  EXPECT_EQ(korvane::eintraege_lesen(quelle),
            std::vector<Eintrag>(EINTRAEGE.begin(), EINTRAEGE.begin() + 2));
}

// Only a regular file is read; a FIFO named like a log never blocks.
TEST(Protokolldatei, OnlyRegularFilesAreOpened) {
  TempOrdner t;
  // A FIFO, a folder, a link to the FIFO and a missing file must all give no value instead of
  // being opened.
  ASSERT_EQ(::mkfifo((t / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directory(t / "ordner.jsonl");
  fs::create_symlink(t / "fifo.jsonl", t / "link.jsonl");
  for (const char* name : {"fifo.jsonl", "ordner.jsonl", "link.jsonl", "fehlt.jsonl"})
    EXPECT_FALSE(korvane::protokoll_lesen(t / name).has_value()) << name;

  // A link to a log is read like the log.
  datei_schreiben(t / "echt.jsonl", zeilen(2));
  // The link is followed to a regular file, so it is read like the file itself.
  fs::create_symlink(t / "echt.jsonl", t / "zeiger.jsonl");
  EXPECT_EQ(lesen(t / "zeiger.jsonl"), std::vector<Eintrag>(EINTRAEGE.begin(), EINTRAEGE.begin() + 2));
}
