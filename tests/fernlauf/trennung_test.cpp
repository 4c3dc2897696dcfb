// End to end against the real SFTP server behind a proxy that lets every
// second connection die after its login, in the middle of its first
// transfer: the run books exactly what one connection would, every file
// copied.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server.hpp"
#include "testhilfe.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Passes connections on to 127.0.0.1:`ziel`; every second one (the 2nd,
// 4th, ...) is closed once it has sent `grenze` bytes towards the server.
class Trennproxy {
 public:
  Trennproxy(std::uint16_t ziel, std::size_t grenze) : ziel_(ziel), grenze_(grenze) {
    lauscher_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lauscher_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lauscher_, 16);
    socklen_t laenge = sizeof a;
    ::getsockname(lauscher_, reinterpret_cast<sockaddr*>(&a), &laenge);
    port_ = ntohs(a.sin_port);
    annehmen_ = std::thread([this] { annehmen(); });
  }
  ~Trennproxy() {
    ende_ = true;
    ::shutdown(lauscher_, SHUT_RDWR);
    annehmen_.join();
    ::close(lauscher_);
    for (std::thread& f : verbindungen_) f.join();
  }

  std::uint16_t port() const { return port_; }
  int getrennt() const { return getrennt_; }

 private:
  void annehmen() {
    for (int nummer = 1; !ende_; ++nummer) {
      const int klient = ::accept(lauscher_, nullptr, nullptr);
      if (klient < 0) return;
      verbindungen_.emplace_back([this, klient, trennen = nummer % 2 == 0] { weiterleiten(klient, trennen); });
    }
  }

  void weiterleiten(int klient, bool trennen) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(ziel_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::size_t gesendet = 0;
      char puffer[16384];
      for (bool weiter = true; weiter && !ende_;) {
        pollfd p[2] = {{klient, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 200) < 0) break;
        for (int i = 0; i < 2 && weiter; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::read(p[i].fd, puffer, sizeof puffer);
          if (n <= 0) {
            weiter = false;
            break;
          }
          if (i == 0 && trennen && (gesendet += static_cast<std::size_t>(n)) > grenze_) {
            ++getrennt_;
            weiter = false;
            break;
          }
          for (ssize_t ab = 0; ab < n;) {
            const ssize_t w = ::write(i == 0 ? server : klient, puffer + ab, static_cast<std::size_t>(n - ab));
            if (w <= 0) {
              weiter = false;
              break;
            }
            ab += w;
          }
        }
      }
    }
    ::close(server);
    ::close(klient);
  }

  std::uint16_t ziel_;
  std::size_t grenze_;
  int lauscher_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> ende_ = false;
  std::atomic<int> getrennt_ = 0;
  std::thread annehmen_;
  std::vector<std::thread> verbindungen_;  // only the accepting thread adds to it
};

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
  Trennproxy proxy(static_cast<std::uint16_t>(std::stoi(ziel["verbindung"]["port"].get<std::string>())), 32768);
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
