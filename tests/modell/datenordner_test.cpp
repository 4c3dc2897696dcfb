/*
 * Tests Datenordner: how finden picks the data folder from the --daten argument and the
 * environment, the fixed names below that folder, the run lock taken by lauf_sperren, and the
 * atomar_speichern and mit_anhang helpers. Lock tests fork children through im_kindprozess and
 * read their exit codes, because a lock held here must look busy from another process as well as
 * from this one. Each folder case sets all four variables through its own test::Umgebung.
 * Permission tests give modes back before asserting, so the temporary tree stays removable.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../kopie/einhaengen.hpp"
#include "korvane/modell/datenordner.hpp"
#include "testhilfe.hpp"
#include "umgebung.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::TempOrdner;

// --- finding the data folder ----------------------------------------------

struct Ordnerfall {
  const char* name;
  std::optional<std::string> daten;  // --daten
  // Environment values in the order they are consulted; nullopt stands for a variable that is not
  // set, as in the "nothing set" case.
  std::optional<std::string> korvane_daten, appdata, xdg, home;
  // The expected native path, compared byte for byte, including non-UTF-8 bytes.
  std::string erwartet;
};

TEST(Datenordner, ReihenfolgeDerQuellen) {
  // Precedence shown by the cases: --daten, then KORVANE_DATEN, then APPDATA plus KOR_VANE, then
  // an absolute XDG_CONFIG_HOME plus KOR_VANE, then HOME plus .config/KOR_VANE, and last a bare
  // relative KOR_VANE. Empty values and a relative XDG_CONFIG_HOME fall through to the next
  // source, but an empty --daten means the working directory.
  const Ordnerfall faelle[] = {
      {"--daten wins", "x/y", "/k", "/a", "/x", "/h", "x/y"},
      {"--daten empty is the working directory", "", "/k", "/a", "/x", "/h", "."},
      {"KORVANE_DATEN", std::nullopt, "/k", "/a", "/x", "/h", "/k"},
      {"KORVANE_DATEN empty, APPDATA", std::nullopt, "", "/a", "/x", "/h", "/a/KOR_VANE"},
      {"APPDATA empty, XDG_CONFIG_HOME", std::nullopt, std::nullopt, "", "/x", "/h", "/x/KOR_VANE"},
      {"XDG_CONFIG_HOME relative is ignored", std::nullopt, std::nullopt, std::nullopt, "rel", "/h",
       "/h/.config/KOR_VANE"},
      {"HOME", std::nullopt, std::nullopt, std::nullopt, "", "/h", "/h/.config/KOR_VANE"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "KOR_VANE"},
      {"HOME empty", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "KOR_VANE"},
      {"raw bytes of KORVANE_DATEN", std::nullopt, "/tmp/d\xff", "/a", std::nullopt, "/h",
       "/tmp/d\xff"},
  };
  for (const auto& f : faelle) {
    test::Umgebung u;
    u.setzen("KORVANE_DATEN", f.korvane_daten);
    u.setzen("APPDATA", f.appdata);
    u.setzen("XDG_CONFIG_HOME", f.xdg);
    u.setzen("HOME", f.home);
    // Streaming f.name labels the failing case, since one test runs every case.
    EXPECT_EQ(Datenordner::finden(f.daten).pfad().native(), f.erwartet) << f.name;
  }
}

TEST(Datenordner, FesteEintraege) {
  // Every entry is a fixed name joined onto the folder path, so /d gives /d/settings.json.
  const Datenordner d(Pfad("/d"));
  EXPECT_EQ(d.einstellungsdatei(), Pfad("/d/settings.json"));
  EXPECT_EQ(d.profilordner(), Pfad("/d/profile"));
  EXPECT_EQ(d.protokollordner(), Pfad("/d/protokolle"));
  EXPECT_EQ(d.sprachordner(), Pfad("/d/sprachen"));
}

// --- run lock -------------------------------------------------------------

// Runs `arbeit` in a child process and returns its exit code.
template <typename F>
int im_kindprozess(F arbeit) {
  const pid_t pid = ::fork();
  // The child leaves with _exit, skipping the parent's exit handlers and gtest teardown; its
  // return value becomes the 0 to 255 exit status.
  if (pid == 0) ::_exit(arbeit());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports -1, which no test expects, so a crash fails the check.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0: locked, 1: "fehler.lauf_aktiv", 2: another error.
int sperrversuch(const Datenordner& d) {
  auto s = d.lauf_sperren();
  if (s) return 0;
  // Compares the whole Meldung against one built with no values, so only a bare fehler.lauf_aktiv
  // maps to 1.
  return s.error() == Meldung::neu("fehler.lauf_aktiv") ? 1 : 2;
}

TEST(Laufsperre, LegtOrdnerAnUndLaesstInhaltStehen) {
  TempOrdner t;
  // Three missing folder levels show that lauf_sperren creates the whole chain before making
  // lauf.sperre.
  const Datenordner neu(t / "a" / "b" / "c");
  {
    auto s = neu.lauf_sperren();
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(fs::is_regular_file(t / "a/b/c/lauf.sperre"));
  }
  const Datenordner alt(t / "alt");
  // An existing lock file with content: taking and dropping the lock must neither truncate nor
  // rewrite it, as the read-back below checks.
  test::datei_schreiben(t / "alt/lauf.sperre", "vorher");
  {
    auto s = alt.lauf_sperren();
    ASSERT_TRUE(s.has_value());
  }
  EXPECT_EQ(test::datei_lesen(t / "alt/lauf.sperre"), "vorher");
}

TEST(Laufsperre, ZweiterProzessWirdAbgewiesenBisZurFreigabe) {
  TempOrdner t;
  const Datenordner d(t.pfad());
  auto s = d.lauf_sperren();
  ASSERT_TRUE(s.has_value());
  // The child starts while the parent holds the lock, so it must get fehler.lauf_aktiv.
  EXPECT_EQ(im_kindprozess([&] { return sperrversuch(d); }), 1);
  // A second open file description in this process conflicts as well.
  EXPECT_EQ(sperrversuch(d), 1);
  // Only after freigeben may a new process take the lock.
  s->freigeben();
  EXPECT_EQ(im_kindprozess([&] { return sperrversuch(d); }), 0);
}

TEST(Laufsperre, GeloeschteSperrdateiLaesstKeinenZweitenLauf) {
  TempOrdner t;
  const Datenordner d(t.pfad());
  auto s = d.lauf_sperren();
  ASSERT_TRUE(s.has_value());
  // With the file deleted while the lock is held, both a child and this process must still be
  // refused.
  fs::remove(t / "lauf.sperre");
  EXPECT_EQ(im_kindprozess([&] { return sperrversuch(d); }), 1);
  // Removed again before the same-process attempt, in case the child's attempt created the file
  // anew.
  fs::remove(t / "lauf.sperre");
  EXPECT_EQ(sperrversuch(d), 1);
  s->freigeben();
  EXPECT_EQ(im_kindprozess([&] { return sperrversuch(d); }), 0);
}

TEST(Laufsperre, EndeDesHaltendenProzessesGibtFrei) {
  TempOrdner t;
  const Datenordner d(t.pfad());
  // bereit carries the child's lock result to the parent; weiter keeps the child alive until the
  // parent has checked the lock.
  int bereit[2], weiter[2];
  ASSERT_EQ(::pipe(bereit), 0);
  ASSERT_EQ(::pipe(weiter), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto s = d.lauf_sperren();
    // 'j' means the child got the lock, 'n' that it did not.
    const char c = s ? 'j' : 'n';
    (void)!::write(bereit[1], &c, 1);
    char x;
    (void)!::read(weiter[0], &x, 1);
    ::_exit(0);  // ends without releasing: the system drops the lock
  }
  char c = 0;
  // Blocks until the child has tried the lock, so the check below sees it held.
  ASSERT_EQ(::read(bereit[0], &c, 1), 1);
  ASSERT_EQ(c, 'j');
  EXPECT_EQ(sperrversuch(d), 1);
  // Lets the child go on, and it exits still holding the lock.
  ASSERT_EQ(::write(weiter[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // After waitpid the child is gone, and the lock must be free without any freigeben call.
  EXPECT_EQ(sperrversuch(d), 0);
  for (int fd : {bereit[0], bereit[1], weiter[0], weiter[1]}) ::close(fd);
}

TEST(Laufsperre, LeererDatenordnerIstDasArbeitsverzeichnis) {
  TempOrdner t;
  // The working directory belongs to the whole process, so it is restored right after both
  // attempts and before any ASSERT can return early.
  const fs::path vorher = fs::current_path();
  fs::current_path(t.pfad());
  // An empty --daten selects the working directory, "." in the first test.
  const auto d = Datenordner::finden(std::string());
  auto s = d.lauf_sperren();
  // An empty Pfad names the same lock file relative to the working directory, so this second
  // attempt clashes with s.
  auto s2 = Datenordner(Pfad()).lauf_sperren();  // the same file, held already
  fs::current_path(vorher);
  ASSERT_TRUE(s.has_value()) << s.error().schluessel;
  EXPECT_TRUE(fs::exists(t / "lauf.sperre"));
  ASSERT_FALSE(s2.has_value());
  EXPECT_EQ(s2.error(), Meldung::neu("fehler.lauf_aktiv"));
}

TEST(Laufsperre, OrdnerNichtAnlegbarIstUnbekannterFehler) {
  TempOrdner t;
  test::datei_schreiben(t / "datei", "x");
  // A regular file in the path makes folder creation fail with ENOTDIR, which comes back as
  // fehler.unbekannt with the system text and number rather than fehler.laufsperre.
  auto s = Datenordner(t / "datei" / "daten").lauf_sperren();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().schluessel, "fehler.unbekannt");
  EXPECT_EQ(s.error().werte.at("details"), "Not a directory (os error 20)");
}

// A data folder that can be read but not written: the message names the
// run lock and the system's reason, not an unexpected error.
TEST(Laufsperre, NurLesbarerDatenordnerNenntDieSperrdatei) {
  TempOrdner t;
  const fs::path daten = t / "daten";
  fs::create_directories(daten);
  // Each failing check returns its own code, so the outcome can also travel back as an exit status
  // when run as another user.
  const auto versuchen = [&] {
    auto s = Datenordner(daten).lauf_sperren();
    if (s) return 1;
    if (s.error().schluessel != "fehler.laufsperre") return 2;
    if (s.error().werte.at("pfad") != (daten / "lauf.sperre").string()) return 3;
    if (s.error().werte.at("details") != "Permission denied (os error 13)") return 4;
    return 0;
  };
  ::chmod(daten.c_str(), 0555);
  int code = -1;
  if (::geteuid() == 0) {
    // Root writes anywhere: the attempt goes to user 65534.
    ::chmod(t.pfad().c_str(), 0755);
    // als_niemand reports -1 when it cannot switch users, and that skips the test.
    code = test::als_niemand(versuchen);
    if (code == -1) GTEST_SKIP() << "cannot run as user 65534 here";
  } else {
    code = versuchen();
  }
  ::chmod(daten.c_str(), 0755);
  EXPECT_EQ(code, 0);
  // A failed attempt leaves no lock file behind.
  EXPECT_FALSE(fs::exists(daten / "lauf.sperre"));
}

// --- safe saving ----------------------------------------------------------

TEST(AtomarSpeichern, LegtAnUndErsetzt) {
  TempOrdner t;
  // Two missing parent folders, which atomar_speichern must create.
  const Pfad ziel = t / "neu" / "tief" / "p.json";
  ASSERT_TRUE(atomar_speichern(ziel, "eins").has_value());
  EXPECT_EQ(test::datei_lesen(ziel), "eins");
  ASSERT_TRUE(atomar_speichern(ziel, "zwei, länger").has_value());
  EXPECT_EQ(test::datei_lesen(ziel), "zwei, länger");
  // The temporary name is the target plus .neu, and it is gone after a successful save.
  EXPECT_FALSE(fs::exists(t / "neu/tief/p.json.neu"));
  // A left-over temporary file is truncated and reused.
  test::datei_schreiben(t / "neu/tief/p.json.neu", "alter rest, sehr lang ..........");
  // "drei" is shorter than the leftover, so without truncation trailing bytes of the leftover
  // would reach the target.
  ASSERT_TRUE(atomar_speichern(ziel, "drei").has_value());
  EXPECT_EQ(test::datei_lesen(ziel), "drei");
}

TEST(AtomarSpeichern, BehaeltRechteDerErsetztenDatei) {
  TempOrdner t;
  const Pfad ziel = t / "p.json";
  // Each mode differs in group or other bits, so the new file must take on the replaced file's
  // mode, not a default.
  for (const mode_t rechte : {0600, 0640, 0604}) {
    test::datei_schreiben(ziel, "alt");
    ASSERT_EQ(::chmod(ziel.c_str(), rechte), 0);
    ASSERT_TRUE(atomar_speichern(ziel, "neu").has_value());
    struct stat st {};
    ASSERT_EQ(::stat(ziel.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, rechte);
    EXPECT_EQ(test::datei_lesen(ziel), "neu");
  }
  // A left-over temporary file of another mode does not pass its mode on.
  test::datei_schreiben(t / "p.json.neu", "rest");
  // The leftover's 0666 must not carry over; the result follows the target's 0600.
  ASSERT_EQ(::chmod((t / "p.json.neu").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(ziel.c_str(), 0600), 0);
  ASSERT_TRUE(atomar_speichern(ziel, "zwei").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(ziel.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AtomarSpeichern, FehlschlagLaesstZielUnveraendert) {
  TempOrdner t;
  const Pfad ziel = t / "p.json";
  test::datei_schreiben(ziel, "alt");

  // The temporary name is a folder.
  fs::create_directory(t / "p.json.neu");
  // Opening a folder as the temporary file fails, and the target keeps its old text.
  EXPECT_FALSE(atomar_speichern(ziel, "neu").has_value());
  EXPECT_EQ(test::datei_lesen(ziel), "alt");
  fs::remove(t / "p.json.neu");

  // The temporary name is a symbolic link: never written through.
  test::datei_schreiben(t / "anderswo", "fremd");
  // A symlink at the temporary name must make the save fail with ELOOP, the error of an open that
  // will not follow links, and leave both the target and the link's target unchanged.
  fs::create_symlink(t / "anderswo", t / "p.json.neu");
  auto r = atomar_speichern(ziel, "neu");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ELOOP);
  EXPECT_EQ(test::datei_lesen(ziel), "alt");
  EXPECT_EQ(test::datei_lesen(t / "anderswo"), "fremd");
  fs::remove(t / "p.json.neu");

  // The parent folder cannot be created.
  test::datei_schreiben(t / "datei", "x");
  // The parent path runs through a regular file, so creating the folders fails.
  EXPECT_FALSE(atomar_speichern(t / "datei" / "p.json", "neu").has_value());
}

TEST(AtomarSpeichern, SchreibfehlerMittendrinLaesstAltesZiel) {
  // A file-size limit makes the write fail half way, as a full disk would.
  TempOrdner t;
  const Pfad ziel = t / "p.json";
  test::datei_schreiben(ziel, "alt");
  // Runs in a child so the file-size limit and the ignored SIGXFSZ do not stay on the test
  // process.
  const int code = im_kindprozess([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit grenze{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &grenze);
    // 10000 bytes against a 4096-byte limit: the write stops at 4096 and fails.
    auto r = atomar_speichern(ziel, std::string(10000, 'x'));
    if (r) return 0;
    return r.error().code == EFBIG ? 1 : 2;
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(test::datei_lesen(ziel), "alt");
  // The partial temporary file stays with exactly the 4096 bytes the limit allowed, while the
  // target is untouched.
  EXPECT_EQ(fs::file_size(t / "p.json.neu"), 4096u);
}

TEST(AtomarSpeichern, SchreibgeschuetzterOrdner) {
  // Root ignores the missing write bit, so EACCES could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into read-only folders";
  TempOrdner t;
  const Pfad ziel = t / "ro" / "p.json";
  test::datei_schreiben(ziel, "alt");
  // With owner read and execute only, no temporary file can be created in ro.
  fs::permissions(t / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = atomar_speichern(ziel, "neu");
  // Restored before asserting, so the folder can still be cleaned up.
  fs::permissions(t / "ro", fs::perms::owner_all);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EACCES);
  EXPECT_EQ(test::datei_lesen(ziel), "alt");
}

TEST(MitAnhang, Geschwistername) {
  // mit_anhang appends to the whole last name instead of swapping the extension, so b.txt becomes
  // b.txt.korvane-teil.
  EXPECT_EQ(mit_anhang(Pfad("/a/b.txt"), ".korvane-teil"), Pfad("/a/b.txt.korvane-teil"));
  EXPECT_EQ(mit_anhang(Pfad("b"), ".neu"), Pfad("b.neu"));
  // A trailing slash gives an empty last name, so the result is the suffix alone inside /a; an
  // empty path gives the bare suffix.
  EXPECT_EQ(mit_anhang(Pfad("/a/"), ".neu"), Pfad("/a/.neu"));
  EXPECT_EQ(mit_anhang(Pfad(""), ".neu"), Pfad(".neu"));
}

}  // namespace
}  // namespace korvane
