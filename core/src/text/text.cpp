/*
 * Checks, repairs, decodes and encodes UTF-8, and offers small text helpers built on that. One
 * scanner, gueltige_laenge, measures each well-formed sequence and the maximal invalid subpart at
 * a position. ist_utf8, verlustbehaftet and naechstes_zeichen all walk bytes with it, so each
 * replaces invalid bytes with U+FFFD in the same units. begrenzt and pfad_text build on the lossy
 * repair. trimmen decodes characters and tests them against ICU's White_Space property, and klein
 * lowercases through ICU with the root locale except for pure ASCII.
 */
#include "korvane/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace korvane::text {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when the bytes there are
// not one; `teil` receives the length of the maximal subpart to replace.
std::size_t gueltige_laenge(std::string_view s, std::size_t pos, std::size_t& teil) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Precondition: pos < s.size(); callers only call with a byte left to read.
  const unsigned char c = b(pos);
  teil = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  // The bounds on the second byte exclude overlong forms, surrogates and values above U+10FFFF:
  // after E0 it must be A0..BF, after ED 80..9F, after F0 90..BF, after F4 80..8F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  for (std::size_t i = 1; i < n; ++i) {
    // A sequence cut off by the end of the text is invalid; teil still covers the continuation
    // bytes accepted so far.
    if (pos + i >= s.size()) return 0;
    const unsigned char f = b(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (f < l || f > h) return 0;
    // teil grows with each accepted byte. For E2 82 41, teil ends at 2, so one U+FFFD replaces E2
    // 82 and 41 is scanned anew.
    teil = i + 1;
  }
  return n;
}

}  // namespace

bool ist_utf8(std::string_view bytes) {
  std::size_t teil;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = gueltige_laenge(bytes, i, teil);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string verlustbehaftet(std::string_view bytes) {
  // Already valid text is copied unchanged, skipping the rebuild.
  if (ist_utf8(bytes)) return std::string(bytes);
  std::string aus;
  aus.reserve(bytes.size() + 8);
  std::size_t teil;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = gueltige_laenge(bytes, i, teil);
    if (n == 0) {
      aus += "\xEF\xBF\xBD";
      // teil is at least 1, so the loop always advances.
      i += teil;
    } else {
      aus.append(bytes.substr(i, n));
      i += n;
    }
  }
  return aus;
}

// max bounds the repaired text's bytes before the cut notice is appended, so the result can be
// longer than max.
std::string begrenzt(std::string_view bytes, std::size_t max) {
  std::string text = verlustbehaftet(bytes);
  if (text.size() <= max) return text;
  // text[max] exists because size > max; stepping back over continuation bytes makes the cut fall
  // on a character start.
  std::size_t schnitt = max;
  while (schnitt > 0 && (static_cast<unsigned char>(text[schnitt]) & 0xC0) == 0x80) --schnitt;
  const std::size_t leer = text.find_last_of(" \t\r\n", schnitt);
  // A whitespace cut is taken only within the last quarter: for max 100, only at index 75 or
  // later. The whitespace itself is dropped by the resize.
  if (leer != std::string::npos && leer >= max - max / 4) schnitt = leer;
  // Counts the removed bytes of the repaired text, not of the input.
  const std::size_t weg = text.size() - schnitt;
  text.resize(schnitt);
  text += "\u2026 [cut: " + std::to_string(weg) + " more bytes]";
  return text;
}

std::string pfad_text(const std::filesystem::path& pfad) { return verlustbehaftet(pfad.native()); }

char32_t naechstes_zeichen(std::string_view s, std::size_t& pos) {
  std::size_t teil;
  const std::size_t n = gueltige_laenge(s, pos, teil);
  // Invalid bytes yield U+FFFD and advance by the same subpart length verlustbehaftet replaces.
  if (n == 0) {
    pos += teil;
    return 0xFFFD;
  }
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
  char32_t z;
  switch (n) {
    case 1: z = b(0); break;
    // Example: C3 A4 gives (0x03 << 6) | 0x24 = 0xE4.
    case 2: z = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: z = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: z = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  pos += n;
  return z;
}

void zeichen_anhaengen(std::string& ziel, char32_t z) {
  if (z < 0x80) {
    ziel += static_cast<char>(z);
  } else if (z < 0x800) {
    ziel += static_cast<char>(0xC0 | (z >> 6));
    ziel += static_cast<char>(0x80 | (z & 0x3F));
  } else if (z < 0x10000) {
    // Example: 0x20AC gives E2, then 0x80 | 0x02 = 82, then 0x80 | 0x2C = AC.
    ziel += static_cast<char>(0xE0 | (z >> 12));
    ziel += static_cast<char>(0x80 | ((z >> 6) & 0x3F));
    ziel += static_cast<char>(0x80 | (z & 0x3F));
  } else {
    ziel += static_cast<char>(0xF0 | (z >> 18));
    ziel += static_cast<char>(0x80 | ((z >> 12) & 0x3F));
    ziel += static_cast<char>(0x80 | ((z >> 6) & 0x3F));
    ziel += static_cast<char>(0x80 | (z & 0x3F));
  }
}

// ICU's White_Space covers more than ASCII, for example U+00A0 and U+3000.
bool ist_leerraum(char32_t z) { return u_hasBinaryProperty(static_cast<UChar32>(z), UCHAR_WHITE_SPACE); }

// Returns a view into the input, so the input must outlive the result; U+FFFD from invalid bytes
// is not whitespace and stops trimming.
std::string_view trimmen(std::string_view text) {
  std::size_t anfang = 0;
  while (anfang < text.size()) {
    std::size_t p = anfang;
    if (!ist_leerraum(naechstes_zeichen(text, p))) break;
    anfang = p;
  }
  std::size_t ende = text.size();
  while (ende > anfang) {
    // Step back to the start of the last character.
    std::size_t start = ende - 1;
    while (start > anfang && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    const char32_t z = naechstes_zeichen(text, p);
    // When the decoded character does not end exactly at ende, the bytes there are invalid or a
    // stray continuation, and trimming stops.
    if (p != ende || !ist_leerraum(z)) break;
    ende = start;
  }
  return text.substr(anfang, ende - anfang);
}

bool ist_leer_oder_leerraum(std::string_view text) { return trimmen(text).empty(); }

std::string klein(std::string_view text) {
  // Pure ASCII needs no ICU round trip.
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
  if (ascii) {
    std::string aus(text);
    for (char& c : aus)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return aus;
  }
  // Repaired first, so invalid subparts become U+FFFD here as in the rest of this file.
  const std::string sicher = verlustbehaftet(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(sicher.data(), static_cast<int32_t>(sicher.size())));
  // The root locale applies no language-specific rules, such as the Turkish dotted I.
  u.toLower(icu::Locale::getRoot());
  std::string aus;
  u.toUTF8String(aus);
  return aus;
}

std::optional<std::string_view> stamm_mit_endung(std::string_view name, std::string_view endung) {
  const auto punkt = name.rfind('.');
  // A leading dot gives no stem: ".zip" with endung "zip" is refused. The comparison is
  // case-sensitive, and "a.tar.zip" with "zip" yields "a.tar".
  if (punkt == std::string_view::npos || punkt == 0 || name.substr(punkt + 1) != endung) return std::nullopt;
  return name.substr(0, punkt);
}

}  // namespace korvane::text
