// A target that fills up or goes away during a backup, a restore's
// destination that fills up, and a data folder without space: the run ends
// cleanly with the right message, leaves no part file and keeps what the
// target held before.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "../kopie/einhaengen.hpp"
#include "fehlerhilfe.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace korvane::test;

namespace {

json zip_profil() { return {{"komprimieren", {{"aktiv", true}}}}; }

json fertig_von(const Hintergrundlauf& lauf) {
  const auto fertig = ereignisse(json_zeilen(lauf.zeilen()), "fertig");
  return fertig.size() == 1 ? fertig[0] : json();
}

json fertig_von(const Prozessergebnis& r) {
  const auto fertig = ereignisse(json_zeilen(r.aus), "fertig");
  return fertig.size() == 1 ? fertig[0] : json();
}

// Writes `datei` until its file system is full.
void fuellen(const fs::path& datei) {
  const int fd = ::open(datei.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string nullen(65536, '\0');
  while (::write(fd, nullen.data(), nullen.size()) > 0) {
  }
  ::close(fd);
}

// --- full target ---------------------------------------------------------------

class VollesZiel : public Fehlertest, public ::testing::WithParamInterface<bool> {};

TEST_P(VollesZiel, EndsWithTargetFullAndKeepsThePreviousBackup) {
  const bool zip = GetParam();
  fs::create_directories(ziel);
  auto platte = Einhaengung::tmpfs(ziel, "size=2m");
  if (!platte.ok()) GTEST_SKIP() << "a small file system for the target is needed: " << platte.grund();

  // Small files before and after a large one that does not fit any more.
  const auto klein = [&](int version) {
    for (const char* vorn : {"a", "z"})
      for (int i = 0; i < 12; ++i) {
        const std::string name = fmt::format("{}{:02}.bin", vorn, i);
        datei_schreiben(quelle / name, inhalt(name, version, 24000 + version));
      }
  };
  klein(1);
  profil("p", zip ? zip_profil() : json::object());
  ASSERT_EQ(korvane({"sichern", "p"}).code, 0);
  const auto vorher = dateistand(ziel, true);
  const auto quelle_vorher = dateistand(quelle);

  klein(2);
  datei_schreiben(quelle / "m_gross.bin", inhalt("gross", 1, 3 << 20));
  const auto r = korvane({"--json", "sichern", "p"});
  EXPECT_EQ(r.code, 4) << r.aus;
  EXPECT_EQ(fertig_von(r)["meldung"], (json{{"schluessel", "fehler.ziel_voll"}, {"werte", {{"pfad", ziel.string()}}}}));
  EXPECT_EQ(teildateien(ziel), std::vector<std::string>{});

  if (zip) {
    EXPECT_EQ(dateistand(ziel, true), vorher) << "the previous archive and log copy stay as they were";
  } else {
    // The files before the large one were replaced by whole new copies,
    // the large one is missing, the ones after it are the previous copies.
    const auto jetzt = dateistand(ziel / "quelle");
    for (const auto& [name, bytes] : quelle_vorher) {
      ASSERT_TRUE(jetzt.contains(name)) << name;
      if (name.starts_with("a"))
        EXPECT_EQ(jetzt.at(name), datei_lesen(quelle / name)) << name;
      else
        EXPECT_EQ(jetzt.at(name), bytes) << name;
    }
    EXPECT_FALSE(jetzt.contains("m_gross.bin"));
  }
}

INSTANTIATE_TEST_SUITE_P(Ablage, VollesZiel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Archive" : "Mirror"; });

// A restore that runs out of space: it ends with "fehler.ziel_voll", and
// every file at the destination is either what stood there before or the
// whole restored copy, never a torn one, and no part file is left.
class VolleWiederherstellung : public Fehlertest, public ::testing::WithParamInterface<bool> {};

TEST_P(VolleWiederherstellung, EndsWithDiskFullAndLeavesNoTornFile) {
  const bool zip = GetParam();
  const fs::path nach = tmp / "nach";
  fs::create_directories(nach);
  auto platte = Einhaengung::tmpfs(nach, "size=2m");
  if (!platte.ok()) GTEST_SKIP() << "a small file system for the destination is needed: " << platte.grund();

  std::vector<std::string> kleine;
  for (const char* vorn : {"a", "z"})
    for (int i = 0; i < 12; ++i) kleine.push_back(fmt::format("{}{:02}.bin", vorn, i));
  for (const std::string& name : kleine) datei_schreiben(quelle / name, inhalt(name, 1, 24000));
  datei_schreiben(quelle / "m_gross.bin", inhalt("gross", 1, 3 << 20));
  fs::create_directories(ziel);
  profil("p", zip ? zip_profil() : json::object());
  ASSERT_EQ(korvane({"sichern", "p"}).code, 0);
  for (const std::string& name : kleine) datei_schreiben(nach / "quelle" / name, inhalt(name, 0, 20000));
  const auto vorher = dateistand(nach);

  const auto r =
      korvane({"--json", "wiederherstellen", "p", "--nach", nach.string(), "--ueberschreiben", "immer"});
  EXPECT_EQ(r.code, 4) << r.aus;
  EXPECT_EQ(fertig_von(r)["meldung"]["schluessel"], "fehler.ziel_voll") << r.aus;
  EXPECT_EQ(teildateien(nach), std::vector<std::string>{});
  const auto jetzt = dateistand(nach);
  EXPECT_FALSE(jetzt.contains("quelle/m_gross.bin"));
  std::size_t neu = 0;
  for (const std::string& name : kleine) {
    const std::string pfad = "quelle/" + name;
    ASSERT_TRUE(jetzt.contains(pfad)) << pfad;
    if (jetzt.at(pfad) == datei_lesen(quelle / name)) ++neu;
    else EXPECT_EQ(jetzt.at(pfad), vorher.at(pfad)) << pfad;
  }
  EXPECT_GT(neu, 0u) << "the files before the large one were restored";
}

INSTANTIATE_TEST_SUITE_P(Ablage, VolleWiederherstellung, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Archive" : "Mirror"; });

// The text log copy is replaced like every other file of the target: when
// the new one does not fit, the previous one stays whole.
class Logkopie : public Fehlertest {};

TEST_F(Logkopie, TargetTooFullForTheNewCopyKeepsThePreviousOne) {
  fs::create_directories(ziel);
  auto platte = Einhaengung::tmpfs(ziel, "size=1m");
  if (!platte.ok()) GTEST_SKIP() << "a small file system for the target is needed: " << platte.grund();
  for (int i = 0; i < 10; ++i) datei_schreiben(quelle / fmt::format("d{}.txt", i), inhalt("d", i, 1000));
  profil("p");
  ASSERT_EQ(korvane({"sichern", "p"}).code, 0);
  const std::string vorher = datei_lesen(ziel / "KOR_VANE.LOG");
  fuellen(ziel / "fuellung");
  // Empty files need no space, but make the new log copy much longer.
  for (int i = 0; i < 300; ++i) datei_schreiben(quelle / "leer" / fmt::format("l{:03}.txt", i), "");

  const auto r = korvane({"sichern", "p"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(datei_lesen(ziel / "KOR_VANE.LOG"), vorher);
  EXPECT_EQ(teildateien(ziel), std::vector<std::string>{});
}

// A data folder without space: the run log and the profile cannot be
// written, and the backup runs all the same.
class Datenablage : public Fehlertest {};

TEST_F(Datenablage, FullDataFolderDoesNotStopTheBackup) {
  fs::create_directories(daten);
  auto platte = Einhaengung::tmpfs(daten, "size=256k");
  if (!platte.ok()) GTEST_SKIP() << "a small file system for the data folder is needed: " << platte.grund();
  for (int i = 0; i < 5; ++i) datei_schreiben(quelle / fmt::format("d{}.txt", i), inhalt("d", i, 3000));
  fs::create_directories(ziel);
  profil("p");
  const std::string profil_vorher = datei_lesen(profildatei("p"));
  fuellen(daten / "fuellung");

  const auto r = korvane({"--json", "sichern", "p"});
  EXPECT_EQ(r.code, 0) << r.aus << r.err;
  EXPECT_EQ(fertig_von(r)["ergebnis"], "erfolg");
  EXPECT_EQ(baumvergleich(quelle, ziel / "quelle"), "");
  EXPECT_EQ(datei_lesen(profildatei("p")), profil_vorher) << "not saved, and not torn";
  const auto log = korvane({"protokoll", "p"});
  EXPECT_EQ(log.code, 0) << log.err;
}

// --- target lost during the run ----------------------------------------------------

struct Verlust {
  const char* name;
  bool zip;
  bool aushaengen;  // the target's file system is unmounted (else the folder is removed)
  bool im_scan;     // right after the scan began (else after 30 files)
};

void PrintTo(const Verlust& v, std::ostream* os) { *os << v.name; }

class VerlorenesZiel : public Fehlertest, public ::testing::WithParamInterface<Verlust> {};

TEST_P(VerlorenesZiel, EndsWithTargetLost) {
  const Verlust fall = GetParam();
  fs::create_directories(ziel);
  std::optional<Einhaengung> platte;
  if (fall.aushaengen) {
    platte.emplace(Einhaengung::tmpfs(ziel, "size=64m"));
    if (!platte->ok()) GTEST_SKIP() << "a file system to unmount is needed: " << platte->grund();
  }
  for (int i = 0; i < 500; ++i)
    datei_schreiben(quelle / fmt::format("o{}/f{:03}.txt", i % 5, i), inhalt("f", i, 2000));
  profil("p", fall.zip ? zip_profil() : json::object());

  auto lauf = starten({"--json", "sichern", "p"});
  int gesehen = 0;
  ASSERT_TRUE(lauf->warten_auf([&](const json& j) {
    return fall.im_scan ? j.value("ereignis", "") == "fortschritt"
                        : j.value("ereignis", "") == "datei" && ++gesehen == 30;
  }));
  // Stopped while the target goes away, so that it is gone before the run takes its next step.
  lauf->signal(SIGSTOP);
  if (fall.aushaengen) {
    platte->loesen();
  } else {
    fs::rename(ziel, tmp / "weg");
    fs::remove_all(tmp / "weg");
  }
  lauf->signal(SIGCONT);
  EXPECT_EQ(lauf->beenden(), 4);
  EXPECT_EQ(fertig_von(*lauf)["meldung"],
            (json{{"schluessel", "fehler.ziel_verloren"}, {"werte", {{"pfad", ziel.string()}}}}));
  if (fall.aushaengen)
    EXPECT_TRUE(fs::is_empty(ziel)) << "nothing is written into the folder below the mount";
  else
    EXPECT_FALSE(fs::exists(ziel)) << "the target is not made anew";
  EXPECT_EQ(json::parse(datei_lesen(profildatei("p")))["letztes_ergebnis"], json("fehlgeschlagen"));
}

INSTANTIATE_TEST_SUITE_P(Faelle, VerlorenesZiel,
                         ::testing::Values(Verlust{"MirrorRemoved", false, false, false},
                                           Verlust{"MirrorUnmounted", false, true, false},
                                           Verlust{"MirrorUnmountedDuringScan", false, true, true},
                                           Verlust{"ArchiveRemoved", true, false, false},
                                           Verlust{"ArchiveUnmounted", true, true, false},
                                           Verlust{"ArchiveUnmountedDuringScan", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
