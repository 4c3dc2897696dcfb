#pragma once
// Test helpers that need the system: a file system mounted for one test
// (root only) and work done in a child process as an unprivileged user.

#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace korvane::test {

// A mount held for the lifetime of the value; `ok()` false when mounting is
// not possible here (not root, no permission), with the reason in `grund()`.
class Einhaengung {
 public:
  // A tmpfs with the given options (e.g. "size=1m" or "size=1m,ro") on `ordner`.
  static Einhaengung tmpfs(const std::filesystem::path& ordner, const std::string& optionen) {
    Einhaengung e;
    e.ort_ = ordner;
    if (::geteuid() != 0) {
      e.grund_ = "mounting needs root";
      return e;
    }
    unsigned long flags = 0;
    std::string daten = optionen;
    if (const auto p = daten.find(",ro"); p != std::string::npos) {
      flags |= MS_RDONLY;
      daten.erase(p, 3);
    }
    if (::mount("tmpfs", ordner.c_str(), "tmpfs", flags, daten.c_str()) != 0) {
      e.grund_ = std::string("mount tmpfs failed: ") + std::strerror(errno);
      return e;
    }
    e.aktiv_ = true;
    return e;
  }

  // `quelle` (a file or a folder) mounted over `ziel` of the same kind.
  static Einhaengung binden(const std::filesystem::path& quelle, const std::filesystem::path& ziel) {
    Einhaengung e;
    e.ort_ = ziel;
    if (::geteuid() != 0) {
      e.grund_ = "mounting needs root";
      return e;
    }
    if (::mount(quelle.c_str(), ziel.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      e.grund_ = std::string("bind mount failed: ") + std::strerror(errno);
      return e;
    }
    e.aktiv_ = true;
    return e;
  }

  // A fresh FAT image `bild` (8 MiB) mounted on `ordner` through FUSE
  // (fusefat): a file system that does not tell case apart.
  static Einhaengung fat(const std::filesystem::path& bild, const std::filesystem::path& ordner) {
    Einhaengung e;
    e.ort_ = ordner;
    if (::geteuid() != 0) {
      e.grund_ = "mounting needs root";
      return e;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      e.grund_ = "no /dev/fuse here";
      return e;
    }
    const std::string leise = " >/dev/null 2>&1";
    const std::string b = "'" + bild.string() + "'";
    const std::string o = "'" + ordner.string() + "'";
    if (std::system(("command -v mkfs.vfat >/dev/null && command -v fusefat >/dev/null" + leise).c_str()) != 0) {
      e.grund_ = "mkfs.vfat or fusefat is not installed (packages dosfstools, fusefat)";
      return e;
    }
    if (std::system(("truncate -s 8M " + b + " && mkfs.vfat " + b + leise).c_str()) != 0) {
      e.grund_ = "mkfs.vfat failed";
      return e;
    }
    std::filesystem::create_directories(ordner);
    if (std::system(("timeout 20 fusefat -o rw+ " + b + " " + o + leise).c_str()) != 0) {
      e.grund_ = "fusefat could not mount the image";
      return e;
    }
    e.aktiv_ = true;
    return e;
  }

  Einhaengung(Einhaengung&& a) noexcept : ort_(std::move(a.ort_)), grund_(std::move(a.grund_)), aktiv_(a.aktiv_) {
    a.aktiv_ = false;
  }
  Einhaengung& operator=(Einhaengung&&) = delete;
  ~Einhaengung() { loesen(); }

  bool ok() const { return aktiv_; }
  const std::string& grund() const { return grund_; }

  // Unmounts now (lazily, so that open handles cannot keep it).
  void loesen() {
    if (aktiv_) ::umount2(ort_.c_str(), MNT_DETACH);
    aktiv_ = false;
  }

 private:
  Einhaengung() = default;
  std::filesystem::path ort_;
  std::string grund_;
  bool aktiv_ = false;
};

inline constexpr uid_t NIEMAND = 65534;

// Runs `arbeit` in a child process as user and group 65534 and returns its
// exit code (-1 when the child could not become that user or died). The
// child ends with _exit: no test framework or leak checks run in it.
template <typename F>
int als_niemand(F arbeit) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(NIEMAND) != 0 || ::setuid(NIEMAND) != 0) ::_exit(255);
    ::_exit(arbeit());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace korvane::test
