// Two backups started together: one runs, the other ends at once with
// "fehler.lauf_aktiv" and touches nothing; the reading commands run beside
// the backup.

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "fehlerhilfe.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace korvane::test;

namespace {

class Gleichzeitig : public Fehlertest {};

TEST_F(Gleichzeitig, OneBackupRunsTheOtherEndsAtOnceAndReadersRunBeside) {
  // Enough files that a run's output overflows the pipe it is not read from.
  for (int i = 0; i < 400; ++i) datei_schreiben(quelle / fmt::format("f{:03}.txt", i), inhalt("f", i, 100));
  fs::create_directories(ziel);
  profil("p");
  const std::string profil_vorher = datei_lesen(profildatei("p"));

  // Neither output is read yet: the run holding the lock stops at its full
  // pipe and cannot finish, so the first to end is the one turned away.
  auto a = starten({"--json", "sichern", "p"});
  auto b = starten({"--json", "sichern", "p"});
  const auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!a->beendet() && !b->beendet()) {
    ASSERT_LT(std::chrono::steady_clock::now(), bis) << "neither run ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Hintergrundlauf& abgewiesen = a->beendet() ? *a : *b;
  Hintergrundlauf& laufend = a->beendet() ? *b : *a;
  ASSERT_FALSE(laufend.beendet());
  EXPECT_EQ(abgewiesen.beenden(), 4);
  EXPECT_EQ(json_zeilen(abgewiesen.zeilen()),
            (std::vector<json>{{{"ereignis", "fehler"}, {"meldung", {{"schluessel", "fehler.lauf_aktiv"}, {"werte", json::object()}}}}}));
  EXPECT_EQ(abgewiesen.fehlerausgabe(), "");
  EXPECT_EQ(datei_lesen(profildatei("p")), profil_vorher);

  // Beside the running backup: the reading commands work, a restore or
  // another backup is turned away.
  const auto pruefen = korvane({"--json", "pruefen", "p"});
  EXPECT_EQ(pruefen.code, 0) << pruefen.aus;
  EXPECT_EQ(ereignisse(json_zeilen(pruefen.aus), "geprueft").size(), 1u);
  const auto profile = korvane({"--json", "profile"});
  EXPECT_EQ(profile.code, 0);
  EXPECT_EQ(json_zeilen(profile.aus).at(0).at(0)["id"], "p");
  const auto log = neuestes_protokoll(daten, "p");
  ASSERT_FALSE(log.eintraege.empty());
  EXPECT_EQ(log.eintraege.front()["art"], "start");
  EXPECT_NE(log.eintraege.back()["art"], "ende") << "the backup is still running";
  const auto wieder = korvane({"wiederherstellen", "p", "--nach", (tmp / "zurueck").string()});
  EXPECT_EQ(wieder.code, 4);
  EXPECT_EQ(wieder.err, "A backup is already running. Please wait until it has finished.\n");
  EXPECT_FALSE(fs::exists(tmp / "zurueck"));
  EXPECT_EQ(korvane({"sichern", "p"}).code, 4);

  EXPECT_EQ(laufend.beenden(), 0) << laufend.fehlerausgabe();
  const auto fertig = ereignisse(json_zeilen(laufend.zeilen()), "fertig");
  ASSERT_EQ(fertig.size(), 1u);
  EXPECT_EQ(fertig[0]["summen"]["kopiert"], 400);
  // One log: the runs turned away left none.
  EXPECT_EQ(std::distance(fs::directory_iterator(daten / "protokolle"), fs::directory_iterator()), 1);
  EXPECT_EQ(baumvergleich(quelle, ziel / "quelle"), "");
}

}  // namespace
