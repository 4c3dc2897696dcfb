#pragma once
// A real test server on 127.0.0.1, started on a free port by the scripts in
// tests/server/ and stopped by PID when the value goes (or on stoppen()).
//   "sftp"    a private OpenSSH sshd (sshd.sh) for the test user, shaped by
//             Serveroptionen; needs root (see SSHD_NOETIG)
//   "sftp-dropbear"  dropbear with OpenSSH's sftp-server for the same user
//             (starten.sh); needs root
//   "webdav"  apache2 with the share at /dav (starten.sh); also
//             "webdav-nginx" (nginx with its DAV modules) and "webdav-rclone"
//             (rclone serve webdav), with the same share and account
//   "s3"      s3rver behind the signature-checking proxy (starten.sh)
//   "rgw"     Ceph's RADOS Gateway (starten.sh); the one of the CTest run
//             when KORVANE_RGW_ORDNER names its fixture's folder
//   "tls"     a TLS server with a self-signed certificate (starten.sh)
//   "cloud"   the cloud services' stand-ins over https (starten.sh)
// The servers of starten.sh also stop when this test process dies.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testhilfe.hpp"

namespace korvane::test {

// Root and an installed sshd are needed for "sftp"; otherwise the test is skipped.
std::optional<std::string> sshd_fehlt();
#define SSHD_NOETIG()                                                       \
  do {                                                                      \
    if (auto grund = ::korvane::test::sshd_fehlt()) GTEST_SKIP() << *grund; \
  } while (0)

// How the sshd of an "sftp" server is set up.
struct Serveroptionen {
  std::optional<std::string> subsystem;  // the Subsystem line(s); "" for none
  std::string extra;                     // appended configuration lines
  std::vector<std::string> schluessel;   // public-key files to authorise

  Serveroptionen& mit_subsystem(std::string s) { subsystem = std::move(s); return *this; }
  Serveroptionen& mit_extra(std::string s) { extra = std::move(s); return *this; }
  Serveroptionen& mit_schluessel(std::string pub) { schluessel.push_back(std::move(pub)); return *this; }
};

class Testserver {
 public:
  // Throws when the server does not start. `o` is for "sftp" only.
  explicit Testserver(const std::string& art, const Serveroptionen& o = {});
  ~Testserver() { stoppen(); }
  Testserver(const Testserver&) = delete;
  Testserver& operator=(const Testserver&) = delete;

  // Stops the server (for sshd also the processes serving connections).
  void stoppen();
  // Halts every process of the server (SIGSTOP) until it is stopped, which
  // then kills them as they stand: what is in flight stays in flight,
  // however fast the transfers are.
  void anhalten();
  // Ends one process at once (SIGKILL), e.g. the S3 proxy in mid-transfer.
  void hart_beenden(const std::string& pid);

  const std::string& art() const { return art_; }
  // One line "name=value" of the start script's output ("port", "pids", "ca", ...).
  std::string wert(const std::string& name) const { return werte_.at(name); }
  std::uint16_t port() const;
  std::string url() const { return "http://127.0.0.1:" + wert("port"); }
  // The server's working folder (configuration, logs, host keys).
  std::filesystem::path ordner() const { return temp_ / "server"; }
  // The files it serves: the sshd user's folder, the WebDAV share.
  std::filesystem::path daten() const;

  // The account the tests sign in with.
  std::string benutzer() const;
  std::string passwort() const;

  // sshd only: its log, ssh-keygen's SHA256 fingerprint of one host key
  // ("ed25519", "rsa"), and the processes serving the open connections.
  std::string protokoll() const;
  std::string fingerabdruck(const std::string& schluesselart) const;
  std::vector<long> sitzungsprozesse() const;
  // The fake SFTP server (tests/server/sftp_attrappe.py) as the subsystem.
  static std::string attrappe(const std::filesystem::path& ordner, const std::string& modus);

 private:
  void sshd_starten(const Serveroptionen& o);
  void dienst_starten();

  std::string art_;
  TempOrdner temp_;
  std::map<std::string, std::string> werte_;
  std::vector<std::string> angehalten_;  // by anhalten(), until stoppen()
  bool gestoppt_ = false;
};

// The sshd's test user and its password.
std::string testbenutzer();
std::string testpasswort();

// A client key pair made by ssh-keygen in `ordner`; returns the private
// key's path. `format`: "" (OpenSSH), "PEM" or "PKCS8".
std::filesystem::path schluessel_erzeugen(const std::filesystem::path& ordner, const std::string& name,
                                          const std::string& art, const std::string& passphrase,
                                          const std::string& format = "");

}  // namespace korvane::test
