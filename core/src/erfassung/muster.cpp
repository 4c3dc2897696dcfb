/*
 * Compares a file name with a pattern of '*' and '?' regardless of letter case. muster_passt first
 * brings both texts into the same lowered code-point form with vergleichszeichen, then hands them
 * to passt, which walks both with one remembered star for backtracking.
 */
#include "erfassung/muster.hpp"

#include "korvane/erfassung/erfassung.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace erfassung_intern {

void vergleichszeichen(std::string_view text, std::u32string& aus) {
  aus.clear();
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  // Pure ASCII text skips decoding: only A to Z are lowered, and each byte becomes one code point.
  if (ascii) {
    for (char c : text) aus += static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return;
  }
  const std::string klein = text::klein(text::verlustbehaftet(text));
  for (std::size_t pos = 0; pos < klein.size();) {
    char32_t z = text::naechstes_zeichen(klein, pos);
    if (z == U'\u03C2') z = U'\u03C3';  // ς → σ: lower case puts ς only at a word's end
    aus += z;
  }
}

bool passt(std::u32string_view muster, std::u32string_view name) {
  std::size_t p = 0, n = 0;
  bool stern = false;
  std::size_t stern_p = 0, stern_n = 0;  // just behind the remembered '*', and its name position
  while (n < name.size()) {
    if (p < muster.size() && muster[p] == U'?') {
      ++p;
      ++n;
    } else if (p < muster.size() && muster[p] == U'*') {
      stern = true;
      stern_p = ++p;
      stern_n = n;
    } else if (p < muster.size() && muster[p] == name[n]) {
      ++p;
      ++n;
    } else if (stern) {
      // On a mismatch after a star, the star takes one more name character and the pattern resumes
      // behind it. For "*.txt" against "a.txt", '.' fails at 'a', so n and p become 1 and the rest
      // matches.
      n = ++stern_n;
      p = stern_p;
    } else {
      return false;
    }
  }
  while (p < muster.size() && muster[p] == U'*') ++p;
  return p == muster.size();
}

}  // namespace erfassung_intern

bool muster_passt(std::string_view muster, std::string_view name) {
  std::u32string m, n;
  erfassung_intern::vergleichszeichen(muster, m);
  erfassung_intern::vergleichszeichen(name, n);
  return erfassung_intern::passt(m, n);
}

}  // namespace korvane
