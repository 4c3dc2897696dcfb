/*
 * POSIX wrappers for file system calls, each reporting failure as an OsFehler built from errno by
 * intern::fehler. Datei owns one descriptor and closes it on destruction, on move assignment or in
 * schliessen; oeffnen hands out only regular files. datei_lesen reads a whole file through Datei,
 * and ordner_auflisten lists entries through intern::auflisten. ordner_anlegen_alle creates
 * missing parents recursively. Dateisperre::nehmen holds non-blocking flock locks on both the lock
 * file and its folder.
 */
#include "korvane/plattform/dateien.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "plattform/intern.hpp"

namespace korvane::plattform {

// The build fails if the constants differ from the platform's PATH_MAX and NAME_MAX.
static_assert(PFADLAENGE_MAX == PATH_MAX);
static_assert(NAMENSLAENGE_MAX == NAME_MAX);

namespace {

using intern::fehler;
using intern::metadaten_aus;

}  // namespace

std::expected<Metadaten, OsFehler> metadaten(const Pfad& pfad, bool folgen) {
  struct stat st;
  // stat follows a final symbolic link; lstat describes the link itself.
  const int r = folgen ? ::stat(pfad.c_str(), &st) : ::lstat(pfad.c_str(), &st);
  if (r != 0) return fehler();
  return metadaten_aus(st);
}

bool ist_ordner(const Pfad& pfad) {
  auto m = metadaten(pfad, true);
  return m && m->art == Eintragsart::ordner;
}

namespace intern {

std::expected<std::vector<Ordnereintrag>, OsFehler> auflisten(int fd, bool nur_art) {
  std::vector<Ordnereintrag> eintraege;
  auto gelesen = eintraege_durchlaufen(fd, [&](const char* name, unsigned char typ, int ordner_fd) {
    Ordnereintrag eintrag;
    eintrag.name = name;
    bool bekannt = false;
    // With nur_art, the d_type from the listing is used where the file system supplies it, which
    // saves a stat call. DT_UNKNOWN, or nur_art set to false, falls back to fstatat without
    // following links, which gives full metadata.
    if (nur_art) {
      switch (typ) {
        case DT_REG: eintrag.meta.art = Eintragsart::datei; bekannt = true; break;
        case DT_DIR: eintrag.meta.art = Eintragsart::ordner; bekannt = true; break;
        case DT_LNK: eintrag.meta.art = Eintragsart::verknuepfung; bekannt = true; break;
        case DT_UNKNOWN: break;
        default: eintrag.meta.art = Eintragsart::sonstiges; bekannt = true; break;
      }
    }
    if (!bekannt) {
      struct stat st;
      // An entry that cannot be examined, for example one deleted since it was listed, is left out
      // without an error.
      if (::fstatat(ordner_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      eintrag.meta = metadaten_aus(st);
    }
    eintraege.push_back(std::move(eintrag));
  });
  if (!gelesen) return std::unexpected(gelesen.error());
  return eintraege;
}

}  // namespace intern

std::expected<std::vector<Ordnereintrag>, OsFehler> ordner_auflisten(const Pfad& ordner,
                                                                      bool nur_art) {
  const int fd = ::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fehler();
  return intern::auflisten(fd, nur_art);
}

std::expected<std::vector<Ordnereintrag>, OsFehler> ordner_sortiert_auflisten(const Pfad& ordner, bool nur_art) {
  auto liste = ordner_auflisten(ordner, nur_art);
  // char_traits<char> compares bytes unsigned.
  if (liste) std::ranges::sort(*liste, {}, &Ordnereintrag::name);
  return liste;
}

std::expected<void, OsFehler> ordner_anlegen(const Pfad& pfad) {
  if (::mkdir(pfad.c_str(), 0777) != 0) return fehler();
  return {};
}

// The function first tries the folder itself. On ENOENT it creates the parents, passing no rights,
// so they get 0777 less umask, then tries again. For example, with only "/x" present, "/x/y/z"
// fails, "/x/y" is created, and "/x/y/z" is retried.
std::expected<void, OsFehler> ordner_anlegen_alle(const Pfad& pfad, std::optional<std::uint32_t> rechte) {
  if (pfad.empty()) return {};
  const auto anlegen = [&] {
    if (::mkdir(pfad.c_str(), rechte ? intern::ordnermodus(*rechte) : 0777) != 0) return false;
    if (rechte) intern::ordnerrechte_nachtragen(AT_FDCWD, pfad.c_str(), *rechte);
    return true;
  };
  if (anlegen()) return {};
  const int e = errno;
  if (e == EEXIST) {
    // An existing entry is accepted only if it is, or through a link leads to, a folder; anything
    // else gives ENOTDIR.
    if (ist_ordner(pfad)) return {};
    return std::unexpected(OsFehler::aus_errno(ENOTDIR));
  }
  if (e != ENOENT) return std::unexpected(OsFehler::aus_errno(e));
  const Pfad eltern = pfad.parent_path();
  // At the root or a single relative component there is no parent left to create, so the original
  // errno is returned.
  if (eltern.empty() || eltern == pfad) return std::unexpected(OsFehler::aus_errno(e));
  if (auto r = ordner_anlegen_alle(eltern); !r) return r;
  // A folder created by someone else in the meantime also counts as success.
  if (anlegen() || (errno == EEXIST && ist_ordner(pfad))) return {};
  return fehler();
}

std::expected<std::uint64_t, OsFehler> freier_platz(const Pfad& pfad) {
  struct statvfs s {};
  if (::statvfs(pfad.c_str(), &s) != 0) return fehler();
  // This gives the blocks available to unprivileged callers times the fragment size, in bytes.
  return static_cast<std::uint64_t>(s.f_bavail) * static_cast<std::uint64_t>(s.f_frsize);
}

std::expected<void, OsFehler> ordner_anlegen_unter(const Pfad& wurzel, const Pfad& relativ) {
  Pfad pfad = wurzel;
  // Each component is created in turn below wurzel, which itself must exist; folders that already
  // exist are passed through.
  for (const auto& teil : relativ) {
    pfad /= teil;
    if (::mkdir(pfad.c_str(), 0777) == 0) continue;
    const int e = errno;
    if (e == EEXIST && ist_ordner(pfad)) continue;
    return std::unexpected(OsFehler::aus_errno(e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

std::expected<void, OsFehler> datei_entfernen(const Pfad& pfad) {
  if (::unlink(pfad.c_str()) != 0) return fehler();
  return {};
}

std::expected<void, OsFehler> ordner_entfernen(const Pfad& pfad) {
  if (::rmdir(pfad.c_str()) != 0) return fehler();
  return {};
}

std::expected<void, OsFehler> umbenennen(const Pfad& von, const Pfad& nach) {
  if (::rename(von.c_str(), nach.c_str()) != 0) return fehler();
  return {};
}

std::expected<std::string, OsFehler> datei_lesen(const Pfad& pfad) {
  auto datei = Datei::oeffnen(pfad, Datei::Modus::lesen);
  if (!datei) return std::unexpected(datei.error());
  std::string inhalt;
  // Reserving is only a hint, used for sizes from 1 byte up to 1 GiB less one. The loop below
  // reads until read returns 0 in every case.
  if (auto m = datei->metadaten(); m && m->groesse > 0 && m->groesse < (1ULL << 30))
    inhalt.reserve(m->groesse);
  char puffer[65536];
  for (;;) {
    auto n = datei->lesen(puffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    inhalt.append(puffer, *n);
  }
  return inhalt;
}

std::optional<Pfad> kanonisch(const Pfad& pfad) {
  char* r = ::realpath(pfad.c_str(), nullptr);
  if (!r) return std::nullopt;
  Pfad ergebnis(r);
  std::free(r);
  return ergebnis;
}

long prozess_id() { return static_cast<long>(::getpid()); }

// --- Datei ---------------------------------------------------------------

std::expected<Datei, OsFehler> Datei::oeffnen(const Pfad& pfad, Modus modus, std::uint32_t rechte) {
  int flags = O_CLOEXEC | O_NONBLOCK;  // O_NONBLOCK: a FIFO never blocks the open
  switch (modus) {
    case Modus::lesen: flags |= O_RDONLY; break;
    case Modus::lesen_ohne_link: flags |= O_RDONLY | O_NOFOLLOW; break;
    // neu truncates an existing file and exklusiv fails if one exists. Both, like lesen_ohne_link,
    // refuse a symbolic link as the final component.
    case Modus::neu: flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
    case Modus::exklusiv: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  const int fd = ::open(pfad.c_str(), flags, static_cast<mode_t>(rechte));
  if (fd < 0) return fehler();
  // The descriptor is wrapped before the checks, so every early return closes it.
  Datei datei(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fehler();
  // Anything but a regular file is refused here.
  if (auto r = intern::nur_regulaer(st); !r) return std::unexpected(r.error());
  // Regular files ignore O_NONBLOCK; drop it anyway so nothing depends on that.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return datei;
}

Datei::Datei(Datei&& andere) noexcept : fd_(andere.fd_) { andere.fd_ = -1; }

Datei& Datei::operator=(Datei&& andere) noexcept {
  if (this != &andere) {
    // The descriptor held so far is closed before the other one is taken; self-assignment is
    // skipped.
    if (fd_ >= 0) ::close(fd_);
    fd_ = andere.fd_;
    andere.fd_ = -1;
  }
  return *this;
}

Datei::~Datei() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, OsFehler> Datei::lesen(std::span<char> puffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, puffer.data(), puffer.size());
    // A result of 0 means end of file; a read interrupted by a signal is retried.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fehler();
  }
}

std::expected<void, OsFehler> Datei::schreiben(std::string_view daten) {
  return intern::alles_schreiben(fd_, daten);
}

std::expected<void, OsFehler> Datei::leeren() {
  // The file is truncated to zero and rewound, so the next write starts at offset 0.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return fehler();
  return {};
}

std::expected<void, OsFehler> Datei::synchronisieren() {
  if (::fsync(fd_) != 0) return fehler();
  return {};
}

std::expected<void, OsFehler> Datei::zeit_setzen(Dateizeit geaendert) {
  const auto zeiten = intern::nur_aenderungszeit(geaendert);
  if (::futimens(fd_, zeiten.zeiten) != 0) return fehler();
  return {};
}

std::expected<void, OsFehler> Datei::rechte_setzen(std::uint32_t rechte) {
  if (::fchmod(fd_, static_cast<mode_t>(rechte)) != 0) return fehler();
  return {};
}

std::expected<void, OsFehler> Datei::besitzer_setzen(std::uint32_t benutzer, std::uint32_t gruppe) {
  if (::fchown(fd_, static_cast<uid_t>(benutzer), static_cast<gid_t>(gruppe)) != 0) return fehler();
  return {};
}

std::expected<Metadaten, OsFehler> Datei::metadaten() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fehler();
  return metadaten_aus(st);
}

std::expected<void, OsFehler> Datei::schliessen() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // fd_ is cleared before close, so a second schliessen or the destructor never closes the
  // descriptor again. EINTR is treated as success.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fehler();
  return {};
}

std::expected<Dateisperre, OsFehler> Dateisperre::nehmen(const Pfad& pfad) {
  // The folder holding the lock file is locked too: a lock file deleted
  // during a run lets a second run create and lock a new one, but never the
  // folder a run holds.
  const Pfad ordner = pfad.has_parent_path() ? pfad.parent_path() : Pfad(".");
  const int ordner_fd = ::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ordner_fd < 0) return fehler();
  Datei ordner_datei(ordner_fd);
  // Because of LOCK_NB, a lock held elsewhere fails at once instead of waiting.
  if (::flock(ordner_fd, LOCK_EX | LOCK_NB) != 0) return fehler();
  // Locked, the file must still be the one at the path: one deleted or
  // replaced between the open and the lock guards nothing.
  for (int versuch = 0;; ++versuch) {
    const int fd = ::open(pfad.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return fehler();
    Datei datei(fd);  // closes the handle on every path below
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fehler();
    struct stat offen, jetzt;
    if (::fstat(fd, &offen) != 0) return fehler();
    if (::stat(pfad.c_str(), &jetzt) == 0 && jetzt.st_dev == offen.st_dev && jetzt.st_ino == offen.st_ino)
      return Dateisperre(std::move(datei), std::move(ordner_datei));
    if (versuch == 100) return std::unexpected(OsFehler::aus_errno(EWOULDBLOCK));
  }
}

}  // namespace korvane::plattform
