#pragma once
// A TCP proxy on 127.0.0.1 in front of a test server, for the end-to-end
// runs that need a connection slowed down or cut: it passes connections on
// to 127.0.0.1:`ziel`, each way at most `bytes_je_sekunde` (0: as fast as
// they come), and closes every second one (the 2nd, 4th, ...) once it has
// sent more than `trennen_nach` bytes towards the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace korvane::test {

struct Proxyart {
  std::size_t bytes_je_sekunde = 0;
  std::size_t trennen_nach = std::numeric_limits<std::size_t>::max();
};

class Testproxy {
 public:
  Testproxy(std::uint16_t ziel, Proxyart art) : ziel_(ziel), art_(art) {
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
  ~Testproxy() {
    ende_ = true;
    ::shutdown(lauscher_, SHUT_RDWR);
    annehmen_.join();
    ::close(lauscher_);
    for (std::thread& f : verbindungen_) f.join();
  }
  Testproxy(const Testproxy&) = delete;
  Testproxy& operator=(const Testproxy&) = delete;

  std::uint16_t port() const { return port_; }
  // How many connections were cut.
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
          if (i == 0 && trennen && (gesendet += static_cast<std::size_t>(n)) > art_.trennen_nach) {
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
          if (art_.bytes_je_sekunde > 0)
            std::this_thread::sleep_for(
                std::chrono::microseconds(static_cast<std::size_t>(n) * 1'000'000 / art_.bytes_je_sekunde));
        }
      }
    }
    ::close(server);
    ::close(klient);
  }

  std::uint16_t ziel_;
  Proxyart art_;
  int lauscher_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> ende_ = false;
  std::atomic<int> getrennt_ = 0;
  std::thread annehmen_;
  std::vector<std::thread> verbindungen_;  // only the accepting thread adds to it
};

}  // namespace korvane::test
