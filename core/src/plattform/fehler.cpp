/*
 * Builds OsFehler values from errno codes or from an own kind and text, then classifies and
 * displays them; a code of 0 marks an own error, whose kind and text come from the stored fields
 * instead of errno.
 */
#include "korvane/plattform/fehler.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvane::plattform {

OsFehler OsFehler::aus_errno(int code) { return OsFehler{code, Fehlerart::unbekannt, {}}; }

OsFehler OsFehler::eigener(Fehlerart art, std::string beschreibung) {
  return OsFehler{0, art, std::move(beschreibung)};
}

OsFehler OsFehler::letzter() { return aus_errno(errno); }

// Several errno values fold into one kind, e.g. EROFS counts as kein_zugriff; any unlisted nonzero
// code gives unbekannt.
Fehlerart OsFehler::art() const {
  switch (code) {
    case 0: return eigene_art;
    case ENOENT: return Fehlerart::nicht_gefunden;
    case EACCES:
    case EPERM:
    case EROFS: return Fehlerart::kein_zugriff;
    case ENOSPC:
    case EDQUOT: return Fehlerart::voll;
    case ENAMETOOLONG: return Fehlerart::pfad_zu_lang;
    case EBUSY:
    case ETXTBSY: return Fehlerart::gesperrt;
    default: return Fehlerart::unbekannt;
  }
}

std::string OsFehler::anzeige() const {
  if (code == 0) return beschreibung;
  char puffer[256];
  // GNU strerror_r: returns the message, possibly not in the buffer.
  const char* text = strerror_r(code, puffer, sizeof puffer);
  std::string_view t = text ? text : "";
  // Trailing newlines, returns, spaces and tabs are cut so the message joins its code on one line,
  // e.g. "No such file or directory (os error 2)".
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t'))
    t.remove_suffix(1);
  return fmt::format("{} (os error {})", t, code);
}

// On Linux EWOULDBLOCK equals EAGAIN, so either code matches.
bool OsFehler::ist_sperrkonflikt() const { return code == EWOULDBLOCK; }

// ELOOP counts too, as O_NOFOLLOW reports a symlink at the last component.
bool OsFehler::ist_kein_ordner() const { return code == ELOOP || code == ENOTDIR; }

}  // namespace korvane::plattform
