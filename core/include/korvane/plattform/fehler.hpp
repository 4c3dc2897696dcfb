#pragma once
// Errors of the operating system and of the file layer, as values.

#include <cstdint>
#include <string>

namespace korvane::plattform {

// The classes the engine tells apart; everything else is `unbekannt`.
enum class Fehlerart : std::uint8_t {
  unbekannt,
  nicht_gefunden,    // ENOENT
  kein_zugriff,      // EACCES, EPERM, EROFS
  voll,              // ENOSPC, EDQUOT
  pfad_zu_lang,      // ENAMETOOLONG
  gesperrt,          // EBUSY, ETXTBSY
  ungueltige_daten,  // damaged content (a checksum, a stream), no system code
};

// An error of an operating-system call (code = errno) or of the file layer
// itself (code 0, with its own short description and class).
struct OsFehler {
  int code = 0;
  Fehlerart eigene_art = Fehlerart::unbekannt;  // used when code == 0
  std::string beschreibung;                      // used when code == 0

  static OsFehler aus_errno(int code);
  static OsFehler eigener(Fehlerart art, std::string beschreibung);
  // errno as the failing call left it.
  static OsFehler letzter();

  Fehlerart art() const;
  // The text users read inside "details": the system's message for the code,
  // then " (os error N)"; for errors without a code the own description.
  std::string anzeige() const;
  // The run lock is held by someone else (EWOULDBLOCK from flock).
  bool ist_sperrkonflikt() const;
  // A path reached without following links ran into a link or a file where
  // a folder was expected (ELOOP, ENOTDIR).
  bool ist_kein_ordner() const;
};

}  // namespace korvane::plattform
