#pragma once
// One real server for the end-to-end runs (see testserver.hpp), of the kind
// "sftp" (also "sftp-dropbear"), "webdav" (also "webdav-nginx",
// "webdav-rclone"), "s3" or "rgw", with the profile target that points at it
// and a look at what it holds (on disk; for "rgw" through S3 requests).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "korvane/dienste/dienstspeicher.hpp"
#include "korvane/speicher/fernspeicher.hpp"
#include "testhilfe.hpp"
#include "testserver.hpp"

namespace korvane::test {

class Fernserver {
 public:
  explicit Fernserver(const std::string& art) : server_(art) {}

  void stoppen() { server_.stoppen(); }
  void anhalten() { server_.anhalten(); }

  const std::string& art() const { return server_.art(); }
  std::string geheimnis() const { return server_.passwort(); }

  // The profile's target: its base folder ("pfad") on this server.
  nlohmann::json ziel(const std::string& basis) const {
    const std::string port = server_.wert("port");
    if (art().starts_with("sftp"))
      return {{"art", "sftp"},
              {"pfad", (server_.daten() / basis).string()},
              {"verbindung", {{"adresse", "127.0.0.1"}, {"port", port}, {"benutzer", server_.benutzer()}}}};
    if (art().starts_with("webdav"))
      return {{"art", "webdav"},
              {"pfad", basis},
              {"verbindung", {{"adresse", server_.url() + "/dav"}, {"benutzer", server_.benutzer()}}}};
    if (art() == "rgw")
      return {{"art", "s3"},
              {"pfad", eigenes_praefix() + "/" + basis},
              {"verbindung", {{"adresse", server_.url()}, {"bucket", "korvane"}, {"zugriffsschluessel", server_.benutzer()}}}};
    return {{"art", "s3"},
            {"pfad", basis},
            {"verbindung", {{"adresse", server_.url()}, {"bucket", "korvane"}, {"zugriffsschluessel", server_.benutzer()}}}};
  }

  // The folder on disk that holds the target's base folder.
  // For "rgw": the key prefix of the base.
  std::filesystem::path ablage(const std::string& basis) const {
    if (art() == "rgw") return std::filesystem::path(eigenes_praefix()) / basis;
    if (art() == "s3") return server_.ordner() / "s3" / "korvane" / basis;
    return server_.daten() / basis;
  }

  // The files below `ordner` on the server (relative path → content); s3rver
  // keeps each object as "<key>._S3rver_object" beside its metadata.
  std::map<std::string, std::string> dateien(const std::filesystem::path& ordner) const {
    std::map<std::string, std::string> baum;
    if (art() == "rgw") {
      s3_lesen(ordner.generic_string(), "", &baum, nullptr);
      return baum;
    }
    if (!std::filesystem::exists(ordner)) return baum;
    static const std::string OBJEKT = "._S3rver_object";
    for (const auto& e : std::filesystem::recursive_directory_iterator(ordner)) {
      if (!e.is_regular_file()) continue;
      std::string name = e.path().lexically_relative(ordner).generic_string();
      if (name.ends_with(".korvane-teil")) continue;  // an upload in progress
      if (art() == "s3") {
        if (!name.ends_with(OBJEKT)) continue;
        name.resize(name.size() - OBJEKT.size());
        if (name.ends_with('/')) continue;  // a folder's marker
      }
      baum[name] = datei_lesen(e.path());
    }
    return baum;
  }

  // How many files the server holds below `ordner`, without reading them.
  std::size_t anzahl(const std::filesystem::path& ordner) const {
    if (art() == "rgw") {
      std::size_t n = 0;
      s3_lesen(ordner.generic_string(), "", nullptr, &n);
      return n;
    }
    std::error_code f;
    std::size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(ordner, f);
         !f && it != std::filesystem::recursive_directory_iterator(); it.increment(f))
      if (!it->path().filename().string().ends_with(".korvane-teil")) ++n;
    return n;
  }

  // sshd only: its log.
  std::string protokoll() const { return server_.protokoll(); }

  // The SHA256 fingerprints of the SFTP server's host keys (dropbear has one).
  std::vector<std::string> fingerabdruecke() const {
    if (art() == "sftp-dropbear") return {server_.fingerabdruck("ed25519")};
    return {server_.fingerabdruck("ed25519"), server_.fingerabdruck("rsa")};
  }

 private:
  // The gateway is shared by the test programs of a run: each works below
  // a prefix of its own.
  static std::string eigenes_praefix() { return "lauf-" + std::to_string(::getpid()); }

  // The files below the key prefix `ordner` (+ `relativ`), read through S3:
  // their contents into `baum`, or only their number into `n`.
  void s3_lesen(const std::string& ordner, const std::string& relativ, std::map<std::string, std::string>* baum,
                std::size_t* n) const {
    auto sp = dienstspeicher_bauen("s3", {{"bucket", "korvane"},
                                          {"access_key_id", server_.benutzer()},
                                          {"secret_access_key", server_.passwort()},
                                          {"root", "/"},
                                          {"region", "auto"},
                                          {"endpoint", server_.url()}});
    if (!sp) throw std::runtime_error("no S3 storage for the gateway");
    const std::string pfad = relativ.empty() ? ordner : ordner + "/" + relativ;
    auto liste = (*sp)->auflisten(pfad);
    if (!liste) throw std::runtime_error("the gateway's listing of " + pfad + " failed");
    for (const auto& e : *liste) {
      const std::string name = relativ.empty() ? e.name : relativ + "/" + e.name;
      if (e.ist_ordner) {
        s3_lesen(ordner, name, baum, n);
        continue;
      }
      if (name.ends_with(".korvane-teil")) continue;
      if (n) ++*n;
      if (!baum) continue;
      TempOrdner tmp;
      if (!herunterladen_nach(**sp, ordner + "/" + name, tmp / "datei"))
        throw std::runtime_error("the gateway's download of " + name + " failed");
      (*baum)[name] = datei_lesen(tmp / "datei");
    }
  }

  Testserver server_;
};

}  // namespace korvane::test
