/*
 * Writes a file under a part name beside its target and moves it into place only once it is
 * finished. anlegen or anlegen_in create it, schreiben and schliessen fill it, and einsetzen or
 * einsetzen_in rename it onto the target. The device and inode taken at creation tie the object to
 * the file it made, so removing and renaming act only while the name still refers to that file. A
 * Teildatei that was never put in place is removed by its destructor.
 */
#include "korvane/plattform/teildatei.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "plattform/intern.hpp"

namespace korvane::plattform {

using intern::fehler;

std::string teildatei_name(std::string_view name) {
  // When the suffix fits, "a.txt" simply becomes "a.txt" followed by TEILDATEI_ANHANG. Otherwise
  // the name is cut, and a hash of the whole name keeps different long names apart.
  if (name.size() + TEILDATEI_ANHANG.size() <= NAMENSLAENGE_MAX)
    return std::string(name) + std::string(TEILDATEI_ANHANG);
  std::uint64_t summe = 14695981039346656037ULL;  // FNV-1a
  for (const unsigned char c : name) summe = (summe ^ c) * 1099511628211ULL;
  const std::string kennung = fmt::format("~{:016x}", summe);
  // The kept prefix, plus the 17 characters of "~" and 16 hex digits, plus the suffix add up to
  // exactly NAMENSLAENGE_MAX bytes.
  std::size_t laenge = NAMENSLAENGE_MAX - TEILDATEI_ANHANG.size() - kennung.size();
  while (laenge > 0 && (static_cast<unsigned char>(name[laenge]) & 0xC0) == 0x80) --laenge;
  return std::string(name.substr(0, laenge)) + kennung + std::string(TEILDATEI_ANHANG);
}

Pfad teildatei_pfad(const Pfad& ziel) {
  Pfad teil = ziel;
  teil.replace_filename(teildatei_name(ziel.filename().native()));
  return teil;
}

void alte_teildatei_entfernen(const Pfad& ziel) {
  // unlink never follows a link and leaves a folder of that name alone.
  (void)::unlink(teildatei_pfad(ziel).c_str());
}

std::expected<Teildatei, OsFehler> Teildatei::anlegen(const Pfad& pfad, std::uint32_t rechte) {
  return erzeugen(AT_FDCWD, pfad, rechte, O_WRONLY);
}

std::expected<Teildatei, OsFehler> Teildatei::anlegen_in(int ordner_fd, const std::string& name,
                                                         std::uint32_t rechte, bool lesbar) {
  return erzeugen(ordner_fd, Pfad(name), rechte, lesbar ? O_RDWR : O_WRONLY);
}

std::expected<Teildatei, OsFehler> Teildatei::erzeugen(int ordner_fd, Pfad name, std::uint32_t rechte,
                                                       int zugriff) {
  Teildatei t;
  t.ordner_fd_ = ordner_fd;
  t.pfad_ = std::move(name);
  const char* c_name = t.pfad_.c_str();
  // O_CREAT with O_EXCL fails whenever anything, a link included, is at the name, so the open
  // never reaches an existing file.
  const int flags = zugriff | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const auto modus = static_cast<mode_t>(rechte & 07777);
  // Most often nothing is there: one call. Whatever is there is unlinked,
  // never opened, and the file is made anew; only a file made right here is
  // ever written.
  int fd = ::openat(ordner_fd, c_name, flags, modus);
  if (fd < 0 && errno == EEXIST) {
    // ENOENT means the entry vanished between the two calls, and the second open can go ahead.
    if (::unlinkat(ordner_fd, c_name, 0) != 0 && errno != ENOENT) return fehler();
    fd = ::openat(ordner_fd, c_name, flags, modus);
  }
  if (fd < 0) return fehler();
  t.datei_ = Datei(fd);
  t.aktiv_ = true;
  struct stat st;
  if (::fstat(fd, &st) != 0) return fehler();  // the destructor removes it
  // This is the identity that noch_unsere compares against later.
  t.geraet_ = static_cast<std::uint64_t>(st.st_dev);
  t.knoten_ = static_cast<std::uint64_t>(st.st_ino);
  return t;
}

// aktiv_ moves over and is cleared in the source, so only one object may remove or rename the
// file.
Teildatei::Teildatei(Teildatei&& andere) noexcept
    : ordner_fd_(andere.ordner_fd_),
      pfad_(std::move(andere.pfad_)),
      datei_(std::move(andere.datei_)),
      geraet_(andere.geraet_),
      knoten_(andere.knoten_),
      aktiv_(std::exchange(andere.aktiv_, false)) {}

Teildatei& Teildatei::operator=(Teildatei&& andere) noexcept {
  if (this != &andere) {
    freigeben();
    ordner_fd_ = andere.ordner_fd_;
    pfad_ = std::move(andere.pfad_);
    datei_ = std::move(andere.datei_);
    geraet_ = andere.geraet_;
    knoten_ = andere.knoten_;
    aktiv_ = std::exchange(andere.aktiv_, false);
  }
  return *this;
}

Teildatei::~Teildatei() { freigeben(); }

void Teildatei::freigeben() {
  datei_ = Datei();
  verwerfen();
}

bool Teildatei::noch_unsere() const {
  struct stat st;
  return ::fstatat(ordner_fd_, pfad_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<std::uint64_t>(st.st_dev) == geraet_ && static_cast<std::uint64_t>(st.st_ino) == knoten_;
}

void Teildatei::verwerfen() {
  if (!aktiv_) return;
  aktiv_ = false;
  // Someone else's file under the name stays.
  if (noch_unsere()) (void)::unlinkat(ordner_fd_, pfad_.c_str(), 0);
}

std::expected<void, OsFehler> Teildatei::schreiben(std::string_view daten) { return datei_.schreiben(daten); }

std::expected<void, OsFehler> Teildatei::schliessen() { return datei_.schliessen(); }

std::expected<void, OsFehler> Teildatei::umbenennen_nach(int ziel_fd, const char* ziel) {
  if (!aktiv_) return std::unexpected(OsFehler::aus_errno(ENOENT));
  if (!noch_unsere()) {
    // Taken over by another writer: what is there now is not what was written here.
    aktiv_ = false;
    return std::unexpected(OsFehler::eigener(Fehlerart::unbekannt, "the part file was replaced by another writer"));
  }
  if (::renameat(ordner_fd_, pfad_.c_str(), ziel_fd, ziel) != 0) return fehler();
  // Cleared only after a successful rename, so the destructor does not unlink the name, which is
  // now the target.
  aktiv_ = false;
  return {};
}

std::expected<void, OsFehler> Teildatei::einsetzen(const Pfad& ziel) { return umbenennen_nach(AT_FDCWD, ziel.c_str()); }

std::expected<void, OsFehler> Teildatei::einsetzen_in(const std::string& zielname) {
  return umbenennen_nach(ordner_fd_, zielname.c_str());
}

}  // namespace korvane::plattform
