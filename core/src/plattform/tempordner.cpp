/*
 * Finds and creates temporary folders. The system location comes from TMPDIR or /tmp, a fresh
 * folder comes from mkdtemp, and existing folders under a base are recognised by a mark file with
 * given content.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "plattform/intern.hpp"

namespace korvane::plattform {

Pfad system_tempordner() {
  auto tmpdir = umgebungsvariable("TMPDIR");
  if (tmpdir && !tmpdir->empty()) return Pfad(std::move(*tmpdir));
  return Pfad("/tmp");
}

std::expected<Pfad, OsFehler> temp_ordner_anlegen(const Pfad& basis, std::string_view praefix) {
  // mkdtemp makes the folder 0700 and draws a new name while one is taken.
  std::string vorlage = (basis / std::string(praefix)).native();
  vorlage += "XXXXXX";
  if (::mkdtemp(vorlage.data()) == nullptr) return intern::fehler();
  return Pfad(std::move(vorlage));
}

std::vector<Pfad> markierte_tempordner(const Pfad& basis, std::string_view praefix, std::string_view marke,
                                       std::string_view inhalt) {
  std::vector<Pfad> gefunden;
  DIR* ordner = ::opendir(basis.c_str());
  if (!ordner) return gefunden;
  const int fd = ::dirfd(ordner);
  while (const dirent* e = ::readdir(ordner)) {
    const std::string_view name(e->d_name);
    // mkdtemp replaces exactly six X, so only names of the prefix plus six characters can be such
    // folders.
    if (name.size() != praefix.size() + 6 || !name.starts_with(praefix)) continue;
    struct stat st {};
    // Only real folders owned by the effective user count; a link is not followed.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    const std::string markenpfad = std::string(name) + "/" + std::string(marke);
    // O_NONBLOCK keeps a FIFO placed as the mark from stalling the open.
    const int m = ::openat(fd, markenpfad.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (m < 0) continue;
    // One byte more than the mark may hold: a longer file is not this mark.
    std::string gelesen(inhalt.size() + 1, '\0');
    std::size_t n = 0;
    while (n < gelesen.size()) {
      const ssize_t r = ::read(m, gelesen.data() + n, gelesen.size() - n);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
    }
    ::close(m);
    // The mark matches only when the file holds exactly `inhalt`; a shorter read or the extra byte
    // makes it differ.
    if (std::string_view(gelesen).substr(0, n) == inhalt) gefunden.push_back(basis / std::string(name));
  }
  ::closedir(ordner);
  return gefunden;
}

}  // namespace korvane::plattform
