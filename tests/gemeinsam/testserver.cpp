/*
 * Starts and stops the real servers the tests talk to by running the scripts in the source tree's
 * tests/server/ folder. Each start script prints lines "name=value", which are kept in werte_;
 * "port" gives the URL and "pids" the processes to stop. The constructor sends exactly "sftp" to a
 * private sshd and every other kind to starten.sh, or, for "rgw", attaches to a gateway shared by
 * the run. stoppen() first kills whatever anhalten() froze, then runs the stop script. anhalten()
 * sends SIGSTOP to the listed processes and all their descendants.
 */
#include "testserver.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

#include "korvane/plattform/dateien.hpp"

namespace korvane::test {

namespace {

// Resolves a script name to its path in the source tree's tests/server/ folder.
std::string skript(const std::string& name) { return std::string(KORVANE_QUELLORDNER) + "/tests/server/" + name; }

std::string ohne_zeilenende(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Throws when the command exits non-zero; the message shows the program, its first argument and
// both outputs.
Prozessergebnis pruefen(const std::vector<std::string>& argumente) {
  auto r = ausfuehren(argumente);
  if (r.code != 0)
    throw std::runtime_error(argumente.front() + " " + (argumente.size() > 1 ? argumente[1] : "") +
                             " failed: " + r.err + r.aus);
  return r;
}

// The lines "name=value" of a script's output.
std::map<std::string, std::string> werte_lesen(const std::string& aus) {
  std::map<std::string, std::string> werte;
  std::istringstream zeilen(aus);
  // The split is at the first '=', so "ca=a=b" gives "ca" → "a=b". Lines without '=' are skipped,
  // and a repeated name keeps its last value.
  for (std::string z; std::getline(zeilen, z);)
    if (auto gleich = z.find('='); gleich != std::string::npos) werte[z.substr(0, gleich)] = z.substr(gleich + 1);
  return werte;
}

}  // namespace

std::optional<std::string> sshd_fehlt() {
  if (::geteuid() != 0) return "needs root for the test server's user";
  if (!std::filesystem::exists("/usr/sbin/sshd")) return "openssh-server is not installed";
  return std::nullopt;
}

std::string testbenutzer() {
  // Static, so the script runs once per test program. If it throws, the next call tries again.
  static const std::string name = ohne_zeilenende(pruefen({"/bin/bash", skript("sshd.sh"), "benutzer"}).aus);
  return name;
}

std::string testpasswort() {
  static const std::string passwort = ohne_zeilenende(pruefen({"/bin/bash", skript("sshd.sh"), "passwort"}).aus);
  return passwort;
}

Testserver::Testserver(const std::string& art, const Serveroptionen& o) : art_(art) {
  if (art_ == "sftp")
    sshd_starten(o);
  else
    dienst_starten();
}

void Testserver::dienst_starten() {
  // The gateway takes 15-20 s to start: a test run shares one (a CTest
  // fixture, see tests/CMakeLists.txt) when it names its folder.
  if (const char* geteilt = std::getenv("KORVANE_RGW_ORDNER"); art_ == "rgw" && geteilt && *geteilt) {
    const std::filesystem::path ordner(geteilt);
    // A missing "werte" file leaves the map empty, which then fails the port check below with the
    // fixture's "fehler" text.
    werte_ = werte_lesen(std::filesystem::exists(ordner / "werte") ? datei_lesen(ordner / "werte") : "");
    // With this flag set, stoppen() and the destructor return at once and leave the shared gateway
    // running.
    gestoppt_ = true;  // not this process's to stop
    if (!werte_.contains("port")) {
      const std::string grund =
          std::filesystem::exists(ordner / "fehler") ? datei_lesen(ordner / "fehler") : "the fixture did not run";
      throw std::runtime_error("the rgw server did not start: " + grund);
    }
    return;
  }
  // This process's id is passed to the script, by which its servers also stop when the test
  // process dies.
  auto e = ausfuehren({"/bin/bash", skript("starten.sh"), art_, ordner().string(),
                       std::to_string(plattform::prozess_id())});
  werte_ = werte_lesen(e.aus);
  // Both values are required: "port" for url() and port(), "pids" for stoppen() and anhalten().
  if (e.code != 0 || !werte_.contains("port") || !werte_.contains("pids"))
    throw std::runtime_error("the " + art_ + " server did not start: " + e.err);
}

void Testserver::sshd_starten(const Serveroptionen& o) {
  // sshd reads the keys and serves the data as the test user.
  std::filesystem::permissions(temp_.pfad(), std::filesystem::perms(0755));
  std::filesystem::create_directories(ordner() / "authorized_keys");
  std::filesystem::create_directories(daten());
  // Host keys are made once per test program and copied: RSA keys are slow.
  static TempOrdner hostschluessel;
  // The initializer runs once per program, so the slow key generation happens only for the first
  // "sftp" server; later servers copy the files.
  static const bool erzeugt = [] {
    for (const char* a : {"ed25519", "rsa"})
      pruefen({"/usr/bin/ssh-keygen", "-q", "-t", a, "-N", "", "-f", (hostschluessel / (std::string("host_") + a)).string()});
    return true;
  }();
  (void)erzeugt;
  // Plain copy_file throws if the target exists; each server has a new `ordner()`, so it does not.
  for (const char* datei : {"host_ed25519", "host_ed25519.pub", "host_rsa", "host_rsa.pub"})
    std::filesystem::copy_file(hostschluessel / datei, ordner() / datei);

  std::string schluessel;
  for (const auto& pub : o.schluessel) schluessel += datei_lesen(pub);
  const std::string benutzer = testbenutzer();
  datei_schreiben(ordner() / "authorized_keys" / benutzer, schluessel);
  if (o.subsystem) datei_schreiben(ordner() / "subsystem.conf", *o.subsystem + "\n");
  if (!o.extra.empty()) datei_schreiben(ordner() / "extra.conf", o.extra + "\n");
  // "user:" with an empty group also sets the group to the user's login group, so the test user
  // owns the data it serves.
  pruefen({"/bin/chown", "-R", benutzer + ":", daten().string()});

  auto r = ausfuehren({"/bin/bash", skript("sshd.sh"), "start", ordner().string()});
  if (r.code != 0) throw std::runtime_error("sshd did not start: " + r.err);
  // sshd.sh prints the port; the process id comes from the pid file it leaves in the server
  // folder.
  werte_["port"] = ohne_zeilenende(r.aus);
  werte_["pids"] = ohne_zeilenende(datei_lesen(ordner() / "sshd.pid"));
}

void Testserver::stoppen() {
  // The flag makes repeated calls harmless; the destructor calls this again after an explicit
  // stop.
  if (gestoppt_) return;
  gestoppt_ = true;
  // Whatever anhalten() halted ends as it stands: let go again, even for
  // the moment until the stop script's signals come, its sessions would
  // serve the transfers of a run that is meant to have lost its server.
  if (!angehalten_.empty()) {
    // SIGKILL ends even stopped processes at once, without letting them continue first.
    std::vector<std::string> beenden = {"/bin/kill", "-KILL"};
    beenden.insert(beenden.end(), angehalten_.begin(), angehalten_.end());
    ausfuehren(beenden);
  }
  if (art_ == "sftp") {
    // By the PID sshd.sh keeps, with the sessions the listener started.
    ausfuehren({"/bin/bash", skript("sshd.sh"), "stop", ordner().string()});
    return;
  }
  std::vector<std::string> befehl = {"/bin/bash", skript("stoppen.sh")};
  // The PIDs are separated by whitespace. If there is no "pids" entry, operator[] adds an empty
  // one and the script gets no PIDs.
  std::istringstream pids(werte_["pids"]);
  for (std::string p; pids >> p;) befehl.push_back(p);
  ausfuehren(befehl);
}

namespace {

// The processes below `wurzeln` (children, their children, ...), from one
// reading of the process table.
std::vector<std::string> nachkommen(const std::vector<std::string>& wurzeln) {
  std::multimap<std::string, std::string> kinder;
  // "pid=,ppid=" suppresses the header, so every line is just two numbers.
  std::istringstream tabelle(ausfuehren({"/bin/ps", "-e", "-o", "pid=,ppid="}).aus);
  for (std::string pid, ppid; tabelle >> pid >> ppid;) kinder.emplace(ppid, pid);
  std::vector<std::string> gefunden;
  std::vector<std::string> offen = wurzeln;
  // A stack-driven walk from the roots; the result holds every descendant but not the roots
  // themselves.
  while (!offen.empty()) {
    const std::string p = offen.back();
    offen.pop_back();
    const auto [von, bis] = kinder.equal_range(p);
    for (auto it = von; it != bis; ++it) {
      gefunden.push_back(it->second);
      offen.push_back(it->second);
    }
  }
  return gefunden;
}

}  // namespace

void Testserver::anhalten() {
  // With every process they started: sshd's sessions, apache's workers. A
  // process table is read once per round, so the servers stand still at
  // once even on a busy machine; a second round catches what was forked
  // meanwhile.
  std::vector<std::string> wurzeln;
  std::istringstream pids(werte_["pids"]);
  for (std::string p; pids >> p;) wurzeln.push_back(p);
  std::vector<std::string> halten = wurzeln;
  // Round one stops the roots and the children found then. Round two reads the table again, adds
  // anything forked before its parent stopped, and sends SIGSTOP to the whole list once more.
  for (int runde = 0; runde < 2; ++runde) {
    for (std::string& p : nachkommen(wurzeln))
      if (std::find(halten.begin(), halten.end(), p) == halten.end()) halten.push_back(std::move(p));
    std::vector<std::string> befehl = {"/bin/kill", "-STOP"};
    befehl.insert(befehl.end(), halten.begin(), halten.end());
    ausfuehren(befehl);
  }
  // Kept so stoppen() can kill exactly these before its scripts run.
  angehalten_ = std::move(halten);
}

void Testserver::hart_beenden(const std::string& pid) { ausfuehren({"/bin/kill", "-KILL", pid}); }

// Throws if there is no "port" value or it is not a number.
std::uint16_t Testserver::port() const { return static_cast<std::uint16_t>(std::stoi(wert("port"))); }

std::filesystem::path Testserver::daten() const {
  // The sftp data lies beside the server folder, not inside it; sshd_starten hands this folder to
  // the test user.
  if (art_ == "sftp") return temp_ / "daten";
  return ordner() / "data";
}

std::string Testserver::benutzer() const {
  if (art_.starts_with("sftp")) return testbenutzer();
  if (art_ == "s3") return "S3RVER";
  if (art_ == "rgw") return "KORVANETEST";
  return "korvane";
}

std::string Testserver::passwort() const {
  if (art_.starts_with("sftp")) return testpasswort();
  if (art_ == "s3") return "S3RVER";
  if (art_ == "rgw") return "korvane-geheim";
  return "geheim";
}

std::string Testserver::protokoll() const { return datei_lesen(ordner() / "sshd.log"); }

std::string Testserver::fingerabdruck(const std::string& schluesselart) const {
  auto r = pruefen({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f",
                    (ordner() / ("host_" + schluesselart + ".pub")).string()});
  std::istringstream zeile(r.aus);
  std::string bits, fp;
  // The first field is the key size in bits and the second the "SHA256:..." fingerprint, which is
  // returned.
  zeile >> bits >> fp;
  return fp;
}

std::vector<long> Testserver::sitzungsprozesse() const {
  std::vector<long> pids;
  // The processes serving connections are found as descendants of the listener, whose process id
  // is the "pids" value.
  for (const std::string& p : nachkommen({wert("pids")})) pids.push_back(std::stol(p));
  return pids;
}

std::string Testserver::attrappe(const std::filesystem::path& ordner, const std::string& modus) {
  const auto ziel = ordner / "sftp_attrappe.py";
  // Overwriting lets a test install the script into the same folder more than once.
  std::filesystem::copy_file(skript("sftp_attrappe.py"), ziel, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(ziel, std::filesystem::perms(0755));
  // The result is meant for Serveroptionen::mit_subsystem; `modus` is passed to the script as its
  // argument.
  return "Subsystem sftp /usr/bin/python3 " + ziel.string() + " " + modus;
}

std::filesystem::path schluessel_erzeugen(const std::filesystem::path& ordner, const std::string& name,
                                          const std::string& art, const std::string& passphrase,
                                          const std::string& format) {
  const auto pfad = ordner / name;
  std::vector<std::string> a{"/usr/bin/ssh-keygen", "-q", "-t", art, "-N", passphrase, "-f", pfad.string()};
  // RSA keys get a fixed 2048 bits; `-m` is added only when a format is asked for.
  if (art == "rsa") a.insert(a.end(), {"-b", "2048"});
  if (!format.empty()) a.insert(a.end(), {"-m", format});
  pruefen(a);
  return pfad;
}

}  // namespace korvane::test
