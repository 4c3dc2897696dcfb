#pragma once
// The loopback stand-ins of the cloud services (tests/server/cloud/fake.py)
// for the storage-service tests: started once per test process, with the
// endpoint table pointing at them; their fault controls and request log; and
// the hostile WebDAV and S3 servers they also play.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvane/dienste/endpunkte.hpp"
#include "testhilfe.hpp"
#include "testserver.hpp"

namespace korvane::test {

// The stand-ins, started once per test process; the endpoint table points at them.
inline Testserver& fake() {
  static std::unique_ptr<Testserver> s;
  if (!s) {
    s = std::make_unique<Testserver>("cloud");
    const std::string b = "https://127.0.0.1:" + s->wert("port");
    dienste::Endpunkte e;
    e.onedrive = {b + "/od/authorize", b + "/od/token", b + "/od/v1.0", ""};
    e.dropbox = {b + "/db/authorize", b + "/db/token", b + "/db/api/2", b + "/db/content/2"};
    e.google = {b + "/gd/authorize", b + "/gd/token", b + "/gd/drive/v3", b + "/gd/upload/drive/v3"};
    e.google_scope = "drive.file";
    e.ca_datei = s->wert("ca");
    dienste::endpunkte_ersetzen(std::move(e));
  }
  return *s;
}

// Faults for the next requests (see fake.py); merged into what the fake has
// not read yet.
inline void steuern(const nlohmann::json& j) {
  const std::filesystem::path ordner = fake().ordner();
  nlohmann::json alles = j;
  if (std::filesystem::exists(ordner / "steuerung.json")) {
    alles = nlohmann::json::parse(test::datei_lesen(ordner / "steuerung.json"));
    alles.update(j);
  }
  test::datei_schreiben(ordner / "steuerung.json.neu", alles.dump());
  std::filesystem::rename(ordner / "steuerung.json.neu", ordner / "steuerung.json");
}

// The requests logged since `ab` (a byte offset of the log).
inline std::vector<nlohmann::json> anfragen(std::size_t ab = 0) {
  std::vector<nlohmann::json> aus;
  std::ifstream f(fake().ordner() / "anfragen.log");
  f.seekg(static_cast<std::streamoff>(ab));
  for (std::string z; std::getline(f, z);) aus.push_back(nlohmann::json::parse(z));
  return aus;
}
inline std::size_t logstand() {
  std::error_code ec;
  auto n = std::filesystem::file_size(fake().ordner() / "anfragen.log", ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}
inline std::size_t zaehlen(const std::vector<nlohmann::json>& log, const std::string& teil, long status = -1) {
  std::size_t n = 0;
  for (const auto& a : log)
    if (a["pfad"].get<std::string>().find(teil) != std::string::npos && (status < 0 || a["status"] == status)) ++n;
  return n;
}

// The address of a hostile server of the stand-in (see fake.py), e.g. "s3-kreis".
inline std::string feind_url(const std::string& art) {
  const std::string port = datei_lesen(fake().ordner() / "feind.port");
  return "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/" + art;
}

// Runs `f` and gives its result; when it takes longer than `frist` (a
// server leads it on forever) the test fails and its process ends at once.
template <class F>
auto binnen(std::chrono::seconds frist, F&& f) {
  auto laeuft = std::async(std::launch::async, std::forward<F>(f));
  if (laeuft.wait_for(frist) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << frist.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return laeuft.get();
}

}  // namespace korvane::test
