/*
 * Runs korvane-cli as a child process whose standard output comes through a one-page pipe and
 * whose standard error goes to a file, so a test can read it line by line and kill or signal it at
 * a chosen line. The usual order is to construct a Hintergrundlauf, read with zeile or warten_auf,
 * then call toeten or beenden; the destructor kills a child still running. Trees are read into
 * maps from raw relative path to bytes, and those maps drive both the tree comparison and the
 * crash checks. The newest log is read both as raw lines and as the program reads it back. The
 * fixture writes profiles and starts runs with the test environment and its data folder.
 */
#include "fehlerhilfe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testhilfe.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace korvane::test {

// --- Hintergrundlauf ---------------------------------------------------------

Hintergrundlauf::Hintergrundlauf(const std::vector<std::string>& argumente,
                                 const std::map<std::string, std::string>& umgebung,
                                 const fs::path& fehlerdatei)
    : fehlerdatei_(fehlerdatei) {
  // The char pointers point into args and env_texte, which stay alive in this scope until after
  // fork.
  std::vector<std::string> args{KORVANE_CLI_PFAD};
  args.insert(args.end(), argumente.begin(), argumente.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texte;
  for (const auto& [k, v] : umgebung) env_texte.push_back(k + "=" + v);
  std::vector<char*> env;
  for (auto& e : env_texte) env.push_back(e.data());
  env.push_back(nullptr);

  int rohr[2];
  // O_CLOEXEC keeps both ends out of the new program; dup2 below gives descriptor 1 a copy without
  // that flag.
  if (::pipe2(rohr, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // With a pipe of one page, the child blocks on its next write once about 4096 bytes lie unread.
  if (::fcntl(rohr[0], F_SETPIPE_SZ, 4096) < 0) throw std::runtime_error("cannot make the pipe small");
  const int err = ::open(fehlerdatei.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nichts = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (err < 0 || nichts < 0) throw std::runtime_error("cannot open the files of a child");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child, stdin is /dev/null, stdout is the pipe and stderr is the file; exit code 127
  // means execve failed.
  if (pid_ == 0) {
    ::dup2(nichts, 0);
    ::dup2(rohr[1], 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  ::close(rohr[1]);
  ::close(err);
  ::close(nichts);
  // The parent closed its write end, so read returns 0 once the child's end is closed.
  aus_ = rohr[0];
  laeuft_ = true;
}

Hintergrundlauf::~Hintergrundlauf() {
  // Kills a running child so that no process outlives the object.
  if (laeuft_) toeten();
  if (aus_ >= 0) ::close(aus_);
}

std::optional<std::string> Hintergrundlauf::zeile(std::chrono::milliseconds frist) {
  const auto bis = std::chrono::steady_clock::now() + frist;
  for (;;) {
    // A whole line already buffered is returned before any new read; each returned line is also
    // kept in zeilen_.
    if (const auto lf = rest_.find('\n'); lf != std::string::npos) {
      std::string z = rest_.substr(0, lf);
      rest_.erase(0, lf + 1);
      zeilen_.push_back(z);
      return z;
    }
    if (aus_ < 0) return std::nullopt;
    // The remaining time is computed again on each pass, so the deadline holds across several
    // polls.
    const auto uebrig = std::chrono::duration_cast<std::chrono::milliseconds>(bis - std::chrono::steady_clock::now());
    if (uebrig.count() <= 0) {
      ADD_FAILURE() << "no output line within the time allowed";
      return std::nullopt;
    }
    pollfd p{aus_, POLLIN, 0};
    // A poll timeout or interruption just loops; the deadline check above then ends the wait.
    if (::poll(&p, 1, static_cast<int>(uebrig.count())) <= 0) continue;
    char puffer[65536];
    // One read may bring several lines or a partial one; the partial tail waits in rest_.
    const ssize_t n = ::read(aus_, puffer, sizeof puffer);
    if (n > 0) {
      rest_.append(puffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(aus_);
      // After end of output or an error, the closed descriptor makes the next pass return none
      // once no whole line is left.
      aus_ = -1;
      if (!rest_.empty()) {  // a last line without its line feed
        zeilen_.push_back(rest_);
        std::string z = std::move(rest_);
        rest_.clear();
        return z;
      }
    }
  }
}

std::optional<json> Hintergrundlauf::warten_auf(const std::function<bool(const json&)>& bedingung) {
  while (auto z = zeile()) {
    // json::parse throws on a line that is not JSON, which fails the test.
    json j = json::parse(*z);
    if (bedingung(j)) return j;
  }
  return std::nullopt;
}

void Hintergrundlauf::signal(int nummer) const {
  if (laeuft_) ::kill(pid_, nummer);
}

void Hintergrundlauf::ende_vermerken(int status) {
  laeuft_ = false;
  // A child ended by a signal, such as after toeten, records -1.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Hintergrundlauf::beendet() {
  if (!laeuft_) return true;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  ende_vermerken(status);
  return true;
}

int Hintergrundlauf::beenden() {
  // Drains the output first: a child blocked on a full pipe would never exit, so waiting alone
  // could hang.
  while (zeile()) {
  }
  if (laeuft_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ende_vermerken(status);
  }
  return code_;
}

// Reaps the child after SIGKILL, so no zombie is left and code_ is set to -1.
void Hintergrundlauf::toeten() {
  if (!laeuft_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ende_vermerken(status);
}

std::string Hintergrundlauf::fehlerausgabe() const { return datei_lesen(fehlerdatei_); }

// --- output and trees --------------------------------------------------------

std::vector<json> json_zeilen(const std::vector<std::string>& zeilen) {
  std::vector<json> aus;
  for (const auto& z : zeilen) aus.push_back(json::parse(z));  // strict: also rejects invalid UTF-8
  return aus;
}

// getline drops each line feed; a last line without one is still included.
std::vector<json> json_zeilen(const std::string& text) {
  std::vector<std::string> zeilen;
  std::istringstream s(text);
  std::string z;
  while (std::getline(s, z)) zeilen.push_back(z);
  return json_zeilen(zeilen);
}

// is_object guards value(), which throws on arrays and other non-objects.
std::vector<json> ereignisse(const std::vector<json>& zeilen, const std::string& name) {
  std::vector<json> aus;
  for (const auto& z : zeilen)
    if (z.is_object() && z.value("ereignis", "") == name) aus.push_back(z);
  return aus;
}

std::string inhalt(const std::string& name, int version, std::size_t groesse) {
  // With groesse below the header size, the header is cut: inhalt("a", 1, 3) gives "a|1" and the
  // loop never runs.
  std::string s = name + "|" + std::to_string(version) + "|";
  // FNV-1a of the header seeds an xorshift generator: cheap enough for
  // files of many megabytes in a sanitizer build.
  std::uint64_t x = 14695981039346656037ULL;
  for (const unsigned char c : s) x = (x ^ c) * 1099511628211ULL;
  const std::size_t kopf = std::min(s.size(), groesse);
  s.resize(groesse);
  // Each step fills 8 bytes; the last copies only what is left, e.g. 3 bytes when groesse - i is
  // 3.
  for (std::size_t i = kopf; i < groesse; i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const std::uint64_t w = x * 2685821657736338717ULL;
    std::memcpy(s.data() + i, &w, std::min<std::size_t>(8, groesse - i));
  }
  return s;
}

namespace {
bool ist_teil(const fs::path& p) { return p.filename().native().ends_with(".korvane-teil"); }

// A whole file in few calls (the trees here hold thousands of files).
std::string schnell_lesen(const fs::path& pfad) {
  const int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + pfad.string());
  std::string s;
  char puffer[1 << 16];
  // read returns 0 at the end of the file; EINTR is retried.
  for (ssize_t n; (n = ::read(fd, puffer, sizeof puffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throw std::runtime_error("cannot read " + pfad.string());
    }
    s.append(puffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}
}  // namespace

std::map<std::string, std::string> dateistand(const fs::path& ordner, bool alles) {
  std::map<std::string, std::string> stand;
  for (auto it = fs::recursive_directory_iterator(ordner); it != fs::recursive_directory_iterator(); ++it) {
    // The symlink check comes first because is_regular_file follows links; FIFOs and other special
    // files are skipped without being opened.
    if (it->is_symlink() || !it->is_regular_file()) continue;
    // Only the log copy directly in ordner is left out, not files of that name deeper down.
    if (!alles && (ist_teil(it->path()) || it->path() == ordner / "KOR_VANE.LOG")) continue;
    // The key is the native byte path, so names that are not UTF-8 compare byte for byte.
    stand[it->path().lexically_relative(ordner).native()] = schnell_lesen(it->path());
  }
  return stand;
}

std::vector<std::string> teildateien(const fs::path& ordner) {
  std::vector<std::string> aus;
  for (auto it = fs::recursive_directory_iterator(ordner); it != fs::recursive_directory_iterator(); ++it)
    if (ist_teil(it->path())) aus.push_back(it->path().native());
  return aus;
}

std::string baumvergleich(const fs::path& soll, const fs::path& ist) {
  // Folder lists catch empty folders that the file maps cannot show.
  const auto ordner = [](const fs::path& wurzel) {
    std::vector<std::string> o;
    for (auto it = fs::recursive_directory_iterator(wurzel); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_symlink() && it->is_directory()) o.push_back(it->path().lexically_relative(wurzel).native());
    std::ranges::sort(o);
    return o;
  };
  const auto a = dateistand(soll, true);
  const auto b = dateistand(ist, true);
  // The map is sorted, so the first difference reported is the same on every run.
  for (const auto& [name, bytes] : a) {
    const auto it = b.find(name);
    if (it == b.end()) return "missing: " + name;
    if (it->second != bytes) return "different bytes: " + name;
  }
  for (const auto& [name, bytes] : b)
    if (!a.contains(name)) return "not in the source: " + name;
  if (ordner(soll) != ordner(ist)) return "the folders differ";
  return "";
}

Protokollblick neuestes_protokoll(const fs::path& daten, const std::string& profilname) {
  // Newest by the name the program gives: stamp, then the clash counter.
  const auto schluessel = [](const fs::path& p) {
    const std::string n = p.filename().string();
    const std::string teil = n.substr(0, n.find('_'));
    const unsigned zaehler = teil.size() > 16 ? static_cast<unsigned>(std::stoul(teil.substr(16))) : 1u;
    return std::pair(teil.substr(0, 15), zaehler);
  };
  Protokollblick b;
  for (const auto& e : fs::directory_iterator(daten / "protokolle"))
    if (b.datei.empty() || schluessel(b.datei) < schluessel(e.path())) b.datei = e.path();
  if (b.datei.empty()) return b;
  const std::string roh = datei_lesen(b.datei);
  std::size_t anfang = 0;
  for (std::size_t lf; (lf = roh.find('\n', anfang)) != std::string::npos; anfang = lf + 1)
    b.ganze_zeilen.push_back(roh.substr(anfang, lf - anfang));
  // True when bytes follow the last line feed; those bytes are not in ganze_zeilen.
  b.angebrochen = anfang < roh.size();

  Prozessoptionen o;
  o.umgebung = testumgebung(daten);
  // EXPECT rather than ASSERT, so a failed readback still returns the raw lines.
  const auto r = korvane({"--json", "protokoll", profilname}, o);
  EXPECT_EQ(r.code, 0) << r.err;
  b.eintraege = json_zeilen(r.aus);
  return b;
}

// --- fixture -------------------------------------------------------------------

void Fehlertest::profil(const std::string& id, const json& felder) const {
  json p = {{"name", id},
            {"quellen", {quelle.string()}},
            {"ziel", {{"art", "ordner"}, {"pfad", ziel.string()}}},
            {"inkrementell", true}};
  // Only top-level members are replaced, so a nested object given here replaces the default one
  // whole.
  for (const auto& [k, v] : felder.items()) p[k] = v;
  datei_schreiben(profildatei(id), p.dump(2));
}

fs::path Fehlertest::profildatei(const std::string& id) const { return daten / "profile" / (id + ".json"); }

Prozessergebnis Fehlertest::korvane(const std::vector<std::string>& argumente) const {
  Prozessoptionen o;
  o.umgebung = testumgebung(daten);
  o.arbeitsordner = tmp.pfad();
  return korvane::test::korvane(argumente, o);
}

std::unique_ptr<Hintergrundlauf> Fehlertest::starten(const std::vector<std::string>& argumente) const {
  // The static counter gives every background run in the test process its own stderr file.
  static int nummer = 0;
  return std::make_unique<Hintergrundlauf>(argumente, testumgebung(daten),
                                           tmp / ("stderr-" + std::to_string(++nummer) + ".txt"));
}

}  // namespace korvane::test
