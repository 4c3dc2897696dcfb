// Target kinds and their connection fields, judged without contacting anything.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "korvane/fern/zielangaben.hpp"

namespace {

using korvane::Zusatzfelder;
using nlohmann::json;

// Copies each top-level member of a JSON object into a Zusatzfelder under the same key, so a whole
// case can be written as one JSON literal; an empty object gives an empty set of fields.
Zusatzfelder felder(const json& objekt) {
  Zusatzfelder f;
  for (const auto& [k, v] : objekt.items()) f.emplace(k, v);
  return f;
}

TEST(Zielangaben, ConnectionField) {
  // The fields cover padded and blank strings, zero, negative, fractional and whole-valued
  // numbers, a boolean, null, an array, an object, a capitalised key and text framed by non-ASCII
  // spaces.
  const Zusatzfelder v = felder(json::parse(R"({
    "adresse": "  sftp.example.org \t", "leer": "   ", "port": 2222, "null_port": 0,
    "negativ": -1, "bruch": 22.5, "ganz_als_bruch": 22.0, "wahr": true, "nichts": null,
    "liste": ["a"], "objekt": {"a": 1}, "Gross": "x", "umlaut": "\u00a0Düsseldorf\u3000"
  })"));
  const struct {
    std::string schluessel;
    std::optional<std::string> wert;
  } faelle[] = {
      {"adresse", "sftp.example.org"},
      {"leer", std::nullopt},
      {"port", "2222"},
      {"null_port", "0"},
      {"negativ", std::nullopt},
      {"bruch", std::nullopt},
      {"ganz_als_bruch", "22"},
      {"wahr", std::nullopt},
      {"nichts", std::nullopt},
      {"liste", std::nullopt},
      {"objekt", std::nullopt},
      {"fehlt", std::nullopt},
      {"gross", std::nullopt},  // keys are exact
      {"Gross", "x"},
      {"umlaut", "Düsseldorf"},  // Unicode white space is trimmed too
  };
  // Each expected value is an optional string: here 2222 reads as "2222" and 22.0 as "22", while
  // -1, 22.5, true, null, arrays, objects and absent keys read as none.
  for (const auto& f : faelle) EXPECT_EQ(korvane::verbindungsfeld(v, f.schluessel), f.wert) << f.schluessel;
}

TEST(Zielangaben, KindAndRequiredFields) {
  const struct {
    std::string art;
    json verbindung;
    // Each case also gives the one argument name and value that the error must carry.
    std::string schluessel;  // empty = accepted
    std::string argument, wert;
  } faelle[] = {
      {"ordner", json::object(), "", "", ""},
      {"dropbox", json::object(), "", "", ""},
      {"onedrive", json::object(), "", "", ""},
      {"googledrive", json::object(), "", "", ""},
      {"SFTP", {{"adresse", "h"}, {"benutzer", "u"}}, "fehler.zielart_unbekannt", "art", "SFTP"},
      {"ftp", json::object(), "fehler.zielart_unbekannt", "art", "ftp"},
      {"", json::object(), "fehler.zielart_unbekannt", "art", ""},
      {"s3", json::object(), "fehler.verbindung_unvollstaendig", "feld", "bucket"},
      {"s3", {{"bucket", "   "}, {"zugriffsschluessel", "k"}}, "fehler.verbindung_unvollstaendig", "feld", "bucket"},
      {"s3", {{"bucket", "b"}}, "fehler.verbindung_unvollstaendig", "feld", "zugriffsschluessel"},
      {"s3", {{"bucket", "b"}, {"zugriffsschluessel", 5}}, "", "", ""},
      {"sftp", {{"benutzer", "u"}}, "fehler.verbindung_unvollstaendig", "feld", "adresse"},
      {"sftp", {{"adresse", "h"}, {"benutzer", nullptr}}, "fehler.verbindung_unvollstaendig", "feld", "benutzer"},
      {"sftp", json::object(), "fehler.verbindung_unvollstaendig", "feld", "adresse"},
      {"sftp", {{"adresse", "h"}, {"benutzer", "u"}, {"port", -1}}, "", "", ""},
      {"webdav", json::object(), "fehler.verbindung_unvollstaendig", "feld", "adresse"},
      {"webdav", {{"adresse", "  https://dav.example.org/x"}}, "", "", ""},
      {"webdav", {{"adresse", "http://dav.example.org"}}, "", "", ""},
      {"webdav", {{"adresse", "HTTPS://dav.example.org"}}, "fehler.verbindung_unvollstaendig", "feld", "adresse"},
      {"webdav", {{"adresse", "ftp://dav.example.org"}}, "fehler.verbindung_unvollstaendig", "feld", "adresse"},
      {"webdav", {{"adresse", "dav.example.org"}}, "fehler.verbindung_unvollstaendig", "feld", "adresse"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.art + " " + f.verbindung.dump());
    korvane::Ziel ziel;
    ziel.art = f.art;
    ziel.verbindung = felder(f.verbindung);
    const auto r = korvane::zielangaben_pruefen(ziel);
    if (f.schluessel.empty()) {
      // The streamed r.error() is only evaluated when the expectation fails, that is when r holds
      // an error.
      EXPECT_TRUE(r.has_value()) << r.error().schluessel;
      continue;
    }
    // ASSERT ends the test here, so r.error() below is never read from a result that holds a
    // value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().schluessel, f.schluessel);
    // Werte is compared whole, so an error with any extra argument fails as well.
    EXPECT_EQ(r.error().werte, (korvane::Werte{{f.argument, f.wert}}));
  }
}

TEST(Zielangaben, SftpZugang) {
  // Builds an sftp target from connection fields given as JSON and an optional path.
  auto ziel = [](nlohmann::json verbindung, std::string pfad = "") {
    korvane::Ziel z;
    z.art = "sftp";
    z.pfad = std::move(pfad);
    for (auto& [k, v] : verbindung.items()) z.verbindung[k] = v;
    return z;
  };
  const nlohmann::json basis = {{"adresse", " host "}, {"benutzer", "anna"}};
  // Returns basis with the given fields added or replaced, leaving basis itself unchanged.
  auto mit = [&](nlohmann::json extra) {
    auto j = basis;
    j.update(extra);
    return j;
  };
  struct Fall {
    nlohmann::json port;
    std::optional<std::uint16_t> erwartet;  // none: the port is refused
  };
  // Expected: no port gives 22, and 22.5, -1 and true give 22 as well. Strings must be whole
  // decimal numbers from 0 to 65535, with an optional plus sign; "65536", "-1", "+", "22a" and an
  // overlong number are refused.
  for (const auto& f : std::vector<Fall>{{nullptr, 22},   {"+2222", 2222}, {"65535", 65535}, {"0", 0},
                                         {2222, 2222},    {22.5, 22},      {-1, 22},         {true, 22},
                                         {"65536", {}},   {"-1", {}},      {"+", {}},        {"22a", {}},
                                         {"99999999999999999999", {}}}) {
    SCOPED_TRACE(f.port.dump());
    // A null in the table stands for leaving the port field out entirely.
    auto j = f.port.is_null() ? basis : mit({{"port", f.port}});
    auto r = korvane::sftp_zugang_lesen(ziel(j), std::nullopt);
    if (f.erwartet) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->port, *f.erwartet);
    } else {
      ASSERT_FALSE(r);
      // The error must be exactly this message with feld=port and nothing else.
      EXPECT_EQ(r.error(), korvane::Meldung::neu("fehler.verbindung_unvollstaendig").mit("feld", "port"));
    }
  }
  // The port is looked at before the address.
  EXPECT_EQ(korvane::sftp_zugang_lesen(ziel({{"port", "x"}}), std::nullopt).error().werte.at("feld"), "port");
  // With only a user set, the missing address is reported.
  EXPECT_EQ(korvane::sftp_zugang_lesen(ziel({{"benutzer", "a"}}), std::nullopt).error().werte.at("feld"), "adresse");
  // A blank user counts as missing.
  EXPECT_EQ(korvane::sftp_zugang_lesen(ziel({{"adresse", "h"}, {"benutzer", "  "}}), std::nullopt).error().werte.at("feld"),
            "benutzer");

  // A blank key file, a padded fingerprint, a path with leading spaces and a password with
  // surrounding spaces.
  auto r = korvane::sftp_zugang_lesen(ziel(mit({{"schluesseldatei", "   "}, {"fingerabdruck", " SHA256:abc "}}), "  /sich"),
                             std::string(" geheim "));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->adresse, "host");
  // Unlike the connection fields, the password keeps its spaces.
  EXPECT_EQ(r->passwort, " geheim ");
  // A blank schluesseldatei counts as absent.
  EXPECT_FALSE(r->schluesseldatei);
  EXPECT_EQ(r->fingerabdruck, "SHA256:abc");
  // Leading spaces do not keep "  /sich" from counting as absolute.
  EXPECT_TRUE(r->absolut);
  // An empty path, a relative path and one starting with a backslash are all not absolute.
  for (const char* pfad : {"", "sich", "\\sich"})
    EXPECT_FALSE(korvane::sftp_zugang_lesen(ziel(basis, pfad), std::string())->absolut) << pfad;
  // An empty password string gives no password at all.
  EXPECT_FALSE(korvane::sftp_zugang_lesen(ziel(basis), std::string())->passwort);
}

}  // namespace
