/*
 * Fills a buffer from the kernel's random source with getrandom.
 */
#include "korvane/plattform/zufall.hpp"

#include <sys/random.h>

#include <cerrno>

namespace korvane::plattform {

std::expected<void, OsFehler> zufall_fuellen(std::span<unsigned char> puffer) {
  std::size_t fertig = 0;
  while (fertig < puffer.size()) {
    // Flags 0 block until the source is ready. A large request may come back short, so the loop
    // asks again for the rest.
    const ssize_t n = ::getrandom(puffer.data() + fertig, puffer.size() - fertig, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsFehler::letzter());
    }
    fertig += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace korvane::plattform
