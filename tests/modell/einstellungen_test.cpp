/*
 * Tests reading the settings: einstellungen_aus_json turns text into Einstellungen, with defaults
 * for absent members, and rejects the whole text on any type, range, duplicate or syntax problem.
 * einstellungen_laden reads settings.json from a Datenordner and falls back to the defaults,
 * warning only for damaged JSON. The *_zugang helpers turn Cloudzugang fields into trimmed id and
 * secret pairs. The nesting limit lies between 127 levels, accepted, and 128, rejected.
 */
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "korvane/modell/einstellungen.hpp"
#include "testhilfe.hpp"

namespace korvane {
namespace {

using test::TempOrdner;

// An unknown member whose value nests arrays so that the whole file is
// `tiefe` levels deep (the settings object being level 1).
std::string verschachtelt(int tiefe) {
  // With tiefe 3 this gives {"tief": [[]]}: the object is level 1 and each bracket pair adds one,
  // so tiefe - 1 pairs reach exactly tiefe levels; tiefe must be at least 1.
  return "{\"tief\": " + std::string(tiefe - 1, '[') + std::string(tiefe - 1, ']') + "}";
}

TEST(Einstellungen, GueltigeDateien) {
  struct Fall {
    const char* name;
    std::string text;
    // Each case checks the parsed result in its own lambda, since the fields that matter differ
    // from case to case.
    std::function<void(const Einstellungen&)> pruefen;
  };
  const Fall faelle[] = {
      {"empty object gives the defaults", " \r\n\t{}\n",
       [](const Einstellungen& e) {
         // The defaults for any absent member: schema 1, design "system", 90 log days, both
         // booleans true, all optional texts unset.
         EXPECT_EQ(e.schema, 1u);
         EXPECT_FALSE(e.sprache);
         EXPECT_EQ(e.design, "system");
         EXPECT_TRUE(e.protokoll_mitkopieren);
         EXPECT_EQ(e.protokoll_tage, 90u);
         EXPECT_FALSE(e.temp_verzeichnis);
         EXPECT_FALSE(e.standardziel);
         EXPECT_TRUE(e.update_pruefen);
         EXPECT_FALSE(e.cloud.onedrive_client_id);
         EXPECT_TRUE(e.zusatzfelder.empty());
       }},
      {"only protokoll_tage 0", R"({"protokoll_tage": 0})",
       [](const Einstellungen& e) {
         // 0 is a valid day count and leaves the other defaults in place.
         EXPECT_EQ(e.protokoll_tage, 0u);
         EXPECT_EQ(e.schema, 1u);
         EXPECT_TRUE(e.protokoll_mitkopieren);
       }},
      {"every field",
       R"({"schema": 4294967295, "sprache": "de", "design": "dunkel", "protokoll_mitkopieren": false,
           "protokoll_tage": 7, "temp_verzeichnis": "/tmp/k", "standardziel": "/ziel",
           "update_pruefen": false,
           "cloud": {"onedrive_client_id": "o", "onedrive_client_secret": null,
                     "google_client_id": "g", "google_client_secret": "gs",
                     "dropbox_client_id": "d", "dropbox_client_secret": "ds", "anderes": [1]}})",
       [](const Einstellungen& e) {
         // The largest 32-bit unsigned value is accepted; one more is rejected among the damaged
         // texts.
         EXPECT_EQ(e.schema, 4294967295u);
         EXPECT_EQ(e.sprache, "de");
         EXPECT_EQ(e.design, "dunkel");
         EXPECT_FALSE(e.protokoll_mitkopieren);
         EXPECT_EQ(e.protokoll_tage, 7u);
         EXPECT_EQ(e.temp_verzeichnis, "/tmp/k");
         EXPECT_EQ(e.standardziel, "/ziel");
         EXPECT_FALSE(e.update_pruefen);
         EXPECT_EQ(e.cloud.onedrive_client_id, "o");
         // null for a cloud secret reads as absent.
         EXPECT_FALSE(e.cloud.onedrive_client_secret);
         EXPECT_EQ(e.cloud.google_client_secret, "gs");
         EXPECT_EQ(e.cloud.dropbox_client_id, "d");
         EXPECT_EQ(e.cloud.dropbox_client_secret, "ds");
         EXPECT_TRUE(e.zusatzfelder.empty());  // unknown keys in "cloud" are not kept
       }},
      {"null for the optional texts", R"({"sprache": null, "temp_verzeichnis": null, "standardziel": null})",
       [](const Einstellungen& e) { EXPECT_FALSE(e.sprache); }},
      {"unknown keys are kept, Sprache is not sprache",
       R"({"Sprache": "de", "fenster": {"b": [1, {"x": null}], "a": 2.5}})",
       [](const Einstellungen& e) {
         // Keys match case-sensitively, so "Sprache" is kept as an unknown member and sprache
         // stays unset.
         EXPECT_FALSE(e.sprache);
         ASSERT_EQ(e.zusatzfelder.size(), 2u);
         EXPECT_EQ(e.zusatzfelder.at("Sprache"), "de");
         // Kept values are compared as JSON values, so member order in the text does not matter.
         EXPECT_EQ(e.zusatzfelder.at("fenster"),
                   nlohmann::json::parse(R"({"a": 2.5, "b": [1, {"x": null}]})"));
       }},
      {"empty cloud object", R"({"cloud": {}})",
       [](const Einstellungen& e) { EXPECT_FALSE(e.cloud.google_client_id); }},
      {"127 levels", verschachtelt(127), [](const Einstellungen& e) {
         // 127 levels is the deepest nesting accepted.
         EXPECT_EQ(e.zusatzfelder.size(), 1u);
       }},
  };
  for (const auto& f : faelle) {
    // SCOPED_TRACE names the case in any failure inside the lambda.
    SCOPED_TRACE(f.name);
    auto e = einstellungen_aus_json(f.text);
    ASSERT_TRUE(e.has_value());
    f.pruefen(*e);
  }
}

TEST(Einstellungen, BeschaedigteDateien) {
  // Every text here must fail as a whole: no byte-order mark, trailing value, trailing comma or
  // comment; protokoll_tage only as a non-negative integer without fraction, exponent or minus
  // sign; no null for members with a default; no key given twice, even with one spelling escaped;
  // no raw control character inside a string.
  const std::pair<const char*, std::string> faelle[] = {
      {"empty text", ""},
      {"null", "null"},
      {"empty array", "[]"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"trailing value", "{} {}"},
      {"trailing comma", R"({"sprache": "de",})"},
      {"comment", "{} // x"},
      {"protokoll_tage 30.0", R"({"protokoll_tage": 30.0})"},
      {"protokoll_tage 3e1", R"({"protokoll_tage": 3e1})"},
      {"protokoll_tage -1", R"({"protokoll_tage": -1})"},
      {"protokoll_tage -0", R"({"protokoll_tage": -0})"},
      {"protokoll_tage as text", R"({"protokoll_tage": "30"})"},
      {"protokoll_tage null", R"({"protokoll_tage": null})"},
      {"schema above 32 bits", R"({"schema": 4294967296})"},
      {"design null", R"({"design": null})"},
      {"sprache a number", R"({"sprache": 1})"},
      {"boolean as number", R"({"update_pruefen": 1})"},
      {"sprache twice", R"({"sprache": "de", "sprache": "en"})"},
      {"sprache twice, once escaped", R"({"sprache": "de", "spr\u0061che": "en"})"},
      {"cloud null", R"({"cloud": null})"},
      {"cloud an array", R"({"cloud": []})"},
      {"cloud key twice", R"({"cloud": {"google_client_id": "a", "google_client_id": "b"}})"},
      {"cloud value a number", R"({"cloud": {"dropbox_client_id": 5}})"},
      {"128 levels", verschachtelt(128)},
      {"raw control character", "{\"sprache\": \"d\te\"}"},
  };
  for (const auto& [name, text] : faelle) EXPECT_FALSE(einstellungen_aus_json(text)) << name;
}

TEST(Einstellungen, LadenAusDemDatenordner) {
  TempOrdner t;
  const Datenordner d(t.pfad());
  const Pfad datei = t / "settings.json";

  // A missing file gives the defaults without a warning.
  auto fehlt = einstellungen_laden(d);
  EXPECT_FALSE(fehlt.warnung);
  EXPECT_EQ(fehlt.einstellungen.protokoll_tage, 90u);

  test::datei_schreiben(datei, R"({"protokoll_tage": 3, "sprache": "fr"})");
  auto gut = einstellungen_laden(d);
  EXPECT_FALSE(gut.warnung);
  EXPECT_EQ(gut.einstellungen.protokoll_tage, 3u);
  EXPECT_EQ(gut.einstellungen.sprache, "fr");

  test::datei_schreiben(datei, R"({"protokoll_tage": "3"})");
  // A type error brings the fehler.einstellungen_beschaedigt warning together with the full
  // defaults, not partly read values.
  auto kaputt = einstellungen_laden(d);
  ASSERT_TRUE(kaputt.warnung);
  EXPECT_EQ(*kaputt.warnung, Meldung::neu("fehler.einstellungen_beschaedigt"));
  EXPECT_EQ(kaputt.einstellungen.protokoll_tage, 90u);

  // Not UTF-8, or not a file at all: the defaults without a warning.
  test::datei_schreiben(datei, "{\"sprache\": \"\xff\"}");
  EXPECT_FALSE(einstellungen_laden(d).warnung);
  std::filesystem::remove(datei);
  // A folder in place of the file also counts as no file.
  std::filesystem::create_directory(datei);
  auto ordner = einstellungen_laden(d);
  EXPECT_FALSE(ordner.warnung);
  EXPECT_EQ(ordner.einstellungen.protokoll_tage, 90u);
}

TEST(Einstellungen, Cloudzugaenge) {
  // A default Cloudzugang has no ids, so every helper gives nothing.
  Cloudzugang c;
  EXPECT_FALSE(onedrive_zugang(c));
  EXPECT_FALSE(google_zugang(c));
  EXPECT_FALSE(dropbox_zugang(c));

  c.onedrive_client_id = "id";
  EXPECT_EQ(onedrive_zugang(c), std::pair(std::string("id"), std::optional<std::string>()));
  // A secret made only of whitespace counts as absent, while the id alone still gives OneDrive
  // access.
  c.onedrive_client_secret = " \t ";
  EXPECT_EQ(onedrive_zugang(c), std::pair(std::string("id"), std::optional<std::string>()));
  // Trimming also strips Unicode spaces such as the no-break space and the ideographic space, not
  // only ASCII ones.
  c.onedrive_client_secret = "\u00a0geheim\u3000";
  EXPECT_EQ(onedrive_zugang(c), std::pair(std::string("id"), std::optional<std::string>("geheim")));
  // An id made only of spaces makes OneDrive access unavailable, whatever the secret.
  c.onedrive_client_id = "  ";
  EXPECT_FALSE(onedrive_zugang(c));

  c.google_client_id = "  abc  ";
  c.google_client_secret = "";
  // Google needs both id and secret, so an empty secret gives nothing, unlike OneDrive's optional
  // secret.
  EXPECT_FALSE(google_zugang(c));
  c.google_client_secret = "xyz\n";
  // Both values are trimmed, the spaces around the id and the newline after the secret.
  EXPECT_EQ(google_zugang(c), std::pair(std::string("abc"), std::string("xyz")));

  c.dropbox_client_secret = "s";
  // Dropbox also needs both; the secret alone is not enough.
  EXPECT_FALSE(dropbox_zugang(c));
  c.dropbox_client_id = "k";
  EXPECT_EQ(dropbox_zugang(c), std::pair(std::string("k"), std::string("s")));
}

}  // namespace
}  // namespace korvane
