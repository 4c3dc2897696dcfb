#include "korvane/plattform/dateikopie.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "plattform/intern.hpp"

namespace korvane::plattform {
namespace {

using intern::fehler;
using intern::metadaten_aus;

void fd_schliessen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// read/write for what copy_file_range cannot do (other file systems, old kernels).
std::expected<void, OsFehler> von_hand_kopieren(int von, int nach, std::uint64_t rest, bool bis_zum_ende) {
  constexpr std::size_t GROESSE = 1 << 20;
  thread_local std::unique_ptr<char[]> puffer(new char[GROESSE]);
  while (bis_zum_ende || rest > 0) {
    const ssize_t n = ::read(von, puffer.get(), GROESSE);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fehler();
    }
    if (n == 0) return {};
    for (ssize_t geschrieben = 0; geschrieben < n;) {
      const ssize_t w = ::write(nach, puffer.get() + geschrieben, static_cast<std::size_t>(n - geschrieben));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fehler();
      }
      geschrieben += w;
    }
    rest -= std::min<std::uint64_t>(rest, static_cast<std::uint64_t>(n));
  }
  return {};
}

// The process's umask from /proc (reading it with umask() would change it
// for a moment); none when it cannot be read.
std::optional<mode_t> umask_lesen() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char puffer[4096];
  const ssize_t n = ::read(fd, puffer, sizeof puffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  puffer[n] = '\0';
  const char* zeile = std::strstr(puffer, "\nUmask:");
  if (!zeile) return std::nullopt;
  return static_cast<mode_t>(std::strtoul(zeile + 8, nullptr, 8) & 0777);
}

}  // namespace

bool intern::umask_laesst(std::uint32_t rechte) {
  static const std::optional<mode_t> maske = umask_lesen();
  return maske && (rechte & *maske) == 0;
}

// --- Dateikopie -------------------------------------------------------------

std::expected<Dateikopie, OsFehler> Dateikopie::quelle_oeffnen(const Pfad& quelle) {
  Dateikopie k;
  // O_NONBLOCK: a FIFO put in place of the file never blocks the open; for
  // a regular file it changes nothing.
  k.quelle_fd_ = ::open(quelle.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (k.quelle_fd_ < 0) return fehler();
  struct stat st;
  if (::fstat(k.quelle_fd_, &st) != 0) return fehler();
  if (auto r = intern::nur_regulaer(st); !r) return std::unexpected(r.error());
  k.quelle_ = metadaten_aus(st);
  k.quelle_nanos_ = static_cast<std::uint32_t>(st.st_mtim.tv_nsec % 100);
  return k;
}

Dateikopie::Dateikopie(Dateikopie&& andere) noexcept
    : quelle_fd_(std::exchange(andere.quelle_fd_, -1)),
      teil_(std::move(andere.teil_)),
      quelle_(andere.quelle_),
      quelle_nanos_(andere.quelle_nanos_),
      rechte_(andere.rechte_),
      rechte_gesetzt_(andere.rechte_gesetzt_) {
  andere.teil_.reset();
}

Dateikopie::~Dateikopie() {
  teil_.reset();
  fd_schliessen(quelle_fd_);
}

std::expected<void, OsFehler> Dateikopie::teil_anlegen(const Pfad& teil, std::uint32_t rechte, bool lesbar) {
  return teil_anlegen_bei(AT_FDCWD, teil, rechte, lesbar);
}

std::expected<void, OsFehler> Dateikopie::teil_anlegen(const Ordnerblick& ordner, const std::string& name,
                                                      std::uint32_t rechte, bool lesbar) {
  return teil_anlegen_bei(ordner.fd_, Pfad(name), rechte, lesbar);
}

std::expected<void, OsFehler> Dateikopie::teil_anlegen_bei(int ordner_fd, const Pfad& teil, std::uint32_t rechte,
                                                          bool lesbar) {
  teil_.reset();
  rechte &= 0777;
  // Created with its final permission bits when the umask keeps them (no
  // further call); else owner-only until they are set.
  rechte_gesetzt_ = intern::umask_laesst(rechte);
  const std::uint32_t anfang = rechte_gesetzt_ ? rechte : 0600;
  rechte_ = rechte;
  // Exclusive: only a file created right here is written; it never follows
  // a link and never reuses an inode someone else can reach.
  auto t = Teildatei::anlegen_in(ordner_fd, teil.native(), anfang, lesbar);
  if (!t) return std::unexpected(t.error());
  teil_.emplace(std::move(*t));
  return {};
}

std::expected<void, OsFehler> Dateikopie::einsetzen(const Pfad& ziel) {
  if (!teil_) return std::unexpected(OsFehler::aus_errno(EBADF));
  return teil_->einsetzen(ziel);
}

std::expected<void, OsFehler> Dateikopie::einsetzen_in(const std::string& name) {
  if (!teil_) return std::unexpected(OsFehler::aus_errno(EBADF));
  return teil_->einsetzen_in(name);
}

void Dateikopie::verwerfen() {
  if (teil_) teil_->verwerfen();
}

std::expected<void, OsFehler> Dateikopie::uebertragen(Dateizeit geaendert, bool offen_lassen) {
  // Up to the size seen at opening: a file that grows meanwhile is copied
  // as it was then (matching the time set below), and a small file needs a
  // single call. A size of 0 may be a file that does not know its size: read to its end.
  const std::uint64_t groesse = quelle_.groesse;
  const bool bis_zum_ende = groesse == 0;
  std::uint64_t kopiert = 0;
  bool im_kern = true;
  while (im_kern && (bis_zum_ende || kopiert < groesse)) {
    const std::size_t stueck = bis_zum_ende ? std::size_t{1} << 30
                                            : static_cast<std::size_t>(std::min<std::uint64_t>(groesse - kopiert, 1ULL << 30));
    const ssize_t n = ::copy_file_range(quelle_fd_, nullptr, teil_fd(), nullptr, stueck, 0);
    if (n > 0) {
      kopiert += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF ||
        errno == ETXTBSY || errno == EPERM) {
      im_kern = false;
    } else {
      return fehler();
    }
  }
  if (!im_kern) {
    if (auto r = von_hand_kopieren(quelle_fd_, teil_fd(), groesse - std::min(groesse, kopiert), bis_zum_ende); !r)
      return r;
  }

  auto zeiten = intern::nur_aenderungszeit(geaendert);
  // The tick form holds 100-ns steps; the source's own time is kept whole.
  if (geaendert == quelle_.geaendert && geaendert != 0) zeiten.zeiten[1].tv_nsec += quelle_nanos_;
  if (::futimens(teil_fd(), zeiten.zeiten) != 0) return fehler();
  if (!rechte_gesetzt_ && ::fchmod(teil_fd(), static_cast<mode_t>(rechte_)) != 0) return fehler();
  if (offen_lassen) return {};
  return schliessen();
}

std::expected<void, OsFehler> Dateikopie::schliessen() {
  fd_schliessen(quelle_fd_);
  if (!teil_) return {};
  return teil_->schliessen();
}

std::expected<Dateikopie::Groessen, OsFehler> Dateikopie::groessen() const {
  struct stat q, t;
  if (::fstat(quelle_fd_, &q) != 0 || ::fstat(teil_fd(), &t) != 0) return fehler();
  return Groessen{static_cast<std::uint64_t>(q.st_size), static_cast<std::uint64_t>(t.st_size)};
}

namespace {
std::expected<std::size_t, OsFehler> lesen_ab(int fd, std::span<char> puffer, std::uint64_t ab) {
  for (;;) {
    const ssize_t n = ::pread(fd, puffer.data(), puffer.size(), static_cast<off_t>(ab));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fehler();
  }
}
}  // namespace

std::expected<std::size_t, OsFehler> Dateikopie::quelle_lesen(std::span<char> puffer, std::uint64_t ab) const {
  return lesen_ab(quelle_fd_, puffer, ab);
}

std::expected<std::size_t, OsFehler> Dateikopie::teil_lesen(std::span<char> puffer, std::uint64_t ab) const {
  return lesen_ab(teil_fd(), puffer, ab);
}

// --- Ordnerblick ------------------------------------------------------------

void vorauslesen(const std::string& quelle, std::uint64_t bytes) {
  const int fd = ::open(quelle.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, static_cast<off_t>(bytes), POSIX_FADV_WILLNEED);
  ::close(fd);
}

std::expected<Ordnerblick, OsFehler> Ordnerblick::oeffnen(const Pfad& ordner) {
  const int fd = ::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fehler();
  return mit_deskriptor(fd);
}

std::expected<Ordnerblick, OsFehler> Ordnerblick::oeffnen(const Ordner& wurzel, const Pfad& relativ) {
  auto ordner = wurzel.unterordner(relativ);
  if (!ordner) return std::unexpected(ordner.error());
  const int fd = ::dup(ordner->deskriptor());
  if (fd < 0) return fehler();
  return mit_deskriptor(fd);
}

std::expected<Ordnerblick, OsFehler> Ordnerblick::mit_deskriptor(int fd) {
  Ordnerblick b;
  b.fd_ = fd;
  // The listing reads through its own descriptor, so that `fd_` stays for lookups.
  const int lese_fd = ::dup(b.fd_);
  if (lese_fd < 0) return fehler();
  auto gelesen = intern::eintraege_durchlaufen(
      lese_fd, [&](const char* name, unsigned char, int) { b.namen_.emplace_back(name); });
  if (!gelesen) return std::unexpected(gelesen.error());
  std::ranges::sort(b.namen_);
  return b;
}

Ordnerblick::Ordnerblick(Ordnerblick&& andere) noexcept : fd_(andere.fd_), namen_(std::move(andere.namen_)) {
  andere.fd_ = -1;
}

Ordnerblick& Ordnerblick::operator=(Ordnerblick&& andere) noexcept {
  if (this != &andere) {
    fd_schliessen(fd_);
    fd_ = andere.fd_;
    andere.fd_ = -1;
    namen_ = std::move(andere.namen_);
  }
  return *this;
}

Ordnerblick::~Ordnerblick() { fd_schliessen(fd_); }

bool Ordnerblick::enthaelt(std::string_view name) const {
  return std::ranges::binary_search(namen_, name, {}, [](const std::string& s) { return std::string_view(s); });
}

std::expected<void, OsFehler> Ordnerblick::umbenennen(const std::string& von, const std::string& nach) const {
  if (::renameat(fd_, von.c_str(), fd_, nach.c_str()) != 0) return fehler();
  return {};
}

std::expected<void, OsFehler> Ordnerblick::entfernen(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return fehler();
  return {};
}

std::expected<void, OsFehler> Ordnerblick::rechte_setzen(const std::string& name, std::uint32_t rechte) const {
  if (::fchmodat(fd_, name.c_str(), static_cast<mode_t>(rechte & 07777), AT_SYMLINK_NOFOLLOW) != 0) return fehler();
  return {};
}

std::expected<Metadaten, OsFehler> Ordnerblick::metadaten(std::string_view name) const {
  // The name NUL-terminated for the call, on the stack for every name a
  // folder can hold: lookups from several threads share nothing.
  char kurz[NAMENSLAENGE_MAX + 1];
  std::string lang;
  const char* c_name = kurz;
  if (name.size() < sizeof kurz) {
    std::memcpy(kurz, name.data(), name.size());
    kurz[name.size()] = '\0';
  } else {
    lang.assign(name);
    c_name = lang.c_str();
  }
  struct stat st;
  if (::fstatat(fd_, c_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fehler();
  return metadaten_aus(st);
}

}  // namespace korvane::plattform
