// The logs folder: sort keys, listing newest first, overviews, retention.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "korvane/protokoll/auflistung.hpp"
#include "korvane/protokoll/protokollschreiber.hpp"
#include "testhilfe.hpp"

using korvane::Datenordner;
using korvane::Eintrag;
using korvane::Ergebnis;
using korvane::Protokolluebersicht;
using korvane::Summen;
using korvane::Vorgang;
using korvane::eintrag_als_zeile;
using korvane::plattform::Dateizeit;
using korvane::test::TempOrdner;
using korvane::test::datei_schreiben;
using std::string;
namespace fs = std::filesystem;

namespace {

// A start entry for profile id with the display name "Name <id>". It is followed by a newline,
// because each log line holds one entry.
string start_zeile(const string& id, const string& zeit, Vorgang v = Vorgang::sicherung) {
  return eintrag_als_zeile(Eintrag::Start{zeit, {id, "Name " + id}, "2.0.0", v}) + "\n";
}

// An end entry with the given result and sums; the other fields are fixed.
string ende_zeile(Ergebnis e, Summen s) {
  return eintrag_als_zeile(Eintrag::Ende{"z", e, s, 1, std::nullopt}) + "\n";
}

std::vector<string> namen(const std::vector<Protokolluebersicht>& liste) {
  std::vector<string> n;
  for (const auto& u : liste) n.push_back(u.pfad.filename().string());
  return n;
}

// The last-write time of a path (not followed) in 100-ns ticks since 1601.
void zeit_setzen(const fs::path& p, Dateizeit ticks) {
  // Moves from the 1601 base to the 1970 base by subtracting the offset. The file times below all
  // lie after 1970.
  const auto seit_1970 = static_cast<std::int64_t>(ticks - korvane::plattform::TICKS_1601_BIS_1970);
  // The access time is left alone. Ticks are split into seconds and nanoseconds: 25000000 ticks
  // give 2 s and 5000000 × 100 = 500000000 ns.
  const timespec zeiten[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(seit_1970 / 10000000), static_cast<long>(seit_1970 % 10000000) * 100}};
  // AT_SYMLINK_NOFOLLOW sets the time of a link itself, not of its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), zeiten, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// One day in ticks: 86400 s × 10^7 ticks per second = 864000000000.
constexpr Dateizeit TAG = 86400ULL * 10000000ULL;

}  // namespace

TEST(Protokollauflistung, SortKeyOfNames) {
  const string s = "20240301-123456";
  struct Fall {
    string pfad;
    string stempel;
    std::uint32_t zaehler;
  };
  // The key comes from the file name before its first '_', or from the whole name if there is
  // none. The first 15 bytes form the stamp. The rest must start with '-' and then be read as a
  // number; a further sign and leading zeros are accepted. Anything else, including a value above
  // 4294967295, gives the counter 1.
  const Fall faelle[] = {
      {"/d/" + s + "_p1.jsonl", s, 1},
      {"/d/" + s + "-2_p1.jsonl", s, 2},
      {"/d/" + s + "-10_p1.jsonl", s, 10},
      {s + "-007_p.jsonl", s, 7},
      {s + "--7_p.jsonl", s, 7},
      {s + "-+7_p.jsonl", s, 7},
      {s + "-4294967295_p.jsonl", s, 4294967295u},
      {s + "-4294967296_p.jsonl", s, 1},
      {s + "-x_p1.jsonl", s, 1},
      {s + "-2x_p1.jsonl", s, 1},
      {s + "-_p1.jsonl", s, 1},
      {s + "-+_p1.jsonl", s, 1},
      {s + "X9_p.jsonl", s, 1},
      {s + "-3", s, 3},  // no "_": the whole name is the part
      {"kurz.jsonl", "kurz.jsonl", 1},
      {"abc_def_g.jsonl", "abc", 1},
      {"_p.jsonl", "", 1},
      {"/d/\xFF_p.jsonl", "", 1},  // not UTF-8: an empty name
      {"/d/", "", 1},
      // The 15th byte inside a character: cut by bytes, the rest is no number.
      {"20240301-12345\xC3\xA4" "2_p.jsonl", "20240301-12345\xC3", 1},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad);
    const auto k = korvane::protokollname_schluessel(f.pfad);
    EXPECT_EQ(k.stempel, f.stempel);
    EXPECT_EQ(k.zaehler, f.zaehler);
  }
  // Equal counters: the whole name decides; counters compare as numbers.
  EXPECT_TRUE(korvane::protokollnamen_vergleichen(s + "-x_a.jsonl", s + "_b.jsonl"));
  EXPECT_FALSE(korvane::protokollnamen_vergleichen(s + "_b.jsonl", s + "-x_a.jsonl"));
  // Counters compare as numbers: 9 comes before 10, even though "-10" sorts before "-9" as text.
  EXPECT_TRUE(korvane::protokollnamen_vergleichen(s + "-9_z.jsonl", s + "-10_a.jsonl"));
  // A stamp that is a prefix of another sorts first.
  EXPECT_TRUE(korvane::protokollnamen_vergleichen("2024_x.jsonl", "20240_a.jsonl"));
  // The order is strict, so a name is never less than itself.
  EXPECT_FALSE(korvane::protokollnamen_vergleichen(s + "-9_p.jsonl", s + "-9_p.jsonl"));
}

TEST(Protokollauflistung, NewestFirstForOneProfileOrAll) {
  TempOrdner t;
  const fs::path o = t / "protokolle";
  // A log for a profile is a name ending in "_<id>.jsonl" with lowercase extension. That makes the
  // log of profile "b_p1" part of p1's list, while "xp1" has no '_' before "p1" and stays out.
  for (const char* name : {
           "20240301-123455_p1.jsonl", "20240301-123456_p1.jsonl", "20240301-123456-2_p1.jsonl",
           "20240301-123456-9_p1.jsonl", "20240301-123456-10_p1.jsonl",
           "20240301-123457_b_p1.jsonl",   // profile "b_p1": its name ends in "_p1.jsonl" too
           "20240301-123458_p2.jsonl",
           "20240301-123459_p1.JSONL",     // not a log
           "20240301-123459_p1.jsonl.bak", // not a log
           ".jsonl",                       // no extension
           "20240301-123459_xp1.jsonl",    // other profile "xp1"
           "\xFF_p1.jsonl",                // not UTF-8
       })
    datei_schreiben(o / name, "");
  fs::create_directory(o / "20240301-123454_p1.jsonl");  // folders count too

  const Datenordner daten(t.pfad());
  // Newest first means the descending key: stamp, then counter as a number, so -10, -9, -2, then
  // the bare stamp with counter 1.
  EXPECT_EQ(namen(korvane::protokolle_auflisten(daten, "p1")),
            (std::vector<string>{"20240301-123457_b_p1.jsonl", "20240301-123456-10_p1.jsonl",
                                 "20240301-123456-9_p1.jsonl", "20240301-123456-2_p1.jsonl",
                                 "20240301-123456_p1.jsonl", "20240301-123455_p1.jsonl",
                                 "20240301-123454_p1.jsonl"}));
  // The undecodable name has an empty stamp and so lands last.
  EXPECT_EQ(namen(korvane::protokolle_auflisten(daten, std::nullopt)),
            (std::vector<string>{"20240301-123459_xp1.jsonl", "20240301-123458_p2.jsonl",
                                 "20240301-123457_b_p1.jsonl", "20240301-123456-10_p1.jsonl",
                                 "20240301-123456-9_p1.jsonl", "20240301-123456-2_p1.jsonl",
                                 "20240301-123456_p1.jsonl", "20240301-123455_p1.jsonl",
                                 "20240301-123454_p1.jsonl", "\xFF_p1.jsonl"}));
  EXPECT_TRUE(korvane::protokolle_auflisten(daten, "p3").empty());
  // A missing data folder gives an empty list rather than an error.
  EXPECT_TRUE(korvane::protokolle_auflisten(Datenordner(t / "fehlt"), std::nullopt).empty());
}

TEST(Protokollauflistung, LogsWrittenInOneSecondListNewestFirst) {
  TempOrdner t;
  const Datenordner daten(t.pfad());
  std::vector<korvane::Protokollschreiber> schreiber;
  // All eleven writers get the same creation second, so only their counters order them. The list
  // reverses the order of creation.
  for (int i = 0; i < 11; ++i) schreiber.push_back(korvane::Protokollschreiber::anlegen(daten, "p", 1709296496));
  const auto liste = korvane::protokolle_auflisten(daten, "p");
  ASSERT_EQ(liste.size(), 11u);
  EXPECT_EQ(liste[0].pfad, schreiber[10].pfad());
  EXPECT_EQ(liste[1].pfad, schreiber[9].pfad());
  EXPECT_EQ(liste[10].pfad, schreiber[0].pfad());
}

TEST(Protokollauflistung, OverviewOfOneLog) {
  TempOrdner t;
  const fs::path o = t / "protokolle";
  // The digit before '_' is the stamp, so newest first puts 4_fifo at [0], 3_ohne_ende at [1],
  // 2_voll at [2] and 1_leer at [3].
  datei_schreiben(o / "1_leer.jsonl", "");
  // The line that is not JSON is skipped, and the later start and end entries override the earlier
  // ones.
  datei_schreiben(o / "2_voll.jsonl",
                  start_zeile("a", "2024-01-01T10:00:00+00:00") + "kaputt\n" +
                      ende_zeile(Ergebnis::teilweise, {1, 2, 3, 4, 5, 6, 7}) +
                      start_zeile("b", "2024-01-02T10:00:00+00:00", Vorgang::wiederherstellung) +
                      ende_zeile(Ergebnis::erfolg, {9, 0, 0, 0, 0, 0, 9}));
  datei_schreiben(o / "3_ohne_ende.jsonl", start_zeile("c", "z"));
  ASSERT_EQ(::mkfifo((o / "4_fifo.jsonl").c_str(), 0600), 0);  // never blocks the listing

  const auto liste = korvane::protokolle_auflisten(Datenordner(t.pfad()), std::nullopt);
  ASSERT_EQ(liste.size(), 4u);
  for (const auto* u : {&liste[0], &liste[3]}) {  // the FIFO and the empty file: defaults
    // Without a start entry every optional stays empty and the operation defaults to backup.
    EXPECT_FALSE(u->profil || u->zeit || u->ergebnis || u->summen) << u->pfad;
    EXPECT_EQ(u->vorgang, Vorgang::sicherung);
  }
  const auto& ohne_ende = liste[1];
  EXPECT_EQ(ohne_ende.profil, (korvane::Profilangabe{"c", "Name c"}));
  EXPECT_EQ(ohne_ende.zeit, "z");
  // A log with a start but no end has neither result nor sums.
  EXPECT_FALSE(ohne_ende.ergebnis || ohne_ende.summen);

  const auto& voll = liste[2];  // the last start and end entries win
  EXPECT_EQ(voll.pfad, o / "2_voll.jsonl");
  EXPECT_EQ(voll.profil, (korvane::Profilangabe{"b", "Name b"}));
  EXPECT_EQ(voll.zeit, "2024-01-02T10:00:00+00:00");
  EXPECT_EQ(voll.vorgang, Vorgang::wiederherstellung);
  EXPECT_EQ(voll.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(voll.summen, (Summen{9, 0, 0, 0, 0, 0, 9}));
}

TEST(Protokollauflistung, RetentionByAge) {
  const Dateizeit jetzt = 133540000000000000ULL;  // 2024-03-09
  struct Fall {
    std::uint32_t tage;
    Dateizeit alter;  // how long ago the last write was
    bool geloescht;
  };
  // A log is deleted only when its age exceeds days × TAG, so exactly one day is kept and one tick
  // more is not. A count of 0 turns deletion off. 21350398 × 864000000000 = 18446743872000000000
  // fits below 2^64. 21350399 would not, and such counts delete nothing rather than wrap.
  const Fall faelle[] = {
      {0, 400 * 365 * TAG, false},           // 0 days: nothing, however old
      {1, 0, false},
      {1, TAG, false},                        // exactly at the limit: stays
      {1, TAG + 1, true},                     // 100 ns past it: deleted
      {90, 90 * TAG, false},
      {90, 90 * TAG + 1, true},
      {90, 400 * 365 * TAG, true},
      {21350398, 2 * TAG, false},             // the limit in ticks just fits in 64 bits
      {21350399, 2 * TAG, false},             // no longer fits: must not wrap to under a day
      {4294967295u, 2 * TAG, false},
      {4294967295u, 400 * 365 * TAG, false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(testing::Message() << f.tage << " days, age " << f.alter);
    // Each case uses its own folder, so the returned count covers only that one file.
    TempOrdner t;
    const fs::path p = t / "protokolle" / "20240101-000000_p.jsonl";
    datei_schreiben(p, "");
    zeit_setzen(p, jetzt - f.alter);
    EXPECT_EQ(korvane::alte_protokolle_loeschen(Datenordner(t.pfad()), f.tage, jetzt), f.geloescht ? 1u : 0u);
    EXPECT_EQ(fs::exists(p), !f.geloescht);
  }
}

TEST(Protokollauflistung, RetentionTakesOnlyLogFiles) {
  const Dateizeit jetzt = 133540000000000000ULL;
  const Dateizeit alt = jetzt - 1000 * TAG;
  TempOrdner t;
  const fs::path o = t / "protokolle";
  // These stay: names whose extension is not lowercase ".jsonl", the bare ".jsonl", and a file
  // dated in the future.
  const char* bleiben[] = {"a.JSONL", ".jsonl", "a.jsonl.bak", "a.txt", "zukunft.jsonl"};
  for (const char* name : bleiben) datei_schreiben(o / name, "");
  // "..jsonl" has the stem "." and so counts as a log.
  for (const char* name : {"x_p1.jsonl", "y_p2.jsonl", "..jsonl"}) datei_schreiben(o / name, "");
  fs::create_directory(o / "ordner.jsonl");  // cannot be deleted as a file: stays, not counted
  ASSERT_EQ(::mkfifo((o / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink(t / "ziel.txt", o / "link.jsonl");  // the link goes, its target stays
  datei_schreiben(t / "ziel.txt", "bleibt");
  // Every entry is dated old, the link itself rather than its target. The future file and the
  // target are then dated on their own.
  for (const auto& e : fs::directory_iterator(o)) zeit_setzen(e.path(), alt);
  zeit_setzen(o / "zukunft.jsonl", jetzt + TAG);
  zeit_setzen(t / "ziel.txt", alt);

  // Five go: x_p1, y_p2, "..jsonl", the FIFO and the link. The folder is neither removed nor
  // counted.
  EXPECT_EQ(korvane::alte_protokolle_loeschen(Datenordner(t.pfad()), 30, jetzt), 5u);
  std::vector<string> rest;
  for (const auto& e : fs::directory_iterator(o)) rest.push_back(e.path().filename().string());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<string>{".jsonl", "a.JSONL", "a.jsonl.bak", "a.txt", "ordner.jsonl",
                                       "zukunft.jsonl"}));
  EXPECT_TRUE(fs::exists(t / "ziel.txt"));
  EXPECT_EQ(korvane::alte_protokolle_loeschen(Datenordner(t / "fehlt"), 30, jetzt), 0u);
}

// With the real clock: a log a year old goes after 30 days, never with the
// largest day count.
TEST(Protokollauflistung, RetentionWithTheClock) {
  TempOrdner t;
  const fs::path p = t / "protokolle" / "20230101-000000_p.jsonl";
  datei_schreiben(p, "");
  const auto jahr = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  // Nanoseconds since 1970 divided by 100 give ticks; the offset below moves them to the 1601
  // base.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(jahr.time_since_epoch()).count() / 100;
  zeit_setzen(p, static_cast<Dateizeit>(ticks) + korvane::plattform::TICKS_1601_BIS_1970);
  const Datenordner daten(t.pfad());
  // This overload takes the current time itself. The largest day count keeps the file, as does 0,
  // while 30 days removes it.
  EXPECT_EQ(korvane::alte_protokolle_loeschen(daten, 4294967295u), 0u);
  EXPECT_EQ(korvane::alte_protokolle_loeschen(daten, 0), 0u);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(korvane::alte_protokolle_loeschen(daten, 30), 1u);
  EXPECT_FALSE(fs::exists(p));
}
