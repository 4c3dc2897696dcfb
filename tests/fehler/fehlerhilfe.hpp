#pragma once
// Helpers of the fault tests: the real binary run in the background (so that
// a test can stop, kill or starve it at a chosen moment), source trees with
// known content, and the look at a folder's files as a whole.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testhilfe.hpp"

namespace korvane::test {

// korvane-cli in a child process. Standard output comes through a pipe of one
// page, so that the program runs at most a few lines ahead of what the test
// has read: a program whose output is not read stops at its next line.
// Standard error goes to a file. A run still going when the value is dropped
// is killed.
class Hintergrundlauf {
 public:
  Hintergrundlauf(const std::vector<std::string>& argumente, const std::map<std::string, std::string>& umgebung,
                  const std::filesystem::path& fehlerdatei);
  ~Hintergrundlauf();
  Hintergrundlauf(const Hintergrundlauf&) = delete;
  Hintergrundlauf& operator=(const Hintergrundlauf&) = delete;

  // The next line of standard output; none at its end or after `frist`.
  std::optional<std::string> zeile(std::chrono::milliseconds frist = std::chrono::seconds(60));
  // Reads lines (each must be a JSON object) until one satisfies `bedingung`;
  // none when the output ended first.
  std::optional<nlohmann::json> warten_auf(const std::function<bool(const nlohmann::json&)>& bedingung);

  void signal(int nummer) const;
  // Whether the process has ended (without waiting); then `code()` holds its exit code.
  bool beendet();
  // Reads the rest of the output and waits for the end. The exit code, -1
  // after a signal.
  int beenden();
  // SIGKILL, then the end.
  void toeten();

  int code() const { return code_; }
  // Every line of standard output read so far.
  const std::vector<std::string>& zeilen() const { return zeilen_; }
  std::string fehlerausgabe() const;

 private:
  void ende_vermerken(int status);
  pid_t pid_ = -1;
  int aus_ = -1;
  std::string rest_;
  std::vector<std::string> zeilen_;
  std::filesystem::path fehlerdatei_;
  int code_ = -1;
  bool laeuft_ = false;
};

// Every line of a text as a JSON value; the test fails (throws) on anything else.
std::vector<nlohmann::json> json_zeilen(const std::string& text);
std::vector<nlohmann::json> json_zeilen(const std::vector<std::string>& zeilen);
std::vector<nlohmann::json> ereignisse(const std::vector<nlohmann::json>& zeilen, const std::string& name);

// Reproducible bytes for a file: the name and version first, then
// pseudo-random bytes (they do not compress), `groesse` bytes in all.
std::string inhalt(const std::string& name, int version, std::size_t groesse);

// Every regular file below `ordner`, by its path relative to it (raw bytes),
// with its content. Part files and the text log copy are left out unless
// `alles`.
std::map<std::string, std::string> dateistand(const std::filesystem::path& ordner, bool alles = false);
// Every path below `ordner` whose name ends in ".korvane-teil".
std::vector<std::string> teildateien(const std::filesystem::path& ordner);

// Compares two trees: the same regular files with the same bytes and the
// same folders. An empty text when they agree, else the first difference.
std::string baumvergleich(const std::filesystem::path& soll, const std::filesystem::path& ist);

// The entries of the newest log of the data folder, read back by
// `korvane-cli protokoll --json`, beside the raw lines of that file.
struct Protokollblick {
  std::filesystem::path datei;
  std::vector<std::string> ganze_zeilen;  // lines that end in a line feed
  bool angebrochen = false;               // a last line without its line feed
  std::vector<nlohmann::json> eintraege;  // what the program reads back
};
Protokollblick neuestes_protokoll(const std::filesystem::path& daten, const std::string& profilname);

// A fresh data folder, source and target per test; profiles point from the
// one to the other unless they say otherwise.
class Fehlertest : public ::testing::Test {
 protected:
  TempOrdner tmp;
  std::filesystem::path daten = tmp / "daten";
  std::filesystem::path quelle = tmp / "quelle";
  std::filesystem::path ziel = tmp / "ziel";

  // Writes profile `id` (also its name) with these members over the defaults.
  void profil(const std::string& id, const nlohmann::json& felder = nlohmann::json::object()) const;
  std::filesystem::path profildatei(const std::string& id) const;
  Prozessergebnis korvane(const std::vector<std::string>& argumente) const;
  std::unique_ptr<Hintergrundlauf> starten(const std::vector<std::string>& argumente) const;
};

}  // namespace korvane::test
