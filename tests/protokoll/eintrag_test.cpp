// Run-log records: the exact line form, round trips, and the strict reader.

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "korvane/json.hpp"
#include "korvane/protokoll/eintrag.hpp"
#include "umgebung.hpp"

using korvane::Dateiergebnis;
using korvane::Eintrag;
using korvane::Ergebnis;
using korvane::Meldung;
using korvane::Summen;
using korvane::Vorgang;
using korvane::eintrag_als_zeile;
using korvane::eintrag_aus_zeile;
using std::string;

namespace {

// Every expected line in LineFormAndRoundTrip embeds this exact text, so changing it means
// changing all of those strings.
const char* Z = "2024-03-01T12:00:00+01:00";

// Start entry for profile id "p1" named "Fotos" at version "2.0.0"; the operation defaults to
// sicherung, so only the restore case has to pass one.
Eintrag start(Vorgang v = Vorgang::sicherung) {
  return Eintrag::Start{Z, {"p1", "Fotos"}, "2.0.0", v};
}

// Size and message default to none, and the cases show that a missing value is left out of the
// line rather than written as null.
Eintrag datei(Dateiergebnis e, string quelle, std::optional<std::uint64_t> bytes = std::nullopt,
              std::optional<Meldung> m = std::nullopt) {
  return Eintrag::Datei{Z, e, std::move(quelle), bytes, std::move(m)};
}

// The Summen argument is filled by position; the expected lines show the order kopiert,
// unveraendert, vorhanden, geloescht, fehler, ordner, bytes.
Eintrag ende(Ergebnis e, Summen s, std::uint64_t ms, std::optional<Meldung> m = std::nullopt) {
  return Eintrag::Ende{Z, e, s, ms, std::move(m)};
}

// The largest std::uint64_t, used to check that sizes and byte sums are written with all twenty
// digits and read back unchanged.
constexpr std::uint64_t MAX = 18446744073709551615ULL;

}  // namespace

// Each case is checked both ways: writing must give the expected text byte for byte, and reading
// that text must give an equal entry. Member order, escapes and the omission of absent members are
// therefore all fixed by these strings.
TEST(Eintrag, LineFormAndRoundTrip) {
  struct Fall {
    Eintrag eintrag;
    string zeile;
  };
  const Fall faelle[] = {
      {start(),
       R"({"art":"start","zeit":"2024-03-01T12:00:00+01:00","profil":{"id":"p1","name":"Fotos"},)"
       R"("version":"2.0.0","vorgang":"sicherung"})"},
      {start(Vorgang::wiederherstellung),
       R"({"art":"start","zeit":"2024-03-01T12:00:00+01:00","profil":{"id":"p1","name":"Fotos"},)"
       R"("version":"2.0.0","vorgang":"wiederherstellung"})"},
      // Without size and message: exactly four members.
      {datei(Dateiergebnis::unveraendert, "/a/b"),
       R"({"art":"datei","zeit":"2024-03-01T12:00:00+01:00","ergebnis":"unveraendert","quelle":"/a/b"})"},
      {datei(Dateiergebnis::kopiert, "/a/b", 0),
       R"({"art":"datei","zeit":"2024-03-01T12:00:00+01:00","ergebnis":"kopiert","quelle":"/a/b","bytes":0})"},
      {datei(Dateiergebnis::kopiert, "/a/b", MAX),
       R"({"art":"datei","zeit":"2024-03-01T12:00:00+01:00","ergebnis":"kopiert","quelle":"/a/b",)"
       R"("bytes":18446744073709551615})"},
      {datei(Dateiergebnis::ausgelassen, "/l", std::nullopt, Meldung::neu("datei.verknuepfung")),
       R"({"art":"datei","zeit":"2024-03-01T12:00:00+01:00","ergebnis":"ausgelassen","quelle":"/l",)"
       R"("meldung":{"schluessel":"datei.verknuepfung","werte":{}}})"},
      // Values in byte order of their names; numbers stay numbers.
      {datei(Dateiergebnis::fehler, "/x", std::nullopt,
             Meldung::neu("k").mit("z", "1").mit("B", "2").mit_wert("a", 7)),
       R"({"art":"datei","zeit":"2024-03-01T12:00:00+01:00","ergebnis":"fehler","quelle":"/x",)"
       R"("meldung":{"schluessel":"k","werte":{"B":"2","a":7,"z":"1"}}})"},
      {datei(Dateiergebnis::geloescht, "/g"),
       R"({"art":"datei","zeit":"2024-03-01T12:00:00+01:00","ergebnis":"geloescht","quelle":"/g"})"},
      {datei(Dateiergebnis::vorhanden, "/v"),
       R"({"art":"datei","zeit":"2024-03-01T12:00:00+01:00","ergebnis":"vorhanden","quelle":"/v"})"},
      // Control characters, quote, backslash, "/", DEL and non-ASCII.
      {datei(Dateiergebnis::kopiert, "/a\tb\x01\"\\/\x7F\xC3\xA4\n\r\b\f"),
       "{\"art\":\"datei\",\"zeit\":\"2024-03-01T12:00:00+01:00\",\"ergebnis\":\"kopiert\","
       "\"quelle\":\"/a\\tb\\u0001\\\"\\\\/\x7F\xC3\xA4\\n\\r\\b\\f\"}"},
      // Without message the end line ends with "dauer_ms".
      {ende(Ergebnis::erfolg, {1, 2, 3, 4, 5, 6, 7}, 1234),
       R"({"art":"ende","zeit":"2024-03-01T12:00:00+01:00","ergebnis":"erfolg","summen":{"kopiert":1,)"
       R"("unveraendert":2,"vorhanden":3,"geloescht":4,"fehler":5,"ordner":6,"bytes":7},"dauer_ms":1234})"},
      {ende(Ergebnis::fehlgeschlagen, {0, 0, 0, 0, 0, 0, MAX}, 0,
            Meldung::neu("fehler.ziel_voll").mit("pfad", "/t")),
       R"({"art":"ende","zeit":"2024-03-01T12:00:00+01:00","ergebnis":"fehlgeschlagen","summen":)"
       R"({"kopiert":0,"unveraendert":0,"vorhanden":0,"geloescht":0,"fehler":0,"ordner":0,)"
       R"("bytes":18446744073709551615},"dauer_ms":0,"meldung":{"schluessel":"fehler.ziel_voll",)"
       R"("werte":{"pfad":"/t"}}})"},
      {ende(Ergebnis::teilweise, {}, 5),
       R"({"art":"ende","zeit":"2024-03-01T12:00:00+01:00","ergebnis":"teilweise","summen":{"kopiert":0,)"
       R"("unveraendert":0,"vorhanden":0,"geloescht":0,"fehler":0,"ordner":0,"bytes":0},"dauer_ms":5})"},
      {ende(Ergebnis::abgebrochen, {}, 5),
       R"({"art":"ende","zeit":"2024-03-01T12:00:00+01:00","ergebnis":"abgebrochen","summen":{"kopiert":0,)"
       R"("unveraendert":0,"vorhanden":0,"geloescht":0,"fehler":0,"ordner":0,"bytes":0},"dauer_ms":5})"},
  };
  // SCOPED_TRACE prints the expected line with any failure in the pass, so a failing case can be
  // told apart from the others.
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.zeile);
    EXPECT_EQ(eintrag_als_zeile(f.eintrag), f.zeile);
    const auto gelesen = eintrag_aus_zeile(f.zeile);
    // ASSERT ends the whole test if reading fails, so the dereference on the next line never meets
    // an empty optional.
    ASSERT_TRUE(gelesen.has_value());
    EXPECT_EQ(*gelesen, f.eintrag);
  }
}

// Lines that are read, with the line they give when written again.
TEST(Eintrag, TolerantForms) {
  // A complete, valid summen object, shared so that the end-entry cases differ only in the members
  // they are about.
  const string ende_summen =
      R"("summen":{"kopiert":1,"unveraendert":0,"vorhanden":0,"geloescht":0,"fehler":0,"ordner":0,"bytes":9})";
  struct Fall {
    string zeile;
    string neu;
  };
  // Each line is read and then written again, so the second string shows the normal form: "art"
  // first, unknown members dropped, null size and message left out, a missing "vorgang" written as
  // sicherung, and "werte" sorted by name.
  const Fall faelle[] = {
      // "art" last, white space around tokens and after the value.
      {" {\"zeit\" : \"z\",\t\"ergebnis\":\"kopiert\",\r\n\"quelle\":\"/q\", \"art\":\"datei\"} \t\r\n",
       R"({"art":"datei","zeit":"z","ergebnis":"kopiert","quelle":"/q"})"},
      // Unknown members of any value are dropped, in the entry and nested.
      {R"({"art":"datei","x":[1,{"y":null}],"zeit":"z","ergebnis":"kopiert","quelle":"/q","x":-1.5e3})",
       R"({"art":"datei","zeit":"z","ergebnis":"kopiert","quelle":"/q"})"},
      {R"({"art":"start","zeit":"z","profil":{"id":"i","name":"n","farbe":1},"version":"v"})",
       R"({"art":"start","zeit":"z","profil":{"id":"i","name":"n"},"version":"v","vorgang":"sicherung"})"},
      // null size and null message mean none.
      {R"({"art":"datei","zeit":"z","ergebnis":"kopiert","quelle":"/q","bytes":null,"meldung":null})",
       R"({"art":"datei","zeit":"z","ergebnis":"kopiert","quelle":"/q"})"},
      {R"({"art":"ende","zeit":"z","ergebnis":"erfolg",)" + ende_summen + R"(,"dauer_ms":3,"meldung":null})",
       R"({"art":"ende","zeit":"z","ergebnis":"erfolg",)" + ende_summen + R"(,"dauer_ms":3})"},
      // Inside "werte" a repeated name keeps the later value; "werte" may be
      // absent; a message may carry unknown members.
      {R"({"art":"datei","zeit":"z","ergebnis":"fehler","quelle":"/q","meldung":{"werte":{"a":"1","a":"2"},"schluessel":"k"}})",
       R"({"art":"datei","zeit":"z","ergebnis":"fehler","quelle":"/q","meldung":{"schluessel":"k","werte":{"a":"2"}}})"},
      {R"({"art":"datei","zeit":"z","ergebnis":"fehler","quelle":"/q","meldung":{"schluessel":"k","x":1}})",
       R"({"art":"datei","zeit":"z","ergebnis":"fehler","quelle":"/q","meldung":{"schluessel":"k","werte":{}}})"},
      // "werte" values may be any JSON.
      {R"({"art":"datei","zeit":"z","ergebnis":"fehler","quelle":"/q","meldung":{"schluessel":"k","werte":{"n":-3,"f":[true,null]}}})",
       R"({"art":"datei","zeit":"z","ergebnis":"fehler","quelle":"/q","meldung":{"schluessel":"k","werte":{"f":[true,null],"n":-3}}})"},
      // "zeit" is any text.
      {R"({"art":"start","zeit":"","profil":{"name":"n","id":""},"version":"","vorgang":"wiederherstellung"})",
       R"({"art":"start","zeit":"","profil":{"id":"","name":"n"},"version":"","vorgang":"wiederherstellung"})"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.zeile);
    // ASSERT stops the test on an unreadable line, so *e below is only reached when a value is
    // present.
    const auto e = eintrag_aus_zeile(f.zeile);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(eintrag_als_zeile(*e), f.neu);
  }
}

// Each string here must give no entry at all. Unlike the tolerant cases, a known member given
// twice is rejected here, while a repeated name inside "werte" is accepted there.
TEST(Eintrag, UnreadableLines) {
  const string summen =
      R"("summen":{"kopiert":1,"unveraendert":0,"vorhanden":0,"geloescht":0,"fehler":0,"ordner":0,"bytes":9})";
  // The three members a datei entry needs besides "art"; appending to it keeps each case focused
  // on one bad member.
  const string d = R"("zeit":"z","ergebnis":"kopiert","quelle":"/q")";
  // mit_bytes, mit_dauer and mit_meldung put the raw text they get in as the value, so malformed
  // numbers and messages can be written exactly.
  const auto mit_bytes = [&](const string& wert) {
    return R"({"art":"datei",)" + d + R"(,"bytes":)" + wert + "}";
  };
  const auto mit_dauer = [&](const string& wert) {
    return R"({"art":"ende","zeit":"z","ergebnis":"erfolg",)" + summen + R"(,"dauer_ms":)" + wert + "}";
  };
  const auto mit_meldung = [&](const string& wert) {
    return R"({"art":"datei",)" + d + R"(,"meldung":)" + wert + "}";
  };
  // 128 levels: the entry's object and 127 arrays inside it.
  const auto tief = [&](int ebenen) {
    // Builds ebenen - 1 opening and as many closing brackets, so "x" holds nested empty arrays;
    // with the enclosing object the depth is ebenen, e.g. tief(128) gives 1 + 127 = 128 levels.
    return R"({"art":"datei",)" + d + R"(,"x":)" + string(ebenen - 1, '[') +
           string(ebenen - 1, ']') + "}";
  };
  // tief(127) gives 127 levels and must be read, while tief(128) in the list below must not.
  ASSERT_TRUE(eintrag_aus_zeile(tief(127)).has_value());  // the limit itself is fine

  // Among the numbers, "-0", "1.0" and "1e3" are rejected even though they equal integers, so only
  // plain digit strings are accepted. A missing "vorgang" defaults, but an explicit null "vorgang"
  // is rejected.
  const string faelle[] = {
      // Not one JSON object.
      "", " ", "\t\r", "x", "[]", "null", R"("start")",
      R"({"art":"datei",)" + d + "} x",
      R"({"art":"datei",)" + d + "}{}",
      R"({"art":"datei",)" + d,
      R"({"art":"datei",)" + d + ",}",
      tief(128),
      // "art": missing, repeated, wrong case, not a string, unknown.
      "{" + d + "}",
      R"({"art":"datei","art":"datei",)" + d + "}",
      R"({"art":"Datei",)" + d + "}",
      R"({"art":1,)" + d + "}",
      R"({"art":"ordner",)" + d + "}",
      // A known member twice.
      R"({"art":"datei","zeit":"z",)" + d + "}",
      R"({"art":"start","zeit":"z","profil":{"id":"i","id":"j","name":"n"},"version":"v"})",
      R"({"art":"ende","zeit":"z","ergebnis":"erfolg","summen":{"kopiert":1,"kopiert":1,"unveraendert":0,"vorhanden":0,"geloescht":0,"fehler":0,"ordner":0,"bytes":9},"dauer_ms":1})",
      mit_meldung(R"({"schluessel":"k","schluessel":"k"})"),
      mit_meldung(R"({"schluessel":"k","werte":{},"werte":{}})"),
      // Required members missing.
      R"({"art":"datei","ergebnis":"kopiert","quelle":"/q"})",
      R"({"art":"datei","zeit":"z","quelle":"/q"})",
      R"({"art":"datei","zeit":"z","ergebnis":"kopiert"})",
      R"({"art":"start","profil":{"id":"i","name":"n"},"version":"v"})",
      R"({"art":"start","zeit":"z","version":"v"})",
      R"({"art":"start","zeit":"z","profil":{"id":"i","name":"n"}})",
      R"({"art":"start","zeit":"z","profil":{"id":"i"},"version":"v"})",
      R"({"art":"ende","zeit":"z","ergebnis":"erfolg",)" + summen + "}",
      R"({"art":"ende","zeit":"z","ergebnis":"erfolg","dauer_ms":1})",
      R"({"art":"ende","zeit":"z",)" + summen + R"(,"dauer_ms":1})",
      R"({"art":"ende","zeit":"z","ergebnis":"erfolg","summen":{"kopiert":1,"unveraendert":0,"vorhanden":0,"geloescht":0,"fehler":0,"ordner":0},"dauer_ms":1})",
      mit_meldung(R"({"werte":{}})"),
      // Null where null is not allowed.
      R"({"art":"start","zeit":"z","profil":{"id":"i","name":"n"},"version":"v","vorgang":null})",
      mit_meldung(R"({"schluessel":"k","werte":null})"),
      mit_dauer("null"),
      R"({"art":"datei","zeit":null,"ergebnis":"kopiert","quelle":"/q"})",
      // Numbers that are not integers from 0 to 2^64-1.
      mit_bytes("18446744073709551616"), mit_bytes("-1"), mit_bytes("-0"), mit_bytes("1.0"),
      mit_bytes("1e3"), mit_bytes("\"1\""), mit_bytes("true"), mit_dauer("-5"), mit_dauer("2.5"),
      // Wrong types and enumeration names.
      R"({"art":"datei","zeit":"z","ergebnis":"Kopiert","quelle":"/q"})",
      R"({"art":"datei","zeit":"z","ergebnis":0,"quelle":"/q"})",
      R"({"art":"datei","zeit":5,"ergebnis":"kopiert","quelle":"/q"})",
      R"({"art":"datei","zeit":"z","ergebnis":"kopiert","quelle":["/q"]})",
      R"({"art":"start","zeit":"z","profil":{"id":"i","name":"n"},"version":"v","vorgang":"Sicherung"})",
      R"({"art":"start","zeit":"z","profil":"p","version":"v"})",
      R"({"art":"ende","zeit":"z","ergebnis":"ok",)" + summen + R"(,"dauer_ms":1})",
      R"({"art":"ende","zeit":"z","ergebnis":"erfolg","summen":[],"dauer_ms":1})",
      mit_meldung(R"("k")"), mit_meldung(R"({"schluessel":1})"), mit_meldung(R"({"schluessel":"k","werte":[]})"),
      // Invalid JSON text: a byte that is not UTF-8, a raw control character.
      R"({"art":"datei","zeit":"z","ergebnis":"kopiert","quelle":"/)" + string("\xFF") + "\"}",
      R"({"art":"datei","zeit":"z","ergebnis":"kopiert","quelle":"/)" + string("\x01") + "\"}",
  };
  for (const auto& zeile : faelle) {
    // Printing the line with each failure names the case, since the loop has no SCOPED_TRACE.
    EXPECT_FALSE(eintrag_aus_zeile(zeile).has_value()) << zeile;
  }
}

// Every string the writer puts out, including message keys and "werte" names, has its invalid
// bytes replaced by one fixed three-byte sequence each. The lone "\xFF" and the cut-off "\xC3"
// each get one sequence, and the result must be readable again.
TEST(Eintrag, InvalidUtf8IsWrittenLossily) {
  const string kaputt = "/a/\xFF\xC3";
  auto m = Meldung::neu("k\xFE");
  m.werte.emplace("p\xFF", kaputt);  // bypasses the lossy `mit` on purpose
  const Eintrag e = Eintrag::Datei{"z\x80", Dateiergebnis::fehler, kaputt, std::nullopt, m};
  const string zeile = eintrag_als_zeile(e);
  EXPECT_EQ(zeile,
            "{\"art\":\"datei\",\"zeit\":\"z\xEF\xBF\xBD\",\"ergebnis\":\"fehler\",\"quelle\":"
            "\"/a/\xEF\xBF\xBD\xEF\xBF\xBD\",\"meldung\":{\"schluessel\":\"k\xEF\xBF\xBD\","
            "\"werte\":{\"p\xEF\xBF\xBD\":\"/a/\xEF\xBF\xBD\xEF\xBF\xBD\"}}}");
  // Reading the written line checks that the replacement leaves only text the strict reader
  // accepts.
  EXPECT_TRUE(eintrag_aus_zeile(zeile).has_value());

  // Profile id and name both hold invalid byte sequences; only the round trip is checked here, not
  // the exact written text.
  const Eintrag s = Eintrag::Start{"z", {"\xFF", "\xC0\xAF"}, "v", Vorgang::sicherung};
  EXPECT_TRUE(eintrag_aus_zeile(eintrag_als_zeile(s)).has_value());
}

TEST(Eintrag, NameOfEachValue) {
  // name_von gives the same word that appears in the lines, e.g. "wiederherstellung" as in the
  // start entry's "vorgang".
  EXPECT_EQ(korvane::name_von(Vorgang::wiederherstellung), "wiederherstellung");
  EXPECT_EQ(korvane::name_von(Dateiergebnis::ausgelassen), "ausgelassen");
  EXPECT_EQ(korvane::name_von(Ergebnis::abgebrochen), "abgebrochen");
}

// Under POSIX TZ rules the offset after the zone name counts west of UTC, so "XYZ+3:30" must give
// "-03:30" and "ABC-5:45" "+05:45".
TEST(Eintrag, TimeTextHasWholeSecondsAndNumericOffset) {
  const struct {
    const char* tz;
    const char* versatz;
  } faelle[] = {{"UTC0", "+00:00"}, {"XYZ+3:30", "-03:30"}, {"ABC-5:45", "+05:45"}};
  for (const auto& f : faelle) {
    // zone is built from f.tz before zeit_jetzt is called and lives until the end of the pass.
    korvane::test::Zeitzone zone(f.tz);
    const string z = korvane::zeit_jetzt();
    // The 25 characters are 19 for the date and time up to whole seconds plus 6 for the signed
    // offset, which is why substr(19) below is exactly the offset.
    EXPECT_EQ(z.size(), 25u) << z;
    EXPECT_TRUE(std::regex_match(z, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << z;
    EXPECT_EQ(z.substr(19), f.versatz) << z;
  }
}
