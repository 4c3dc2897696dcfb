/*
 * Checks the JSON reader `lesen` and the two writers `kompakt` and `huebsch`. The reader must
 * refuse any text outside strict JSON and keep details that a plain JSON value loses: member
 * order, repeated names and the kind of each number. The writers must produce exact bytes, which
 * the tests compare string for string.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvane/json.hpp"

using korvane::json::Art;
using korvane::json::lesen;

namespace {

// verschachtelt(3) gives "[[[]]]", arrays nested exactly `tiefe` levels deep.
std::string verschachtelt(std::size_t tiefe) {
  return std::string(tiefe, '[') + std::string(tiefe, ']');
}

// The default depth limit lies between these two cases: 128 levels are refused here, while 127 are
// accepted below.
TEST(JsonLesen, RefusesWhatTheFormatsForbid) {
  struct Fall {
    const char* name;
    std::string text;
  } faelle[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"second value", "{} {}"},
      {"trailing text", "{}x"},
      {"trailing comma", "{\"a\":1,}"},
      {"comment", "{} // x"},
      {"single quotes", "{'a':1}"},
      {"raw control character", "{\"a\":\"x\ty\"}"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"}"},
      {"empty text", ""},
      {"only white space", " \n"},
      {"128 levels", verschachtelt(128)},
      {"form feed as white space", "\f{}"},
  };
  for (const auto& f : faelle) EXPECT_FALSE(lesen(f.text)) << f.name;
}

// The `s` suffix keeps the embedded NUL bytes; built from a plain char pointer, each text would
// end at its first NUL and look valid.
TEST(JsonLesen, RefusesANulByteWhereverItStands) {
  using namespace std::string_literals;
  EXPECT_FALSE(lesen("{}\0"s));
  EXPECT_FALSE(lesen("{\"a\":1}\0{\"b\":"s));
  EXPECT_FALSE(lesen("\0{}"s));
  EXPECT_FALSE(lesen("{\"a\":\"x\0y\"}"s));
  EXPECT_TRUE(lesen("{\"a\":\"x\\u0000y\"}"));  // escaped it is a character like any other
}

TEST(JsonLesen, AcceptsWhiteSpaceAroundAndTheDepthLimit) {
  EXPECT_TRUE(lesen(" \t\r\n{}\r\n"));
  EXPECT_TRUE(lesen(verschachtelt(127)));
  // The second argument lowers the depth limit, so with a limit of 2 the three levels are refused.
  EXPECT_FALSE(lesen(verschachtelt(3), 2));
}

TEST(JsonLesen, KeepsMembersInOrderWithRepeats) {
  // mitglieder holds the members as pairs in source order, so both "b" members are kept.
  auto k = lesen(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(k);
  ASSERT_EQ(k->mitglieder.size(), 3u);
  EXPECT_EQ(k->mitglieder[0].first, "b");
  EXPECT_EQ(k->mitglieder[2].second.ganz, 3u);
  // As a JSON value the later member wins.
  EXPECT_EQ(k->als_json(), (nlohmann::json{{"a", 2}, {"b", 3}}));
}

TEST(JsonLesen, TellsNumberFormsApart) {
  struct Fall {
    const char* text;
    Art art;
  } faelle[] = {
      {"0", Art::ganz},
      {"18446744073709551615", Art::ganz},
      {"18446744073709551616", Art::bruch},
      {"-1", Art::negativ},
      {"-0", Art::negativ},
      {"1.0", Art::bruch},
      {"1e3", Art::bruch},
  };
  for (const auto& f : faelle) {
    auto k = lesen(f.text);
    ASSERT_TRUE(k) << f.text;
    EXPECT_EQ(k->art, f.art) << f.text;
  }
}

TEST(JsonLesen, DecodesEscapesInNames) {
  auto k = lesen(R"({"n\u0061me":"\u00e4"})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->mitglieder[0].first, "name");
  EXPECT_EQ(k->mitglieder[0].second.text, "\xC3\xA4");
}

TEST(JsonSchreiben, CompactEscapesAsTheFilesNeed) {
  nlohmann::ordered_json o;
  o["b"] = std::string("a\"\\/\x7f\b\f\n\r\t\x01\x1f") + "\xC3\xA4";
  o["a"] = 18446744073709551615ULL;
  EXPECT_EQ(korvane::json::kompakt(o),
            "{\"b\":\"a\\\"\\\\/\x7f\\b\\f\\n\\r\\t\\u0001\\u001f\xC3\xA4\",\"a\":18446744073709551615}");
}

TEST(JsonSchreiben, InvalidUtf8BecomesReplacementCharacter) {
  nlohmann::json j = std::string("x\xFFy");
  EXPECT_EQ(korvane::json::kompakt(j), "\"x\xEF\xBF\xBDy\"");
}

TEST(JsonSchreiben, PrettyLayout) {
  nlohmann::ordered_json o;
  o["a"] = nlohmann::ordered_json::array();
  o["b"] = nlohmann::ordered_json::object();
  o["c"] = {1, "x"};
  // Two-space indent, a space after each colon, and empty containers stay on one line.
  EXPECT_EQ(korvane::json::huebsch(o),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    \"x\"\n  ]\n}");
}

}  // namespace
