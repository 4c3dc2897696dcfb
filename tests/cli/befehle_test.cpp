// The commands end to end: the real binary on real folders.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testhilfe.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using korvane::test::datei_lesen;
using korvane::test::datei_schreiben;
using korvane::test::Prozessergebnis;
using korvane::test::Prozessoptionen;
using korvane::test::TempOrdner;

namespace {

// Each line of a command's standard output must be one whole JSON value, so text mixed into --json
// output or an empty line makes the test fail instead of being skipped.
std::vector<json> json_zeilen(const std::string& text) {
  std::vector<json> zeilen;
  std::istringstream s(text);
  std::string zeile;
  while (std::getline(s, zeile)) zeilen.push_back(json::parse(zeile));  // throws on anything but JSON
  return zeilen;
}

// Keeps, in output order, the lines whose "ereignis" field equals name; a line without the field
// counts as the empty name. value() needs object lines, so this is only applied to event streams,
// not to the profile array.
std::vector<json> ereignisse(const std::vector<json>& zeilen, const std::string& name) {
  std::vector<json> aus;
  for (const auto& z : zeilen)
    if (z.value("ereignis", "") == name) aus.push_back(z);
  return aus;
}

// Each test gets a fresh temporary folder; the data folder is not created up front, so tests that
// write no profile see a data folder that does not exist.
class Befehle : public ::testing::Test {
 protected:
  TempOrdner tmp;
  fs::path daten = tmp / "daten";
  fs::path quelle = tmp / "quelle";
  fs::path ziel = tmp / "ziel";

  // The source holds three folders (quelle, unter, leer) and two files of 5 and 9 bytes, which is
  // where the expected "3 folders, 2 files, 14 B" comes from.
  void SetUp() override {
    datei_schreiben(quelle / "a.txt", "alpha");
    datei_schreiben(quelle / "unter" / "b.txt", "beta beta");
    fs::create_directories(quelle / "leer");
  }

  // A fixed English UTF-8 locale and TZ=UTC make the messages and printed times exact; the unset
  // variables keep the caller's locale overrides and session from leaking in. Entries in env are
  // applied last, so they replace the defaults. The working folder is tmp, which relative paths
  // such as "rueck2" resolve against.
  Prozessoptionen optionen(std::map<std::string, std::string> env = {}) const {
    Prozessoptionen o;
    o.umgebung = {{"KORVANE_DATEN", daten.string()}, {"LANG", "en_US.UTF-8"}, {"TZ", "UTC"}};
    o.ohne = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    for (auto& [k, v] : env) o.umgebung[k] = v;
    o.arbeitsordner = tmp.pfad();
    return o;
  }

  Prozessergebnis korvane(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
    return korvane::test::korvane(args, optionen(std::move(env)));
  }

  // Keys in extra replace whole top-level entries, so passing "quellen" swaps the source list
  // rather than adding to it. The "unbekannt" entry lets tests check that fields the program does
  // not know survive its rewrites of the profile.
  json profil(const std::string& id, const std::string& name, json extra = json::object()) {
    json p = {{"name", name},
              {"quellen", {quelle.string()}},
              {"ziel", {{"art", "ordner"}, {"pfad", ziel.string()}}},
              {"unbekannt", {{"x", 1}}}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    datei_schreiben(daten / "profile" / (id + ".json"), p.dump(2));
    return p;
  }

  json profil_lesen(const std::string& id) { return json::parse(datei_lesen(daten / "profile" / (id + ".json"))); }
};

TEST_F(Befehle, ProfileAsTextAndJsonWithADamagedFile) {
  // The profiles are written in the order b then a, yet "alpha" is listed first. The stored time
  // 10:20:30+01:00 prints as 09:20 because TZ is UTC. The damaged file does not stop the listing:
  // in text mode it is reported on stderr.
  profil("b", "Beta", {{"letzte_sicherung", "2024-03-01T10:20:30+01:00"}});
  profil("a", "alpha");
  datei_schreiben(daten / "profile" / "kaputt.json", "{");
  auto text = korvane({"profile"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.aus, "alpha – last backup: never\nBeta – last backup: 2024-03-01 09:20\n");
  EXPECT_EQ(text.err, "The profile file “" + (daten / "profile" / "kaputt.json").string() + "” cannot be read.\n");

  // --still does not shorten the listing itself.
  auto still = korvane({"profile", "--still"});
  EXPECT_EQ(still.aus, text.aus);

  // In JSON mode the damage report moves to stdout as a "fehler" event line before the array, and
  // stderr stays empty.
  auto j = korvane({"--json", "profile"});
  EXPECT_EQ(j.code, 0);
  EXPECT_EQ(j.err, "");
  auto zeilen = json_zeilen(j.aus);
  ASSERT_EQ(zeilen.size(), 2u);
  EXPECT_EQ(zeilen[0]["ereignis"], "fehler");
  EXPECT_EQ(zeilen[0]["meldung"]["schluessel"], "fehler.profil_beschaedigt");
  ASSERT_TRUE(zeilen[1].is_array());
  ASSERT_EQ(zeilen[1].size(), 2u);
  EXPECT_EQ(zeilen[1][0]["id"], "a");
  EXPECT_EQ(zeilen[1][0]["unbekannt"], (json{{"x", 1}}));
  EXPECT_EQ(zeilen[1][1]["letzte_sicherung"], "2024-03-01T10:20:30+01:00");
}

// The empty case differs by mode: a sentence, nothing with --still, an empty array with --json.
TEST_F(Befehle, ProfileWithoutProfiles) {
  EXPECT_EQ(korvane({"profile"}).aus, "There are no profiles.\n");
  EXPECT_EQ(korvane({"profile", "--still"}).aus, "");
  EXPECT_EQ(korvane({"profile", "--json"}).aus, "[]\n");
}

TEST_F(Befehle, Pruefen) {
  profil("p", "Fotos");
  // A missing destination folder makes the check fail with exit code 4.
  auto fehlt = korvane({"pruefen", "Fotos"});
  EXPECT_EQ(fehlt.code, 4);
  EXPECT_EQ(fehlt.err, "The destination folder “" + ziel.string() + "” does not exist.\n");

  fs::create_directories(ziel);
  // The name is matched with the surrounding blanks removed and regardless of case.
  auto ok = korvane({"pruefen", " fotos "});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.aus, "The profile “Fotos” can be backed up: 3 folders, 2 files, 14 B\n");
  auto j = korvane({"pruefen", "Fotos", "--json", "--still"});
  EXPECT_EQ(json_zeilen(j.aus),
            (std::vector<json>{{{"ereignis", "geprueft"},
                                {"profil_id", "p"},
                                {"zaehler", {{"bytes", 14}, {"dateien", 2}, {"ordner", 3}}}}}));

  // An unknown profile name gives exit code 2, distinct from the 4 of a failed operation.
  auto unbekannt = korvane({"pruefen", "Gibtsnicht"});
  EXPECT_EQ(unbekannt.code, 2);
  EXPECT_EQ(unbekannt.err, "No profile named “Gibtsnicht” was found.\n");
}

// Without --ziel-anlegen the run fails, the profile records the failed result, and
// letzte_sicherung stays null because no backup happened.
TEST_F(Befehle, SichernCreatesTheTargetOnlyWhenAsked) {
  profil("p", "Fotos");
  auto ohne = korvane({"sichern", "Fotos"});
  EXPECT_EQ(ohne.code, 4);
  EXPECT_EQ(ohne.aus, "Starting backup “Fotos”…\n");
  EXPECT_EQ(ohne.err, "The destination folder “" + ziel.string() +
                          "” does not exist.\nThe backup could not be carried out.\n");
  EXPECT_EQ(profil_lesen("p")["letztes_ergebnis"], "fehlgeschlagen");
  EXPECT_TRUE(profil_lesen("p")["letzte_sicherung"].is_null());

  auto mit = korvane({"sichern", "Fotos", "--ziel-anlegen"});
  EXPECT_EQ(mit.code, 0) << mit.err;
  EXPECT_EQ(mit.aus,
            "Starting backup “Fotos”…\nThe backup completed successfully.\n2 files copied (14 B)\n");
  // The destination gets a subfolder named after the source folder, and empty source folders are
  // copied too.
  EXPECT_EQ(datei_lesen(ziel / "quelle" / "unter" / "b.txt"), "beta beta");
  EXPECT_TRUE(fs::is_directory(ziel / "quelle" / "leer"));
  EXPECT_TRUE(fs::exists(ziel / "KOR_VANE.LOG"));
  const json p = profil_lesen("p");
  EXPECT_EQ(p["letztes_ergebnis"], "erfolg");
  EXPECT_TRUE(p["letzte_sicherung"].is_string());
  EXPECT_EQ(p["unbekannt"], (json{{"x", 1}}));
}

// The first run fills the destination; the second must find both files unchanged, report them
// without a "bytes" field, and end with the "fertig" event as the very last line.
TEST_F(Befehle, IncrementalRerunAsJsonLines) {
  profil("p", "Fotos", {{"inkrementell", true}});
  fs::create_directories(ziel);
  ASSERT_EQ(korvane({"sichern", "Fotos"}).code, 0);
  auto r = korvane({"--json", "sichern", "Fotos"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const auto zeilen = json_zeilen(r.aus);
  const auto dateien = ereignisse(zeilen, "datei");
  ASSERT_EQ(dateien.size(), 2u);
  for (const auto& d : dateien) {
    EXPECT_EQ(d["ergebnis"], "unveraendert");
    EXPECT_EQ(d["art"], "datei");
    EXPECT_FALSE(d.contains("bytes"));
  }
  const auto fertig = ereignisse(zeilen, "fertig");
  ASSERT_EQ(fertig.size(), 1u);
  EXPECT_EQ(fertig[0]["ergebnis"], "erfolg");
  EXPECT_TRUE(fertig[0]["meldung"].is_null());
  EXPECT_EQ(fertig[0]["profil_id"], "p");
  EXPECT_EQ(fertig[0]["summen"]["unveraendert"], 2);
  EXPECT_TRUE(fertig[0]["protokoll"].is_string());
  EXPECT_FALSE(ereignisse(zeilen, "fortschritt").empty());
  EXPECT_EQ(zeilen.back()["ereignis"], "fertig");
}

// A missing source does not stop the other source: two files are still copied and the exit code is
// 1, the partial result.
TEST_F(Befehle, MissingSourceGivesPartialSuccess) {
  fs::create_directories(ziel);
  profil("p", "Fotos", {{"quellen", {quelle.string(), (tmp / "weg").string()}}});
  auto r = korvane({"sichern", "Fotos"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, (tmp / "weg").string() +
                       ": The source does not exist or cannot be read.\n"
                       "The backup completed, but 1 file could not be backed up.\n");
  EXPECT_EQ(r.aus, "Starting backup “Fotos”…\n2 files copied (14 B)\n1 error\n");
}

// The refusal happens before the run starts: neither the lock file nor the log folder is created,
// and the same profile runs once an overwrite mode is given.
TEST_F(Befehle, AskingProfileNeedsAnOverwriteMode) {
  fs::create_directories(ziel);
  profil("p", "Fotos", {{"ueberschreiben", "fragen"}});
  auto r = korvane({"sichern", "Fotos"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.aus, "");
  EXPECT_EQ(r.err,
            "The profile “Fotos” asks before overwriting. Pass --ueberschreiben immer or "
            "--ueberschreiben nie when calling the program.\n");
  EXPECT_FALSE(fs::exists(daten / "lauf.sperre"));
  EXPECT_FALSE(fs::exists(daten / "protokolle"));
  EXPECT_EQ(korvane({"sichern", "Fotos", "--ueberschreiben", "immer"}).code, 0);
}

// All names are resolved before anything runs, so the known first profile is not backed up either.
TEST_F(Befehle, UnknownSecondNameRunsNothing) {
  fs::create_directories(ziel);
  profil("p", "Fotos");
  auto r = korvane({"sichern", "Fotos", "Fehlt"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "No profile named “Fehlt” was found.\n");
  EXPECT_FALSE(fs::exists(ziel / "quelle"));
  EXPECT_FALSE(fs::exists(daten / "lauf.sperre"));
}

// The child takes an exclusive flock on lauf.sperre and only then writes one byte into the pipe;
// the parent blocks on that byte, so both commands run while the lock is surely held. The parent
// closes its write end so that a child that exits early makes read return 0 instead of hanging.
TEST_F(Befehle, RunLockHeldByAnotherProcess) {
  fs::create_directories(ziel);
  profil("p", "Fotos");
  fs::create_directories(daten);
  int rohr[2];
  ASSERT_EQ(::pipe(rohr), 0);
  const pid_t kind = ::fork();
  if (kind == 0) {
    const int fd = ::open((daten / "lauf.sperre").c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::close(rohr[0]);
    char c = 'x';
    if (::write(rohr[1], &c, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(rohr[1]);
  char c;
  ASSERT_EQ(::read(rohr[0], &c, 1), 1);
  auto r = korvane({"sichern", "Fotos"});
  // Restoring is refused by the same lock as backing up.
  auto w = korvane({"wiederherstellen", "Fotos"});
  ::kill(kind, SIGKILL);
  ::waitpid(kind, nullptr, 0);
  // The child is killed and reaped before these checks, so it never outlives the test.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "A backup is already running. Please wait until it has finished.\n");
  EXPECT_EQ(w.code, 4);
  EXPECT_FALSE(fs::exists(ziel / "quelle"));
  EXPECT_FALSE(fs::exists(daten / "protokolle"));
}

TEST_F(Befehle, SeveralProfilesGiveTheHighestCode) {
  fs::create_directories(ziel);
  profil("ok", "Gut");
  profil("schlecht", "Schlecht", {{"ziel", {{"art", "ordner"}, {"pfad", (tmp / "fehlt").string()}}}});
  auto r = korvane({"sichern", "Gut", "Schlecht", "Gut"});
  // The exit code is the highest of all runs: the profile whose destination is missing gives 4
  // even though Gut succeeds. Only stdout lines are counted; error text goes to stderr.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(std::count(r.aus.begin(), r.aus.end(), '\n'), 3 + 2 + 2);
}

TEST_F(Befehle, ZipWithAndWithoutPassword) {
  fs::create_directories(ziel);
  // passwort_gesetzt says a password exists; without KORVANE_PASSWORT in the environment it cannot
  // be found and the run fails with 4.
  profil("z", "Zip", {{"komprimieren", {{"aktiv", true}, {"passwort_gesetzt", true}}}});
  auto ohne = korvane({"sichern", "Zip"});
  EXPECT_EQ(ohne.code, 4);
  EXPECT_EQ(ohne.err,
            "The archive password for the profile “Zip” was not found. Please set it again in the "
            "profile.\nThe backup could not be carried out.\n");
  auto mit = korvane({"sichern", "Zip"}, {{"KORVANE_PASSWORT", "geheim"}});
  EXPECT_EQ(mit.code, 0) << mit.err;
  EXPECT_TRUE(fs::exists(ziel / "Zip.zip"));

  // Restore with a wrong password: nothing is written.
  fs::remove_all(quelle);
  // The source tree has been removed, so quelle not existing afterwards proves that the wrong
  // password wrote nothing.
  auto falsch = korvane({"wiederherstellen", "Zip"}, {{"KORVANE_PASSWORT", "falsch"}});
  EXPECT_EQ(falsch.code, 4);
  EXPECT_EQ(falsch.err, "The stored password does not match the archive “" + (ziel / "Zip.zip").string() +
                            "”.\nThe restore could not be carried out.\n");
  EXPECT_FALSE(fs::exists(quelle));
  auto richtig = korvane({"wiederherstellen", "Zip"}, {{"KORVANE_PASSWORT", "geheim"}});
  EXPECT_EQ(richtig.code, 0) << richtig.err;
  EXPECT_EQ(datei_lesen(quelle / "unter" / "b.txt"), "beta beta");
}

TEST_F(Befehle, Protokoll) {
  fs::create_directories(ziel);
  profil("p", "Fotos", {{"quellen", {quelle.string(), (tmp / "weg").string()}}});
  // Even with --json, the missing log is reported as a plain sentence with exit code 0.
  auto keins = korvane({"protokoll", "Fotos", "--json"});
  EXPECT_EQ(keins.code, 0);
  EXPECT_EQ(keins.aus, "There is no log yet for the profile “Fotos”.\n");
  ASSERT_EQ(korvane({"sichern", "Fotos"}).code, 1);

  auto text = korvane({"protokoll", "Fotos"});
  EXPECT_EQ(text.code, 0);
  EXPECT_TRUE(text.aus.starts_with("KOR_VANE Backup 2.0.0 – backup of ")) << text.aus;
  EXPECT_NE(text.aus.find("    copied\n"), std::string::npos);
  EXPECT_TRUE(text.aus.ends_with("Result: with errors\n2 files copied (14 B)\n1 error\n"));

  // --still leaves out the per-file lines but keeps each error entry with its path and indented
  // message.
  auto still = korvane({"protokoll", "Fotos", "--still"});
  EXPECT_EQ(still.aus.find("copied\n"), std::string::npos);
  EXPECT_NE(still.aus.find((tmp / "weg").string() + "\n    The source does not exist"), std::string::npos);

  auto j = korvane({"protokoll", "Fotos", "--json"});
  const auto zeilen = json_zeilen(j.aus);
  // Log lines use "art" rather than "ereignis", so they are not the live event stream.
  ASSERT_EQ(zeilen.size(), 5u);  // start, the missing source, two files, end
  EXPECT_EQ(zeilen.front()["art"], "start");
  EXPECT_FALSE(zeilen.front().contains("ereignis"));
  EXPECT_EQ(zeilen.back()["art"], "ende");
  EXPECT_EQ(zeilen.back()["ergebnis"], "teilweise");
}

TEST_F(Befehle, WiederherstellenIntoTheSourcesAndElsewhere) {
  fs::create_directories(ziel);
  profil("p", "Fotos");
  ASSERT_EQ(korvane({"sichern", "Fotos"}).code, 0);

  // Into the sources: existing files are kept without --ueberschreiben.
  datei_schreiben(quelle / "a.txt", "geändert");
  fs::remove(quelle / "unter" / "b.txt");
  auto r = korvane({"wiederherstellen", "Fotos"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The changed a.txt is kept and only the removed b.txt (9 B) comes back; "immer" then overwrites
  // a.txt with the backed-up content.
  EXPECT_EQ(datei_lesen(quelle / "a.txt"), "geändert");
  EXPECT_EQ(datei_lesen(quelle / "unter" / "b.txt"), "beta beta");
  EXPECT_EQ(r.aus, "Starting restore “Fotos”…\nThe restore completed successfully.\n"
                   "1 file restored (9 B)\n1 existing file kept\n");
  auto immer = korvane({"wiederherstellen", "Fotos", "--ueberschreiben", "immer"});
  EXPECT_EQ(immer.code, 0);
  EXPECT_EQ(datei_lesen(quelle / "a.txt"), "alpha");

  // Elsewhere, also given relative to the working directory: refused.
  auto nach = korvane({"wiederherstellen", "Fotos", "--nach", (tmp / "rueck").string()});
  EXPECT_EQ(nach.code, 0) << nach.err;
  // Restoring elsewhere recreates the source folder's name below the given folder, empty folders
  // included.
  EXPECT_EQ(datei_lesen(tmp / "rueck" / "quelle" / "unter" / "b.txt"), "beta beta");
  EXPECT_TRUE(fs::is_directory(tmp / "rueck" / "quelle" / "leer"));
  auto relativ = korvane({"wiederherstellen", "Fotos", "--nach", "rueck2"});
  EXPECT_EQ(relativ.code, 4);
  EXPECT_EQ(relativ.err, "“rueck2” is not a complete path.\nThe restore could not be carried out.\n");
  EXPECT_FALSE(fs::exists(tmp / "rueck2"));
}

TEST_F(Befehle, ClosedPipeNeitherKillsTheBackupNorLosesItsRecords) {
  fs::create_directories(ziel);
  // With 200 files the JSON output is long enough that the pipe closes while the backup is still
  // writing.
  for (int i = 0; i < 200; ++i) datei_schreiben(quelle / "viele" / (std::to_string(i) + ".txt"), "x");
  profil("p", "Fotos");
  auto o = optionen();
  // head -c 1 closes the pipe after one byte; PIPESTATUS[0] yields the exit code of the program
  // itself rather than that of head.
  auto r = korvane::test::ausfuehren(
      {"/bin/bash", "-c", std::string("'") + KORVANE_CLI_PFAD + "' --json sichern Fotos | head -c 1 >/dev/null; "
                                                                "echo ${PIPESTATUS[0]}"},
      o);
  EXPECT_EQ(r.aus, "0\n") << r.err;
  EXPECT_EQ(profil_lesen("p")["letztes_ergebnis"], "erfolg");
  // The last file exists and the log ends with "ende", so the run went on to the end after losing
  // its reader.
  EXPECT_TRUE(fs::exists(ziel / "quelle" / "viele" / "199.txt"));
  auto log = korvane({"protokoll", "Fotos", "--json"});
  EXPECT_EQ(json_zeilen(log.aus).back()["art"], "ende");
}

TEST_F(Befehle, JsonStaysValidForNamesThatAreNotUtf8) {
  fs::create_directories(ziel);
  // The name contains the byte 0xFF, which is not valid UTF-8.
  datei_schreiben(quelle / std::string("kaputt\xFF.txt"), "x");
  profil("p", "Fotos");
  auto r = korvane({"--json", "sichern", "Fotos"});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto zeilen = json_zeilen(r.aus);  // parses: valid UTF-8 JSON
  bool gefunden = false;
  for (const auto& d : ereignisse(zeilen, "datei"))
    if (d["quelle"].get<std::string>().find("kaputt\xEF\xBF\xBD.txt") != std::string::npos) gefunden = true;
  EXPECT_TRUE(gefunden);
  EXPECT_EQ(datei_lesen(ziel / "quelle" / std::string("kaputt\xFF.txt")), "x");
}

}  // namespace
