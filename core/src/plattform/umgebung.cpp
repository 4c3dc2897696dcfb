#include "korvane/plattform/umgebung.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>

namespace korvane::plattform {

std::optional<std::string> umgebungsvariable(const char* name) {
  const char* wert = std::getenv(name);
  if (!wert) return std::nullopt;
  return std::string(wert);
}

void prozess_vorbereiten() {
  // One heap for every thread: a listing is read on a thread of the network
  // runtime and dropped on another, and each thread with a heap of its own
  // would keep the peak of every listing it ever read. With one, what one
  // listing gave back serves the next, whichever thread reads it.
  ::mallopt(M_ARENA_MAX, 1);
  ::signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

void schreiben(Strom strom, std::string_view text) {
  const int fd = strom == Strom::ausgabe ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace korvane::plattform
