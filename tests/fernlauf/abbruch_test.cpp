// End to end: Ctrl-C (SIGINT) and SIGTERM in the middle of a run cancel it
// cleanly, and what a kill -9 leaves the next run clears. The remote
// servers are reached through a proxy that slows every connection down, so
// the transfers are surely in flight when the signal comes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "proxy.hpp"
#include "server.hpp"
#include "testhilfe.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Uhr = std::chrono::steady_clock;

// korvane-cli running beside the test, its output in files.
class Lauf {
 public:
  Lauf(const std::vector<std::string>& argumente, const std::map<std::string, std::string>& umgebung,
       const fs::path& ordner)
      : aus_(ordner / "aus.txt"), err_(ordner / "err.txt") {
    std::vector<std::string> env_texte;
    for (const auto& [k, v] : umgebung) env_texte.push_back(k + "=" + v);
    std::vector<char*> env;
    for (auto& e : env_texte) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> args{KORVANE_CLI_PFAD};
    args.insert(args.end(), argumente.begin(), argumente.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int aus = ::open(aus_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(aus, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), env.data());
      ::_exit(127);
    }
  }
  ~Lauf() {
    if (!beendet_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Polls `bedingung` until it holds; false when the run ended first or
  // after 60 s.
  bool warten_bis(const std::function<bool()>& bedingung) {
    const auto bis = Uhr::now() + std::chrono::seconds(60);
    while (Uhr::now() < bis) {
      if (bedingung()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        beendet_ = true;
        status_ = status;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  void signal(int nummer) {
    ::kill(pid_, nummer);
    gesendet_ = Uhr::now();
  }

  // Waits for the end: the exit code (-signal when a signal ended it).
  int ende() {
    if (!beendet_) {
      ::waitpid(pid_, &status_, 0);
      beendet_ = true;
    }
    dauer_ = Uhr::now() - gesendet_;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
  }
  Uhr::duration dauer() const { return dauer_; }
  std::string ausgabe() const { return test::datei_lesen(aus_) + test::datei_lesen(err_); }

 private:
  fs::path aus_, err_;
  pid_t pid_ = -1;
  bool beendet_ = false;
  int status_ = 0;
  Uhr::time_point gesendet_ = Uhr::now();
  Uhr::duration dauer_{};
};

std::string zufall(std::size_t n, unsigned saat) {
  std::mt19937_64 z(saat);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t w = z();
    std::memcpy(s.data() + i, &w, 8);
  }
  return s;
}

// Every path below `ordner` whose name ends with `endung` or begins with `anfang`.
std::vector<std::string> finden(const fs::path& ordner, const std::string& endung, const std::string& anfang = "\1") {
  std::vector<std::string> gefunden;
  std::error_code f;
  for (auto it = fs::recursive_directory_iterator(ordner, f); !f && it != fs::recursive_directory_iterator();
       it.increment(f)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(endung) || name.starts_with(anfang)) gefunden.push_back(it->path().string());
  }
  return gefunden;
}

// The entries of the run log that the run's JSON output names.
std::vector<json> protokoll(const std::string& ausgabe) {
  std::vector<json> eintraege;
  std::istringstream ereignisse(ausgabe);
  for (std::string z; std::getline(ereignisse, z);) {
    const json e = json::parse(z, nullptr, false);
    if (e.is_discarded() || e.value("ereignis", "") != "fertig" || !e["protokoll"].is_string()) continue;
    std::istringstream zeilen(test::datei_lesen(e["protokoll"].get<std::string>()));
    for (std::string zeile; std::getline(zeilen, zeile);) eintraege.push_back(json::parse(zeile));
  }
  return eintraege;
}

// The paths the log books as copied.
std::set<std::string> kopiert(const std::vector<json>& eintraege) {
  std::set<std::string> k;
  for (const json& e : eintraege)
    if (e["art"] == "datei" && e["ergebnis"] == "kopiert") k.insert(e["quelle"].get<std::string>());
  return k;
}

enum class Art { lokale_wiederherstellung, sftp_wiederherstellung, zip_webdav, grosse_datei_sftp };

struct Fall {
  const char* name;
  Art art;
};

class Abbruch : public ::testing::TestWithParam<Fall> {
 protected:
  test::TempOrdner tmp;
  fs::path daten = tmp / "daten";
  fs::path q = tmp / "q";
  fs::path temp = tmp / "temp";
  std::optional<test::Fernserver> server;
  std::optional<test::Testproxy> proxy;
  json ziel;
  int durchgang = 0;
  // A restore over older copies of every file, replacing them.
  bool ueber_alte = false;

  Art art() const { return GetParam().art; }
  bool wiederherstellung() const {
    return art() == Art::lokale_wiederherstellung || art() == Art::sftp_wiederherstellung;
  }

  void SetUp() override {
    const bool sftp = art() == Art::sftp_wiederherstellung || art() == Art::grosse_datei_sftp;
    if (sftp && (::geteuid() != 0 || !fs::exists("/usr/sbin/sshd"))) GTEST_SKIP() << "needs root and an installed sshd";
    fs::create_directories(temp);
    test::datei_schreiben(daten / "settings.json", json({{"temp_verzeichnis", temp.string()}}).dump());
    switch (art()) {
      case Art::lokale_wiederherstellung:
        for (int i = 0; i < 12; ++i) test::datei_schreiben(q / fmt::format("f{:02}.bin", i), zufall(32 << 20, i));
        ziel = {{"art", "ordner"}, {"pfad", (tmp / "ziel").string()}};
        fs::create_directories(tmp / "ziel");
        break;
      case Art::sftp_wiederherstellung:
        for (int i = 0; i < 6; ++i) test::datei_schreiben(q / fmt::format("f{:02}.bin", i), zufall(24 << 20, i));
        server.emplace("sftp");
        break;
      case Art::zip_webdav:
        test::datei_schreiben(q / "gross.bin", zufall(24 << 20, 7));
        test::datei_schreiben(q / "klein.txt", "klein");
        server.emplace("webdav");
        break;
      case Art::grosse_datei_sftp:
        test::datei_schreiben(q / "a.txt", "alpha");
        test::datei_schreiben(q / "gross.bin", zufall(48 << 20, 8));
        test::datei_schreiben(q / "z.txt", "omega");
        server.emplace("sftp");
        break;
    }
    if (server) ziel = server->ziel("Sicherung");
    // A restore needs a backup to restore from, made at full speed.
    if (wiederherstellung()) {
      profil_schreiben(false);
      const auto r = test::korvane({"sichern", "P"}, optionen());
      ASSERT_EQ(r.code, 0) << r.aus << r.err;
    }
  }

  // The server's port, or that of a slow proxy in front of it.
  void profil_schreiben(bool langsam) {
    json z = ziel;
    if (server) {
      const std::string adresse = z["verbindung"]["adresse"].get<std::string>();
      const std::uint16_t port = static_cast<std::uint16_t>(
          std::stoi(server->art() == "sftp" ? z["verbindung"]["port"].get<std::string>()
                                            : adresse.substr(adresse.rfind(':') + 1)));
      if (langsam) {
        if (!proxy) proxy.emplace(port, test::Proxyart{.bytes_je_sekunde = 8 << 20});
        const std::string neu = std::to_string(proxy->port());
        if (server->art() == "sftp")
          z["verbindung"]["port"] = neu;
        else
          z["verbindung"]["adresse"] = "http://127.0.0.1:" + neu + "/dav";
      }
    }
    json p = {{"name", "P"}, {"quellen", {q.string()}}, {"ziel", z}, {"inkrementell", true},
              {"loeschen_im_ziel", true}};
    if (art() == Art::zip_webdav) p["komprimieren"] = {{"aktiv", true}, {"archivname", nullptr}};
    test::datei_schreiben(daten / "profile" / "p.json", p.dump(2));
  }

  test::Prozessoptionen optionen() const {
    test::Prozessoptionen o;
    o.umgebung = test::testumgebung(daten);
    if (server) o.umgebung["KORVANE_ZIELGEHEIMNIS"] = server->geheimnis();
    o.ohne = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    return o;
  }

  fs::path nach() const { return tmp / fmt::format("r{}", durchgang); }
  fs::path ablage() const { return server ? server->ablage("Sicherung") : tmp / "ziel"; }

  std::vector<std::string> befehl() const {
    if (wiederherstellung() && ueber_alte)
      return {"--json", "wiederherstellen", "P", "--nach", nach().string(), "--ueberschreiben", "immer"};
    if (wiederherstellung()) return {"--json", "wiederherstellen", "P", "--nach", nach().string()};
    return {"--json", "sichern", "P"};
  }

  // Whether the run is in the middle of its transfers.
  bool mittendrin() const {
    switch (art()) {
      case Art::lokale_wiederherstellung: {
        // A part file, or a file copied whole.
        std::error_code f;
        for (const std::string& d : finden(nach(), ""))
          if (d.ends_with(".korvane-teil") || fs::file_size(d, f) == std::uintmax_t{32} << 20) return true;
        return false;
      }
      case Art::sftp_wiederherstellung: return !finden(nach(), ".korvane-teil").empty();
      case Art::zip_webdav:
        // Packed: the upload begins.
        for (const std::string& o : finden(temp, "\1", "korvane-"))
          if (!finden(o, ".zip").empty()) return true;
        return false;
      case Art::grosse_datei_sftp: return !finden(ablage(), "gross.bin.korvane-teil").empty();
    }
    return false;
  }

  std::unique_ptr<Lauf> starten() {
    ++durchgang;
    if (ueber_alte && wiederherstellung())
      for (const auto& e : fs::directory_iterator(q)) test::datei_schreiben(nach() / "q" / e.path().filename(), "alt");
    const test::Prozessoptionen o = optionen();
    std::map<std::string, std::string> umgebung = test::kindumgebung();
    for (const auto& [k, v] : o.umgebung) umgebung[k] = v;
    for (const auto& k : o.ohne) umgebung.erase(k);
    fs::create_directories(tmp / fmt::format("lauf{}", durchgang));
    auto lauf = std::make_unique<Lauf>(befehl(), umgebung, tmp / fmt::format("lauf{}", durchgang));
    const bool drin = lauf->warten_bis([this] { return mittendrin(); });
    EXPECT_TRUE(drin) << "the run never got into its transfers: " << lauf->ausgabe();
    if (art() == Art::zip_webdav) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return lauf;
  }

  // Nothing of a run is left where it works: no part file beside the
  // files, locally or on the server, no temporary folder.
  void nichts_liegen_geblieben() {
    EXPECT_EQ(finden(tmp.pfad(), ".korvane-teil"), std::vector<std::string>());
    EXPECT_EQ(finden(temp, "\1", "korvane-"), std::vector<std::string>());
    if (server) {
      EXPECT_EQ(finden(ablage(), ".korvane-teil"), std::vector<std::string>());
    }
  }

  // What stands in the target (the restore's folder, or the server) is what
  // the log books as copied, each file whole.
  void ziel_wie_protokoll(const std::vector<json>& eintraege) {
    const std::set<std::string> gebucht = kopiert(eintraege);
    std::set<std::string> da;
    if (wiederherstellung()) {
      for (const auto& e : fs::recursive_directory_iterator(nach())) {
        if (!e.is_regular_file()) continue;
        da.insert(e.path().string());
        EXPECT_EQ(test::datei_lesen(e.path()), test::datei_lesen(q / e.path().filename())) << e.path();
      }
    } else if (art() == Art::grosse_datei_sftp) {
      for (const auto& [name, inhalt] : server->dateien(ablage() / "q")) {
        da.insert((q / name).string());
        EXPECT_EQ(inhalt, test::datei_lesen(q / name)) << name;
      }
    } else {
      // The archive goes up whole or not at all: the upload was cut. (The
      // server drops its own temporary file of a cut upload once it sees
      // the connection end.)
      const auto bis = Uhr::now() + std::chrono::seconds(10);
      while (Uhr::now() < bis && !finden(ablage(), "\1", ".davfs.tmp").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (const auto& [name, inhalt] : server->dateien(ablage())) EXPECT_EQ(name, "KOR_VANE.LOG");
      return;
    }
    EXPECT_EQ(da, gebucht);
  }
};

TEST_P(Abbruch, SignalBeendetDenLaufSauberUndKill9RaeumtDerNaechsteAuf) {
  profil_schreiben(true);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    // A backup starts from an empty target each time.
    if (!wiederherstellung()) fs::remove_all(ablage());
    auto lauf = starten();
    lauf->signal(signal);
    ASSERT_EQ(lauf->ende(), 3) << lauf->ausgabe();
    EXPECT_LT(lauf->dauer(), std::chrono::seconds(3)) << lauf->ausgabe();
    const auto eintraege = protokoll(lauf->ausgabe());
    ASSERT_FALSE(eintraege.empty());
    EXPECT_EQ(eintraege.back()["art"], "ende");
    EXPECT_EQ(eintraege.back()["ergebnis"], "abgebrochen") << lauf->ausgabe();
    nichts_liegen_geblieben();
    ziel_wie_protokoll(eintraege);
    if (server) {
      EXPECT_TRUE(fs::exists(ablage() / "KOR_VANE.LOG"));
    }
  }

  // kill -9: nothing cleans up; the next run (at full speed) clears what
  // the killed one left. A restore is killed while it replaces older
  // copies; the next one, with the default mode `nie`, downloads none of
  // the files there.
  ueber_alte = true;
  auto lauf = starten();
  ueber_alte = false;
  lauf->signal(SIGKILL);
  ASSERT_EQ(lauf->ende(), -SIGKILL);
  profil_schreiben(false);
  const auto r = test::korvane(befehl(), optionen());
  EXPECT_TRUE(r.code == 0 || r.code == 1) << r.aus << r.err;
  nichts_liegen_geblieben();
}

// The first signal asks the run to stop; a second one ends the program at
// once, whatever it waits for: here a run whose server never takes its
// connection (a listening socket with a full queue).
TEST(AbbruchZweimal, ZweitesSignalBeendetSofort) {
  const test::VollerLauscher voll;
  test::TempOrdner tmp;
  test::datei_schreiben(tmp / "q" / "a.txt", "alpha");
  const json profil = {{"name", "P"},
                       {"quellen", {(tmp / "q").string()}},
                       {"ziel", {{"art", "webdav"},
                                 {"pfad", "x"},
                                 {"verbindung", {{"adresse", fmt::format("http://127.0.0.1:{}/dav", voll.port())},
                                                 {"benutzer", "u"}}}}}};
  test::datei_schreiben(tmp / "daten" / "profile" / "p.json", profil.dump());
  std::map<std::string, std::string> umgebung = test::testumgebung(tmp / "daten");
  umgebung["KORVANE_ZIELGEHEIMNIS"] = "geheim";

  struct Fall {
    std::vector<int> signale;
    int ende;
  };
  // One signal: cancelled (the log copy afterwards waits at most three
  // seconds for the server); two: ended by the second at once.
  for (const Fall& f : {Fall{{SIGTERM}, 3}, Fall{{SIGINT, SIGINT}, -SIGINT}, Fall{{SIGINT, SIGTERM}, -SIGTERM}}) {
    SCOPED_TRACE(f.ende);
    Lauf lauf({"sichern", "P"}, umgebung, tmp.pfad());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // waiting for the connect
    for (const int signal : f.signale) {
      lauf.signal(signal);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(lauf.ende(), f.ende) << lauf.ausgabe();
    EXPECT_LT(lauf.dauer(), std::chrono::seconds(f.ende == 3 ? 5 : 1)) << lauf.ausgabe();
  }
}

INSTANTIATE_TEST_SUITE_P(Laeufe, Abbruch,
                         ::testing::Values(Fall{"LokaleWiederherstellung", Art::lokale_wiederherstellung},
                                           Fall{"SftpWiederherstellungAufVierVerbindungen", Art::sftp_wiederherstellung},
                                           Fall{"ZipSicherungZuWebdav", Art::zip_webdav},
                                           Fall{"SicherungMitGrosserDateiUnterwegs", Art::grosse_datei_sftp}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
