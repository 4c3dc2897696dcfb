#pragma once
// A test server on 127.0.0.1 (tests/server/starten.sh): started on a free
// port, stopped by its PIDs when the value goes; a watchdog of the script
// stops it too when this test process dies.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvane/plattform/dateien.hpp"
#include "testhilfe.hpp"

namespace korvane::test {

class Testserver {
 public:
  // art: "webdav", "s3" or "tls". Throws when the server does not start.
  explicit Testserver(const std::string& art) : art_(art) {
    const std::string skripte = std::string(KORVANE_QUELLORDNER) + "/tests/server/";
    auto e = ausfuehren({"/bin/bash", skripte + "starten.sh", art, (ordner_ / "server").string(),
                         std::to_string(plattform::prozess_id())});
    std::istringstream zeilen(e.aus);
    for (std::string z; std::getline(zeilen, z);)
      if (auto gleich = z.find('='); gleich != std::string::npos) werte_[z.substr(0, gleich)] = z.substr(gleich + 1);
    if (e.code != 0 || !werte_.contains("port") || !werte_.contains("pids"))
      throw std::runtime_error("the " + art + " server did not start: " + e.err);
  }
  ~Testserver() { stoppen(); }
  Testserver(const Testserver&) = delete;
  Testserver& operator=(const Testserver&) = delete;

  void stoppen() {
    if (gestoppt_) return;
    gestoppt_ = true;
    std::vector<std::string> befehl = {"/bin/bash", std::string(KORVANE_QUELLORDNER) + "/tests/server/stoppen.sh"};
    std::istringstream pids(werte_["pids"]);
    for (std::string p; pids >> p;) befehl.push_back(p);
    ausfuehren(befehl);
  }

  // Ends one process at once (SIGKILL), e.g. the S3 proxy in mid-transfer.
  void hart_beenden(const std::string& pid) { ausfuehren({"/bin/kill", "-KILL", pid}); }

  std::string wert(const std::string& name) const { return werte_.at(name); }
  std::string url() const { return "http://127.0.0.1:" + werte_.at("port"); }
  std::filesystem::path ordner() const { return ordner_ / "server"; }
  // The WebDAV share's folder on disk.
  std::filesystem::path daten() const { return ordner_ / "server" / "data"; }

 private:
  std::string art_;
  TempOrdner ordner_;
  std::map<std::string, std::string> werte_;
  bool gestoppt_ = false;
};

}  // namespace korvane::test
