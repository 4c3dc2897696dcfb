// File-name patterns: '*' and '?', full Unicode lower case, by characters.

#include <gtest/gtest.h>

#include <string>

#include "korvane/erfassung/erfassung.hpp"

TEST(Muster, Table) {
  const struct {
    std::string muster, name;
    bool passt;
  } faelle[] = {
      {"*.txt", "A.TXT", true},
      {"*.txt", "a.txt.bak", false},
      {"?.doc", "x.doc", true},
      {"?.doc", "xy.doc", false},
      {"?.doc", ".doc", false},
      {"*", "alles.bin", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"**", "x", true},
      {"a*", "a", true},
      // A star that must give back what it took at first.
      {"*a*b", "aab", true},
      {"*a*b", "aabx", false},
      {"*ab", "aab", true},
      {"a*b*c", "abbbcbc", true},
      {"*.tar.gz", "x.tar.tar.gz", true},
      {"*x*y*z", "xxyyzz", true},
      {"*x*y*z", "zyx", false},
      // The pattern sees only the name: no escape, no classes, no separator handling.
      {"[a]", "[a]", true},
      {"[a]", "a", false},
      {"a\\*", "a\\bc", true},
      {"a/*", "a/b", true},
      // Patterns are used as they stand.
      {" *.txt", "a.txt", false},
      {"*.txt ", "a.txt", false},
      // Unicode lower case on both sides, one '?' per character.
      {"Ä*.TXT", "äpfel.txt", true},
      {"?", "é", true},
      {"?", "😀", true},
      {"??", "é", false},
      {"ÉTÉ.*", "été.jpg", true},
      {"*Σ", "ΟΔΟΣ", true},
      {"*σ*", "ΟΔΟΣ.txt", true},
      {"οδος", "ΟΔΟΣ", true},
      {"straße", "STRASSE", false},
      // Full lower case may make two characters of one.
      {"i?", "İ", true},
      // A name that is not UTF-8 is matched in its lossy form.
      {"*.txt", "\xFF\xFE.txt", true},
      {"??.txt", "\xFF\xFE.txt", true},
      {"\xEF\xBF\xBD\xEF\xBF\xBD.txt", "\xFF\xFE.txt", true},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(korvane::muster_passt(f.muster, f.name), f.passt) << "pattern \"" << f.muster << "\" name \"" << f.name << '"';
  }
}
