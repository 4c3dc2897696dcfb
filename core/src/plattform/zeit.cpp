/*
 * Converts Unix seconds to broken-down local time and reads the current Unix time.
 */
#include "korvane/plattform/zeit.hpp"

#include <time.h>

#include <chrono>

namespace korvane::plattform {

Lokalzeit lokalzeit(std::int64_t unix_sekunden) {
  const time_t t = static_cast<time_t>(unix_sekunden);
  struct tm tm {};
  Lokalzeit l;
  // If the time cannot be converted, the default Lokalzeit is returned.
  if (::localtime_r(&t, &tm) == nullptr) return l;
  // tm counts years from 1900 and months from 0, hence the offsets.
  l.jahr = tm.tm_year + 1900;
  l.monat = tm.tm_mon + 1;
  l.tag = tm.tm_mday;
  l.stunde = tm.tm_hour;
  l.minute = tm.tm_min;
  l.sekunde = tm.tm_sec;
  l.wochentag = tm.tm_wday;
  l.jahrestag = tm.tm_yday;
  l.sommerzeit = tm.tm_isdst > 0;
  l.versatz_sekunden = tm.tm_gmtoff;
  return l;
}

std::int64_t jetzt_unix_sekunden() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace korvane::plattform
