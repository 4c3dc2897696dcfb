#pragma once
// Unicode text helpers shared by every area: UTF-8 checks and the lossy
// form, Unicode white space and lower case.

#include <array>
#include <span>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::text {

bool ist_utf8(std::string_view bytes);

// The bytes as UTF-8 text; every invalid sequence (each maximal subpart)
// becomes U+FFFD.
std::string verlustbehaftet(std::string_view bytes);

// A text from elsewhere (a server's error message) bounded for a message:
// as the lossy form of `bytes` when that has at most `max` bytes; else cut
// before `max` at a character boundary, at the last white space of its
// last quarter where there is one (so no word or encoded run is shown in
// part), and marked as cut.
std::string begrenzt(std::string_view bytes, std::size_t max);

// A native path as text, lossily.
std::string pfad_text(const std::filesystem::path& pfad);

// Removes characters with the Unicode White_Space property at both ends.
std::string_view trimmen(std::string_view text);
bool ist_leer_oder_leerraum(std::string_view text);
bool ist_leerraum(char32_t zeichen);

// Full Unicode lower-case mapping (with the final-sigma rule).
std::string klein(std::string_view text);

// Decoding one code point of valid UTF-8 at `pos`; advances `pos`.
char32_t naechstes_zeichen(std::string_view text, std::size_t& pos);
void zeichen_anhaengen(std::string& ziel, char32_t zeichen);

// A file name without its extension when that extension is exactly
// `endung`; none otherwise. The extension is what follows the last "."; a
// name whose only "." is its first character has none.
std::optional<std::string_view> stamm_mit_endung(std::string_view name, std::string_view endung);

// The SHA-256 digest of the bytes.
std::array<unsigned char, 32> sha256(std::string_view bytes);
// Base64 without the "=" fill characters, in the standard alphabet or, with
// `url_sicher`, the URL-safe one ("-" and "_").
std::string base64_ohne_fuellung(std::span<const unsigned char> bytes, bool url_sicher = false);

// `text` with every secret of `geheimnisse` replaced by "***" wherever it
// shows: as it is; behind percent-escapes (either case), "+" for a space,
// JSON escapes and XML or HTML character references, also one inside the
// other (with the secret's own escapes kept); and in Base64 (either
// alphabet, at any alignment), where the whole run whose decoding holds a
// secret is replaced. A mask never points at a secret the text did not
// show: a secret that could be ordinary words (words of letters, or
// numbers, joined by single spaces, hyphens, dots, slashes or underscores)
// is masked where it stands as a value (also right behind "=") or in an
// encoding, but not where, with the escapes decoded, it is part of a
// longer word or joined to a neighbouring word by a space, hyphen, dot,
// slash, underscore, "+" or apostrophe ("HTTP 500 Internal Server Error",
// "/dav/Dokumente/a.txt"), nor where an encoded form of it is glued to a
// letter or digit. Any other
// secret shorter than 8 bytes counts only where no letter or digit (or
// byte of a multibyte character) continues its first or last character
// when that is one; a longer one wherever it shows. In Base64 a short
// secret counts only when the decoding is readable text. Empty secrets are
// ignored.
std::string schwaerzen(std::string_view text, std::span<const std::string> geheimnisse);

}  // namespace korvane::text
