/*
 * Starts and drives a private sshd through `tests/server/sshd.sh`, and makes keys with
 * `ssh-keygen`. Every external step goes through `ausfuehren`, and `pruefen` turns a non-zero exit
 * status into an exception. The `Testserver` constructor fills a fresh temporary folder with host
 * keys, one `authorized_keys` file for the test user and optional config fragments. It gives the
 * data folder to that user, then starts sshd, reading the port from the script's output and the
 * PID from `sshd.pid`. The destructor and the queries then work on that same folder and PID.
 */
#include "testserver.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvane::test {

namespace {

// Strips every trailing CR and LF; for example, "tester\r\n" becomes "tester".
std::string ohne_zeilenende(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Prozessergebnis pruefen(const std::vector<std::string>& argumente) {
  auto r = ausfuehren(argumente);
  // The message names the program and its first argument, followed by stderr and then stdout.
  if (r.code != 0)
    throw std::runtime_error(argumente.front() + " " + (argumente.size() > 1 ? argumente[1] : "") +
                             " failed: " + r.err + r.aus);
  return r;
}

}  // namespace

std::string sshd_skript() { return std::string(KORVANE_QUELLORDNER) + "/tests/server/sshd.sh"; }

std::optional<std::string> sshd_fehlt() {
  if (::geteuid() != 0) return "needs root for the test server's user";
  if (!std::filesystem::exists("/usr/sbin/sshd")) return "openssh-server is not installed";
  return std::nullopt;
}

std::string testbenutzer() {
  // The static is filled once per test program; if the script throws, the next call tries again.
  static const std::string name = ohne_zeilenende(pruefen({"/bin/bash", sshd_skript(), "benutzer"}).aus);
  return name;
}

std::string testpasswort() {
  static const std::string passwort = ohne_zeilenende(pruefen({"/bin/bash", sshd_skript(), "passwort"}).aus);
  return passwort;
}

std::string Testserver::attrappe(const std::filesystem::path& ordner, const std::string& modus) {
  const auto ziel = ordner / "sftp_attrappe.py";
  std::filesystem::copy_file(std::string(KORVANE_QUELLORDNER) + "/tests/server/sftp_attrappe.py", ziel,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(ziel, std::filesystem::perms(0755));
  // For modus "x", this gives "Subsystem sftp /usr/bin/python3 <ordner>/sftp_attrappe.py x".
  return "Subsystem sftp /usr/bin/python3 " + ziel.string() + " " + modus;
}

Testserver::Testserver(const Serveroptionen& o) {
  // Mode 0755 lets users other than the owner, such as the test user, pass through to `daten_`.
  std::filesystem::permissions(temp_.pfad(), std::filesystem::perms(0755));
  ordner_ = temp_ / "server";
  daten_ = temp_ / "daten";
  // `authorized_keys` is a folder that holds one file per user, named after that user.
  std::filesystem::create_directories(ordner_ / "authorized_keys");
  std::filesystem::create_directories(daten_);
  // Host keys are made once per test program and copied: RSA keys are slow.
  static TempOrdner hostschluessel;
  static const bool erzeugt = [] {
    for (const char* art : {"ed25519", "rsa"})
      pruefen({"/usr/bin/ssh-keygen", "-q", "-t", art, "-N", "", "-f", (hostschluessel / (std::string("host_") + art)).string()});
    return true;
  }();
  (void)erzeugt;
  // Each instance has its own new `ordner_`, so copying without overwrite does not clash.
  for (const char* datei : {"host_ed25519", "host_ed25519.pub", "host_rsa", "host_rsa.pub"})
    std::filesystem::copy_file(hostschluessel / datei, ordner_ / datei);

  std::string schluessel;
  // The key files are joined with no separator added.
  for (const auto& pub : o.schluessel) schluessel += datei_lesen(pub);
  const std::string benutzer = testbenutzer();
  datei_schreiben(ordner_ / "authorized_keys" / benutzer, schluessel);
  // An empty string still writes a file that holds only a line break.
  if (o.subsystem) datei_schreiben(ordner_ / "subsystem.conf", *o.subsystem + "\n");
  if (!o.extra.empty()) datei_schreiben(ordner_ / "extra.conf", o.extra + "\n");
  // `user:` with an empty group sets the group to the user's login group.
  pruefen({"/bin/chown", "-R", benutzer + ":", daten_.string()});

  auto r = ausfuehren({"/bin/bash", sshd_skript(), "start", ordner_.string()});
  if (r.code != 0) throw std::runtime_error("sshd did not start: " + r.err);
  // `stoi` throws if the script printed no number.
  port_ = static_cast<std::uint16_t>(std::stoi(r.aus));
  pid_ = std::stol(datei_lesen(ordner_ / "sshd.pid"));
}

Testserver::~Testserver() { ausfuehren({"/bin/bash", sshd_skript(), "stop", ordner_.string()}); }

std::string Testserver::protokoll() const { return datei_lesen(ordner_ / "sshd.log"); }

std::string Testserver::fingerabdruck(const std::string& art) const {
  // Output is "bits fingerprint comment (type)"; the second field is the fingerprint.
  auto r = pruefen({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", (ordner_ / ("host_" + art + ".pub")).string()});
  std::istringstream zeile(r.aus);
  std::string bits, fp;
  zeile >> bits >> fp;
  return fp;
}

// Walks the process tree depth-first from `pid_` and collects every descendant, but not `pid_`
// itself.
std::vector<long> Testserver::sitzungsprozesse() const {
  std::vector<long> pids;
  std::vector<long> offen{pid_};
  while (!offen.empty()) {
    const long p = offen.back();
    offen.pop_back();
    // When there are no children, `ps` prints nothing and its exit status is ignored, so that
    // branch simply ends.
    auto r = ausfuehren({"/bin/ps", "-o", "pid=", "--ppid", std::to_string(p)});
    std::istringstream s(r.aus);
    for (long kind; s >> kind;) {
      pids.push_back(kind);
      offen.push_back(kind);
    }
  }
  return pids;
}

std::filesystem::path schluessel_erzeugen(const std::filesystem::path& ordner, const std::string& name,
                                          const std::string& art, const std::string& passphrase,
                                          const std::string& format) {
  const auto pfad = ordner / name;
  std::vector<std::string> a{"/usr/bin/ssh-keygen", "-q", "-t", art, "-N", passphrase, "-f", pfad.string()};
  // RSA keys are fixed at 2048 bits; an empty `format` keeps `ssh-keygen`'s own format.
  if (art == "rsa") a.insert(a.end(), {"-b", "2048"});
  if (!format.empty()) a.insert(a.end(), {"-m", format});
  pruefen(a);
  return pfad;
}

}  // namespace korvane::test
