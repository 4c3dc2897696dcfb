/*
 * Gives the tests temporary folders, whole-file reads and writes, child environments, a way to run
 * a program and collect what it prints, and a listening socket whose queue is full. ausfuehren()
 * builds the child's environment from kindumgebung(), then the options' entries, then the
 * removals. It forks, feeds stdin, drains stdout and stderr together and waits for the exit code.
 * korvane() is ausfuehren() with the CLI's path put first. TempOrdner removes its folder when it
 * goes, after making every folder in it writable again.
 */
#include "testhilfe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace korvane::test {

TempOrdner::TempOrdner() {
  // mkdtemp overwrites the trailing XXXXXX in place, so it needs the string's writable buffer; the
  // folder it makes is readable only by its owner.
  std::string muster = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  if (!::mkdtemp(muster.data())) throw std::runtime_error("mkdtemp failed");
  pfad_ = muster;
}

TempOrdner::~TempOrdner() {
  std::error_code ec;
  // Make everything writable again so that removal cannot fail on folders a test locked.
  for (auto it = std::filesystem::recursive_directory_iterator(
           pfad_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because is_directory follows them and permissions would then change a
    // folder outside this one.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // The iterator never visits its own start, so the top folder is opened up separately.
  std::filesystem::permissions(pfad_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // Every step reports into `ec` instead of throwing, so the destructor never throws even when
  // removal fails.
  std::filesystem::remove_all(pfad_, ec);
}

void datei_schreiben(const std::filesystem::path& pfad, std::string_view inhalt) {
  // A bare file name has no parent, and then no folder is made.
  if (pfad.has_parent_path()) std::filesystem::create_directories(pfad.parent_path());
  std::ofstream f(pfad, std::ios::binary | std::ios::trunc);
  f.write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
  // Checked after the write, so a failed open and a failed write both end in this exception.
  if (!f) throw std::runtime_error("cannot write " + pfad.string());
}

std::string datei_lesen(const std::filesystem::path& pfad) {
  std::ifstream f(pfad, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + pfad.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts from fixed values, not this process's environment, so the caller's locale and variables
// do not change how a child behaves.
std::map<std::string, std::string> kindumgebung() {
  std::map<std::string, std::string> umgebung = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"TZ", "UTC"},
      {"LANG", "C.UTF-8"},
  };
  if (const char* home = std::getenv("HOME")) umgebung["HOME"] = home;
  for (const char* weiter : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* w = std::getenv(weiter)) umgebung[weiter] = w;
  return umgebung;
}

std::map<std::string, std::string> testumgebung(const std::filesystem::path& daten) {
  std::map<std::string, std::string> umgebung = kindumgebung();
  umgebung["LANG"] = "en_US.UTF-8";
  umgebung["KORVANE_DATEN"] = daten.string();
  return umgebung;
}

// Later steps win: an entry in `o.umgebung` replaces the base value, and a name in `o.ohne` is
// removed even if `o.umgebung` sets it.
Prozessergebnis ausfuehren(const std::vector<std::string>& argumente, const Prozessoptionen& o) {
  std::map<std::string, std::string> umgebung = kindumgebung();
  for (const auto& [k, v] : o.umgebung) umgebung[k] = v;
  for (const auto& k : o.ohne) umgebung.erase(k);
  std::vector<std::string> env_texte;
  for (const auto& [k, v] : umgebung) env_texte.push_back(k + "=" + v);
  std::vector<char*> env;
  for (auto& e : env_texte) env.push_back(e.data());
  env.push_back(nullptr);
  // Copied because execve takes non-const char pointers; `args` and `env_texte` must outlive the
  // execve call.
  std::vector<std::string> args = argumente;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int ein[2], aus[2], err[2];
  // O_CLOEXEC closes these ends in the child at exec; the copies dup2 makes on 0, 1 and 2 lack
  // that flag and stay open.
  if (::pipe2(ein, O_CLOEXEC) || ::pipe2(aus, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(ein[0], 0);
    ::dup2(aus[1], 1);
    ::dup2(err[1], 2);
    // execve does not search PATH, so argv[0] must be a full path. Exit code 126 means the working
    // folder could not be entered, 127 means the exec failed.
    if (o.arbeitsordner && ::chdir(o.arbeitsordner->c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  ::close(ein[0]);
  ::close(aus[1]);
  ::close(err[1]);
  // Feed the input, then read both outputs until they close.
  std::string_view rest = o.eingabe;
  // The input is written completely before any output is read. A failed or zero-byte write stops
  // feeding early.
  while (!rest.empty()) {
    const ssize_t n = ::write(ein[1], rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(ein[1]);
  Prozessergebnis e;
  pollfd fds[2] = {{aus[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int offen = 2;
  char puffer[65536];
  while (offen > 0) {
    // Both outputs are polled together so that neither pipe fills up and blocks the child. A
    // failed poll is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // A read of zero bytes (end of file) or an error closes that stream; the loop ends when both
      // are closed.
      const ssize_t n = ::read(fds[i].fd, puffer, sizeof puffer);
      if (n > 0) {
        (i == 0 ? e.aus : e.err).append(puffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --offen;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return e;
}

Prozessergebnis korvane(const std::vector<std::string>& argumente, const Prozessoptionen& o) {
  std::vector<std::string> args{KORVANE_CLI_PFAD};
  args.insert(args.end(), argumente.begin(), argumente.end());
  return ausfuehren(args, o);
}

std::size_t vorkommen(const std::string& text, const std::string& was) {
  std::size_t n = 0;
  // Searching again from p + 1 counts overlapping matches: "aa" in "aaaa" gives 3.
  for (auto p = text.find(was); p != std::string::npos; p = text.find(was, p + 1)) ++n;
  return n;
}

VollerLauscher::VollerLauscher() {
  lauscher_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel pick a free one, and the backlog of 0 keeps the queue as short
  // as the kernel allows.
  if (::bind(lauscher_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lauscher_, 0) != 0)
    throw std::runtime_error("no listening socket on 127.0.0.1");
  socklen_t laenge = sizeof a;
  ::getsockname(lauscher_, reinterpret_cast<sockaddr*>(&a), &laenge);
  // The kernel's chosen port is only known after bind and is read back here.
  port_ = ntohs(a.sin_port);
  // These fill the queue; they are never taken.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so connect returns at once instead of waiting; nobody ever accepts these, so
    // they keep the queue occupied.
    wartende_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    (void)::connect(wartende_.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
}

VollerLauscher::~VollerLauscher() {
  for (const int s : wartende_) ::close(s);
  ::close(lauscher_);
}

}  // namespace korvane::test
