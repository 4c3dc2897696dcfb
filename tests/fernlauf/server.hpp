#pragma once
// One real server on 127.0.0.1 for the end-to-end runs, of the kind "sftp"
// (a private sshd, tests/server/sshd.sh), "webdav" (apache2) or "s3"
// (s3rver behind the signature-checking proxy; the servers of the service
// tests).
// Started on a free port, stopped by PID when the value goes or on stoppen().

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../dienste/testserver.hpp"
#include "testhilfe.hpp"

namespace korvane::test {

class Fernserver {
 public:
  explicit Fernserver(std::string art) : art_(std::move(art)) {
    std::filesystem::permissions(temp_.pfad(), std::filesystem::perms(0755));
    if (art_ == "sftp") {
      benutzer_ = zeile(pruefen({"/bin/bash", skript("sshd.sh"), "benutzer"}).aus);
      geheimnis_ = zeile(pruefen({"/bin/bash", skript("sshd.sh"), "passwort"}).aus);
      std::filesystem::create_directories(temp_ / "server");
      std::filesystem::create_directories(temp_ / "daten");
      pruefen({"/bin/chown", "-R", benutzer_ + ":", (temp_ / "daten").string()});
      port_ = zeile(pruefen({"/bin/bash", skript("sshd.sh"), "start", (temp_ / "server").string()}).aus);
      return;
    }
    dienst_.emplace(art_);
    port_ = dienst_->wert("port");
    if (art_ == "webdav") {
      benutzer_ = "korvane";
      geheimnis_ = "geheim";
    } else {
      benutzer_ = "S3RVER";
      geheimnis_ = "S3RVER";
    }
  }
  ~Fernserver() { stoppen(); }
  Fernserver(const Fernserver&) = delete;
  Fernserver& operator=(const Fernserver&) = delete;

  void stoppen() {
    if (gestoppt_) return;
    gestoppt_ = true;
    if (art_ == "sftp") {
      // Stops the listener and the sessions it started.
      ausfuehren({"/bin/bash", skript("sshd.sh"), "stop", (temp_ / "server").string()});
      return;
    }
    dienst_->stoppen();
  }

  const std::string& art() const { return art_; }
  const std::string& geheimnis() const { return geheimnis_; }

  // The profile's target: its base folder ("pfad") on this server.
  nlohmann::json ziel(const std::string& basis) const {
    if (art_ == "sftp")
      return {{"art", "sftp"},
              {"pfad", (temp_ / "daten" / basis).string()},
              {"verbindung", {{"adresse", "127.0.0.1"}, {"port", port_}, {"benutzer", benutzer_}}}};
    if (art_ == "webdav")
      return {{"art", "webdav"},
              {"pfad", basis},
              {"verbindung", {{"adresse", "http://127.0.0.1:" + port_ + "/dav"}, {"benutzer", benutzer_}}}};
    return {{"art", "s3"},
            {"pfad", basis},
            {"verbindung",
             {{"adresse", "http://127.0.0.1:" + port_}, {"bucket", "korvane"}, {"zugriffsschluessel", benutzer_}}}};
  }

  // The folder on disk that holds the target's base folder.
  std::filesystem::path ablage(const std::string& basis) const {
    if (art_ == "sftp") return temp_ / "daten" / basis;
    if (art_ == "webdav") return dienst_->daten() / basis;
    return dienst_->ordner() / "s3" / "korvane" / basis;
  }

  // The files below `ordner` on the server (relative path → content); s3rver
  // keeps each object as "<key>._S3rver_object" beside its metadata.
  std::map<std::string, std::string> dateien(const std::filesystem::path& ordner) const {
    std::map<std::string, std::string> baum;
    if (!std::filesystem::exists(ordner)) return baum;
    static const std::string OBJEKT = "._S3rver_object";
    for (const auto& e : std::filesystem::recursive_directory_iterator(ordner)) {
      if (!e.is_regular_file()) continue;
      std::string name = e.path().lexically_relative(ordner).generic_string();
      if (name.ends_with(".korvane-teil")) continue;  // an upload in progress
      if (art_ == "s3") {
        if (!name.ends_with(OBJEKT)) continue;
        name.resize(name.size() - OBJEKT.size());
      }
      baum[name] = datei_lesen(e.path());
    }
    return baum;
  }

  // How many files the server holds below `ordner`, without reading them.
  std::size_t anzahl(const std::filesystem::path& ordner) const {
    std::error_code f;
    std::size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(ordner, f);
         !f && it != std::filesystem::recursive_directory_iterator(); it.increment(f))
      if (!it->path().filename().string().ends_with(".korvane-teil")) ++n;
    return n;
  }

  // The SHA256 fingerprints of the sshd's host keys.
  std::vector<std::string> fingerabdruecke() const {
    std::vector<std::string> fp;
    for (const char* a : {"ed25519", "rsa"}) {
      std::istringstream z(pruefen({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f",
                                    (temp_ / "server" / (std::string("host_") + a + ".pub")).string()})
                               .aus);
      std::string bits, f;
      z >> bits >> f;
      fp.push_back(f);
    }
    return fp;
  }

 private:
  static std::string skript(const std::string& name) {
    return std::string(KORVANE_QUELLORDNER) + "/tests/server/" + name;
  }
  static std::string zeile(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  static Prozessergebnis pruefen(const std::vector<std::string>& befehl) {
    auto r = ausfuehren(befehl);
    if (r.code != 0) throw std::runtime_error(befehl[1] + " failed: " + r.err + r.aus);
    return r;
  }

  std::string art_;
  TempOrdner temp_;
  std::optional<Testserver> dienst_;  // WebDAV and S3
  std::string port_;
  std::string benutzer_;
  std::string geheimnis_;
  bool gestoppt_ = false;
};

}  // namespace korvane::test
