#pragma once
// Helpers shared by the tests: a temporary folder, running the real binary.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

// A fresh folder below the system's temporary folder, removed with its content.
class TempOrdner {
 public:
  TempOrdner();
  ~TempOrdner();
  TempOrdner(const TempOrdner&) = delete;
  TempOrdner& operator=(const TempOrdner&) = delete;
  const std::filesystem::path& pfad() const { return pfad_; }
  std::filesystem::path operator/(const std::filesystem::path& teil) const { return pfad_ / teil; }

 private:
  std::filesystem::path pfad_;
};

void datei_schreiben(const std::filesystem::path& pfad, std::string_view inhalt);
std::string datei_lesen(const std::filesystem::path& pfad);

// How often `was` occurs in `text` (overlapping ones included).
std::size_t vorkommen(const std::string& text, const std::string& was);

struct Prozessergebnis {
  int code = -1;  // exit code; -1 when ended by a signal
  std::string aus;
  std::string err;
};

// The environment every child of a test starts from: PATH, this process's
// HOME, TZ=UTC, LANG=C.UTF-8, and the sanitizers' options of this process
// (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS), so that a child
// of a sanitizer build reports the way the test itself does.
std::map<std::string, std::string> kindumgebung();
// That environment for korvane-cli with its data folder in KORVANE_DATEN and
// an English system language.
std::map<std::string, std::string> testumgebung(const std::filesystem::path& daten);

struct Prozessoptionen {
  // Environment: starts from `kindumgebung()`; entries here are added or
  // replace those.
  std::map<std::string, std::string> umgebung;
  std::vector<std::string> ohne;  // variables to leave out
  std::optional<std::filesystem::path> arbeitsordner;
  std::string eingabe;
};

// Runs a program and waits for it.
Prozessergebnis ausfuehren(const std::vector<std::string>& argumente, const Prozessoptionen& o = {});
// Runs the real korvane-cli with these arguments.
Prozessergebnis korvane(const std::vector<std::string>& argumente, const Prozessoptionen& o = {});

// A listening socket on 127.0.0.1 whose queue of connections is full: a
// further connect to it hangs (the server "never takes the connection").
class VollerLauscher {
 public:
  VollerLauscher();
  ~VollerLauscher();
  VollerLauscher(const VollerLauscher&) = delete;
  VollerLauscher& operator=(const VollerLauscher&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int lauscher_ = -1;
  std::vector<int> wartende_;
  std::uint16_t port_ = 0;
};

}  // namespace korvane::test
