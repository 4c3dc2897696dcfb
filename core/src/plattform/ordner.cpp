#include "korvane/plattform/ordner.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <optional>
#include <utility>

#include "plattform/intern.hpp"

namespace korvane::plattform {
namespace {

using intern::fehler;

constexpr int ORDNER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Whether openat2 serves here; it is asked once (old kernels and some
// sandboxes lack it, then every folder is walked component by component).
std::atomic<bool> openat2_fehlt{false};

// `relativ` below `fd` in one call, never through a link and never above `fd`.
// -1 with errno set; -2 when openat2 is not available.
int in_einem_schritt(int fd, const char* relativ) {
  if (openat2_fehlt.load(std::memory_order_relaxed)) return -2;
  open_how how{};
  how.flags = ORDNER_FLAGS;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long r = ::syscall(SYS_openat2, fd, relativ, &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
      openat2_fehlt.store(true, std::memory_order_relaxed);
      return -2;
    }
    return -1;
  }
}

// The same, one component after the other with O_NOFOLLOW.
int schrittweise(int fd, const Pfad& relativ) {
  int aktuell = -1;
  for (const Pfad& teil : relativ) {
    const int basis = aktuell >= 0 ? aktuell : fd;
    const int naechst = ::openat(basis, teil.c_str(), ORDNER_FLAGS | O_NOFOLLOW);
    const int e = errno;
    if (aktuell >= 0) ::close(aktuell);
    if (naechst < 0) {
      errno = e;
      return -1;
    }
    aktuell = naechst;
  }
  return aktuell >= 0 ? aktuell : ::openat(fd, ".", ORDNER_FLAGS);
}

// An O_NOFOLLOW open of a link to a folder ends in ELOOP; some file systems
// say ENOTDIR. Both mean: nothing below that name is reachable for us.
int unter_oeffnen(int fd, const Pfad& relativ) {
  if (relativ.empty()) return ::openat(fd, ".", ORDNER_FLAGS);
  const int r = in_einem_schritt(fd, relativ.c_str());
  if (r != -2) return r;
  return schrittweise(fd, relativ);
}

// One folder `name` in `fd`: made (with `rechte` as a source folder's bits,
// see intern::ordnermodus), or found as a folder. A link there is removed
// and the folder made; anything else there is ENOTDIR.
std::expected<void, OsFehler> ein_ordner(int fd, const char* name, std::optional<std::uint32_t> rechte) {
  for (int versuch = 0; versuch < 3; ++versuch) {
    if (::mkdirat(fd, name, rechte ? intern::ordnermodus(*rechte) : 0777) == 0) {
      if (rechte) intern::ordnerrechte_nachtragen(fd, name, *rechte);
      return {};
    }
    if (errno != EEXIST) return fehler();
    struct stat st;
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: make it
      return fehler();
    }
    if (S_ISDIR(st.st_mode)) return {};
    if (!S_ISLNK(st.st_mode)) return std::unexpected(OsFehler::aus_errno(ENOTDIR));
    if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) return fehler();
  }
  return std::unexpected(OsFehler::aus_errno(EEXIST));
}

}  // namespace

std::expected<Ordner, OsFehler> Ordner::oeffnen(const Pfad& pfad) {
  const int fd = ::open(pfad.c_str(), ORDNER_FLAGS);
  if (fd < 0) return fehler();
  return Ordner(fd);
}

Ordner::Ordner(Ordner&& andere) noexcept : fd_(std::exchange(andere.fd_, -1)) {}

Ordner& Ordner::operator=(Ordner&& andere) noexcept {
  if (this != &andere) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(andere.fd_, -1);
  }
  return *this;
}

Ordner::~Ordner() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Metadaten, OsFehler> Ordner::metadaten() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fehler();
  return intern::metadaten_aus(st);
}

std::expected<Ordner, OsFehler> Ordner::unterordner(const Pfad& relativ) const {
  const int fd = unter_oeffnen(fd_, relativ);
  if (fd < 0) return fehler();
  return Ordner(fd);
}

std::expected<void, OsFehler> Ordner::ordner_anlegen(const Pfad& relativ, std::optional<std::uint32_t> rechte) const {
  if (relativ.empty()) return {};
  // Mostly the parent exists: one open and one mkdir.
  if (relativ.has_parent_path()) {
    const int eltern = unter_oeffnen(fd_, relativ.parent_path());
    if (eltern >= 0) {
      auto r = ein_ordner(eltern, relativ.filename().c_str(), rechte);
      ::close(eltern);
      return r;
    }
  } else {
    return ein_ordner(fd_, relativ.c_str(), rechte);
  }
  // Else from here down, component by component; only the last one is
  // the folder `rechte` belong to.
  int aktuell = -1;
  std::size_t rest = static_cast<std::size_t>(std::distance(relativ.begin(), relativ.end()));
  for (const Pfad& teil : relativ) {
    const int basis = aktuell >= 0 ? aktuell : fd_;
    auto r = ein_ordner(basis, teil.c_str(), --rest == 0 ? rechte : std::nullopt);
    const int naechst = r ? ::openat(basis, teil.c_str(), ORDNER_FLAGS | O_NOFOLLOW) : -1;
    const int e = errno;
    if (aktuell >= 0) ::close(aktuell);
    if (!r) return r;
    if (naechst < 0) return std::unexpected(OsFehler::aus_errno(e));
    aktuell = naechst;
  }
  if (aktuell >= 0) ::close(aktuell);
  return {};
}

std::expected<std::vector<Ordnereintrag>, OsFehler> Ordner::sortiert_auflisten(bool nur_art) const {
  const int fd = ::openat(fd_, ".", ORDNER_FLAGS);
  if (fd < 0) return fehler();
  auto liste = intern::auflisten(fd, nur_art);
  // char_traits<char> compares bytes unsigned.
  if (liste) std::ranges::sort(*liste, {}, &Ordnereintrag::name);
  return liste;
}

std::expected<Metadaten, OsFehler> Ordner::metadaten(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fehler();
  return intern::metadaten_aus(st);
}

std::expected<void, OsFehler> Ordner::datei_entfernen(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return fehler();
  return {};
}

std::expected<void, OsFehler> Ordner::ordner_entfernen(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) return fehler();
  return {};
}

}  // namespace korvane::plattform
