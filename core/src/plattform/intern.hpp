#pragma once
// What the file functions share: the last error as a value, the
// conversions between stat data and the platform's metadata and times, the
// regular-file check and the loop over a folder's entries.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/fehler.hpp"

namespace korvane::plattform::intern {

inline std::unexpected<OsFehler> fehler() { return std::unexpected(OsFehler::letzter()); }

// A file time from a POSIX time; times before 1601 become 0.
inline Dateizeit dateizeit_aus(const timespec& t) {
  const __int128 ticks = static_cast<__int128>(t.tv_sec) * 10000000 + t.tv_nsec / 100 +
                         static_cast<__int128>(TICKS_1601_BIS_1970);
  if (ticks < 0) return 0;
  return static_cast<Dateizeit>(ticks);
}

// A file time as a POSIX time (the remainder is never negative).
inline timespec zeitpunkt_aus(Dateizeit zeit) {
  const __int128 seit_1970 = static_cast<__int128>(zeit) - TICKS_1601_BIS_1970;
  __int128 sek = seit_1970 / 10000000;
  __int128 rest = seit_1970 % 10000000;
  if (rest < 0) {
    rest += 10000000;
    sek -= 1;
  }
  timespec t{};
  t.tv_sec = static_cast<time_t>(sek);
  t.tv_nsec = static_cast<long>(rest * 100);
  return t;
}

// The modification time `geaendert` and an untouched access time, as the
// `utimensat` family takes them.
struct Zeitenpaar {
  timespec zeiten[2];
};
inline Zeitenpaar nur_aenderungszeit(Dateizeit geaendert) {
  Zeitenpaar p{};
  p.zeiten[0].tv_sec = 0;
  p.zeiten[0].tv_nsec = UTIME_OMIT;
  p.zeiten[1] = zeitpunkt_aus(geaendert);
  return p;
}

// Only a regular file is read or copied: a folder is EISDIR, anything else
// (a FIFO, a device, a socket) an error of its own.
inline std::expected<void, OsFehler> nur_regulaer(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(OsFehler::aus_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsFehler::eigener(Fehlerart::unbekannt, "not a regular file"));
  return {};
}

inline Metadaten metadaten_aus(const struct stat& st) {
  Metadaten m;
  if (S_ISREG(st.st_mode)) m.art = Eintragsart::datei;
  else if (S_ISDIR(st.st_mode)) m.art = Eintragsart::ordner;
  else if (S_ISLNK(st.st_mode)) m.art = Eintragsart::verknuepfung;
  else m.art = Eintragsart::sonstiges;
  m.groesse = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  m.geaendert = dateizeit_aus(st.st_mtim);
  m.rechte = static_cast<std::uint32_t>(st.st_mode & 07777);
  m.geraet = static_cast<std::uint64_t>(st.st_dev);
  m.knoten = static_cast<std::uint64_t>(st.st_ino);
  m.benutzer = static_cast<std::uint32_t>(st.st_uid);
  m.gruppe = static_cast<std::uint32_t>(st.st_gid);
  return m;
}

// Calls `f(name, folder_fd)` for every entry of the open folder `fd` but "."
// and ".."; `fd` is taken over and closed. The error that ended the
// listing early, if any.
template <class F>
std::expected<void, OsFehler> eintraege_durchlaufen(int fd, F&& f) {
  struct Schliesser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Schliesser> dir(::fdopendir(fd));
  if (!dir) {
    auto fehler = OsFehler::letzter();
    ::close(fd);
    return std::unexpected(fehler);
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fehler();
      return {};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    f(e->d_name, e->d_type, ::dirfd(dir.get()));
  }
}

// Writes all of `daten` to `fd`, carrying on after EINTR and short writes.
inline std::expected<void, OsFehler> alles_schreiben(int fd, std::string_view daten) {
  while (!daten.empty()) {
    const ssize_t n = ::write(fd, daten.data(), daten.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fehler();
    }
    daten.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether a file or folder created with the permission bits `rechte` ends
// up with exactly these bits (the process's umask takes none of them away).
bool umask_laesst(std::uint32_t rechte);

// The mode a folder is created with for a source folder's permission bits:
// group and others as the source has them, the owner (who fills it) full
// access.
inline mode_t ordnermodus(std::uint32_t rechte) { return static_cast<mode_t>((rechte & 0777) | 0700); }

// After a folder was made with `ordnermodus(rechte)` as `name` in `fd`:
// the bits the umask took away are given back; failing that, it stays
// more closed than the source, never more open.
inline void ordnerrechte_nachtragen(int fd, const char* name, std::uint32_t rechte) {
  if (!umask_laesst(ordnermodus(rechte))) (void)::fchmodat(fd, name, ordnermodus(rechte), AT_SYMLINK_NOFOLLOW);
}

// The entries of the open folder `fd` (taken over and closed), as
// `ordner_auflisten` gives them.
std::expected<std::vector<Ordnereintrag>, OsFehler> auflisten(int fd, bool nur_art);

}  // namespace korvane::plattform::intern
