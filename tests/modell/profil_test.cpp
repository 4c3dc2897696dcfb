/*
 * Tests the profile model: profil_aus_json reads a strict JSON text into Profil, profil_als_json
 * writes it back in a fixed indented form, and profil_als_wert gives the same data as a JSON
 * value. The written form lists the known members in a set order and leaves out an empty
 * verbindung. Reading rejects repeated known keys, wrong types or enumeration names, malformed
 * numbers and 128 levels of nesting. Unknown keys are kept at the top, in ziel and in
 * komprimieren, but dropped inside zeitplan. Writing, reading and writing again must give
 * identical bytes.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "korvane/json.hpp"
#include "korvane/modell/profil.hpp"

namespace korvane {
namespace {

// The exact text written for a default Profil: two-space indent, no trailing newline, null for
// unset optional members.
const char* const STANDARDTEXT = R"({
  "schema": 1,
  "id": "",
  "name": "",
  "quellen": [],
  "filter": [],
  "ziel": {
    "art": "ordner",
    "pfad": "",
    "ablage": "ordnername"
  },
  "komprimieren": {
    "aktiv": false,
    "archivname": null,
    "passwort_gesetzt": false
  },
  "ueberschreiben": "immer",
  "leere_ordner": true,
  "loeschen_im_ziel": false,
  "inkrementell": false,
  "pruefen": false,
  "letzte_sicherung": null,
  "letztes_ergebnis": null,
  "zeitplan": null
})";

// A profile whose unknown member `tief` brings the text to `tiefe` levels.
std::string verschachtelt(int tiefe) {
  // Same layout as in the settings tests: the profile object is level 1, and the tiefe - 1 bracket
  // pairs add the rest.
  return "{\"tief\": " + std::string(tiefe - 1, '[') + std::string(tiefe - 1, ']') + "}";
}

TEST(Profil, LeeresObjektGibtStandardprofil) {
  auto p = profil_aus_json("{}\n");
  ASSERT_TRUE(p.has_value());
  // An empty object must equal a default-constructed Profil, and writing it must give
  // STANDARDTEXT.
  EXPECT_EQ(*p, Profil{});
  EXPECT_EQ(p->ziel.art, "ordner");
  EXPECT_EQ(p->ueberschreiben, Ueberschreiben::immer);
  EXPECT_TRUE(p->leere_ordner);
  EXPECT_EQ(profil_als_json(*p), STANDARDTEXT);
}

TEST(Profil, Schreibform) {
  Profil p;
  p.id = "buero";
  p.name = "Büro \"A\"\\\b\f\n\r\t\x01\x1f\x7f/";
  p.quellen = {"/home/a", "/etc"};
  p.ziel.art = "sftp";
  p.ziel.ablage = Ablage::voller_pfad;
  // verbindung is written with sorted keys, adresse before port, whatever the insertion order.
  p.ziel.verbindung["port"] = 22;
  p.ziel.verbindung["adresse"] = "host";
  p.ziel.zusatzfelder["z"] = nlohmann::json::object();
  p.komprimieren.archivname = "arch";
  p.ueberschreiben = Ueberschreiben::nie;
  p.letztes_ergebnis = "erfolg";
  // Weekday numbers are bytes, so 255 is valid.
  p.zeitplan = Zeitplan{Zeitplanart::woechentlich, "07:30", {1, 255}};
  p.zusatzfelder["b"] = nlohmann::json::array();
  // Kept members a and b come after zeitplan, sorted, and nested keys are sorted too.
  p.zusatzfelder["a"] = {{"y", 1}, {"x", nullptr}};
  // A kept key that names a member is never written twice.
  p.zusatzfelder["name"] = "doppelt";
  EXPECT_EQ(profil_als_json(p), R"({
  "schema": 1,
  "id": "buero",
  "name": "Büro \"A\"\\\b\f\n\r\t\u0001\u001f)"
                                "\x7f"
                                R"(/",
  "quellen": [
    "/home/a",
    "/etc"
  ],
  "filter": [],
  "ziel": {
    "art": "sftp",
    "pfad": "",
    "ablage": "voller_pfad",
    "verbindung": {
      "adresse": "host",
      "port": 22
    },
    "z": {}
  },
  "komprimieren": {
    "aktiv": false,
    "archivname": "arch",
    "passwort_gesetzt": false
  },
  "ueberschreiben": "nie",
  "leere_ordner": true,
  "loeschen_im_ziel": false,
  "inkrementell": false,
  "pruefen": false,
  "letzte_sicherung": null,
  "letztes_ergebnis": "erfolg",
  "zeitplan": {
    "art": "woechentlich",
    "uhrzeit": "07:30",
    "wochentage": [
      1,
      255
    ]
  },
  "a": {
    "x": null,
    "y": 1
  },
  "b": []
})");
  // The default profile holds no text with spaces, so the compact form of the value must contain
  // no space at all.
  EXPECT_EQ(json::kompakt(profil_als_wert(Profil{})).find(' '), std::string::npos);
}

TEST(Profil, GueltigeTexte) {
  struct Fall {
    const char* name;
    std::string text;
    std::function<void(const Profil&)> pruefen;
  };
  const Fall faelle[] = {
      {"zeitplan null and absent mean none", R"({"zeitplan": null})",
       [](const Profil& p) { EXPECT_FALSE(p.zeitplan); }},
      {"zeitplan without wochentage, unknown member dropped",
       R"({"zeitplan": {"art": "taeglich", "uhrzeit": "12:00", "x": 1}})",
       [](const Profil& p) {
         ASSERT_TRUE(p.zeitplan);
         EXPECT_EQ(p.zeitplan->art, Zeitplanart::taeglich);
         // Without wochentage the list is empty, and the unknown member x is dropped rather than
         // kept.
         EXPECT_TRUE(p.zeitplan->wochentage.empty());
       }},
      {"weekdays 0 and 255", R"({"zeitplan": {"art": "woechentlich", "uhrzeit": "", "wochentage": [0, 255]}})",
       [](const Profil& p) { EXPECT_EQ(p.zeitplan->wochentage, (std::vector<std::uint8_t>{0, 255})); }},
      {"unknown key twice keeps the last", R"({"x": 1, "x": {"b": 2}})",
       [](const Profil& p) { EXPECT_EQ(p.zusatzfelder.at("x"), nlohmann::json({{"b", 2}})); }},
      {"Name with capital is unknown", R"({"Name": "a", "name": "b"})",
       [](const Profil& p) {
         EXPECT_EQ(p.name, "b");
         EXPECT_EQ(p.zusatzfelder.at("Name"), "a");
       }},
      {"escaped key is the known key", R"({"n\u0061me": "b"})",
       [](const Profil& p) {
         EXPECT_EQ(p.name, "b");
         EXPECT_TRUE(p.zusatzfelder.empty());
       }},
      {"empty verbindung", R"({"ziel": {"verbindung": {}}})",
       [](const Profil& p) {
         EXPECT_TRUE(p.ziel.verbindung.empty());
         // An empty verbindung is left out of the written text.
         EXPECT_EQ(profil_als_json(p).find("verbindung"), std::string::npos);
       }},
      {"schema largest u32", R"({"schema": 4294967295})",
       [](const Profil& p) { EXPECT_EQ(p.schema, 4294967295u); }},
      {"every enumeration value",
       R"({"ueberschreiben": "fragen", "ziel": {"ablage": "voller_pfad", "art": "beliebig"}})",
       [](const Profil& p) {
         EXPECT_EQ(p.ueberschreiben, Ueberschreiben::fragen);
         EXPECT_EQ(p.ziel.ablage, Ablage::voller_pfad);
         // ziel.art takes any string; it is not an enumeration.
         EXPECT_EQ(p.ziel.art, "beliebig");
       }},
      {"unknown members at three levels",
       R"({"ziel": {"k": [1]}, "komprimieren": {"k": true, "aktiv": true}, "k": null})",
       [](const Profil& p) {
         EXPECT_EQ(p.ziel.zusatzfelder.at("k"), nlohmann::json::array({1}));
         EXPECT_EQ(p.komprimieren.zusatzfelder.at("k"), true);
         EXPECT_TRUE(p.komprimieren.aktiv);
         // A null unknown value is kept too, not dropped.
         EXPECT_TRUE(p.zusatzfelder.at("k").is_null());
       }},
      {"127 levels", verschachtelt(127), [](const Profil& p) {
         EXPECT_EQ(p.zusatzfelder.size(), 1u);
         // The 127-level text also survives writing and reading back.
         EXPECT_TRUE(profil_aus_json(profil_als_json(p)).has_value());
       }},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    auto p = profil_aus_json(f.text);
    ASSERT_TRUE(p.has_value());
    f.pruefen(*p);
  }
}

TEST(Profil, AbgewieseneTexte) {
  // Each text must fail to read as a whole: syntax errors, known keys repeated at any level, null
  // or a wrong type for known members, case variants of enumeration names, weekdays outside 0 to
  // 255 or not integers, and schema written with a point, an exponent, a minus sign or as text.
  const std::pair<const char*, std::string> faelle[] = {
      {"top-level array", "[]"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"second value", "{} {}"},
      {"trailing comma", R"({"name": "a",})"},
      {"single quotes", "{'name': 'a'}"},
      {"raw control character", "{\"name\": \"a\nb\"}"},
      {"name twice", R"({"name": "a", "name": "b"})"},
      {"name twice, once escaped", R"({"name": "a", "n\u0061me": "b"})"},
      {"ziel.art twice", R"({"ziel": {"art": "a", "art": "b"}})"},
      {"komprimieren.aktiv twice", R"({"komprimieren": {"aktiv": true, "aktiv": true}})"},
      {"zeitplan.art twice", R"({"zeitplan": {"art": "taeglich", "art": "taeglich", "uhrzeit": ""}})"},
      {"leere_ordner null", R"({"leere_ordner": null})"},
      {"quellen null", R"({"quellen": null})"},
      {"quellen with a number", R"({"quellen": ["a", 1]})"},
      {"name null", R"({"name": null})"},
      {"id a number", R"({"id": 5})"},
      {"boolean as text", R"({"pruefen": "true"})"},
      {"ueberschreiben Nie", R"({"ueberschreiben": "Nie"})"},
      {"ueberschreiben object", R"({"ueberschreiben": {}})"},
      {"ueberschreiben number", R"({"ueberschreiben": 1})"},
      {"ablage unknown", R"({"ziel": {"ablage": "voll"}})"},
      {"ziel null", R"({"ziel": null})"},
      {"komprimieren array", R"({"komprimieren": []})"},
      {"verbindung null", R"({"ziel": {"verbindung": null}})"},
      {"verbindung array", R"({"ziel": {"verbindung": []}})"},
      {"archivname number", R"({"komprimieren": {"archivname": 1}})"},
      {"zeitplan without art", R"({"zeitplan": {"uhrzeit": "07:00"}})"},
      {"zeitplan without uhrzeit", R"({"zeitplan": {"art": "taeglich"}})"},
      {"zeitplan art unknown", R"({"zeitplan": {"art": "monatlich", "uhrzeit": ""}})"},
      {"zeitplan an array", R"({"zeitplan": []})"},
      {"weekday 256", R"({"zeitplan": {"art": "taeglich", "uhrzeit": "", "wochentage": [256]}})"},
      {"weekday -1", R"({"zeitplan": {"art": "taeglich", "uhrzeit": "", "wochentage": [-1]}})"},
      {"weekday 1.0", R"({"zeitplan": {"art": "taeglich", "uhrzeit": "", "wochentage": [1.0]}})"},
      {"schema above u32", R"({"schema": 4294967296})"},
      {"schema with point", R"({"schema": 1.0})"},
      {"schema with exponent", R"({"schema": 1e0})"},
      {"schema negative zero", R"({"schema": -0})"},
      {"schema as text", R"({"schema": "1"})"},
      {"128 levels", verschachtelt(128)},
      {"128 levels inside ziel", R"({"ziel": {"t": )" + std::string(126, '[') + std::string(126, ']') + "}}"},
  };
  for (const auto& [name, text] : faelle) EXPECT_FALSE(profil_aus_json(text)) << name;
}

TEST(Profil, SchreibenLesenSchreibenIstBytegleich) {
  // Mixes escapes, non-ASCII and astral characters, integers beyond the 64-bit range, large
  // doubles, negative zero and a duplicate key, so the first write has to settle all of them.
  const std::string text = R"({
    "name": "Bü\u00e4ro \"x\" \t\u0001 ✓ 𝄞", "id": "innen", "schema": 4294967295,
    "quellen": ["/home/ä", "C:\\x"], "filter": ["*.txt", "a?b"],
    "ziel": {"verbindung": {"port": 22, "adresse": "h", "z": {"b": [1, 2.5, {"y": null, "x": true}]},
                            "groß": 18446744073709551615},
             "art": "sftp", "pfad": "/p", "ablage": "voller_pfad",
             "zz": -9223372036854775808, "aa": 123456789012345678901234567890, "mm": 1.5e300},
    "komprimieren": {"aktiv": true, "archivname": "Archiv ✓", "passwort_gesetzt": true,
                     "extra": {"tief": [[[]]], "leer": {}}, "bruch": 0.1, "null": -0.0, "e": 1E5},
    "zeitplan": {"art": "woechentlich", "uhrzeit": "07:30", "wochentage": [0, 6, 255], "unbekannt": 1},
    "letzte_sicherung": "2024-05-01T10:00:00+02:00", "letztes_ergebnis": null,
    "zusatz": {"b": 1, "a": []}, "Name": "gross", "dup": 1, "dup": 2, "\u00fc": "ü-Schlüssel",
    "ctrl": "\u0000\u001f\u007f/\u2028", "neg": -0
  })";
  auto p1 = profil_aus_json(text);
  ASSERT_TRUE(p1.has_value());
  // The first write normalises; from then on the text must stay fixed.
  const std::string t1 = profil_als_json(*p1);
  auto p2 = profil_aus_json(t1);
  ASSERT_TRUE(p2.has_value());
  // Reading the normalised text gives an equal model, and writing it again gives the same bytes.
  EXPECT_EQ(*p1, *p2);
  EXPECT_EQ(profil_als_json(*p2), t1);

  // What normalising does: the id read from the text is kept by the model,
  // the repeated unknown key keeps its last value, unknown schedule keys go.
  EXPECT_EQ(p1->id, "innen");
  EXPECT_EQ(p1->zusatzfelder.at("dup"), 2);
  EXPECT_EQ(t1.find("unbekannt"), std::string::npos);
  EXPECT_NE(t1.find("\"ctrl\": \"\\u0000\\u001f\x7f/\u2028\""), std::string::npos);
  // The unsigned 64-bit maximum and the signed 64-bit minimum are written back exactly.
  EXPECT_NE(t1.find("\"groß\": 18446744073709551615"), std::string::npos);
  EXPECT_NE(t1.find("\"zz\": -9223372036854775808"), std::string::npos);
  // Kept members follow the named ones, in byte order of their keys.
  const auto pos = [&](const char* k) { return t1.find(std::string("\n  \"") + k + "\""); };
  // In byte order uppercase N comes before lowercase keys, and the two-byte ü comes after all
  // ASCII keys.
  EXPECT_LT(pos("zeitplan"), pos("Name"));
  EXPECT_LT(pos("Name"), pos("ctrl"));
  EXPECT_LT(pos("ctrl"), pos("dup"));
  EXPECT_LT(pos("neg"), pos("zusatz"));
  EXPECT_LT(pos("zusatz"), pos("\u00fc"));
  // The text ends with the closing brace and no newline.
  EXPECT_EQ(t1.back(), '}');
}

TEST(Profil, NamenDerAufzaehlungen) {
  // name_von gives the same strings that the reader accepts and the writer emits.
  EXPECT_EQ(name_von(Ueberschreiben::immer), "immer");
  EXPECT_EQ(name_von(Ueberschreiben::fragen), "fragen");
  EXPECT_EQ(name_von(Ueberschreiben::nie), "nie");
  EXPECT_EQ(name_von(Ablage::ordnername), "ordnername");
  EXPECT_EQ(name_von(Ablage::voller_pfad), "voller_pfad");
  EXPECT_EQ(name_von(Zeitplanart::taeglich), "taeglich");
  EXPECT_EQ(name_von(Zeitplanart::woechentlich), "woechentlich");
}

}  // namespace
}  // namespace korvane
