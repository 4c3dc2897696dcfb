// The backend factory without contacting anything: which service and which
// configuration pairs each target kind gives, and its failures in order;
// the connection test of targets that fail before any contact; secrets
// kept out of messages.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvane/fern/fabrik.hpp"

namespace korvane {
// Checks the backend factory without contacting any server. A profile built by profil_mit, an
// optional secret and a set of cloud application ids and secrets go into
// dienstkonfiguration_bauen, which must return either a service name with its configuration pairs
// or the first message that stops it. speicher_erstellen and verbindung_testen are checked only
// for targets that fail before any contact, and geheimnis_schwaerzen for masking a secret in
// message values, nested JSON included. PrintTo prints a Meldung as its JSON dump, so a failed
// comparison shows the key and values instead of raw bytes.
inline void PrintTo(const Meldung& m, std::ostream* os) { *os << meldung_als_json(m).dump(); }

namespace {

using nlohmann::json;

Profil profil_mit(const std::string& art, const json& verbindung) {
  Profil p;
  p.id = "p1";
  p.name = "Fotos";
  p.ziel.art = art;
  for (const auto& [k, v] : verbindung.items()) p.ziel.verbindung.emplace(k, v);
  return p;
}

// Expected messages built the same way as the factory's: the first missing field, the profile
// without a secret, and a kind that is no service.
Meldung unvollstaendig(const std::string& feld) {
  return Meldung::neu("fehler.verbindung_unvollstaendig").mit("feld", feld);
}
Meldung fehlt() { return Meldung::neu("fehler.zugangsdaten_fehlen").mit("profil", "Fotos"); }
Meldung unbekannt(const std::string& art) { return Meldung::neu("fehler.zielart_unbekannt").mit("art", art); }

TEST(Fabrik, ServiceConfigurationOfEveryKindAndItsFailuresInOrder) {
  // By the order of the values, alle holds id and secret for OneDrive, Google Drive and Dropbox,
  // nur_ids only the three ids, and keine nothing. The cases use these to show which services need
  // the application secret.
  Cloudzugang alle{"od-id", "od-geheim", "g-id", "g-geheim", "db-id", "db-geheim"};
  Cloudzugang nur_ids{"od-id", std::nullopt, "g-id", std::nullopt, "db-id", std::nullopt};
  Cloudzugang keine;
  const std::optional<std::string> g = " s3cr3t ";  // handed on as it is, not trimmed
  using Paare = Dienstkonfiguration;
  // Each case expects either the service name with its exact pairs, compared with their order as
  // the type keeps it, or the one message of the first check that fails.
  const struct Fall {
    std::string name;
    std::string art;
    json verbindung;
    std::optional<std::string> geheimnis;
    Cloudzugang cloud;
    std::expected<std::pair<std::string, Paare>, Meldung> erwartet;
  } faelle[] = {
      {"s3 without both fields", "s3", json::object(), g, alle, std::unexpected(unvollstaendig("bucket"))},
      {"s3 blank bucket", "s3", {{"bucket", "  "}, {"zugriffsschluessel", "AK"}}, g, alle,
       std::unexpected(unvollstaendig("bucket"))},
      {"s3 without access key", "s3", {{"bucket", "b"}}, g, alle,
       std::unexpected(unvollstaendig("zugriffsschluessel"))},
      {"s3 without secret", "s3", {{"bucket", "b"}, {"zugriffsschluessel", "AK"}}, std::nullopt, alle,
       std::unexpected(fehlt())},
      {"s3 with empty secret", "s3", {{"bucket", "b"}, {"zugriffsschluessel", "AK"}}, "", alle,
       std::unexpected(fehlt())},
      {"s3 on AWS", "s3", {{"bucket", " b "}, {"zugriffsschluessel", "AK"}}, g, keine,
       std::pair<std::string, Paare>{"s3",
                                     {{"bucket", "b"},
                                      {"access_key_id", "AK"},
                                      {"secret_access_key", " s3cr3t "},
                                      {"root", "/"},
                                      {"region", "us-east-1"}}}},
      {"s3 with address", "s3", {{"bucket", "b"}, {"zugriffsschluessel", "AK"}, {"adresse", "http://127.0.0.1:9"}},
       g, keine,
       std::pair<std::string, Paare>{"s3",
                                     {{"bucket", "b"},
                                      {"access_key_id", "AK"},
                                      {"secret_access_key", " s3cr3t "},
                                      {"root", "/"},
                                      {"region", "auto"},
                                      {"endpoint", "http://127.0.0.1:9"}}}},
      {"s3 explicit region wins", "s3",
       {{"bucket", "b"}, {"zugriffsschluessel", "AK"}, {"adresse", "http://x"}, {"region", "eu-1"}}, g, keine,
       std::pair<std::string, Paare>{"s3",
                                     {{"bucket", "b"},
                                      {"access_key_id", "AK"},
                                      {"secret_access_key", " s3cr3t "},
                                      {"root", "/"},
                                      {"region", "eu-1"},
                                      {"endpoint", "http://x"}}}},
      {"webdav without address", "webdav", json::object(), g, alle, std::unexpected(unvollstaendig("adresse"))},
      {"webdav other scheme", "webdav", {{"adresse", "HTTPS://x"}}, g, alle,
       std::unexpected(unvollstaendig("adresse"))},
      {"webdav without user needs no secret", "webdav", {{"adresse", " https://dav "}}, std::nullopt, keine,
       std::pair<std::string, Paare>{"webdav", {{"endpoint", "https://dav"}, {"root", "/"}}}},
      {"webdav with user without secret", "webdav", {{"adresse", "https://dav"}, {"benutzer", "ich"}},
       std::nullopt, alle, std::unexpected(fehlt())},
      {"webdav with user", "webdav", {{"adresse", "https://dav"}, {"benutzer", "ich"}}, g, keine,
       std::pair<std::string, Paare>{
           "webdav", {{"endpoint", "https://dav"}, {"root", "/"}, {"username", "ich"}, {"password", " s3cr3t "}}}},
      {"dropbox without ids, before the secret", "dropbox", json::object(), std::nullopt, keine,
       std::unexpected(dropbox_nicht_eingerichtet())},
      {"dropbox with one id", "dropbox", json::object(), g, nur_ids, std::unexpected(dropbox_nicht_eingerichtet())},
      {"dropbox without secret", "dropbox", json::object(), std::nullopt, alle, std::unexpected(fehlt())},
      {"dropbox", "dropbox", json::object(), g, alle,
       std::pair<std::string, Paare>{
           "dropbox",
           {{"refresh_token", " s3cr3t "}, {"client_id", "db-id"}, {"client_secret", "db-geheim"}, {"root", "/"}}}},
      {"onedrive without id", "onedrive", json::object(), g, keine, std::unexpected(onedrive_nicht_eingerichtet())},
      {"onedrive without secret", "onedrive", json::object(), std::nullopt, nur_ids, std::unexpected(fehlt())},
      {"onedrive with id only", "onedrive", json::object(), g, nur_ids,
       std::pair<std::string, Paare>{"onedrive",
                                     {{"refresh_token", " s3cr3t "}, {"client_id", "od-id"}, {"root", "/"}}}},
      {"onedrive with application secret", "onedrive", json::object(), g, alle,
       std::pair<std::string, Paare>{
           "onedrive",
           {{"refresh_token", " s3cr3t "}, {"client_id", "od-id"}, {"root", "/"}, {"client_secret", "od-geheim"}}}},
      {"googledrive with one id", "googledrive", json::object(), g, nur_ids,
       std::unexpected(google_nicht_eingerichtet())},
      {"googledrive", "googledrive", json::object(), g, alle,
       std::pair<std::string, Paare>{
           "gdrive",
           {{"refresh_token", " s3cr3t "}, {"client_id", "g-id"}, {"client_secret", "g-geheim"}, {"root", "/"}}}},
      {"sftp checked, then not a service", "sftp", {{"adresse", "h"}}, g, alle,
       std::unexpected(unvollstaendig("benutzer"))},
      {"sftp is no service", "sftp", {{"adresse", "h"}, {"benutzer", "u"}}, g, alle, std::unexpected(unbekannt("sftp"))},
      {"folder", "ordner", json::object(), g, alle, std::unexpected(unbekannt("ordner"))},
      {"kind in upper case", "S3", {{"bucket", "b"}, {"zugriffsschluessel", "AK"}}, g, alle,
       std::unexpected(unbekannt("S3"))},
  };
  // The whole expected value is compared, so a wrong service name, an extra pair or a different
  // message key or value fails the case. The case name tells which one.
  for (const Fall& f : faelle) {
    EXPECT_EQ(dienstkonfiguration_bauen(profil_mit(f.art, f.verbindung), f.geheimnis, f.cloud), f.erwartet)
        << f.name;
  }
  // The three not-set-up messages name the service for the user under "dienst". The cases above
  // only compare them as whole values.
  EXPECT_EQ(dropbox_nicht_eingerichtet().werte.at("dienst"), "Dropbox");
  EXPECT_EQ(onedrive_nicht_eingerichtet().werte.at("dienst"), "OneDrive");
  EXPECT_EQ(google_nicht_eingerichtet().werte.at("dienst"), "Google Drive");
}

// These calls have to fail on the profile alone: a folder is no remote service, and sftp without
// "benutzer" is rejected before it is even found to be no service.
TEST(Fabrik, TargetsThatFailBeforeAnyContact) {
  const std::optional<std::string> x = "x";
  EXPECT_EQ(speicher_erstellen(profil_mit("ordner", json::object()), x, {}).error(), unbekannt("ordner"));
  EXPECT_EQ(speicher_erstellen(profil_mit("sftp", {{"adresse", "h"}}), x, {}).error(), unvollstaendig("benutzer"));
  // A folder target passes the connection test without a fingerprint.
  const auto ordner = verbindung_testen(profil_mit("ordner", json::object()), std::nullopt, {});
  // Guards the dereference: a folder target must succeed and hold false.
  ASSERT_TRUE(ordner);
  EXPECT_FALSE(*ordner);
  // The order of checks shows here too. sftp without any field names "adresse" first, and webdav
  // with a user but no secret asks for the secret.
  EXPECT_EQ(verbindung_testen(profil_mit("ftp", json::object()), std::nullopt, {}).error(), unbekannt("ftp"));
  EXPECT_EQ(verbindung_testen(profil_mit("sftp", json::object()), std::nullopt, {}).error(), unvollstaendig("adresse"));
  EXPECT_EQ(verbindung_testen(profil_mit("webdav", {{"adresse", "http://x"}, {"benutzer", "u"}}), std::nullopt, {})
                .error(),
            fehlt());
}

// The secret appears twice in the details and again inside an array nested in an object. Every
// occurrence at any depth must be replaced, while other values such as 1 stay as they are.
TEST(Fabrik, SecretsAreBlackedOutOfMessages) {
  Meldung m = ziel_nicht_erreichbar("user:pw-123@host refused pw-123");
  m.werte["verschachtelt"] = json{{"a", {"pw-123", 1}}};
  const Meldung g = geheimnis_schwaerzen(m, "pw-123");
  EXPECT_EQ(g.werte.at("details"), "user:***@host refused ***");
  EXPECT_EQ(g.werte.at("verschachtelt"), (json{{"a", {"***", 1}}}));
  // Without a secret, or with an empty one, the message comes back equal to the input, with
  // nothing masked.
  EXPECT_EQ(geheimnis_schwaerzen(m, std::nullopt), m);
  EXPECT_EQ(geheimnis_schwaerzen(m, ""), m);
  // Each of the two stars is replaced once by "***", so the result has 2 × 3 = 6 stars. The
  // inserted text is not searched again for the secret.
  EXPECT_EQ(geheimnis_schwaerzen(ziel_nicht_erreichbar("**"), "*").werte.at("details"), "******");
}

}  // namespace
}  // namespace korvane
