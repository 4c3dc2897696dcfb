#pragma once
// One real server for the end-to-end runs (see testserver.hpp), of the kind
// "sftp" (also "sftp-dropbear"), "webdav" (also "webdav-nginx",
// "webdav-rclone") or "s3", with the profile target that points at it and a
// look at what it holds on disk.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
    return {{"art", "s3"},
            {"pfad", basis},
            {"verbindung", {{"adresse", server_.url()}, {"bucket", "korvane"}, {"zugriffsschluessel", server_.benutzer()}}}};
  }

  // The folder on disk that holds the target's base folder.
  std::filesystem::path ablage(const std::string& basis) const {
    if (art() == "s3") return server_.ordner() / "s3" / "korvane" / basis;
    return server_.daten() / basis;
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
      if (art() == "s3") {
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

  // sshd only: its log.
  std::string protokoll() const { return server_.protokoll(); }

  // The SHA256 fingerprints of the SFTP server's host keys (dropbear has one).
  std::vector<std::string> fingerabdruecke() const {
    if (art() == "sftp-dropbear") return {server_.fingerabdruck("ed25519")};
    return {server_.fingerabdruck("ed25519"), server_.fingerabdruck("rsa")};
  }

 private:
  Testserver server_;
};

}  // namespace korvane::test
