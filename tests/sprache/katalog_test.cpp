// Catalogues, language choice, text lookup and the built-in texts.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/meldung.hpp"
#include "korvane/sprache.hpp"
#include "testhilfe.hpp"
#include "umgebung.hpp"

namespace korvane::sprache_intern {
// Declared here to reach the built-in catalogue table: pairs of language code and JSON catalogue
// text, German first and English second.
extern const std::array<std::pair<std::string_view, std::string_view>, 2> EINGEBAUTE_KATALOGE;
}

using korvane::Katalog;
using korvane::Sprache;
using korvane::Werte;
using korvane::test::TempOrdner;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// Catalogue files always go into the "sprachen" subfolder, which mit passes to Sprache::laden as
// the catalogue folder.
void schreiben(const TempOrdner& t, const string& name, std::string_view inhalt) {
  korvane::test::datei_schreiben(t / "sprachen" / name, inhalt);
}

// French test catalogue: a comma separator, one text with the profil placeholder, and one plural
// text.
const char* FR = R"({"sprache.dezimal": ",", "cli.start": "Sauvegarde « {profil} »…",
  "n": "{n, plural, one {# fichier} other {# fichiers}}"})";

// erste is the candidate tried first and zweite the one tried after it. The tests pass the
// requested language as erste and the system language as zweite.
Sprache mit(const TempOrdner& t, optional<string> erste, optional<string> zweite = nullopt) {
  return Sprache::laden(erste, zweite, t / "sprachen");
}

// No language variable set, for one test; those the test sets are restored too.
struct Umgebung : korvane::test::Umgebung {
  // Clears the four variables systemsprache reads, so each case sees only the variables it sets.
  // The base class restores them afterwards.
  Umgebung() {
    for (const char* n : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) setzen(n, std::nullopt);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// katalog_lesen

TEST(KatalogLesen, ObjectOfStrings) {
  auto k = korvane::katalog_lesen(" \t\r\n{\"a\": \"x\\n\\u00e4\", \"b\": \"\"}\n ");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 2u);
  EXPECT_EQ(k->at("a"), "x\n\xC3\xA4");
  EXPECT_EQ(k->at("b"), "");
  ASSERT_TRUE(korvane::katalog_lesen("{}"));
  EXPECT_TRUE(korvane::katalog_lesen("{}")->empty());
}

// For a repeated key the last value is kept, and size counts distinct keys only.
TEST(KatalogLesen, LaterMemberWins) {
  auto k = korvane::katalog_lesen(R"({"a": "1", "b": "2", "a": "3"})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 2u);
  EXPECT_EQ(k->at("a"), "3");
}

// Only a single JSON object whose members are all strings is accepted. A byte-order mark, trailing
// commas or text, single quotes, invalid UTF-8 and a leading vertical tab, which is not JSON
// whitespace, all make katalog_lesen return no catalogue.
TEST(KatalogLesen, RefusesEverythingElse) {
  const char* faelle[] = {
      "\xEF\xBB\xBF{\"a\": \"x\"}",  // byte-order mark
      "{\"a\": 1}",
      "{\"a\": \"x\", \"b\": null}",
      "{\"a\": true}",
      "{\"a\": [\"x\"]}",
      "{\"a\": {\"b\": \"x\"}}",
      "[\"a\"]",
      "\"a\"",
      "",
      "{\"a\": \"x\"",
      "{\"a\": \"x\",}",
      "{\"a\": \"x\"} x",
      "{\"a\": \"x\"}{}",
      "{'a': 'x'}",
      "{\"a\": \"\xFF\"}",  // invalid UTF-8
      "\v{}",
  };
  for (const char* f : faelle) EXPECT_FALSE(korvane::katalog_lesen(f)) << f;
}

// ---------------------------------------------------------------------------
// Candidates and choice

TEST(Sprachwahl, Candidates) {
  using V = std::vector<string>;
  // Each given value yields its normalised form, with '_' turned into '-' and everything from '.'
  // dropped, then its part before the first '-'. "en" always comes last. Duplicates such as "de",
  // "de" are kept.
  EXPECT_EQ(korvane::sprachkandidaten("de_AT.UTF-8", "fr-FR"), (V{"de-AT", "de", "fr-FR", "fr", "en"}));
  EXPECT_EQ(korvane::sprachkandidaten(nullopt, "de"), (V{"de", "de", "en"}));
  EXPECT_EQ(korvane::sprachkandidaten(nullopt, nullopt), (V{"en"}));
  EXPECT_EQ(korvane::sprachkandidaten("", nullopt), (V{"", "", "en"}));
  EXPECT_EQ(korvane::sprachkandidaten(" DE ", nullopt), (V{" DE ", " DE ", "en"}));  // not trimmed
  // "zh_Hant_TW" becomes "zh-Hant-TW" and then its first part "zh".
  EXPECT_EQ(korvane::sprachkandidaten("zh_Hant_TW", nullopt), (V{"zh-Hant-TW", "zh", "en"}));
}

TEST(Sprachwahl, FirstMatchingCandidateCaseBlind) {
  // Candidates match catalogue codes without regard to case, and the candidate's own spelling is
  // returned, such as "PT-br". Prefixes, longer strings and the empty string never match.
  std::map<string, Katalog> k{{"de", {}}, {"en", {}}, {"pt-BR", {}}};
  EXPECT_EQ(korvane::sprache_waehlen({"xx", "PT-br", "de"}, k), optional<string>("PT-br"));
  EXPECT_EQ(korvane::sprache_waehlen({"", "xx"}, k), nullopt);
  EXPECT_EQ(korvane::sprache_waehlen({"d", "dee"}, k), nullopt);
}

// With no folder only the built-in "de" and "en" exist, and each has 341 entries. French is not
// built in, so "fr" falls through to the next candidate.
TEST(Sprachwahl, BuiltInLanguages) {
  struct Fall {
    optional<string> erste, zweite;
    string code;
  } faelle[] = {
      {"de_AT.UTF-8", nullopt, "de"},
      {"EN", nullopt, "en"},
      {nullopt, "fr-FR", "en"},
      {nullopt, nullopt, "en"},
      {"fr", "de-CH", "de"},
      {"", "de", "de"},
      {"de@euro", nullopt, "en"},  // "de@euro" and its part before '-' are the same; no match
      {"x", "y", "en"},
  };
  for (const auto& f : faelle) {
    const Sprache s = Sprache::laden(f.erste, f.zweite, nullopt);
    EXPECT_EQ(s.code(), f.code) << f.erste.value_or("-") << " " << f.zweite.value_or("-");
    EXPECT_EQ(s.katalog().size(), 341u);
    EXPECT_EQ(s.ersatzkatalog().size(), 341u);
  }
  EXPECT_EQ(Sprache::laden("de", nullopt, nullopt).text("sprache.name"), "Deutsch");
  EXPECT_EQ(Sprache::laden("en", nullopt, nullopt).text("sprache.name"), "English");
  EXPECT_TRUE(Sprache::laden("de", nullopt, nullopt).hat_pluralregeln());
  EXPECT_TRUE(Sprache::laden("en", nullopt, nullopt).hat_pluralregeln());
}

// A folder path that does not exist is skipped silently, and the built-in languages are still
// chosen.
TEST(Sprachwahl, MissingFolderIsNoError) {
  TempOrdner t;
  const Sprache s = Sprache::laden("de", nullopt, t / "gibt-es-nicht");
  EXPECT_EQ(s.code(), "de");
  const Sprache f = Sprache::laden("de", nullopt, t / "datei");
  EXPECT_EQ(f.code(), "de");
}

// ---------------------------------------------------------------------------
// Catalogue files

TEST(Katalogdateien, FileIsChosenWithEnglishFallback) {
  TempOrdner t;
  schreiben(t, "fr.json", FR);
  const Sprache s = mit(t, "fr-CA");
  EXPECT_EQ(s.code(), "fr");
  EXPECT_TRUE(s.hat_pluralregeln());
  EXPECT_EQ(s.text_mit("cli.start", {{"profil", "Photos"}}), "Sauvegarde « Photos »…");
  EXPECT_EQ(s.text("datei.kopiert"), "copied");  // from the English fallback
  EXPECT_EQ(s.ersatzkatalog().size(), 341u);
  // French CLDR rules: 0 and 1 are "one".
  EXPECT_EQ(s.text_mit("n", {{"n", 0}}), "0 fichier");
  EXPECT_EQ(s.text_mit("n", {{"n", 1.5}}), "1,5 fichier");
  EXPECT_EQ(s.text_mit("n", {{"n", 2}}), "2 fichiers");
  // zweite picks it too; the system language comes second.
  EXPECT_EQ(mit(t, nullopt, "fr_FR.UTF-8").code(), "fr");
  EXPECT_EQ(mit(t, "xx", "fr").code(), "fr");
  // erste is tried before zweite, so a built-in "de" in erste beats the French file in zweite.
  EXPECT_EQ(mit(t, "de", "fr").code(), "de");
}

// Any damaged file is skipped as a whole. French then does not exist, and English is chosen with
// its built-in texts.
TEST(Katalogdateien, DamagedFilesArePassedOver) {
  struct Fall {
    const char* name;
    string inhalt;
  } faelle[] = {
      {"BOM", "\xEF\xBB\xBF{\"cli.start\": \"x\"}"},
      {"invalid JSON", "{\"cli.start\": \"x\""},
      {"number value", "{\"cli.start\": \"x\", \"zahl\": 1}"},
      {"invalid UTF-8", "{\"cli.start\": \"x\xC3\"}"},
      {"not an object", "[]"},
      {"empty", ""},
  };
  for (const auto& f : faelle) {
    TempOrdner t;
    schreiben(t, "fr.json", f.inhalt);
    const Sprache s = mit(t, "fr");
    EXPECT_EQ(s.code(), "en") << f.name;
    EXPECT_EQ(s.text("cli.start").substr(0, 8), "Starting") << f.name;
  }
  // A damaged file does not replace the built-in catalogue of its code either.
  TempOrdner t;
  // The damaged de.json is ignored, and the built-in German with all 341 entries stays in use.
  schreiben(t, "de.json", "{\"cli.start\": 7}");
  const Sprache s = mit(t, "de");
  EXPECT_EQ(s.code(), "de");
  EXPECT_EQ(s.katalog().size(), 341u);
}

// Only regular files directly in the folder whose name ends in lowercase ".json" with a non-empty
// stem count, and the stem is used unchanged as the code. "de" and "en" come from the built-ins.
TEST(Katalogdateien, FileNames) {
  TempOrdner t;
  schreiben(t, "fr.JSON", FR);
  schreiben(t, ".json", FR);
  schreiben(t, "fr.json.bak", FR);
  schreiben(t, "frjson", FR);
  schreiben(t, "x.y.json", FR);
  schreiben(t, "pt_BR.json", FR);
  korvane::test::datei_schreiben(t / "sprachen" / "it.json" / "innen.json", FR);  // a folder
  std::filesystem::create_directories(t / "sprachen" / "unter");
  korvane::test::datei_schreiben(t / "sprachen" / "unter" / "es.json", FR);  // no recursion

  const auto kataloge = korvane::kataloge_laden(t / "sprachen");
  std::set<string> codes;
  for (const auto& [c, _] : kataloge) codes.insert(c);
  EXPECT_EQ(codes, (std::set<string>{"de", "en", "pt_BR", "x.y"}));

  // None of these files can be chosen. fr.JSON, it.json (a folder) and unter/es.json were never
  // loaded.
  EXPECT_EQ(mit(t, "fr").code(), "en");
  EXPECT_EQ(mit(t, "it").code(), "en");
  EXPECT_EQ(mit(t, "es").code(), "en");
  EXPECT_EQ(mit(t, "x").code(), "en");  // x.y is stored as x.y, never as x
  EXPECT_EQ(mit(t, "x.y").code(), "en");  // and candidates end before the first '.'
  // "pt_BR" normalises to "pt-BR", which differs from the stored "pt_BR" even without regard to
  // case, so that file is never chosen.
  EXPECT_EQ(mit(t, "pt_BR").code(), "en");
  EXPECT_EQ(mit(t, "pt-BR").code(), "en");
  EXPECT_EQ(mit(t, "pt_BR", "pt_BR.UTF-8").code(), "en");
}

// A symbolic link in the folder that points to a regular file is followed and read like a file.
TEST(Katalogdateien, LinkToAFileIsRead) {
  TempOrdner t;
  korvane::test::datei_schreiben(t / "anderswo.txt", FR);
  std::filesystem::create_directories(t / "sprachen");
  std::filesystem::create_symlink(t / "anderswo.txt", t / "sprachen" / "fr.json");
  EXPECT_EQ(mit(t, "fr").code(), "fr");
}

// A user de.json replaces the built-in German entirely, leaving only its 2 keys. Missing keys, and
// the decimal separator, then come from English.
TEST(Katalogdateien, UserGermanReplacesBuiltInWhole) {
  TempOrdner t;
  schreiben(t, "de.json", R"({"cli.start": "Los: {profil}", "datei.kopiert": "kopiert!"})");
  const Sprache s = mit(t, "de-DE");
  EXPECT_EQ(s.code(), "de");
  EXPECT_EQ(s.katalog().size(), 2u);
  EXPECT_EQ(s.text_mit("cli.start", {{"profil", "P"}}), "Los: P");
  EXPECT_EQ(s.text("datei.kopiert"), "kopiert!");
  EXPECT_EQ(s.text("datei.unveraendert"), "unchanged, not copied again");
  // Without "sprache.dezimal" in the file, the English separator applies.
  EXPECT_EQ(s.zahl("1.5"), "1.5");
  EXPECT_EQ(s.groesse(1536), "1.5 KB");
}

// A user en.json replaces the built-in English both as a choice and as the fallback. A key that is
// found nowhere returns the key itself, and "xx" ends at this file's "cli.start".
TEST(Katalogdateien, UserEnglishIsFallbackAndChoice) {
  TempOrdner t;
  schreiben(t, "en.json", R"({"cli.start": "Go {profil}"})");
  const Sprache en = mit(t, "en");
  EXPECT_EQ(en.code(), "en");
  EXPECT_EQ(en.text_mit("cli.start", {{"profil", "P"}}), "Go P");
  EXPECT_EQ(en.text("datei.kopiert"), "datei.kopiert");
  EXPECT_EQ(en.ersatzkatalog().size(), 1u);
  const Sprache de = mit(t, "de");
  EXPECT_EQ(de.text("datei.kopiert"), "kopiert");
  EXPECT_EQ(de.ersatzkatalog().size(), 1u);
  // With no language found the choice is English, that is the user's file.
  EXPECT_EQ(mit(t, "xx").text("cli.start"), "Go ");
}

// "EN.json" is loaded beside the built-in "en". When matching without regard to case, the code
// first in byte order wins, and 'E' (0x45) sorts before 'e' (0x65).
TEST(Katalogdateien, UpperCaseEnBesideBuiltIn) {
  TempOrdner t;
  schreiben(t, "EN.json", R"({"cli.start": "GO {profil}"})");
  const Sprache s = mit(t, "en");
  EXPECT_EQ(s.code(), "EN");  // "EN" sorts before "en"
  EXPECT_EQ(s.text_mit("cli.start", {{"profil", "P"}}), "GO P");
  EXPECT_EQ(s.text("datei.kopiert"), "copied");  // the fallback stays the built-in English
  EXPECT_EQ(s.ersatzkatalog().size(), 341u);
  EXPECT_TRUE(s.hat_pluralregeln());  // "EN" reads as the identifier en
  EXPECT_EQ(mit(t, nullopt).code(), "EN");  // the last candidate "en" too
}

// The candidate "PT-pt" matches "pt-PT" without regard to case, and code() reports the catalogue's
// own spelling.
TEST(Katalogdateien, ChosenCodeIsSpelledAsTheCatalogue) {
  TempOrdner t;
  schreiben(t, "pt-PT.json", R"({"a": "b"})");
  EXPECT_EQ(mit(t, "PT_pt.UTF-8").code(), "pt-PT");
  // Of two codes equal but for case, the first in byte order wins.
  schreiben(t, "Fr.json", R"({"a": "Fr"})");
  schreiben(t, "fr.json", R"({"a": "fr"})");
  const Sprache s = mit(t, "FR");
  EXPECT_EQ(s.code(), "Fr");
  EXPECT_EQ(s.text("a"), "Fr");
}

// Only some of these codes get plural rules: "fr", "pt-PT", "pt" and "ja". Regions, scripts,
// variants, private-use tags and made-up codes get none.
TEST(Katalogdateien, PluralRulesOnlyForTheExactIdentifier) {
  struct Fall {
    const char* code;
    bool regeln;
  } faelle[] = {
      {"fr", true},        {"pt-PT", true},     {"pt", true},        {"pt-BR", false},
      {"de-DE", false},    {"xx", false},       {"de-Latn", false},  {"en-u-ca-x", false},
      {"en-x-priv", false}, {"e", false},       {"r2", false},       {"ja", true},
      {"sr-Latn", false},  {"zh-yue", false},   {"de-1901", false},  {"x.y", false},
  };
  for (const auto& f : faelle) {
    TempOrdner t;
    schreiben(t, string(f.code) + ".json", R"({"n": "{n, plural, one {one} other {other}}"})");
    const auto kataloge = korvane::kataloge_laden(t / "sprachen");
    ASSERT_TRUE(kataloge.contains(f.code)) << f.code;
    const Sprache s = mit(t, f.code);
    // "x.y" is loaded but can never be chosen, so the checks stop here for it.
    if (string(f.code) == "x.y") continue;  // cannot be chosen at all
    ASSERT_EQ(s.code(), f.code);
    EXPECT_EQ(s.hat_pluralregeln(), f.regeln) << f.code;
    // Without rules "one" is never chosen by category.
    EXPECT_EQ(s.text_mit("n", {{"n", 1}}), f.regeln && string(f.code) != "ja" ? "one" : "other")
        << f.code;
  }
}

// With no folder, user files are never read even if present: "fr" is unavailable and German stays
// the built-in 341.
TEST(Katalogdateien, CallErrorLanguageIgnoresFiles) {
  TempOrdner t;
  schreiben(t, "fr.json", FR);
  schreiben(t, "de.json", R"({"cli.start": "x"})");
  const Sprache s = Sprache::laden(nullopt, "fr", nullopt);
  EXPECT_EQ(s.code(), "en");
  EXPECT_EQ(Sprache::laden(nullopt, "de", nullopt).katalog().size(), 341u);
}

// ---------------------------------------------------------------------------
// Text lookup

TEST(Textsuche, KeyWithoutTextIsTheKey) {
  // A key with no text is returned as it stands, without filling its placeholders, but with
  // invalid bytes repaired. A Meldung carries its key and values into text_mit.
  const Sprache s = Sprache::laden("de", nullopt, nullopt);
  EXPECT_EQ(s.text("gibt.es.nicht"), "gibt.es.nicht");
  EXPECT_EQ(s.text_mit("a.{b}.{c, plural, other {#}}", {{"b", "x"}, {"c", 2}}),
            "a.{b}.{c, plural, other {#}}");
  EXPECT_EQ(s.text(""), "");
  EXPECT_EQ(s.text("k\xFF"), "k\xEF\xBF\xBD");
  EXPECT_EQ(s.text(korvane::Meldung::neu("fehler.unbekannt").mit("details", "boom")),
            "Unerwarteter Fehler: boom");
}

// Values are inserted verbatim in both languages, so the English text keeps "noch nie" and "1,5
// KB". A missing profil prints nothing.
TEST(Textsuche, MessagesInGermanAndEnglish) {
  const Sprache de = Sprache::laden("de", nullopt, nullopt);
  const Sprache en = Sprache::laden("en", nullopt, nullopt);
  struct Fall {
    const char* schluessel;
    Werte werte;
    const char* deutsch;
    const char* englisch;
  } faelle[] = {
      {"cli.start", {{"profil", "Fotos"}}, "Sicherung „Fotos“ wird gestartet…",
       "Starting backup “Fotos”…"},
      {"cli.profil_zeile", {{"profil", "A"}, {"zeit", "noch nie"}}, "A – letzte Sicherung: noch nie",
       "A – last backup: noch nie"},
      {"fehler.schluesseldatei", {{"pfad", "/k"}, {"details", "weg"}},
       "Die Schlüsseldatei „/k“ kann nicht gelesen werden: weg", "The key file “/k” cannot be read: weg"},
      {"cli.start", {}, "Sicherung „“ wird gestartet…", "Starting backup “”…"},
      {"cli.aufruf_ungueltig", {}, "Die Startparameter sind ungültig.",
       "The command line parameters are not valid."},
      {"lauf.summe_fehler", {{"anzahl", 1}}, "1 Fehler", "1 error"},
      {"lauf.summe_fehler", {{"anzahl", 2}}, "2 Fehler", "2 errors"},
      {"lauf.summe_kopiert", {{"anzahl", 1}, {"groesse", "1,5 KB"}}, "1 Datei kopiert (1,5 KB)",
       "1 file copied (1,5 KB)"},
      {"lauf.summe_kopiert", {{"anzahl", 12345}, {"groesse", "2 MB"}},
       "12345 Dateien kopiert (2 MB)", "12345 files copied (2 MB)"},
      {"lauf.ergebnis_teilweise", {{"fehler", 1}},
       "Die Datensicherung wurde durchgeführt, aber 1 Datei konnte nicht gesichert werden.",
       "The backup completed, but 1 file could not be backed up."},
      {"lauf.ergebnis_teilweise", {{"fehler", 3}},
       "Die Datensicherung wurde durchgeführt, aber 3 Dateien konnten nicht gesichert werden.",
       "The backup completed, but 3 files could not be backed up."},
      {"auswahl.zusammenfassung", {{"ordner", 1}, {"dateien", 0}, {"groesse", "0 B"}},
       "1 Ordner, 0 Dateien, 0 B", "1 folder, 0 files, 0 B"},
      {"protokoll.text_kopf", {{"version", "2.0.0"}, {"zeit", "01.03.2024 10:20"}, {"profil", "Fotos"}},
       "KOR_VANE Datensicherung 2.0.0 – Datensicherung vom 01.03.2024 10:20 [Profil: Fotos]",
       "KOR_VANE Backup 2.0.0 – backup of 01.03.2024 10:20 [profile: Fotos]"},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(de.text_mit(f.schluessel, f.werte), f.deutsch) << f.schluessel;
    EXPECT_EQ(en.text_mit(f.schluessel, f.werte), f.englisch) << f.schluessel;
  }
}

TEST(Textsuche, HelpText) {
  for (const char* code : {"de", "en"}) {
    const Sprache s = Sprache::laden(code, nullopt, nullopt);
    const string hilfe = s.text_mit("cli.hilfe", {{"version", "2.0.0"}});
    std::vector<string> zeilen;
    std::size_t anfang = 0;
    for (std::size_t p; (p = hilfe.find('\n', anfang)) != string::npos; anfang = p + 1)
      zeilen.push_back(hilfe.substr(anfang, p - anfang));
    zeilen.push_back(hilfe.substr(anfang));
    // The help has exactly 26 lines and no trailing newline. No '{' may remain, so every
    // placeholder has been replaced.
    ASSERT_EQ(zeilen.size(), 26u) << code;
    EXPECT_NE(hilfe.back(), '\n');
    EXPECT_EQ(zeilen[0], string(code) == "de" ? "KOR_VANE Datensicherung 2.0.0 – Kommandozeile"
                                              : "KOR_VANE Backup 2.0.0 – command line");
    EXPECT_EQ(zeilen[1], "");
    EXPECT_EQ(zeilen[25], string(code) == "de"
                              ? "Rückgabewerte: 0 erfolgreich, 1 mit Fehlern, 2 falscher Aufruf, "
                                "3 abgebrochen, 4 fehlgeschlagen"
                              : "Exit codes: 0 successful, 1 with errors, 2 invalid call, 3 "
                                "cancelled, 4 failed");
    EXPECT_EQ(hilfe.find('{'), string::npos);
  }
}

// ---------------------------------------------------------------------------
// The built-in catalogues

TEST(EingebauteKataloge, SameKeysAndArguments) {
  // The raw table must parse into two catalogues with 341 keys each. Every German key must exist
  // in English with the same placeholder names, which with equal sizes makes the key sets
  // identical.
  const auto& tabelle = korvane::sprache_intern::EINGEBAUTE_KATALOGE;
  ASSERT_EQ(tabelle[0].first, "de");
  ASSERT_EQ(tabelle[1].first, "en");
  const auto de = korvane::katalog_lesen(tabelle[0].second);
  const auto en = korvane::katalog_lesen(tabelle[1].second);
  ASSERT_TRUE(de);
  ASSERT_TRUE(en);
  EXPECT_EQ(de->size(), 341u);
  EXPECT_EQ(en->size(), 341u);
  std::size_t verglichen = 0;
  for (const auto& [schluessel, text] : *de) {
    const auto it = en->find(schluessel);
    ASSERT_NE(it, en->end()) << schluessel;
    EXPECT_EQ(korvane::argumentnamen(text), korvane::argumentnamen(it->second)) << schluessel;
    ++verglichen;
  }
  EXPECT_EQ(verglichen, 341u);
  EXPECT_EQ(de->at("sprache.name"), "Deutsch");
  EXPECT_EQ(en->at("sprache.name"), "English");
}

TEST(EingebauteKataloge, LookedUpKeysWithTheirArguments) {
  const struct {
    const char* schluessel;
    std::set<string> argumente;
  } tabelle[] = {
      {"sprache.dezimal", {}},
      {"sprache.datum_zeit", {}},
      {"allgemein.nie", {}},
      {"auswahl.zusammenfassung", {"dateien", "groesse", "ordner"}},
      {"cli.profile_keine", {}},
      {"cli.profil_zeile", {"profil", "zeit"}},
      {"cli.start_wiederherstellung", {"profil"}},
      {"cli.start", {"profil"}},
      {"cli.pruefung_ok", {"profil", "zusammenfassung"}},
      {"cli.aufruf_ungueltig", {}},
      {"cli.hilfe_hinweis", {}},
      {"cli.protokoll_keins", {"profil"}},
      {"cli.hilfe", {"version"}},
      {"cli.verbindung_ok", {"profil"}},
      {"cli.fingerabdruck", {"fingerabdruck"}},
      {"cli.anmelden_adresse", {}},
      {"cli.anmelden_ok", {"profil"}},
      {"cli.anmelden_nicht_noetig", {"profil"}},
      {"datei.kopiert", {}},
      {"datei.unveraendert", {}},
      {"datei.vorhanden", {}},
      {"datei.geloescht", {}},
      {"datei.quelle_fehlt", {}},
      {"datei.verknuepfung", {}},
      {"datei.gesperrt", {}},
      {"datei.kein_zugriff", {}},
      {"datei.archiv_pfad_unzulaessig", {}},
      {"datei.nicht_zuzuordnen", {}},
      {"datei.pfad_zu_lang", {}},
      {"datei.pruefung_fehlgeschlagen", {}},
      {"datei.fehler_unbekannt", {"details"}},
      {"datei.groesse_weicht_ab", {}},
      {"datei.name_mehrfach", {"name"}},
      {"datei.name_nicht_speicherbar", {}},
      {"datei.name_doppelt_im_ziel", {"pfad"}},
      {"fehler.profil_nicht_gefunden", {"profil"}},
      {"fehler.profil_zu_neu", {"profil"}},
      {"fehler.profil_beschaedigt", {"datei"}},
      {"fehler.pfad_nicht_absolut", {"pfad"}},
      {"fehler.keine_auswahl", {}},
      {"fehler.keine_dateien", {}},
      {"fehler.ziel_ungueltig", {}},
      {"fehler.ziel_fehlt", {"pfad"}},
      {"fehler.ziel_nicht_beschreibbar", {"pfad"}},
      {"fehler.nach_im_ziel", {"pfad"}},
      {"fehler.ziel_in_quelle", {"pfad"}},
      {"fehler.quelle_im_ziel", {"pfad"}},
      {"fehler.ziel_verloren", {"pfad"}},
      {"fehler.ziel_voll", {"pfad"}},
      {"fehler.ziel_verbirgt_namen", {"pfad"}},
      {"fehler.ablage_namensgleich", {"name"}},
      {"fehler.temp_gleich_ziel", {"pfad"}},
      {"fehler.temp_ungueltig", {"pfad"}},
      {"fehler.passwort_leer", {}},
      {"fehler.schluesselbund", {"details"}},
      {"fehler.zielart_unbekannt", {"art"}},
      {"fehler.verbindung_unvollstaendig", {"feld"}},
      {"fehler.zugangsdaten_fehlen", {"profil"}},
      {"fehler.ziel_nicht_erreichbar", {"details"}},
      {"fehler.cloud_nicht_eingerichtet", {"dienst"}},
      {"fehler.serverschluessel_geaendert", {"fingerabdruck", "rechner"}},
      {"fehler.schluesseldatei", {"details", "pfad"}},
      {"fehler.anmeldung_abgelehnt", {"benutzer"}},
      {"fehler.anmeldung", {"details", "dienst"}},
      {"fehler.anmeldung_abgebrochen", {}},
      {"fehler.anmeldung_zeit", {"dienst"}},
      {"fehler.passwort_falsch", {"pfad"}},
      {"fehler.keine_sicherung", {"pfad"}},
      {"fehler.passwort_fehlt", {"profil"}},
      {"fehler.lauf_aktiv", {}},
      {"fehler.laufsperre", {"pfad", "details"}},
      {"fehler.rueckfrage_nicht_moeglich", {"profil"}},
      {"fehler.einstellungen_beschaedigt", {}},
      {"fehler.unbekannt", {"details"}},
      {"lauf.ergebnis_erfolg", {}},
      {"lauf.ergebnis_teilweise", {"fehler"}},
      {"lauf.ergebnis_fehlgeschlagen", {}},
      {"lauf.ergebnis_abgebrochen", {}},
      {"lauf.summe_kopiert", {"anzahl", "groesse"}},
      {"lauf.summe_unveraendert", {"anzahl"}},
      {"lauf.summe_vorhanden", {"anzahl"}},
      {"lauf.summe_geloescht", {"anzahl"}},
      {"lauf.summe_fehler", {"anzahl"}},
      {"wiederherstellung.ergebnis_erfolg", {}},
      {"wiederherstellung.ergebnis_teilweise", {"fehler"}},
      {"wiederherstellung.ergebnis_fehlgeschlagen", {}},
      {"wiederherstellung.ergebnis_abgebrochen", {}},
      {"wiederherstellung.summe_kopiert", {"anzahl", "groesse"}},
      {"wiederherstellung.summe_vorhanden", {"anzahl"}},
      {"protokoll.ergebnis_erfolg", {}},
      {"protokoll.ergebnis_teilweise", {}},
      {"protokoll.ergebnis_fehlgeschlagen", {}},
      {"protokoll.ergebnis_abgebrochen", {}},
      {"protokoll.text_kopf", {"profil", "version", "zeit"}},
      {"protokoll.text_kopf_wiederherstellung", {"profil", "version", "zeit"}},
      {"protokoll.text_ende", {"ergebnis"}},
  };
  // The row count is asserted, so adding or dropping a row without updating 96 fails here.
  ASSERT_EQ(std::size(tabelle), 96u);
  const Sprache de = Sprache::laden("de", nullopt, nullopt);
  const Sprache en = Sprache::laden("en", nullopt, nullopt);
  // Each listed key must exist in both built-in catalogues and use exactly the listed placeholder
  // names, no more and no fewer.
  for (const auto& z : tabelle) {
    ASSERT_TRUE(de.katalog().contains(z.schluessel)) << z.schluessel;
    ASSERT_TRUE(en.katalog().contains(z.schluessel)) << z.schluessel;
    EXPECT_EQ(korvane::argumentnamen(de.katalog().at(z.schluessel)), z.argumente) << z.schluessel;
    EXPECT_EQ(korvane::argumentnamen(en.katalog().at(z.schluessel)), z.argumente) << z.schluessel;
  }
  EXPECT_EQ(de.text("sprache.dezimal"), ",");
  EXPECT_EQ(en.text("sprache.datum_zeit"), "%Y-%m-%d %H:%M");
}

TEST(EingebauteKataloge, ArgumentNames) {
  using S = std::set<string>;
  // argumentnamen collects trimmed names of plain, select and plural placeholders at any depth. A
  // stray '}' outside any placeholder adds nothing.
  EXPECT_EQ(korvane::argumentnamen("a {x} b { y } {z, select, a {w}}"), (S{"x", "y", "z"}));
  EXPECT_EQ(korvane::argumentnamen("{n, plural, one {{a}} other {{b} {c, plural, other {{d}}}}}"),
            (S{"n", "a", "b", "c", "d"}));
  EXPECT_EQ(korvane::argumentnamen("kein Platzhalter }"), S{});
}

// ---------------------------------------------------------------------------
// System language

TEST(Systemsprache, FromTheEnvironment) {
  // Per these cases, LANGUAGE is read before LC_ALL, LC_ALL before LC_MESSAGES, and LC_MESSAGES
  // before LANG, with empty values skipped. C and POSIX, with or without an encoding, give no
  // language. "@" modifiers and encodings are dropped.
  struct Fall {
    std::map<string, string> umgebung;
    optional<string> ergebnis;
  } faelle[] = {
      {{}, nullopt},
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
      {{{"LANG", "de_DE.UTF-8@euro"}}, "de-DE"},
      {{{"LANG", "de_DE@euro"}}, "de-DE"},
      {{{"LANG", "fr"}}, "fr"},
      {{{"LANG", "C"}}, nullopt},
      {{{"LANG", "C.UTF-8"}}, nullopt},
      {{{"LANG", "POSIX"}}, nullopt},
      {{{"LANG", ""}}, nullopt},
      {{{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, "fr-FR"},
      {{{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "it_IT"}}, "it-IT"},
      {{{"LANG", "de_DE"}, {"LC_ALL", ""}}, "de-DE"},
      {{{"LANG", "de_DE"}, {"LC_ALL", "C"}}, nullopt},
      {{{"LANG", "de_DE"}, {"LANGUAGE", "pt_BR:pt:en"}}, "pt-BR"},
      {{{"LANG", "de_DE"}, {"LANGUAGE", ""}}, "de-DE"},
      {{{"LANG", "de_DE"}, {"LANGUAGE", ":fr"}}, "de-DE"},
      {{{"LANGUAGE", "sr_RS@latin"}}, "sr-RS"},
  };
  for (const auto& f : faelle) {
    // A fresh Umgebung per case clears the variables again and restores them when it goes out of
    // scope before the next case.
    Umgebung u;
    string beschreibung;
    for (const auto& [n, w] : f.umgebung) {
      u.setzen(n, w);
      beschreibung += n + "=" + w + " ";
    }
    EXPECT_EQ(korvane::systemsprache(), f.ergebnis) << beschreibung;
  }
}

TEST(Systemsprache, ChoosesTheLanguage) {
  Umgebung u;
  u.setzen("LANG", "de_AT.UTF-8");
  // The system language goes in as zweite. "de_AT.UTF-8" reaches the built-in "de", while
  // "C.UTF-8" gives no language, so English is chosen.
  EXPECT_EQ(Sprache::laden(nullopt, korvane::systemsprache(), nullopt).code(), "de");
  u.setzen("LANG", "C.UTF-8");
  EXPECT_EQ(Sprache::laden(nullopt, korvane::systemsprache(), nullopt).code(), "en");
}
