#pragma once
// A private OpenSSH sshd on 127.0.0.1 for one test (tests/server/sshd.sh),
// stopped by PID when the value goes. Client keys are made with ssh-keygen.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testhilfe.hpp"

namespace korvane::test {

// Root and an installed sshd are needed; otherwise the test is skipped.
std::optional<std::string> sshd_fehlt();
#define SSHD_NOETIG()                                                             \
  do {                                                                            \
    if (auto grund = ::korvane::test::sshd_fehlt()) GTEST_SKIP() << *grund;       \
  } while (0)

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
  explicit Testserver(const Serveroptionen& o = {});
  ~Testserver();
  Testserver(const Testserver&) = delete;
  Testserver& operator=(const Testserver&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& ordner() const { return ordner_; }
  // A folder the test user owns, for the remote side of the tests.
  const std::filesystem::path& daten() const { return daten_; }
  std::string protokoll() const;
  // ssh-keygen's SHA256 fingerprint of one of its host keys ("ed25519", "rsa").
  std::string fingerabdruck(const std::string& art) const;
  // The processes serving the open connections (not the listener).
  std::vector<long> sitzungsprozesse() const;
  // The fake SFTP server (tests/server/sftp_attrappe.py) as the subsystem.
  static std::string attrappe(const std::filesystem::path& ordner, const std::string& modus);

 private:
  TempOrdner temp_;
  std::filesystem::path ordner_;
  std::filesystem::path daten_;
  std::uint16_t port_ = 0;
  long pid_ = 0;
};

std::string testbenutzer();
std::string testpasswort();

// A client key pair made by ssh-keygen in `ordner`; returns the private
// key's path. `format`: "" (OpenSSH), "PEM" or "PKCS8".
std::filesystem::path schluessel_erzeugen(const std::filesystem::path& ordner, const std::string& name,
                                          const std::string& art, const std::string& passphrase,
                                          const std::string& format = "");

std::string sshd_skript();

}  // namespace korvane::test
