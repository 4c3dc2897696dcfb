/*
 * Tests how a Meldung gathers named values with mit: a repeated name replaces the earlier value,
 * and the map is walked in key order. It also checks how meldung_als_json writes the key and
 * values, and how an operating-system error becomes fehler.unbekannt with the strerror text and
 * the errno number in parentheses.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "korvane/json.hpp"
#include "korvane/meldung.hpp"

using korvane::Meldung;

TEST(Meldung, ArgumentsAreKeptByNameAndReplaced) {
  auto m = Meldung::neu("fehler.x").mit("profil", "P").mit("details", "a").mit("details", "b");
  ASSERT_EQ(m.werte.size(), 2u);
  // begin() yields "details" before "profil", so werte is ordered by key, and that order also
  // fixes the member order in the JSON below.
  EXPECT_EQ(m.werte.begin()->first, "details");
  EXPECT_EQ(m.werte.at("details"), "b");
  EXPECT_EQ(korvane::json::kompakt(korvane::meldung_als_json(m)),
            R"({"schluessel":"fehler.x","werte":{"details":"b","profil":"P"}})");
}

TEST(Meldung, EmptyArgumentsAndTexts) {
  EXPECT_EQ(korvane::json::kompakt(korvane::meldung_als_json(Meldung::neu("k"))),
            R"({"schluessel":"k","werte":{}})");
  EXPECT_EQ(Meldung::neu("k").mit("pfad", "").werte.at("pfad"), "");
}

TEST(Meldung, InvalidUtf8ArgumentIsStoredLossily) {
  // The stray 0xFF byte is not kept as it is; it is replaced by the three-byte sequence in the
  // expectation.
  auto m = Meldung::neu("k").mit("pfad", std::string("/a/\xFF"));
  EXPECT_EQ(m.werte.at("pfad"), "/a/\xEF\xBF\xBD");
}

TEST(Meldung, OperatingSystemErrorDisplayText) {
  auto m = korvane::unbekannter_fehler(korvane::plattform::OsFehler::aus_errno(ENOSPC));
  EXPECT_EQ(m.schluessel, "fehler.unbekannt");
  EXPECT_EQ(m.werte.at("details"), std::string(std::strerror(ENOSPC)) + " (os error 28)");
  EXPECT_EQ(korvane::datei_fehler(std::string("t")).werte.at("details"), "t");
}
