// End to end: the real korvane-cli backs up to, restores from and tests the
// connection of a real SFTP, WebDAV and S3 server on 127.0.0.1; then the
// faults: a wrong secret, a full local disk during a restore and the
// server going away in the middle of a backup.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "../kopie/einhaengen.hpp"
#include "korvane/fern/fabrik.hpp"
#include "korvane/fern/fernlauf.hpp"
#include "server.hpp"
#include "testhilfe.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string zufall(std::size_t n, unsigned saat) {
  std::mt19937 z(saat);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(z() & 0xff);
  return s;
}

// Relative path → content of every file below `ordner`.
std::map<std::string, std::string> baum(const fs::path& ordner) {
  std::map<std::string, std::string> b;
  if (!fs::exists(ordner)) return b;
  for (const auto& e : fs::recursive_directory_iterator(ordner))
    if (e.is_regular_file()) b[e.path().lexically_relative(ordner).generic_string()] = test::datei_lesen(e.path());
  return b;
}

std::vector<json> ereignisse(const std::string& aus) {
  std::vector<json> liste;
  std::istringstream zeilen(aus);
  for (std::string z; std::getline(zeilen, z);)
    if (auto j = json::parse(z, nullptr, false); !j.is_discarded()) liste.push_back(std::move(j));
  return liste;
}

json ereignis(const test::Prozessergebnis& r, const std::string& name) {
  for (const json& e : ereignisse(r.aus))
    if (e.value("ereignis", "") == name) return e;
  return nullptr;
}

json summen(const test::Prozessergebnis& r) {
  const json f = ereignis(r, "fertig");
  return f.is_null() ? json() : f["summen"];
}

class Fernlauf : public ::testing::TestWithParam<std::string> {
 protected:
  test::TempOrdner tmp;
  fs::path daten = tmp / "daten";
  fs::path q = tmp / "q";
  std::optional<test::Fernserver> server;

  void SetUp() override {
    if (GetParam().starts_with("sftp") && (::geteuid() != 0 || !fs::exists("/usr/sbin/sshd")))
      GTEST_SKIP() << "needs root and an installed sshd";
    server.emplace(GetParam());
    fs::create_directories(tmp / "temp");
    test::datei_schreiben(daten / "settings.json", json({{"temp_verzeichnis", (tmp / "temp").string()}}).dump());
  }

  void profil(const std::string& id, const std::string& name, const fs::path& quelle, const std::string& basis,
              json extra = json::object()) {
    json p = {{"name", name},
              {"quellen", {quelle.string()}},
              {"ziel", server->ziel(basis)},
              {"inkrementell", true},
              {"loeschen_im_ziel", true},
              {"pruefen", true}};
    p.update(extra);
    test::datei_schreiben(daten / "profile" / (id + ".json"), p.dump(2));
  }

  test::Prozessergebnis korvane(const std::vector<std::string>& args, const std::string& geheimnis,
                                std::map<std::string, std::string> umgebung = {}) {
    test::Prozessoptionen o;
    o.umgebung = std::move(umgebung);
    o.umgebung["KORVANE_DATEN"] = daten.string();
    o.umgebung["LANG"] = "en_US.UTF-8";
    o.umgebung["KORVANE_ZIELGEHEIMNIS"] = geheimnis;
    o.ohne = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    o.arbeitsordner = tmp.pfad();
    std::vector<std::string> befehl = {"/usr/bin/timeout", "60", KORVANE_CLI_PFAD};
    befehl.insert(befehl.end(), args.begin(), args.end());
    return test::ausfuehren(befehl, o);
  }
  test::Prozessergebnis korvane(const std::vector<std::string>& args) { return korvane(args, server->geheimnis()); }

  // The source tree as the server holds it below the profile's base.
  std::map<std::string, std::string> auf_server(const std::string& basis) const {
    auto b = server->dateien(server->ablage(basis) / "q");
    return b;
  }
};

std::string servername(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Server, Fernlauf,
                         ::testing::Values("sftp", "webdav", "s3", "webdav-nginx", "webdav-rclone", "sftp-dropbear"),
                         servername);

// What the SFTP servers alone, and the WebDAV servers alone, are asked.
class FernlaufSftp : public Fernlauf {};
INSTANTIATE_TEST_SUITE_P(Server, FernlaufSftp, ::testing::Values("sftp", "sftp-dropbear"), servername);
class FernlaufWebdav : public Fernlauf {};
INSTANTIATE_TEST_SUITE_P(Server, FernlaufWebdav, ::testing::Values("webdav", "webdav-nginx", "webdav-rclone"),
                         servername);

TEST_P(Fernlauf, SichernWiederherstellenVerbindungUndFehler) {
  test::datei_schreiben(q / "a.txt", "alpha");
  test::datei_schreiben(q / "weg.txt", "wird gelöscht");
  test::datei_schreiben(q / "leer.txt", "");
  test::datei_schreiben(q / "unter" / "b.bin", zufall(70000, 1));
  test::datei_schreiben(q / "unter" / "tief" / "Grüße 50%.txt", "gamma");
  test::datei_schreiben(q / "gross.bin", zufall(600 * 1024, 2));
  profil("p1", "Spiegel", q, "Sicherung");

  // verbindung, as text and as JSON; for SFTP with the server's fingerprint.
  const auto text = korvane({"verbindung", "Spiegel"});
  ASSERT_EQ(text.code, 0) << text.aus << text.err;
  EXPECT_NE(text.aus.find("works"), std::string::npos) << text.aus;
  const auto j = korvane({"--json", "verbindung", "Spiegel"});
  ASSERT_EQ(j.code, 0) << j.aus << j.err;
  const json verbunden = ereignis(j, "verbunden");
  ASSERT_FALSE(verbunden.is_null()) << j.aus;
  if (GetParam().starts_with("sftp")) {
    const auto fp = server->fingerabdruecke();
    ASSERT_TRUE(verbunden["fingerabdruck"].is_string()) << j.aus;
    const std::string gezeigt = verbunden["fingerabdruck"];
    EXPECT_NE(std::find(fp.begin(), fp.end(), gezeigt), fp.end()) << gezeigt;
    EXPECT_NE(text.aus.find(gezeigt), std::string::npos) << text.aus;
  } else {
    EXPECT_TRUE(verbunden["fingerabdruck"].is_null()) << j.aus;
  }

  // First mirror backup: every file goes up, the log lands beside it.
  auto r = korvane({"--json", "sichern", "Spiegel"});
  ASSERT_EQ(r.code, 0) << r.aus << r.err;
  EXPECT_EQ(summen(r)["kopiert"], 6) << r.aus;
  EXPECT_EQ(auf_server("Sicherung"), baum(q));
  EXPECT_TRUE(server->dateien(server->ablage("Sicherung")).contains("KOR_VANE.LOG"));

  // Unchanged rerun: nothing is uploaded. The log copy goes over the run's
  // own connection: one login in all.
  const auto anmeldungen = [&] {
    return GetParam() == "sftp" ? test::vorkommen(server->protokoll(), "Accepted password for") : 0;
  };
  const std::size_t angemeldet = anmeldungen();
  r = korvane({"--json", "sichern", "Spiegel"});
  ASSERT_EQ(r.code, 0) << r.aus << r.err;
  EXPECT_EQ(summen(r)["kopiert"], 0) << r.aus;
  EXPECT_EQ(summen(r)["unveraendert"], 6) << r.aus;
  if (GetParam() == "sftp") {
    EXPECT_EQ(anmeldungen(), angemeldet + 1) << server->protokoll();
  }

  // One changed file goes up again; a deleted one goes in the target too.
  test::datei_schreiben(q / "a.txt", "alpha, zweite Fassung");
  fs::last_write_time(q / "a.txt", fs::last_write_time(q / "a.txt") + std::chrono::seconds(5));
  fs::remove(q / "weg.txt");
  r = korvane({"--json", "sichern", "Spiegel"});
  ASSERT_EQ(r.code, 0) << r.aus << r.err;
  EXPECT_EQ(summen(r)["kopiert"], 1) << r.aus;
  EXPECT_EQ(summen(r)["unveraendert"], 4) << r.aus;
  EXPECT_EQ(summen(r)["geloescht"], 1) << r.aus;
  EXPECT_EQ(auf_server("Sicherung"), baum(q));
  // The deletion is logged under the path as the server names it: the SFTP
  // target's absolute path keeps its leading '/'.
  std::vector<std::string> geloescht;
  for (const json& e : ereignisse(r.aus))
    if (e.value("ereignis", "") == "datei" && e.value("ergebnis", "") == "geloescht")
      geloescht.push_back(e.value("quelle", ""));
  const std::string weg = GetParam().starts_with("sftp") ? (server->ablage("Sicherung") / "q" / "weg.txt").string()
                                                          : "Sicherung/q/weg.txt";
  EXPECT_EQ(geloescht, std::vector<std::string>{weg}) << r.aus;

  // Restore of the mirror into another folder, byte for byte.
  auto w = korvane({"wiederherstellen", "Spiegel", "--nach", (tmp / "r1").string()});
  ASSERT_EQ(w.code, 0) << w.aus << w.err;
  EXPECT_EQ(baum(tmp / "r1" / "q"), baum(q));

  // ZIP archives, without and with a password, up and back.
  struct Zip {
    std::string id, name, basis;
    bool passwort;
  };
  for (const Zip& z : {Zip{"p2", "Zip", "Archiv", false}, Zip{"p3", "ZipPw", "ArchivPw", true}}) {
    SCOPED_TRACE(z.name);
    profil(z.id, z.name, q, z.basis,
           {{"komprimieren", {{"aktiv", true}, {"archivname", nullptr}, {"passwort_gesetzt", z.passwort}}}});
    std::map<std::string, std::string> pw;
    if (z.passwort) pw["KORVANE_PASSWORT"] = "Archiv-Kennwort";
    auto s = korvane({"sichern", z.name}, server->geheimnis(), pw);
    ASSERT_EQ(s.code, 0) << s.aus << s.err;
    const auto abgelegt = server->dateien(server->ablage(z.basis));
    EXPECT_TRUE(abgelegt.contains("KOR_VANE.LOG"));
    EXPECT_EQ(abgelegt.size(), 2u);  // the archive and the log
    const fs::path nach = tmp / ("r-" + z.name);
    auto zurueck = korvane({"wiederherstellen", z.name, "--nach", nach.string()}, server->geheimnis(), pw);
    ASSERT_EQ(zurueck.code, 0) << zurueck.aus << zurueck.err;
    EXPECT_EQ(baum(nach / "q"), baum(q));
  }
  EXPECT_TRUE(baum(tmp / "temp").empty()) << "temporary files left behind";

  // A wrong secret: a clear error, exit 4, and the secret shows nowhere.
  const std::string falsch = "Falsches-Geheimnis-123";
  const auto fv = korvane({"verbindung", "Spiegel"}, falsch);
  EXPECT_EQ(fv.code, 4) << fv.aus << fv.err;
  EXPECT_FALSE(fv.err.empty());
  const auto fs_ = korvane({"--json", "sichern", "Spiegel"}, falsch);
  EXPECT_EQ(fs_.code, 4) << fs_.aus << fs_.err;
  const json abgelehnt = ereignis(fs_, "fertig")["meldung"];
  ASSERT_TRUE(abgelehnt.is_object()) << fs_.aus;
  EXPECT_TRUE(abgelehnt["schluessel"] == "fehler.anmeldung_abgelehnt" ||
              abgelehnt["schluessel"] == "fehler.ziel_nicht_erreichbar")
      << abgelehnt;
  std::string gesehen = fv.aus + fv.err + fs_.aus + fs_.err;
  for (const auto& [name, inhalt] : baum(daten)) gesehen += inhalt;
  for (const auto& [name, inhalt] : server->dateien(server->ablage("Sicherung"))) gesehen += inhalt;
  EXPECT_EQ(gesehen.find(falsch), std::string::npos);

  // A full local disk during a remote restore: what does not fit is not
  // left under its final name, nor as a part file.
  const fs::path voll = tmp / "voll";
  fs::create_directories(voll);
  auto einhaengung = test::Einhaengung::tmpfs(voll, "size=256k");
  if (einhaengung.ok()) {
    auto v = korvane({"--json", "wiederherstellen", "Spiegel", "--nach", voll.string()});
    EXPECT_EQ(v.code, 1) << v.aus << v.err;
    EXPECT_FALSE(fs::exists(voll / "q" / "gross.bin"));
    const auto quelle = baum(q);
    for (const auto& [name, inhalt] : baum(voll / "q")) {
      ASSERT_TRUE(quelle.contains(name)) << "left behind: " << name;
      EXPECT_EQ(inhalt, quelle.at(name)) << "torn: " << name;
    }
    einhaengung.loesen();
  } else {
    std::cout << "full-disk case skipped: " << einhaengung.grund() << "\n";
  }

  // The server goes away in the middle of a backup: the run ends fatally
  // with exit 4, and every file booked as copied is whole on the server.
  const fs::path viele = tmp / "viele" / "q";
  // Enough that the transfers side by side cannot finish them all while
  // the server is being stopped.
  constexpr int VIELE = 1500;
  for (int i = 0; i < VIELE; ++i) test::datei_schreiben(viele / fmt::format("d{:04}.bin", i), zufall(65536, i));
  profil("p4", "Viele", viele, "Viele");
  auto lauf = std::async(std::launch::async, [&] { return korvane({"--json", "sichern", "Viele"}); });
  const auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server->anzahl(server->ablage("Viele")) < 20 && std::chrono::steady_clock::now() < frist &&
         lauf.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
  }
  // Halted at once, then stopped: the transfers side by side cannot finish
  // the rest while the server goes.
  server->anhalten();
  server->stoppen();
  const auto abbruch = lauf.get();
  EXPECT_EQ(abbruch.code, 4) << abbruch.aus.substr(abbruch.aus.size() > 2000 ? abbruch.aus.size() - 2000 : 0)
                              << abbruch.err;
  const json fertig = ereignis(abbruch, "fertig");
  ASSERT_FALSE(fertig.is_null()) << abbruch.err;
  ASSERT_TRUE(fertig["meldung"].is_object()) << fertig;
  EXPECT_EQ(fertig["meldung"]["schluessel"], "fehler.ziel_nicht_erreichbar") << fertig;
  EXPECT_LT(fertig["summen"]["kopiert"].get<int>(), VIELE);
  const auto oben = server->dateien(server->ablage("Viele") / "q");
  const auto quelle = baum(viele);
  int gebucht = 0;
  for (const json& e : ereignisse(abbruch.aus)) {
    if (e.value("ereignis", "") != "datei" || e.value("ergebnis", "") != "kopiert") continue;
    ++gebucht;
    const std::string name = fs::path(e["quelle"].get<std::string>()).filename().string();
    ASSERT_TRUE(oben.contains(name)) << "booked but not on the server: " << name;
    EXPECT_EQ(oben.at(name), quelle.at(name)) << name;
  }
  EXPECT_EQ(gebucht, fertig["summen"]["kopiert"].get<int>());
}

TEST_P(Fernlauf, OrdnerDieNurOrdnerEnthaltenKommenZurueck) {
  // "c" holds nothing but folders, at two depths; S3 knows it only from keys further down.
  test::datei_schreiben(q / "a.txt", "alpha");
  test::datei_schreiben(q / "c" / "d" / "e.txt", "epsilon");
  test::datei_schreiben(q / "c" / "f" / "g" / "h.txt", "eta");
  profil("p1", "Tief", q, "Tief");
  auto r = korvane({"--json", "sichern", "Tief"});
  ASSERT_EQ(r.code, 0) << r.aus << r.err;
  EXPECT_EQ(summen(r)["kopiert"], 3) << r.aus;
  EXPECT_EQ(auf_server("Tief"), baum(q));

  // Found again by the next backup, and restored in full.
  r = korvane({"--json", "sichern", "Tief"});
  ASSERT_EQ(r.code, 0) << r.aus << r.err;
  EXPECT_EQ(summen(r)["unveraendert"], 3) << r.aus;
  EXPECT_EQ(summen(r)["kopiert"], 0) << r.aus;
  auto w = korvane({"--json", "wiederherstellen", "Tief", "--nach", (tmp / "r").string()});
  ASSERT_EQ(w.code, 0) << w.aus << w.err;
  EXPECT_EQ(summen(w)["kopiert"], 3) << w.aus;
  EXPECT_EQ(baum(tmp / "r" / "q"), baum(q));
}

TEST_P(FernlaufSftp, EinOrdnerDenDerServerNichtAuflistet) {
  // The SFTP server runs as its own user, so a folder it may not read shows
  // the failure of a listing; the HTTP servers here run with more rights.
  test::datei_schreiben(q / "a.txt", "alpha");
  test::datei_schreiben(q / "unter" / "b.txt", "beta");
  profil("p1", "Spiegel", q, "Sicherung");
  auto r = korvane({"--json", "sichern", "Spiegel"});
  ASSERT_EQ(r.code, 0) << r.aus << r.err;

  // Below the root: the folder is an error, the rest comes back, exit 1.
  const fs::path unter = server->ablage("Sicherung") / "q" / "unter";
  fs::permissions(unter, fs::perms::none);
  auto w = korvane({"--json", "wiederherstellen", "Spiegel", "--nach", (tmp / "r1").string()});
  EXPECT_EQ(w.code, 1) << w.aus << w.err;
  EXPECT_EQ(summen(w)["kopiert"], 1) << w.aus;
  EXPECT_EQ(summen(w)["fehler"], 1) << w.aus;
  EXPECT_EQ(test::datei_lesen(tmp / "r1" / "q" / "a.txt"), "alpha");
  fs::permissions(unter, fs::perms::owner_all);

  // The source's own folder: the restore fails and names it, exit 4.
  const fs::path wurzel = server->ablage("Sicherung") / "q";
  fs::permissions(wurzel, fs::perms::none);
  w = korvane({"--json", "wiederherstellen", "Spiegel", "--nach", (tmp / "r2").string()});
  fs::permissions(wurzel, fs::perms::owner_all);
  EXPECT_EQ(w.code, 4) << w.aus << w.err;
  const json meldung = ereignis(w, "fertig")["meldung"];
  ASSERT_TRUE(meldung.is_object()) << w.aus;
  EXPECT_EQ(meldung["schluessel"], "fehler.ziel_nicht_erreichbar");
  EXPECT_NE(meldung["werte"]["details"].get<std::string>().find("/q: "), std::string::npos) << meldung;
}

TEST_P(Fernlauf, NamenDieKeinUtf8Sind) {
  const std::string e9 = "caf\xe9.txt", e8 = "caf\xe8.txt";
  test::datei_schreiben(q / "gut.txt", "gut");
  test::datei_schreiben(q / e9, "Latin-1 e9");
  test::datei_schreiben(q / e8, "Latin-1 e8");
  profil("p1", "Namen", q, "Namen");

  auto r = korvane({"--json", "sichern", "Namen"});
  if (GetParam().starts_with("sftp")) {
    // SFTP keeps names as the bytes they are: both files go up under their own names ...
    ASSERT_EQ(r.code, 0) << r.aus << r.err;
    EXPECT_EQ(summen(r)["kopiert"], 3) << r.aus;
    EXPECT_EQ(auf_server("Namen"), baum(q));
    // ... are found again and never deleted ...
    r = korvane({"--json", "sichern", "Namen"});
    ASSERT_EQ(r.code, 0) << r.aus << r.err;
    EXPECT_EQ(summen(r)["unveraendert"], 3) << r.aus;
    EXPECT_EQ(summen(r)["geloescht"], 0) << r.aus;
    EXPECT_EQ(auf_server("Namen"), baum(q));
    // ... and come back byte for byte.
    auto w = korvane({"wiederherstellen", "Namen", "--nach", (tmp / "r").string()});
    ASSERT_EQ(w.code, 0) << w.aus << w.err;
    EXPECT_EQ(baum(tmp / "r" / "q"), baum(q));
    return;
  }
  // The HTTP services take UTF-8 names only: both files are errors and
  // nothing is stored under another name.
  EXPECT_EQ(r.code, 1) << r.aus << r.err;
  EXPECT_EQ(summen(r)["kopiert"], 1) << r.aus;
  EXPECT_EQ(summen(r)["fehler"], 2) << r.aus;
  int nicht_speicherbar = 0;
  for (const json& e : ereignisse(r.aus))
    if (e.value("ereignis", "") == "datei" && e.contains("meldung") &&
        e["meldung"].value("schluessel", "") == "datei.name_nicht_speicherbar")
      ++nicht_speicherbar;
  EXPECT_EQ(nicht_speicherbar, 2) << r.aus;
  EXPECT_EQ(auf_server("Namen"), (std::map<std::string, std::string>{{"gut.txt", "gut"}}));
  if (GetParam() != "webdav") return;
  // A copy an older run left under the lossy name stays.
  const std::string alt = "caf\xEF\xBF\xBD.txt";
  test::datei_schreiben(server->ablage("Namen") / "q" / alt, "alt");
  r = korvane({"--json", "sichern", "Namen"});
  EXPECT_EQ(r.code, 1) << r.aus << r.err;
  EXPECT_EQ(summen(r)["geloescht"], 0) << r.aus;
  EXPECT_EQ(auf_server("Namen"), (std::map<std::string, std::string>{{"gut.txt", "gut"}, {alt, "alt"}}));
}

TEST_P(FernlaufWebdav, NamenDieDerServerNichtAuflistet) {
  // nginx's DAV module leaves names that begin with a dot out of its
  // listings (also of a folder), apache shows them: once a run has met such
  // an item, it warns once that a restore from there misses it.
  const bool verbirgt = GetParam() == "webdav-nginx";
  const std::string TEXT = "out of its folder listings";
  struct Fall {
    std::string name;
    std::vector<std::string> dateien;
  };
  for (const Fall& f : {Fall{"Punktdateien", {".hidden", "..x", "a.txt", "unter/b.txt"}},
                        Fall{"Punktordner", {".git/HEAD", "a.txt"}}}) {
    SCOPED_TRACE(f.name);
    const fs::path quelle = tmp / f.name / "q";
    for (const std::string& d : f.dateien) test::datei_schreiben(quelle / d, d);
    profil(f.name, f.name, quelle, f.name);
    auto r = korvane({"--json", "sichern", f.name});
    ASSERT_EQ(r.code, 0) << r.aus << r.err;
    // What a run makes itself is never taken for an item a listing left out.
    test::datei_schreiben(quelle / "neu" / "c.txt", "neu");
    test::datei_schreiben(quelle / "d.txt", "neu");

    // Every later run meets them, by the overwrite paths of both modes.
    r = korvane({"sichern", f.name});
    ASSERT_EQ(r.code, 0) << r.aus << r.err;
    EXPECT_EQ(test::vorkommen(r.err, TEXT), verbirgt ? 1u : 0u) << r.err;
    r = korvane({"--json", "sichern", f.name, "--ueberschreiben", "nie"});
    ASSERT_EQ(r.code, 0) << r.aus << r.err;
    std::vector<json> warnungen;
    for (const json& e : ereignisse(r.aus))
      if (e.value("ereignis", "") == "fehler") warnungen.push_back(e);
    ASSERT_EQ(warnungen.size(), verbirgt ? 1u : 0u) << r.aus;
    if (!verbirgt) continue;
    EXPECT_EQ(warnungen[0]["meldung"]["schluessel"], "fehler.ziel_verbirgt_namen");
    const std::string pfad = warnungen[0]["meldung"]["werte"]["pfad"];
    EXPECT_TRUE(pfad.starts_with(f.name + "/q/.")) << pfad;
  }
}

TEST_P(Fernlauf, DownloadKuerzerAlsGelistet) {
  // A file cut on the server between its listing and its download: the
  // server sends fewer bytes than it listed (with a matching length). The
  // download fails and the local file keeps its bytes.
  const json p = {{"name", "Kurz"}, {"quellen", {q.string()}}, {"ziel", server->ziel("Kurz")}};
  const auto pr = profil_aus_json(p.dump());
  ASSERT_TRUE(pr);
  auto sp = speicher_erstellen(*pr, Zielgeheimnis(server->geheimnis()), Cloudzugang{});
  ASSERT_TRUE(sp) << meldung_als_json(sp.error()).dump();
  const std::string basis = fernbasis(pr->ziel.pfad);
  const std::string inhalt = zufall(5000, 6);
  ASSERT_TRUE((*sp)->schreiben(basis + "/datei", std::as_bytes(std::span(inhalt.data(), inhalt.size()))));
  auto liste = (*sp)->auflisten(basis);
  ASSERT_TRUE(liste && liste->size() == 1);
  ASSERT_EQ((*liste)[0].groesse, 5000u);
  const fs::path auf_platte = server->ablage("Kurz") / (GetParam() == "s3" ? "datei._S3rver_object" : "datei");
  ASSERT_TRUE(fs::exists(auf_platte));
  fs::resize_file(auf_platte, 2500);
  test::datei_schreiben(tmp / "lokal", "intakt");
  auto r = herunterladen_nach(**sp, basis + "/datei", tmp / "lokal", (*liste)[0].groesse);
  ASSERT_FALSE(r);
  EXPECT_EQ(test::datei_lesen(tmp / "lokal"), "intakt");
  EXPECT_FALSE(fs::exists(tmp / "lokal.korvane-teil"));
}

// The S3 servers: s3rver behind the checking proxy, and Ceph's RADOS
// Gateway, a server this project did not write. Names that need encoding,
// an empty file, a file above the multipart size, empty folders and folders
// that hold only folders go up, are found again, changed, deleted beside a
// neighbour that shares the base's name, and come back as they were.
class FernlaufS3 : public Fernlauf {};
INSTANTIATE_TEST_SUITE_P(Server, FernlaufS3, ::testing::Values("s3", "rgw"),
                         [](const auto& info) { return info.param; });

TEST_P(FernlaufS3, SichernAendernWiederherstellenUndFehler) {
  test::datei_schreiben(q / "a.txt", "alpha");
  test::datei_schreiben(q / "leer.txt", "");
  test::datei_schreiben(q / "mit Leerzeichen.txt", "eins");
  test::datei_schreiben(q / "Ümläute äöü" / "Grüße.txt", "zwei");
  test::datei_schreiben(q / "alle + % # ? & = ~ '" / "alle + % # ? & = ~ '.txt", "drei");
  test::datei_schreiben(q / "weg" / "w.txt", "wird gelöscht");
  test::datei_schreiben(q / "gross.bin", zufall((100 << 20) + 12345, 3));  // in parts
  fs::create_directories(q / "leer");
  fs::create_directories(q / "nur" / "ordner" / "darin");
  profil("p1", "S3", q, "Sicherung");
  // A neighbour whose name begins like the base's.
  profil("p2", "Nachbar", tmp / "nachbar", "Sicherung-alt");
  test::datei_schreiben(tmp / "nachbar" / "n.txt", "nachbar");
  auto r = korvane({"--json", "sichern", "Nachbar"});
  ASSERT_EQ(r.code, 0) << r.aus << r.err;

  r = korvane({"--json", "sichern", "S3"});
  ASSERT_EQ(r.code, 0) << r.aus << r.err;
  EXPECT_EQ(summen(r)["kopiert"], 7) << r.aus;
  EXPECT_TRUE(auf_server("Sicherung") == baum(q));
  EXPECT_TRUE(server->dateien(server->ablage("Sicherung")).contains("KOR_VANE.LOG"));

  // The rerun finds everything again.
  r = korvane({"--json", "sichern", "S3"});
  ASSERT_EQ(r.code, 0) << r.aus << r.err;
  EXPECT_EQ(summen(r)["kopiert"], 0) << r.aus;
  EXPECT_EQ(summen(r)["unveraendert"], 7) << r.aus;

  // A changed file goes again; a deleted folder goes, its neighbour stays.
  test::datei_schreiben(q / "a.txt", "alpha, zweite Fassung");
  fs::last_write_time(q / "a.txt", fs::last_write_time(q / "a.txt") + std::chrono::seconds(5));
  fs::remove_all(q / "weg");
  r = korvane({"--json", "sichern", "S3"});
  ASSERT_EQ(r.code, 0) << r.aus << r.err;
  EXPECT_EQ(summen(r)["kopiert"], 1) << r.aus;
  EXPECT_GE(summen(r)["geloescht"], 1) << r.aus;
  EXPECT_TRUE(auf_server("Sicherung") == baum(q));
  EXPECT_EQ(server->dateien(server->ablage("Sicherung-alt") / "nachbar"),
            (std::map<std::string, std::string>{{"n.txt", "nachbar"}}));

  // The restore gives back the source, empty folders included.
  auto w = korvane({"--json", "wiederherstellen", "S3", "--nach", (tmp / "r").string()});
  ASSERT_EQ(w.code, 0) << w.aus << w.err;
  EXPECT_TRUE(baum(tmp / "r" / "q") == baum(q));
  EXPECT_TRUE(fs::is_directory(tmp / "r" / "q" / "leer"));
  EXPECT_TRUE(fs::is_directory(tmp / "r" / "q" / "nur" / "ordner" / "darin"));

  // A wrong secret and a missing bucket: exit 4, with the server's code.
  const auto falsch = korvane({"--json", "sichern", "S3"}, "Falsches-Geheimnis-123");
  EXPECT_EQ(falsch.code, 4) << falsch.aus << falsch.err;
  EXPECT_NE(falsch.aus.find("SignatureDoesNotMatch"), std::string::npos) << falsch.aus;
  json ohne = server->ziel("Sicherung");
  ohne["verbindung"]["bucket"] = "gibt-es-nicht";
  profil("p3", "OhneBucket", q, "Sicherung", {{"ziel", ohne}});
  const auto fehlt = korvane({"--json", "sichern", "OhneBucket"});
  EXPECT_EQ(fehlt.code, 4) << fehlt.aus << fehlt.err;
  EXPECT_NE(fehlt.aus.find("NoSuchBucket"), std::string::npos) << fehlt.aus;
}

}  // namespace
}  // namespace korvane
