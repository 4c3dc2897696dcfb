// End to end against the real SFTP server behind a proxy that lets every
// second connection die after its login, in the middle of its first
// transfer: the run books exactly what one connection would, every file
// copied.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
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

TEST(Trennung, JedeZweiteVerbindungStirbtNachDerAnmeldung) {
  if (::geteuid() != 0 || !fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "needs root and an installed sshd";
  test::Fernserver server("sftp");
  test::TempOrdner tmp;
  const fs::path daten = tmp / "daten";
  const fs::path q = tmp / "q";
  constexpr int DATEIEN = 40;
  for (int i = 0; i < DATEIEN; ++i) test::datei_schreiben(q / fmt::format("d{:02}.bin", i), std::string(65536, 'a' + i % 26));
  fs::create_directories(tmp / "temp");
  test::datei_schreiben(daten / "settings.json", json({{"temp_verzeichnis", (tmp / "temp").string()}}).dump());

  json ziel = server.ziel("Trennung");
  // The login takes a few KiB; the first upload of 64 KiB does not get through.
  test::Testproxy proxy(static_cast<std::uint16_t>(std::stoi(ziel["verbindung"]["port"].get<std::string>())),
                       test::Proxyart{.trennen_nach = 32768});
  ziel["verbindung"]["port"] = std::to_string(proxy.port());
  const json profil = {{"name", "Trennung"}, {"quellen", {q.string()}}, {"ziel", ziel}, {"pruefen", true}};
  test::datei_schreiben(daten / "profile" / "p1.json", profil.dump(2));

  test::Prozessoptionen o;
  o.umgebung["KORVANE_DATEN"] = daten.string();
  o.umgebung["LANG"] = "en_US.UTF-8";
  o.umgebung["KORVANE_ZIELGEHEIMNIS"] = server.geheimnis();
  o.ohne = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  o.arbeitsordner = tmp.pfad();
  const auto r = test::ausfuehren({"/usr/bin/timeout", "120", KORVANE_CLI_PFAD, "--json", "sichern", "Trennung"}, o);
  EXPECT_EQ(r.code, 0) << r.aus.substr(r.aus.size() > 3000 ? r.aus.size() - 3000 : 0) << r.err;
  EXPECT_GT(proxy.getrennt(), 0);
  const auto oben = server.dateien(server.ablage("Trennung") / "q");
  EXPECT_EQ(oben.size(), static_cast<std::size_t>(DATEIEN));
  for (int i = 0; i < DATEIEN; ++i) {
    const std::string name = fmt::format("d{:02}.bin", i);
    ASSERT_TRUE(oben.contains(name)) << name;
    EXPECT_EQ(oben.at(name), std::string(65536, 'a' + i % 26)) << name;
  }
}

}  // namespace
}  // namespace korvane
