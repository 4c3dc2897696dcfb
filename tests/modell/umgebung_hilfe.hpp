/*
 * Umgebung saves each variable's value before the first change made through it. Later calls for
 * the same name keep that first saved value, so the destructor restores the state from before the
 * test.
 */
#pragma once
// Sets environment variables for one test and restores them afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace korvane::test {

class Umgebung {
 public:
  Umgebung() = default;
  // Copying is deleted so that the restore runs only once.
  Umgebung(const Umgebung&) = delete;
  Umgebung& operator=(const Umgebung&) = delete;
  ~Umgebung() {
    for (const auto& [name, wert] : alt_) {
      if (wert) ::setenv(name.c_str(), wert->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // nullopt removes the variable.
  void setzen(const std::string& name, const std::optional<std::string>& wert) {
    // Only the first change records the old value. A variable that was absent is saved as nullopt
    // and removed again in the destructor.
    if (!alt_.contains(name)) {
      const char* bisher = std::getenv(name.c_str());
      alt_[name] = bisher ? std::optional<std::string>(bisher) : std::nullopt;
    }
    if (wert) ::setenv(name.c_str(), wert->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> alt_;
};

}  // namespace korvane::test
