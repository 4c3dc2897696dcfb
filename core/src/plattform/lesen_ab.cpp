/*
 * Reads up to the buffer's size from a fixed file offset with pread, which leaves the file's own
 * position untouched.
 */
#include "korvane/plattform/lesen_ab.hpp"

#include <unistd.h>

#include <cerrno>

namespace korvane::plattform {

std::expected<std::size_t, OsFehler> lesen_ab(const Datei& datei, std::uint64_t position,
                                              std::span<char> puffer) {
  std::size_t gelesen = 0;
  while (gelesen < puffer.size()) {
    const ssize_t n = ::pread(datei.handle(), puffer.data() + gelesen, puffer.size() - gelesen,
                              static_cast<off_t>(position + gelesen));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsFehler::letzter());
    }
    // End of file: the count so far, smaller than the buffer, is the result.
    if (n == 0) break;
    gelesen += static_cast<std::size_t>(n);
  }
  return gelesen;
}

}  // namespace korvane::plattform
