#pragma once
// A TCP listener on the loopback address and the connections it accepts:
// what a browser's redirect to this machine needs, nothing more.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "korvane/plattform/fehler.hpp"

namespace korvane::plattform {

// One accepted connection; closed when the value goes.
class Verbindung {
 public:
  Verbindung() = default;
  Verbindung(Verbindung&& andere) noexcept;
  Verbindung& operator=(Verbindung&& andere) noexcept;
  Verbindung(const Verbindung&) = delete;
  Verbindung& operator=(const Verbindung&) = delete;
  ~Verbindung();

  bool offen() const { return fd_ >= 0; }
  std::expected<void, OsFehler> blockierend_setzen();
  // A receive that waits longer than this fails (EAGAIN).
  std::expected<void, OsFehler> empfangszeit_setzen(std::chrono::milliseconds zeit);
  // One receive of at most the buffer's size; 0 when the peer shut the
  // connection down (an orderly end or a reset).
  std::expected<std::size_t, OsFehler> empfangen(std::span<char> puffer);
  // Sends everything (never raises SIGPIPE).
  std::expected<void, OsFehler> senden(std::string_view daten);
  void schliessen();

 private:
  friend class Lauscher;
  explicit Verbindung(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A listening socket bound to 127.0.0.1 only, with SO_REUSEADDR (a
// connection of an earlier listener that is still winding down does not
// block the port; a socket that listens on it still does).
class Lauscher {
 public:
  // Port 0 picks a free port.
  static std::expected<Lauscher, OsFehler> loopback(std::uint16_t port);

  Lauscher() = default;
  Lauscher(Lauscher&& andere) noexcept;
  Lauscher& operator=(Lauscher&& andere) noexcept;
  Lauscher(const Lauscher&) = delete;
  Lauscher& operator=(const Lauscher&) = delete;
  ~Lauscher();

  bool offen() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::expected<void, OsFehler> nicht_blockierend_setzen();
  // The next waiting connection; none when a non-blocking listener has none.
  std::expected<std::optional<Verbindung>, OsFehler> annehmen();
  void schliessen();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace korvane::plattform
