/*
 * Wraps TCP sockets on the IPv4 loopback address: Lauscher::loopback binds and listens, annehmen
 * hands each accepted socket over as a Verbindung, and Verbindung sends and receives, retrying
 * after EINTR. Each type owns one descriptor, which is -1 when empty. The descriptor is closed by
 * schliessen or the destructor and handed on by a move, so exactly one object closes each socket.
 */
#include "korvane/plattform/lauscher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvane::plattform {
namespace {

std::unexpected<OsFehler> fehler() { return std::unexpected(OsFehler::letzter()); }

// Reads the status flags and writes them back only when O_NONBLOCK really has to change; otherwise
// the second fcntl call is skipped.
std::expected<void, OsFehler> blockierung(int fd, bool blockierend) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fehler();
  const int neu = blockierend ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (neu != flags && ::fcntl(fd, F_SETFL, neu) < 0) return fehler();
  return {};
}

}  // namespace

Verbindung::Verbindung(Verbindung&& andere) noexcept : fd_(std::exchange(andere.fd_, -1)) {}

Verbindung& Verbindung::operator=(Verbindung&& andere) noexcept {
  if (this != &andere) {
    schliessen();
    fd_ = std::exchange(andere.fd_, -1);
  }
  return *this;
}

Verbindung::~Verbindung() { schliessen(); }

void Verbindung::schliessen() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, OsFehler> Verbindung::blockierend_setzen() { return blockierung(fd_, true); }

// Example: 1500 ms gives 1 s and 500000 µs. Once that time passes without data, recv fails with
// EAGAIN, and empfangen passes that on as an error.
std::expected<void, OsFehler> Verbindung::empfangszeit_setzen(std::chrono::milliseconds zeit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(zeit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((zeit.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return fehler();
  return {};
}

// A result of 0 means the peer has closed, and a reset or shut-down connection is reported the
// same way. Any other result may be shorter than the buffer.
std::expected<std::size_t, OsFehler> Verbindung::empfangen(std::span<char> puffer) {
  for (;;) {
    const ssize_t n = ::recv(fd_, puffer.data(), puffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == ESHUTDOWN) return 0;
    return fehler();
  }
}

std::expected<void, OsFehler> Verbindung::senden(std::string_view daten) {
  while (!daten.empty()) {
    // With MSG_NOSIGNAL, writing to a closed peer fails with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, daten.data(), daten.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fehler();
    }
    daten.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<Lauscher, OsFehler> Lauscher::loopback(std::uint16_t port) {
  Lauscher l;
  l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On this and every later failure `l` still holds the socket, and its destructor closes it.
  if (l.fd_ < 0) return fehler();
  const int ja = 1;
  // Allows the port to be bound again while earlier connections on it are still in TIME_WAIT.
  if (::setsockopt(l.fd_, SOL_SOCKET, SO_REUSEADDR, &ja, sizeof ja) < 0) return fehler();
  sockaddr_in adresse{};
  adresse.sin_family = AF_INET;
  adresse.sin_port = htons(port);
  adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.fd_, reinterpret_cast<const sockaddr*>(&adresse), sizeof adresse) < 0) return fehler();
  if (::listen(l.fd_, 16) < 0) return fehler();
  // With port 0 the kernel picks a free port; getsockname reads back the port actually bound,
  // which port_ then reports.
  socklen_t laenge = sizeof adresse;
  if (::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&adresse), &laenge) < 0) return fehler();
  l.port_ = ntohs(adresse.sin_port);
  return l;
}

Lauscher::Lauscher(Lauscher&& andere) noexcept
    : fd_(std::exchange(andere.fd_, -1)), port_(std::exchange(andere.port_, 0)) {}

Lauscher& Lauscher::operator=(Lauscher&& andere) noexcept {
  if (this != &andere) {
    schliessen();
    fd_ = std::exchange(andere.fd_, -1);
    port_ = std::exchange(andere.port_, 0);
  }
  return *this;
}

Lauscher::~Lauscher() { schliessen(); }

void Lauscher::schliessen() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, OsFehler> Lauscher::nicht_blockierend_setzen() { return blockierung(fd_, false); }

std::expected<std::optional<Verbindung>, OsFehler> Lauscher::annehmen() {
  for (;;) {
    // accept4 without SOCK_NONBLOCK: the connection starts blocking,
    // whatever mode the listener is in.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Verbindung>(Verbindung(fd));
    switch (errno) {
      case EINTR:
      // A connection that went away before it was taken: look again.
      case ECONNABORTED: continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        // Only a non-blocking listener gets here. No connection is waiting, and that is an empty
        // optional rather than an error.
        return std::optional<Verbindung>();
      default: return fehler();
    }
  }
}

}  // namespace korvane::plattform
