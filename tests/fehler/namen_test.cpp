// Hostile names and trees in the source: names that are no valid UTF-8 or
// hold a line feed, quotes or backslashes, names of 255 bytes, a folder 200
// levels deep, symbolic link loops and a FIFO. Backup and restore complete,
// links and FIFOs are booked and never followed or opened, the JSON lines
// stay valid, and every regular file comes back.
#include <fmt/format.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fehlerhilfe.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace korvane::test;

namespace {

class FeindlicheNamen : public Fehlertest, public ::testing::WithParamInterface<bool> {
 protected:
  // The names every backup books as left out: two link loops and a FIFO.
  const std::vector<std::string> ausgelassen = {"rohr", "schleife", "tief/zurueck"};

  void SetUp() override {
    std::string ae;  // 127 two-byte characters and one more byte: 255 bytes
    for (int i = 0; i < 127; ++i) ae += "\xc3\xa4";
    const std::vector<std::string> namen = {
        "caf\xe9.txt",           // Latin-1, no valid UTF-8
        "\xff\xfe.bin",          // no character at all
        "ordner\xff/innen.txt",  // a folder with such a name
        "zeile\nzwei.txt",
        "say \"hi\" 'x'.txt",
        "back\\slash.txt",
        std::string(251, 'x') + ".txt",
        ae + "z",
        "ordner/" + std::string(255, 'y'),
    };
    for (const auto& n : namen) datei_schreiben(quelle / n, inhalt(n, 1, 100 + n.size()));
    fs::path tief = quelle / "tief";
    for (int i = 0; i < 200; ++i) tief /= fmt::format("e{}", i);
    datei_schreiben(tief / "unten.txt", "unten");
    fs::create_symlink("schleife", quelle / "schleife");
    fs::create_symlink("..", quelle / "tief" / "zurueck");
    ASSERT_EQ(::mkfifo((quelle / "rohr").c_str(), 0644), 0);
    fs::create_directories(ziel);
    profil("p", GetParam() ? json{{"komprimieren", {{"aktiv", true}}}} : json::object());
  }

  // A run in the background, so that a FIFO opened by mistake (which would
  // block) ends in a failed test instead of a hanging one. Every output line
  // must be a JSON object.
  std::vector<json> json_lauf(const std::vector<std::string>& args, int erwartet) {
    auto lauf = starten(args);
    const int code = lauf->beenden();
    EXPECT_EQ(code, erwartet) << lauf->fehlerausgabe();
    std::vector<json> zeilen = json_zeilen(lauf->zeilen());
    for (const auto& z : zeilen) EXPECT_TRUE(z.is_object() || z.is_array()) << z;
    return zeilen;
  }
};

TEST_P(FeindlicheNamen, BackupAndRestoreCompleteWithValidJsonLines) {
  const auto dateien = dateistand(quelle);
  // Whoever opens the FIFO, even without blocking, shows here.
  const int wache = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(wache, 0);
  ASSERT_GE(::inotify_add_watch(wache, (quelle / "rohr").c_str(), IN_OPEN), 0);

  for (int lauf = 0; lauf < 2; ++lauf) {  // the second one meets everything in the target
    SCOPED_TRACE(lauf);
    const auto zeilen = json_lauf({"--json", "sichern", "p"}, 0);
    std::vector<std::string> links;
    std::size_t gesichert = 0;
    for (const auto& d : ereignisse(zeilen, "datei")) {
      if (d["ergebnis"] == "ausgelassen") {
        EXPECT_EQ(d["meldung"]["schluessel"], "datei.verknuepfung");
        links.push_back(fs::path(d["quelle"].get<std::string>()).lexically_relative(quelle).string());
      } else {
        EXPECT_TRUE(d["ergebnis"] == "kopiert" || d["ergebnis"] == "unveraendert") << d;
        ++gesichert;
      }
    }
    EXPECT_EQ(links, ausgelassen);
    EXPECT_EQ(gesichert, dateien.size());
    const auto fertig = ereignisse(zeilen, "fertig");
    ASSERT_EQ(fertig.size(), 1u);
    EXPECT_EQ(fertig[0]["summen"]["fehler"], 0);
  }
  EXPECT_EQ(teildateien(ziel), std::vector<std::string>{});
  char ereignis[4096];
  EXPECT_LT(::read(wache, ereignis, sizeof ereignis), 0) << "the FIFO was opened";
  ::close(wache);

  // The log reads back whole, in both forms.
  const auto log = neuestes_protokoll(daten, "p");
  EXPECT_EQ(log.eintraege.size(), log.ganze_zeilen.size());
  EXPECT_FALSE(log.angebrochen);
  EXPECT_EQ(korvane({"protokoll", "p"}).code, 0);
  EXPECT_EQ(json_lauf({"--json", "pruefen", "p"}, 0).size(), 1u);

  const fs::path zurueck = tmp / "zurueck";
  json_lauf({"--json", "wiederherstellen", "p", "--nach", zurueck.string()}, 0);
  const auto wieder = dateistand(zurueck / "quelle", true);
  for (const auto& [name, bytes] : dateien) {
    // Names come back byte for byte, from the archive too (a name that is not
    // UTF-8 is stored as its bytes).
    const std::string& erwartet = name;
    ASSERT_TRUE(wieder.contains(erwartet)) << erwartet;
    EXPECT_EQ(wieder.at(erwartet), bytes) << erwartet;
  }
  EXPECT_EQ(wieder.size(), dateien.size());
  for (const auto& n : ausgelassen) EXPECT_FALSE(fs::exists(fs::symlink_status(zurueck / "quelle" / n))) << n;
}

INSTANTIATE_TEST_SUITE_P(Ablage, FeindlicheNamen, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Archive" : "Mirror"; });

}  // namespace
