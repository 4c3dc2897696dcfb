#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane/text.hpp"

namespace t = korvane::text;

TEST(Text, LossyFormReplacesEachMaximalSubpart) {
  struct Fall {
    std::string ein, aus;
  } faelle[] = {
      {"abc", "abc"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},               // cut-off sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(t::verlustbehaftet(f.ein), f.aus);
    EXPECT_TRUE(t::ist_utf8(t::verlustbehaftet(f.ein)));
  }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(t::trimmen(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y");  // no-break and ideographic space
  EXPECT_EQ(t::trimmen("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");   // zero-width space is not white space
  EXPECT_EQ(t::trimmen("   "), "");
}

TEST(Text, FullLowerCase) {
  EXPECT_EQ(t::klein("ALPHA"), "alpha");
  EXPECT_EQ(t::klein("\xC3\x84RGER"), "\xC3\xA4rger");            // Ä
  EXPECT_EQ(t::klein("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");      // ΟΣ → ος (final sigma)
  EXPECT_EQ(t::klein("\xC4\xB0"), "i\xCC\x87");                     // İ → i + combining dot
}

// A server's text bounded for a message: never cut inside a character nor
// inside a word or an encoded run where a space is near, and marked as cut.
TEST(Text, BoundedTextCutAtACharacterBoundaryAndMarked) {
  struct Fall {
    std::string ein;
    std::size_t max;
    std::string aus;
  };
  const std::vector<Fall> faelle = {
      {"kurz", 4, "kurz"},
      {"a\xFF" "b", 8, "a\xEF\xBF\xBD" "b"},
      // "ö" takes two bytes: the cut goes before it, not through it.
      {"abc\xC3\xB6" "def", 4, "abc\xE2\x80\xA6 [cut: 5 more bytes]"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6, "\xF0\x9F\x98\x80\xE2\x80\xA6 [cut: 4 more bytes]"},
      // A space in the last quarter: the word that runs over the bound goes whole.
      {"eins zwei drei vier", 16, "eins zwei drei\xE2\x80\xA6 [cut: 5 more bytes]"},
      {"eins QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 16, "eins QWxhZGRpbjp\xE2\x80\xA6 [cut: 17 more bytes]"},
  };
  for (const Fall& f : faelle) EXPECT_EQ(t::begrenzt(f.ein, f.max), f.aus) << f.ein;
  // 60,000 bytes of a server's message become a few KiB of text.
  std::string lang;
  while (lang.size() < 60000) lang += "Fehler \xC3\xA4\xC3\xB6\xC3\xBC ";
  const std::string b = t::begrenzt(lang, 2048);
  EXPECT_LE(b.size(), 2048u + 40u);
  EXPECT_TRUE(t::ist_utf8(b));
  EXPECT_TRUE(b.ends_with(" more bytes]")) << b.substr(b.size() - 60);
}
