#include <gtest/gtest.h>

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
