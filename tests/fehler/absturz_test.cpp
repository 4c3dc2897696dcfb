// A backup or restore killed with SIGKILL at chosen points: the target holds
// only whole files (the previous copy or the new one) beside part files, the
// profile and the log can be read, and the next run makes everything good.
#include <filesystem>

#include <fmt/format.h>

#include "fehlerhilfe.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace korvane::test;

namespace {

using Stand = std::map<std::string, std::string>;

// A kill point: the run is killed right after the first output line that
// satisfies `da`.
struct Killpunkt {
  std::string name;
  std::function<bool(const json&)> da;
};

bool ist_datei(const json& j) { return j.value("ereignis", "") == "datei"; }

// Killed right after the n-th file event of this outcome.
std::function<bool(const json&)> nach_dateien(int n, std::string ergebnis) {
  return [n, ergebnis, gezaehlt = 0](const json& j) mutable {
    return ist_datei(j) && j["ergebnis"] == ergebnis && ++gezaehlt >= n;
  };
}

// Killed right after the event of the file whose name ends in `name`.
std::function<bool(const json&)> nach_datei(std::string name) {
  return [name](const json& j) { return ist_datei(j) && j["quelle"].get<std::string>().ends_with(name); };
}

class Absturz : public Fehlertest {
 protected:
  // A tree of `anzahl` small files in nested folders and, in the folder that
  // comes last, a large file between two small ones. Version 2 changes two
  // of three small files (content and size), the large file, and adds files.
  void baum_schreiben(int anzahl, std::size_t gross, int version) const {
    for (int i = 0; i < anzahl; ++i) {
      const std::string rel = fmt::format("o{:02}/u{}/f{:04}.txt", i % 30, i % 4, i);
      const int v = (version == 2 && i % 3 != 0) ? 2 : 1;
      if (version == 2 && v == 1) continue;  // left as it is: unchanged for the next backup
      datei_schreiben(quelle / rel, inhalt(rel, v, 200 + static_cast<std::size_t>(i * 37 + v * 101) % 2500));
    }
    if (version == 1) datei_schreiben(quelle / "zz" / "a_vor.txt", inhalt("a_vor", 1, 300));
    datei_schreiben(quelle / "zz" / "b_gross.bin", inhalt("b_gross", version, gross + version * 4096));
    datei_schreiben(quelle / "zz" / "c_nach.txt", inhalt("c_nach", version, 400 + version));
    if (version == 2)
      for (int i = 0; i < 40; ++i) datei_schreiben(quelle / fmt::format("neu/n{:02}.txt", i), inhalt("neu", i, 999));
  }

  // What must hold after a kill, whatever the moment: the profile and the
  // log read back, the log holds every file event the run had printed, and
  // the target's text log copy is the previous one.
  void profil_und_protokoll_pruefen(const Hintergrundlauf& lauf, const std::string& id,
                                    const std::string& logkopie) {
    const json p = json::parse(datei_lesen(profildatei(id)));  // throws when torn
    EXPECT_EQ(p["letztes_ergebnis"], json("erfolg"));

    const Protokollblick log = neuestes_protokoll(daten, id);
    ASSERT_EQ(log.eintraege.size(), log.ganze_zeilen.size()) << "every whole line reads back";
    for (std::size_t i = 0; i < log.eintraege.size(); ++i)
      EXPECT_EQ(log.eintraege[i], json::parse(log.ganze_zeilen[i]));
    ASSERT_FALSE(log.eintraege.empty());
    EXPECT_EQ(log.eintraege.front()["art"], "start");
    EXPECT_NE(log.eintraege.back()["art"], "ende");
    std::vector<json> im_log;
    for (const auto& e : log.eintraege)
      if (e["art"] == "datei") im_log.push_back(e);
    const auto gedruckt = ereignisse(json_zeilen(lauf.zeilen()), "datei");
    ASSERT_LE(gedruckt.size(), im_log.size()) << "a file event is printed only after it was logged";
    for (std::size_t i = 0; i < gedruckt.size(); ++i) {
      EXPECT_EQ(gedruckt[i]["quelle"], im_log[i]["quelle"]);
      EXPECT_EQ(gedruckt[i]["ergebnis"], im_log[i]["ergebnis"]);
    }
    EXPECT_EQ(datei_lesen(ziel / "KOR_VANE.LOG"), logkopie);
  }
};

TEST_F(Absturz, MirrorKilledDuringScanAndCopyKeepsWholeFiles) {
  baum_schreiben(700, 6 << 20, 1);
  fs::create_directories(ziel);
  profil("p");
  ASSERT_EQ(korvane({"sichern", "p"}).code, 0);
  const Stand vorher = dateistand(quelle);
  baum_schreiben(700, 6 << 20, 2);
  const Stand nachher = dateistand(quelle);
  const std::string logkopie = datei_lesen(ziel / "KOR_VANE.LOG");

  const std::vector<Killpunkt> punkte = {
      {"scan", [](const json& j) { return j.value("ereignis", "") == "fortschritt" && j["phase"] == "zaehlen"; }},
      {"copy", nach_dateien(150, "kopiert")},
      {"large file", nach_datei("/zz/a_vor.txt")},
  };
  for (const Killpunkt& punkt : punkte) {
    SCOPED_TRACE(punkt.name);
    auto lauf = starten({"--json", "sichern", "p"});
    ASSERT_TRUE(lauf->warten_auf(punkt.da)) << "the run ended before the kill point";
    lauf->toeten();

    // Every final file is a whole version of its source; only part files may be cut.
    for (const auto& [rel, bytes] : dateistand(ziel)) {
      ASSERT_TRUE(rel.starts_with("quelle/")) << rel;
      const std::string name = rel.substr(7);
      const bool alt = vorher.contains(name) && vorher.at(name) == bytes;
      const bool neu = nachher.contains(name) && nachher.at(name) == bytes;
      EXPECT_TRUE(alt || neu) << "torn or foreign file in the target: " << rel;
    }
    profil_und_protokoll_pruefen(*lauf, "p", logkopie);
  }

  const auto danach = korvane({"sichern", "p"});
  ASSERT_EQ(danach.code, 0) << danach.err;
  EXPECT_EQ(teildateien(ziel), std::vector<std::string>{});
  const auto zurueck = korvane({"wiederherstellen", "p", "--nach", (tmp / "zurueck").string()});
  ASSERT_EQ(zurueck.code, 0) << zurueck.err;
  EXPECT_EQ(baumvergleich(quelle, tmp / "zurueck" / "quelle"), "");
}

// A restore killed half way, from copies and from the archive: every file at
// the destination is what stood there before or the whole restored one, and
// the next restore completes the tree.
TEST_F(Absturz, RestoreKilledHalfWayLeavesOnlyWholeFiles) {
  baum_schreiben(400, 4 << 20, 1);
  fs::create_directories(ziel);
  profil("p");
  profil("z", {{"komprimieren", {{"aktiv", true}}}});
  ASSERT_EQ(korvane({"sichern", "p"}).code, 0);
  ASSERT_EQ(korvane({"sichern", "z"}).code, 0);
  const Stand gesichert = dateistand(quelle);

  for (const std::string id : {"p", "z"}) {
    SCOPED_TRACE(id);
    const fs::path nach = tmp / ("nach_" + id);
    int n = 0;
    for (const auto& [rel, bytes] : gesichert)
      if (n++ % 3 == 0) datei_schreiben(nach / "quelle" / rel, "alt " + rel);
    const Stand vorher = dateistand(nach);

    const std::vector<std::string> aufruf = {"--json", "wiederherstellen", id, "--nach", nach.string(),
                                             "--ueberschreiben", "immer"};
    auto lauf = starten(aufruf);
    ASSERT_TRUE(lauf->warten_auf(nach_dateien(100, "kopiert"))) << "the restore ended before the kill point";
    lauf->toeten();
    for (const auto& [rel, bytes] : dateistand(nach)) {
      ASSERT_TRUE(rel.starts_with("quelle/")) << rel;
      const std::string name = rel.substr(7);
      const bool alt = vorher.contains(rel) && vorher.at(rel) == bytes;
      const bool neu = gesichert.contains(name) && gesichert.at(name) == bytes;
      EXPECT_TRUE(alt || neu) << "torn or foreign file at the destination: " << rel;
    }

    const auto danach = korvane(aufruf);
    ASSERT_EQ(danach.code, 0) << danach.err;
    EXPECT_EQ(baumvergleich(quelle, nach / "quelle"), "");
  }
}

TEST_F(Absturz, ArchiveKilledWhilePackingKeepsThePreviousArchive) {
  baum_schreiben(400, 4 << 20, 1);
  fs::create_directories(ziel);
  profil("z", {{"komprimieren", {{"aktiv", true}}}});
  ASSERT_EQ(korvane({"sichern", "z"}).code, 0);
  const fs::path archiv = ziel / "z.zip";
  const std::string archiv_vorher = datei_lesen(archiv);
  baum_schreiben(400, 4 << 20, 2);
  const std::string logkopie = datei_lesen(ziel / "KOR_VANE.LOG");

  const std::vector<Killpunkt> punkte = {
      {"packing", nach_dateien(100, "kopiert")},
      {"after the large file", nach_datei("/zz/b_gross.bin")},
  };
  for (const Killpunkt& punkt : punkte) {
    SCOPED_TRACE(punkt.name);
    auto lauf = starten({"--json", "sichern", "z"});
    ASSERT_TRUE(lauf->warten_auf(punkt.da)) << "the run ended before the kill point";
    lauf->toeten();

    for (const auto& e : fs::directory_iterator(ziel)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "z.zip" || name == "z.zip.korvane-teil" || name == "KOR_VANE.LOG") << name;
    }
    profil_und_protokoll_pruefen(*lauf, "z", logkopie);
    if (datei_lesen(archiv) != archiv_vorher) {
      // Only a complete new archive may have replaced it (a slow test machine).
      const auto r = korvane({"wiederherstellen", "z", "--nach", (tmp / "pruefung").string()});
      ASSERT_EQ(r.code, 0) << "a torn archive: " << r.err;
      EXPECT_EQ(baumvergleich(quelle, tmp / "pruefung" / "quelle"), "");
      return;
    }
  }

  const auto danach = korvane({"sichern", "z"});
  ASSERT_EQ(danach.code, 0) << danach.err;
  EXPECT_EQ(teildateien(ziel), std::vector<std::string>{});
  const auto zurueck = korvane({"wiederherstellen", "z", "--nach", (tmp / "zurueck").string()});
  ASSERT_EQ(zurueck.code, 0) << zurueck.err;
  EXPECT_EQ(baumvergleich(quelle, tmp / "zurueck" / "quelle"), "");
}

}  // namespace
