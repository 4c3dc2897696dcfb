#pragma once
// Local time from the C library's time-zone rules (TZ).

#include <cstdint>

namespace korvane::plattform {

struct Lokalzeit {
  int jahr = 1970;   // e.g. 2024
  int monat = 1;     // 1..12
  int tag = 1;       // 1..31
  int stunde = 0;    // 0..23
  int minute = 0;
  int sekunde = 0;   // 0..60
  int wochentag = 4; // 0 = Sunday
  int jahrestag = 0; // 0..365
  bool sommerzeit = false;
  long versatz_sekunden = 0;  // local time minus UTC
};

// The local time of an instant given in seconds since 1970-01-01 UTC.
Lokalzeit lokalzeit(std::int64_t unix_sekunden);
// Now, in seconds since 1970-01-01 UTC.
std::int64_t jetzt_unix_sekunden();

}  // namespace korvane::plattform
