// Message formatting and the locale functions.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "korvane/meldung.hpp"
#include "korvane/sprache.hpp"
#include "testhilfe.hpp"
#include "umgebung.hpp"

using korvane::formatieren;
using korvane::Sprache;
using korvane::Werte;
using korvane::test::TempOrdner;
using nlohmann::json;
using std::nullopt;
using std::string;

namespace {

// Each built-in language is loaded once per process through a function-local static. With no
// second language and no folder, only built-in catalogues are used.
const Sprache& deutsch() {
  static const Sprache s = Sprache::laden("de", nullopt, nullopt);
  return s;
}
const Sprache& englisch() {
  static const Sprache s = Sprache::laden("en", nullopt, nullopt);
  return s;
}

// A language from a single catalogue file.
Sprache aus_datei(const string& code, const string& inhalt) {
  // The catalogue file lives in a temporary folder. Sprache::laden reads it while t still exists,
  // and the returned Sprache does not refer to the folder again.
  TempOrdner t;
  korvane::test::datei_schreiben(t / "sprachen" / (code + ".json"), inhalt);
  return Sprache::laden(code, nullopt, t / "sprachen");
}

}  // namespace

// ---------------------------------------------------------------------------
// Placeholders and plural branches

TEST(Formatieren, PluralBranches) {
  // DATEIEN exercises category branches and STUECK an exact "=0" branch. The branch words are the
  // same in both languages, so only the decimal separator in '#' differs.
  const char* DATEIEN = "{anzahl, plural, one {# Datei} other {# Dateien}}";
  const char* STUECK = "{n, plural, =0 {keine} other {# Stück}}";
  // Values that are not numbers (a string, null, true, an array) and a missing value all count as
  // 0, so they pick "other". The number 1.0 takes the category of 1 but is shown as "1,0" or
  // "1.0".
  struct Fall {
    const char* vorlage;
    Werte werte;
    const char* deutsch;
    const char* englisch;
  } faelle[] = {
      {DATEIEN, {{"anzahl", 1}}, "1 Datei", "1 Datei"},
      {DATEIEN, {{"anzahl", 0}}, "0 Dateien", "0 Dateien"},
      {DATEIEN, {{"anzahl", 2}}, "2 Dateien", "2 Dateien"},
      {DATEIEN, {{"anzahl", "1"}}, "0 Dateien", "0 Dateien"},
      {DATEIEN, {}, "0 Dateien", "0 Dateien"},
      {DATEIEN, {{"anzahl", nullptr}}, "0 Dateien", "0 Dateien"},
      {DATEIEN, {{"anzahl", true}}, "0 Dateien", "0 Dateien"},
      {DATEIEN, {{"anzahl", json::array({1})}}, "0 Dateien", "0 Dateien"},
      {DATEIEN, {{"anzahl", 1.0}}, "1,0 Datei", "1.0 Datei"},  // category of "1", text of 1.0
      {DATEIEN, {{"anzahl", 1.5}}, "1,5 Dateien", "1.5 Dateien"},
      {DATEIEN, {{"anzahl", -1}}, "-1 Datei", "-1 Datei"},
      {STUECK, {{"n", 0}}, "keine", "keine"},
      {STUECK, {{"n", 0.0}}, "keine", "keine"},
      {STUECK, {{"n", -0.0}}, "keine", "keine"},
      {STUECK, {{"n", 2.5}}, "2,5 Stück", "2.5 Stück"},
      {STUECK, {{"n", "x"}}, "keine", "keine"},
      {"{n, plural, =1 {eins} =2.5 {zweieinhalb} =-1 {minus} other {#}}", {{"n", 2.5}}, "zweieinhalb",
       "zweieinhalb"},
      {"{n, plural, =1 {eins} =2.5 {zweieinhalb} =-1 {minus} other {#}}", {{"n", -1}}, "minus",
       "minus"},
      {"{n, plural, =1 {eins} one {one} other {#}}", {{"n", 1}}, "eins", "eins"},
      {"{n, plural, one {one} =1 {eins} other {#}}", {{"n", 1}}, "eins", "eins"},  // =N first
      {"{n, plural, =100000000000000000000 {gross} other {#}}", {{"n", 1e20}}, "gross", "gross"},
      {"{n, plural, =0.1 {zehntel} other {#}}", {{"n", 0.1}}, "zehntel", "zehntel"},
      {"{n, plural, one {a} few {b}}", {{"n", 7}}, "7", "7"},  // no match, no other
      {"{n, plural, one {a} few {b}}", {{"n", 7.5}}, "7,5", "7.5"},
      {"{n, plural}", {{"n", 7}}, "7", "7"},
      {"{n, plural,}", {{"n", 7}}, "7", "7"},
      {"{n,plural,one{a}other{b}}", {{"n", 1}}, "a", "a"},
      {"{ anzahl ,  plural ,  one {#} other {#!}}", {{"anzahl", 2}}, "2!", "2!"},
      {"{\u00A0anzahl\u3000, plural, other {#}}", {{"anzahl", 3}}, "3", "3"},
      {"{anzahl, Plural, one {x}}", {{"anzahl", 1}}, "1", "1"},
      {"{anzahl, select, one {x}}", {{"anzahl", "a"}}, "a", "a"},
      {"{anzahl, number}", {{"anzahl", 2.5}}, "2.5", "2.5"},
      {"{n, plural, one x y {a} other junk {b}}", {{"n", 1}}, "a", "a"},  // ignored before '{'
      {"{n, plural, one {a} other}", {{"n", 2}}, "2", "2"},  // selector without '{' dropped
      {"{n, plural, other {{name}: #}}", {{"n", 4}, {"name", "P"}}, "P: 4", "P: 4"},
      // '#' shows the number of the innermost enclosing plural placeholder.
      {"{a, plural, other {# / {b, plural, other {# {c}}} / #}} #", {{"a", 1}, {"b", 2.5}, {"c", "#"}},
       "1 / 2,5 # / 1 #", "1 / 2.5 # / 1 #"},
      {"{a, plural, other {{b, plural, one {eins #} other {#}}}}", {{"a", 3}, {"b", 1}}, "eins 1",
       "eins 1"},
  };
  // Every template is formatted with both built-in languages. The expectation is checked
  // separately for each one, with the template as the failure message.
  for (const auto& f : faelle) {
    EXPECT_EQ(formatieren(deutsch(), f.vorlage, f.werte), f.deutsch) << f.vorlage;
    EXPECT_EQ(formatieren(englisch(), f.vorlage, f.werte), f.englisch) << f.vorlage;
  }
}

// A plain placeholder prints the value's JSON text without localisation. Null and missing values
// print nothing, and object keys come out sorted. The name is trimmed of whitespace but matched
// with exact case.
TEST(Formatieren, PlainPlaceholders) {
  struct Fall {
    const char* vorlage;
    Werte werte;
    const char* ergebnis;
  } faelle[] = {
      {"{name}", {{"name", 1536}}, "1536"},
      {"{name}", {{"name", 2.5}}, "2.5"},  // not localised
      {"{name}", {{"name", -3}}, "-3"},
      {"{name}", {{"name", nullptr}}, ""},
      {"{name}", {}, ""},
      {"{name}", {{"name", true}}, "true"},
      {"{name}", {{"name", false}}, "false"},
      {"{name}", {{"name", json::array({1, "a"})}}, "[1,\"a\"]"},
      {"{name}", {{"name", json::object({{"b", 1}, {"a", json::object()}})}}, "{\"a\":{},\"b\":1}"},
      {"{name}", {{"name", ""}}, ""},
      {"{Name}", {{"name", "x"}}, ""},  // exact name
      {"{ name\t}", {{"name", "x"}}, "x"},
      {"a # b", {}, "a # b"},
      {"a } b }", {}, "a } b }"},
      {"{a}{b} und mehr", {{"a", "1"}, {"b", "2"}}, "12 und mehr"},
      {"{name} {name}", {{"name", "„x“"}}, "„x“ „x“"},
      {"{}", {{"", "leer"}}, "leer"},
      {"{{name}}", {{"name", "x"}}, ""},  // the name is "{name}"
      {"{a}}", {{"a", "x"}}, "x}"},
      {"ohne", {{"a", "x"}}, "ohne"},
      {"", {}, ""},
  };
  // A '#' or '}' outside a placeholder stays literal. "{{name}}" looks up the name "{name}" and so
  // prints nothing, and "{a}}" keeps its second brace as text.
  for (const auto& f : faelle) EXPECT_EQ(formatieren(deutsch(), f.vorlage, f.werte), f.ergebnis) << f.vorlage;
  // zahltext is what '#' shows.
  EXPECT_EQ(formatieren(deutsch(), "#-#", {}, "5"), "5-5");
}

// The code "xx" has no plural rules, so no category branch such as "one" is ever chosen. An exact
// "=1" branch still matches, and without "other" the bare number is printed.
TEST(Formatieren, WithoutPluralRulesOnlyEqualsAndOther) {
  const Sprache s = aus_datei("xx", R"({"n": "{n, plural, one {one #} other {other #}}",
    "m": "{n, plural, one {one #}}", "k": "{n, plural, =1 {genau} one {one}}"})");
  ASSERT_EQ(s.code(), "xx");
  ASSERT_FALSE(s.hat_pluralregeln());
  // Without rules, pluralkategorie reports no category at all rather than "other".
  EXPECT_EQ(s.pluralkategorie("1"), nullopt);
  EXPECT_EQ(s.text_mit("n", {{"n", 1}}), "other 1");
  EXPECT_EQ(s.text_mit("m", {{"n", 1}}), "1");
  EXPECT_EQ(s.text_mit("k", {{"n", 1}}), "genau");
  EXPECT_EQ(s.text_mit("n", {{"n", 1.5}}), "other 1.5");  // English separator from the fallback
}

// pluralkategorie takes the number as a decimal string. In German "1" is "one", while "1.5" and
// "0" are "other". In English "-1" counts as "one", and text that is not a number, including the
// empty string, gives "other".
TEST(Formatieren, PluralCategoriesFromCldr) {
  EXPECT_EQ(deutsch().pluralkategorie("1"), "one");
  EXPECT_EQ(deutsch().pluralkategorie("1.5"), "other");
  EXPECT_EQ(deutsch().pluralkategorie("0"), "other");
  EXPECT_EQ(englisch().pluralkategorie("1"), "one");
  EXPECT_EQ(englisch().pluralkategorie("-1"), "one");
  EXPECT_EQ(englisch().pluralkategorie("kein"), "other");
  EXPECT_EQ(englisch().pluralkategorie(""), "other");
  // Russian: few and many; 1.5 is "other" by its visible fraction.
  const Sprache ru = aus_datei("ru", R"({"n": "{n, plural, one {# one} few {# few} many {# many} other {# other}}"})");
  ASSERT_TRUE(ru.hat_pluralregeln());
  // With Russian rules, 21 ends in 1 and is "one", 3 is "few", and 11 is "many" despite ending in
  // 1. The value is printed with '.' because this catalogue has no separator of its own and the
  // English fallback supplies it.
  EXPECT_EQ(ru.text_mit("n", {{"n", 21}}), "21 one");
  EXPECT_EQ(ru.text_mit("n", {{"n", 3}}), "3 few");
  EXPECT_EQ(ru.text_mit("n", {{"n", 11}}), "11 many");
  EXPECT_EQ(ru.text_mit("n", {{"n", 1.5}}), "1.5 other");
  // Operands come from the shortest decimal form: 1e20 as 100000000000000000000.
  EXPECT_EQ(ru.text_mit("n", {{"n", 1e20}}), "1e+20 many");
  // Only a prefix of the largest double is checked. The point is that formatting it neither throws
  // nor loses its leading digits.
  EXPECT_EQ(ru.text_mit("n", {{"n", std::numeric_limits<double>::max()}}).substr(0, 6), "1.7976");
  // The smallest subnormal double has a visible fraction, so its category is "other".
  EXPECT_EQ(ru.text_mit("n", {{"n", 5e-324}}), "5e-324 other");
}

// ---------------------------------------------------------------------------
// Faults to mend: unbalanced and deeply nested braces, invalid UTF-8

TEST(Formatieren, UnbalancedBraces) {
  // In these cases an unclosed '{' with nothing after it stays as text. An unclosed '{' followed
  // by text takes all of that text except its last character as the placeholder's content.
  const Werte w{{"n", 1}, {"a", "A"}};
  struct Fall {
    string vorlage;
    const char* ergebnis;
  } faelle[] = {
      {"{", "{"},
      {"a{", "a{"},
      {"a{}", "a"},
      {"{a", ""},   // content "": the rest "a" without its last character
      {"{ab", "A"},  // content "a"
      {"x {a}{a", "x A"},
      {"{n, plural, one {", "1"},
      {"{n, plural, one {x}", ""},  // content "n, plural, one {x": the branch text is cut to ""
      {"{n, plural, one {x}}}", "x}"},
      {"{n, plural, one {#{}}", "1{"},
      {"}{", "}{"},
      {"{n, plural, one {# {n, plural, one {#", "1 1"},
  };
  // No broken template may throw. The result is compared only after the no-throw assertion has
  // stored it.
  for (const auto& f : faelle) {
    std::string r;
    ASSERT_NO_THROW(r = formatieren(deutsch(), f.vorlage, w)) << f.vorlage;
    EXPECT_EQ(r, f.ergebnis) << f.vorlage;
  }
  // A multi-byte last character is removed whole.
  EXPECT_EQ(formatieren(deutsch(), "{a\xC3\xA4", w), "A");
}

// For each depth the test tries opening braces alone, balanced runs, text around them, and closers
// before openers. Then it tries tiefe / 10 nested plural levels, which is 10, 500 and 10000.
TEST(Formatieren, DeepNestingIsBounded) {
  const Werte w{{"n", 1}};
  // Thousands of unmatched or matched opening braces.
  for (std::size_t tiefe : {100u, 5000u, 100000u}) {
    const string offen(tiefe, '{');
    const string zu(tiefe, '}');
    EXPECT_NO_THROW(formatieren(deutsch(), offen, w));
    EXPECT_NO_THROW(formatieren(deutsch(), offen + "n" + zu, w));
    // The balanced run looks up one long name made of braces and n. No value has that name, so
    // only "a" and "b" remain.
    EXPECT_EQ(formatieren(deutsch(), "a" + offen + "n" + zu + "b", w), "ab");
    EXPECT_NO_THROW(formatieren(deutsch(), zu + offen, w));
    // Plural branches nested thousands deep, balanced and unbalanced.
    string verschachtelt, ende;
    // Each level adds one plural opener with a '#', and ende adds the two closers that level
    // needs.
    for (std::size_t i = 0; i < tiefe / 10; ++i) {
      verschachtelt += "{n, plural, one {#";
      ende += "}}";
    }
    string r;
    ASSERT_NO_THROW(r = formatieren(deutsch(), verschachtelt + ende, w));
    EXPECT_NO_THROW(formatieren(deutsch(), verschachtelt, w));
    EXPECT_NO_THROW(formatieren(deutsch(), verschachtelt + "}", w));
    EXPECT_NO_THROW(korvane::argumentnamen(verschachtelt + ende));
    // Past the limit, each of the first MAX_VERSCHACHTELUNG - 1 levels prints its '#' as 1. From
    // there on, the template text is copied unrendered, starting with the next level's "#{n,
    // plural,".
    if (tiefe / 10 > korvane::MAX_VERSCHACHTELUNG) {
      // Rendered down to the limit, the rest shown as it is.
      EXPECT_EQ(r.substr(0, korvane::MAX_VERSCHACHTELUNG - 1),
                string(korvane::MAX_VERSCHACHTELUNG - 1, '1'));
      EXPECT_EQ(r.substr(korvane::MAX_VERSCHACHTELUNG - 1, 12), "#{n, plural,");
    }
  }
  // Within the limit everything is rendered.
  string v, e;
  for (int i = 0; i < 10; ++i) {
    v += "{n, plural, one {#";
    e += "}}";
  }
  // Ten levels fit within the limit, so every '#' renders and the output is ten 1s.
  EXPECT_EQ(formatieren(deutsch(), v + e, w), "1111111111");
}

// A user catalogue with extreme nesting must load and format without throwing. "a" opens 3000
// plural levels and never closes them.
TEST(Formatieren, DeeplyNestedUserCatalogue) {
  string tief;
  for (int i = 0; i < 3000; ++i) tief += "{n, plural, one {";
  // "b" is 20000 bare opening braces and yields an empty text. "c" opens 3000 levels of two braces
  // each and closes all 6000 after "x".
  string inhalt = "{\"a\": \"" + tief + "\", \"b\": \"" + string(20000, '{') + "\", \"c\": \"" + tief +
                  "x" + string(6000, '}') + "\"}";
  const Sprache s = aus_datei("fr", inhalt);
  ASSERT_EQ(s.code(), "fr");
  EXPECT_NO_THROW(s.text_mit("a", {{"n", 1}}));
  EXPECT_EQ(s.text_mit("b", {{"n", 1}}), "");
  EXPECT_NO_THROW(s.text_mit("c", {{"n", 1}}));
}

// Invalid UTF-8 is replaced by U+FFFD, whose UTF-8 form is the three bytes in ersatz. Two bad
// bytes in a row give two replacement characters.
TEST(Formatieren, InvalidUtf8BecomesReplacementCharacters) {
  const string ersatz = "\xEF\xBF\xBD";
  Werte w{{"p", json(string("/a/\xFF\xFE"))}, {"n", 2}};
  EXPECT_EQ(formatieren(deutsch(), "{p}", w), "/a/" + ersatz + ersatz);
  EXPECT_EQ(formatieren(deutsch(), "x\xC3{p}", w), "x" + ersatz + "/a/" + ersatz + ersatz);
  EXPECT_EQ(formatieren(deutsch(), "{n, plural, other {# \xE2\x82}}", w), "2 " + ersatz);
  EXPECT_EQ(formatieren(deutsch(), "#", w, "\xFF"), ersatz);
  // The placeholder name is repaired before lookup, so "{p\xFF}" finds the value stored under the
  // already repaired key.
  EXPECT_EQ(formatieren(deutsch(), "{p\xFF}", {{"p\xEF\xBF\xBD", "ok"}}), "ok");
  EXPECT_EQ(formatieren(deutsch(), "{a}", {{"a", json::array({string("\xFF")})}}), "[\"" + ersatz + "\"]");
  // w is reassigned inside the call, so the message gets only the profil value. The lone lead byte
  // \xC0 becomes one replacement character.
  EXPECT_EQ(deutsch().text_mit("cli.start", w = {{"profil", json(string("\xC0"))}}),
            "Sicherung „" + ersatz + "“ wird gestartet…");
  EXPECT_EQ(deutsch().text("\xFF.x"), ersatz + ".x");
  EXPECT_EQ(deutsch().zahl("1.\xFF"), "1," + ersatz);
  EXPECT_EQ(deutsch().datum_zeit("\xFF"), ersatz);
  EXPECT_EQ(korvane::argumentnamen("{\xFF}"), std::set<string>{ersatz});
}

// ---------------------------------------------------------------------------
// Locale functions

TEST(Zahl, DecimalSeparator) {
  // zahl replaces every '.' with the catalogue's "sprache.dezimal" text. The empty input stays
  // empty.
  EXPECT_EQ(deutsch().zahl("1.50"), "1,50");
  EXPECT_EQ(deutsch().zahl("1536"), "1536");
  EXPECT_EQ(deutsch().zahl("-0.5"), "-0,5");
  EXPECT_EQ(englisch().zahl("1.50"), "1.50");
  EXPECT_EQ(deutsch().zahl(""), "");
  const Sprache leer = aus_datei("fr", R"({"sprache.dezimal": ""})");
  // An empty separator removes the dot. groesse uses the same separator, so 1536 bytes, which is
  // 1.5 KB, shows as "15 KB".
  EXPECT_EQ(leer.zahl("1.5"), "15");
  EXPECT_EQ(leer.groesse(1536), "15 KB");
  const Sprache lang = aus_datei("fr", R"({"sprache.dezimal": " dot "})");
  // A separator of several characters is inserted as it stands, once for each dot.
  EXPECT_EQ(lang.zahl("1.5.2"), "1 dot 5 dot 2");
  const Sprache ohne = aus_datei("fr", R"({"a": "b"})");
  EXPECT_EQ(ohne.zahl("1.5"), "1.5");  // the English separator
  // Neither catalogue has one: unchanged.
  TempOrdner t;
  korvane::test::datei_schreiben(t / "sprachen" / "en.json", R"({"a": "b"})");
  korvane::test::datei_schreiben(t / "sprachen" / "fr.json", R"({"a": "b"})");
  // With a user en.json that lacks the key too, no separator exists anywhere, and the number is
  // returned unchanged.
  EXPECT_EQ(Sprache::laden("fr", nullopt, t / "sprachen").zahl("1.5"), "1.5");
}

// groesse divides by 1024 up to TB, rounds to two decimals and drops trailing zeros. For example,
// 11240 / 1024 = 10.976 becomes "10.98", and 1126 / 1024 = 1.0996 becomes "1.1".
TEST(Groesse, PowersOf1024) {
  struct Fall {
    std::uint64_t bytes;
    const char* deutsch;
    const char* englisch;
  } faelle[] = {
      {0, "0 B", "0 B"},
      {1, "1 B", "1 B"},
      {1023, "1023 B", "1023 B"},
      {1024, "1 KB", "1 KB"},
      {1536, "1,5 KB", "1.5 KB"},
      {1126, "1,1 KB", "1.1 KB"},
      {1048575, "1024 KB", "1024 KB"},
      {1048576, "1 MB", "1 MB"},
      {1073741824, "1 GB", "1 GB"},
      {1099511627776ULL, "1 TB", "1 TB"},
      {1152921504606846976ULL, "1048576 TB", "1048576 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "16777216 TB", "16777216 TB"},
      {1024 + 102, "1,1 KB", "1.1 KB"},
      {1024 * 10 + 1000, "10,98 KB", "10.98 KB"},
      {1024 + 1019, "2 KB", "2 KB"},  // 1.995… rounds to 2.00
  };
  // 1048575 / 1024 = 1023.999 rounds to "1024 KB" and is not promoted to MB. TB is the largest
  // unit, so 2^64 - 1 bytes show as 2^24 = 16777216 TB.
  for (const auto& f : faelle) {
    EXPECT_EQ(deutsch().groesse(f.bytes), f.deutsch) << f.bytes;
    EXPECT_EQ(englisch().groesse(f.bytes), f.englisch) << f.bytes;
  }
}

// "CET-1" is a POSIX zone one hour east of UTC with no daylight saving. datum_zeit parses an RFC
// 3339 time, converts it to local time and formats it with the catalogue's pattern.
TEST(DatumZeit, LocalTimeInTheCataloguePattern) {
  korvane::test::Zeitzone z("CET-1");
  struct Fall {
    const char* zeit;
    const char* deutsch;
    const char* englisch;
  } faelle[] = {
      {"2024-03-01T09:20:30Z", "01.03.2024 10:20", "2024-03-01 10:20"},
      {"2024-03-01T10:20:30+01:00", "01.03.2024 10:20", "2024-03-01 10:20"},
      {"2024-03-01T10:20:30.123456789+01:00", "01.03.2024 10:20", "2024-03-01 10:20"},
      {"2024-03-01t09:20:30z", "01.03.2024 10:20", "2024-03-01 10:20"},
      {"2024-03-01 09:20:30Z", "01.03.2024 10:20", "2024-03-01 10:20"},
      {"2024-03-01T00:30:00-05:30", "01.03.2024 07:00", "2024-03-01 07:00"},
      {"2023-12-31T23:59:59Z", "01.01.2024 00:59", "2024-01-01 00:59"},
      {"2024-02-29T12:00:00Z", "29.02.2024 13:00", "2024-02-29 13:00"},
      {"2016-12-31T23:59:60Z", "01.01.2017 00:59", "2017-01-01 00:59"},
      // Not RFC 3339: unchanged.
      {"gestern", "gestern", "gestern"},
      {"", "", ""},
      {"2024-03-01T09:20:30", "2024-03-01T09:20:30", "2024-03-01T09:20:30"},
      {"2024-03-01", "2024-03-01", "2024-03-01"},
      {"2023-02-29T12:00:00Z", "2023-02-29T12:00:00Z", "2023-02-29T12:00:00Z"},
      {"2024-13-01T12:00:00Z", "2024-13-01T12:00:00Z", "2024-13-01T12:00:00Z"},
      {"2024-03-01T24:00:00Z", "2024-03-01T24:00:00Z", "2024-03-01T24:00:00Z"},
      {"2024-03-01T09:20:30.Z", "2024-03-01T09:20:30.Z", "2024-03-01T09:20:30.Z"},
      {"2024-03-01T09:20:30+0100", "2024-03-01T09:20:30+0100", "2024-03-01T09:20:30+0100"},
      {"2024-03-01T09:20:30Z ", "2024-03-01T09:20:30Z ", "2024-03-01T09:20:30Z "},
      {"2024-3-01T09:20:30Z", "2024-3-01T09:20:30Z", "2024-3-01T09:20:30Z"},
      {"+2024-03-01T09:20:30Z", "+2024-03-01T09:20:30Z", "+2024-03-01T09:20:30Z"},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(deutsch().datum_zeit(f.zeit), f.deutsch) << f.zeit;
    EXPECT_EQ(englisch().datum_zeit(f.zeit), f.englisch) << f.zeit;
  }
}

// Berlin's clocks jump from 02:00 to 03:00 at 01:00 UTC on 2024-03-31. One second apart, the two
// instants show 01:59 and 03:00, so the offset is taken per instant.
TEST(DatumZeit, OffsetInEffectAtThatInstant) {
  korvane::test::Zeitzone z("Europe/Berlin");
  EXPECT_EQ(deutsch().datum_zeit("2024-07-01T12:00:00Z"), "01.07.2024 14:00");
  EXPECT_EQ(deutsch().datum_zeit("2024-01-15T12:00:00Z"), "15.01.2024 13:00");
  EXPECT_EQ(deutsch().datum_zeit("2024-03-31T00:59:59Z"), "31.03.2024 01:59");
  EXPECT_EQ(deutsch().datum_zeit("2024-03-31T01:00:00Z"), "31.03.2024 03:00");
}

// Under UTC no conversion shifts the time. Only the pattern from "sprache.datum_zeit" decides the
// text, and %z prints +0000.
TEST(DatumZeit, CataloguePatterns) {
  korvane::test::Zeitzone z("UTC0");
  const char* T = "2024-03-01T09:20:30Z";
  EXPECT_EQ(aus_datei("fr", R"({"sprache.datum_zeit": "%d/%m/%Y à %Hh%M:%S %z"})").datum_zeit(T),
            "01/03/2024 à 09h20:30 +0000");
  EXPECT_EQ(aus_datei("fr", R"({"sprache.datum_zeit": ""})").datum_zeit(T), T);
  // An empty pattern returns the input unchanged. %p gives "AM" for 09:20.
  EXPECT_EQ(aus_datei("fr", R"({"sprache.datum_zeit": "%p"})").datum_zeit(T), "AM");
  EXPECT_NO_THROW(aus_datei("fr", R"({"sprache.datum_zeit": "%"})").datum_zeit(T));
  EXPECT_NO_THROW(aus_datei("fr", R"({"sprache.datum_zeit": "%Q %E %O"})").datum_zeit(T));
  EXPECT_NO_THROW(aus_datei("fr", R"({"sprache.datum_zeit": "\u0000%Y"})").datum_zeit(T));
  const string lang = "{\"sprache.datum_zeit\": \"" + string(5000, 'x') + "%Y\"}";
  // A 5000-character literal run before %Y must survive in full, and patterns that are malformed
  // or start with NUL must not throw.
  EXPECT_EQ(aus_datei("fr", lang).datum_zeit(T), string(5000, 'x') + "2024");
  // From the English fallback, else the fixed pattern.
  EXPECT_EQ(aus_datei("fr", R"({"a": "b"})").datum_zeit(T), "2024-03-01 09:20");
  TempOrdner t;
  korvane::test::datei_schreiben(t / "sprachen" / "en.json", R"({"a": "b"})");
  // The user en.json replaces the built-in English and has no pattern of its own. The result still
  // uses year-month-day hours:minutes.
  EXPECT_EQ(Sprache::laden("en", nullopt, t / "sprachen").datum_zeit(T), "2024-03-01 09:20");
}
