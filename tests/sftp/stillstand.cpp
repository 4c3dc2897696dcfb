/*
 * Runs a one-connection libssh server on a loopback port that the kernel chooses, and lets it fall
 * silent at the step that `halt_` selects. The constructor opens the listener and only then starts
 * the thread, so the thread can rely on `lauscher_` and `port_`. `dienen` accepts one client,
 * answers the SSH messages up to the stopping step and then waits in `schweigen`. The destructor
 * sets `ende_`, which releases that wait. It then shuts the listener down, which releases an
 * `accept` that is still pending, and joins the thread.
 */
#include "stillstand.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <libssh/libssh.h>
#include <libssh/server.h>

namespace korvane::test {

Stillstand::Stillstand(Halt halt) : halt_(halt) {
  lauscher_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t laenge = sizeof a;
  // The port is left at zero, so `bind` takes any free port, and `getsockname` reads it back.
  if (lauscher_ < 0 || ::bind(lauscher_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(lauscher_, 1) != 0 || ::getsockname(lauscher_, reinterpret_cast<sockaddr*>(&a), &laenge) != 0)
    throw std::runtime_error("no listening socket for the stalling server");
  port_ = ntohs(a.sin_port);
  faden_ = std::thread([this] { dienen(); });
}

Stillstand::~Stillstand() {
  {
    // `ende_` is set under the lock, so a `schweigen` that is about to wait cannot miss the
    // notification.
    std::lock_guard l(sperre_);
    ende_ = true;
  }
  signal_.notify_all();
  ::shutdown(lauscher_, SHUT_RDWR);  // wakes an accept that never got a client
  faden_.join();
  ::close(lauscher_);
}

void Stillstand::schweigen() {
  std::unique_lock l(sperre_);
  signal_.wait(l, [this] { return ende_; });
}

void Stillstand::dienen() {
  const int fd = ::accept(lauscher_, nullptr, nullptr);
  // After the destructor's `shutdown`, `accept` fails and the thread ends without waiting.
  if (fd < 0) return;
  ssh_key schluessel = nullptr;
  ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &schluessel);
  ssh_bind bindung = ssh_bind_new();
  ssh_bind_options_set(bindung, SSH_BIND_OPTIONS_IMPORT_KEY, schluessel);
  ssh_session sitzung = ssh_new();
  // If the handshake fails, the loop is skipped and the connection goes straight to the silent
  // wait.
  bool weiter = ssh_bind_accept_fd(bindung, sitzung, fd) == SSH_OK && ssh_handle_key_exchange(sitzung) == SSH_OK;
  while (weiter) {
    ssh_message m = ssh_message_get(sitzung);
    if (!m) break;
    const int art = ssh_message_type(m);
    const int unterart = ssh_message_subtype(m);
    if (art == SSH_REQUEST_SERVICE) {
      ssh_message_service_reply_success(m);
    } else if (art == SSH_REQUEST_AUTH) {
      // Stopping leaves `m` unanswered; it is only freed below.
      if (halt_ == Halt::anmeldung) weiter = false;
      else if (unterart == SSH_AUTH_METHOD_PASSWORD) ssh_message_auth_reply_success(m, 0);
      else {
        // Other methods are refused, with password offered in their place.
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
        ssh_message_reply_default(m);
      }
    } else if (art == SSH_REQUEST_CHANNEL_OPEN && unterart == SSH_CHANNEL_SESSION) {
      if (halt_ == Halt::kanal) weiter = false;
      else ssh_message_channel_request_open_reply_accept(m);
    } else if (art == SSH_REQUEST_CHANNEL && unterart == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
      if (halt_ == Halt::subsystem) weiter = false;
      else {
        ssh_message_channel_request_reply_success(m);
        weiter = false;  // and the version handshake is never answered
      }
    } else {
      ssh_message_reply_default(m);
    }
    ssh_message_free(m);
  }
  // The connection stays open without answers until the destructor sets `ende_`.
  schweigen();
  ssh_silent_disconnect(sitzung);
  ssh_free(sitzung);
  ssh_bind_free(bindung);  // with the host key it took over
}

}  // namespace korvane::test
