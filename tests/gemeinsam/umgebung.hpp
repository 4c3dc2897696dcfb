#pragma once
// Environment variables and the time zone of one test, restored afterwards.

#include <time.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace korvane::test {

class Umgebung {
 public:
  Umgebung() = default;
  Umgebung(const Umgebung&) = delete;
  Umgebung& operator=(const Umgebung&) = delete;
  ~Umgebung() { zuruecksetzen(); }

  // Every variable set so far back as it was.
  void zuruecksetzen() {
    for (const auto& [name, wert] : alt_) {
      if (wert) ::setenv(name.c_str(), wert->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    alt_.clear();
  }

  // nullopt removes the variable.
  void setzen(const std::string& name, const std::optional<std::string>& wert) {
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

// TZ pinned for one test.
class Zeitzone {
 public:
  explicit Zeitzone(const char* tz) {
    u_.setzen("TZ", tz);
    ::tzset();
  }
  Zeitzone(const Zeitzone&) = delete;
  Zeitzone& operator=(const Zeitzone&) = delete;
  ~Zeitzone() {
    u_.zuruecksetzen();
    ::tzset();
  }

 private:
  Umgebung u_;
};

}  // namespace korvane::test
