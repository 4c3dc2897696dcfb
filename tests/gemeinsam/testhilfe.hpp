#pragma once
// Helpers shared by the tests: a temporary folder, running the real binary.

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

struct Prozessergebnis {
  int code = -1;  // exit code; -1 when ended by a signal
  std::string aus;
  std::string err;
};

struct Prozessoptionen {
  // Environment: starts from a small fixed one (PATH, HOME in the temp folder,
  // TZ=UTC, LANG=C.UTF-8); entries here are added or replace those.
  std::map<std::string, std::string> umgebung;
  std::vector<std::string> ohne;  // variables to leave out
  std::optional<std::filesystem::path> arbeitsordner;
  std::string eingabe;
};

// Runs a program and waits for it.
Prozessergebnis ausfuehren(const std::vector<std::string>& argumente, const Prozessoptionen& o = {});
// Runs the real korvane-cli with these arguments.
Prozessergebnis korvane(const std::vector<std::string>& argumente, const Prozessoptionen& o = {});

}  // namespace korvane::test
