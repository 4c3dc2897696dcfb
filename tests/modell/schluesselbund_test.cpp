/*
 * Tests the keyring layer in four parts: the in-memory store, the account and secret length
 * limits, the target-secret helpers that use the account "<id>#ziel", and the system keyring. For
 * the system keyring, the tests check that a missing or dead session bus, or a library that cannot
 * be loaded, makes every operation fail as unreachable. The limits are checked before any store is
 * asked. Round trips through a real store run only when an outside script names the step in
 * KORVANE_TEST_SCHLUESSELBUND.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "korvane/modell/schluesselbund.hpp"
#include "korvane/plattform/geheimnisse.hpp"
#include "testhilfe.hpp"
#include "umgebung.hpp"

namespace korvane {
namespace {

const std::string NICHT_BMP = "\xF0\x9D\x84\x9E";  // U+1D11E: two UTF-16 code units
const std::string EURO = "\xE2\x82\xAC";          // U+20AC: one code unit, three bytes

// Concatenates n copies of s; with n of 0 it returns an empty string.
std::string wiederholt(const std::string& s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

// The expected error for an oversized secret. The cases below place the cut between 1280 and 1281
// UTF-16 code units of the secret.
Meldung zu_lang_geheimnis() {
  return schluesselbund_fehler(
      "Value of 'password encoded as UTF-16' is longer than the platform limit of 2560 chars");
}
// The expected error for an oversized account name. The cases below count that limit in UTF-8
// bytes.
Meldung zu_lang_konto() {
  return schluesselbund_fehler("Value of 'user' is longer than the platform limit of 513 chars");
}

TEST(Schluesselbund, Fehlerform) {
  EXPECT_EQ(schluesselbund_fehler("x"), Meldung::neu("fehler.schluesselbund").mit("details", "x"));
}

// Each case either succeeds and reads back unchanged, or fails with exactly the given message.
// fehler is nullopt for the cases expected to succeed.
TEST(Schluesselbund, Grenzen) {
  struct Fall {
    const char* name;
    std::string konto;
    std::string geheimnis;
    std::optional<Meldung> fehler;
  };
  // Worked example: 1278 'a' plus one non-BMP character is 1278 + 2 = 1280 units and passes, while
  // 1279 + 2 = 1281 fails. 1280 euro signs are 3840 bytes but only 1280 units, so they pass. For
  // accounts, 511 'k' plus a two-byte ä is 513 bytes and passes, and 514 fails. When both are too
  // long, the account error is the one reported.
  const Fall faelle[] = {
      {"1280 ASCII units", "k", std::string(1280, 'a'), std::nullopt},
      {"1281 ASCII units", "k", std::string(1281, 'a'), zu_lang_geheimnis()},
      {"1278 + one non-BMP character = 1280", "k", std::string(1278, 'a') + NICHT_BMP, std::nullopt},
      {"1279 + one non-BMP character = 1281", "k", std::string(1279, 'a') + NICHT_BMP,
       zu_lang_geheimnis()},
      {"640 non-BMP characters", "k", wiederholt(NICHT_BMP, 640), std::nullopt},
      {"1280 three-byte characters", "k", wiederholt(EURO, 1280), std::nullopt},
      {"1281 three-byte characters", "k", wiederholt(EURO, 1281), zu_lang_geheimnis()},
      {"account of 513 bytes", std::string(511, 'k') + "\xC3\xA4", "g", std::nullopt},
      {"account of 514 bytes", std::string(512, 'k') + "\xC3\xA4", "g", zu_lang_konto()},
      {"both too long: the account is named", std::string(600, 'k'), std::string(2000, 'a'),
       zu_lang_konto()},
      {"secret not UTF-8", "k", "\xff", schluesselbund_fehler("Password data is not valid UTF-8")},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // Each case uses a fresh store, so a failed save can be checked to have written nothing.
    Speicherschluesselbund bund;
    auto r = bund.geheimnis_speichern(f.konto, f.geheimnis);
    if (!f.fehler) {
      ASSERT_TRUE(r.has_value()) << meldung_als_json(r.error()).dump();
      EXPECT_EQ(bund.geheimnis_lesen(f.konto).value(), f.geheimnis);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *f.fehler);
      EXPECT_TRUE(bund.eintraege().empty());
    }
  }
  // The account limit holds for reading and deleting as well.
  Speicherschluesselbund bund;
  // The 514-byte account name is refused by read and delete before any lookup.
  const std::string lang(514, 'k');
  EXPECT_EQ(bund.geheimnis_lesen(lang).error(), zu_lang_konto());
  EXPECT_EQ(bund.geheimnis_loeschen(lang).error(), zu_lang_konto());
}

TEST(Schluesselbund, SpeicherImArbeitsspeicher) {
  Speicherschluesselbund bund;
  // Reading a missing account gives an empty optional, not an error.
  EXPECT_EQ(bund.geheimnis_lesen("a").value(), std::nullopt);
  ASSERT_TRUE(bund.geheimnis_speichern("a", "eins").has_value());
  // Saving an existing account replaces its value.
  ASSERT_TRUE(bund.geheimnis_speichern("a", "zwei ✓").has_value());
  EXPECT_EQ(bund.geheimnis_lesen("a").value(), "zwei ✓");
  EXPECT_TRUE(bund.geheimnis_loeschen("a").has_value());
  EXPECT_TRUE(bund.geheimnis_loeschen("a").has_value());  // missing is fine
  EXPECT_EQ(bund.geheimnis_lesen("a").value(), std::nullopt);
}

// Counts the calls, to see that the store is not asked.
class ZaehlenderBund final : public Schluesselbund {
 public:
  // Every call through the three overrides is counted and then forwarded to innen. Tests fill
  // innen directly so that their own setup is not counted.
  int aufrufe = 0;
  Speicherschluesselbund innen;
  std::expected<std::optional<std::string>, Meldung> geheimnis_lesen(std::string_view k) override {
    ++aufrufe;
    return innen.geheimnis_lesen(k);
  }
  std::expected<void, Meldung> geheimnis_speichern(std::string_view k, std::string_view g) override {
    ++aufrufe;
    return innen.geheimnis_speichern(k, g);
  }
  std::expected<void, Meldung> geheimnis_loeschen(std::string_view k) override {
    ++aufrufe;
    return innen.geheimnis_loeschen(k);
  }
};

TEST(Zielgeheimnis, Lesen) {
  ZaehlenderBund bund;
  ASSERT_TRUE(bund.innen.geheimnis_speichern("p#ziel", "tökën").has_value());
  Profil p;
  p.id = "p";
  // With the default target kind no store call is made at all, as the counter of 0 confirms.
  EXPECT_EQ(zielgeheimnis_lesen(bund, p), std::nullopt);  // a folder target has no secret
  EXPECT_EQ(bund.aufrufe, 0);

  p.ziel.art = "Ordner";  // compared exactly: a remote kind for this purpose
  // The secret is read from the account "<id>#ziel", here "p#ziel".
  EXPECT_EQ(zielgeheimnis_lesen(bund, p), "tökën");
  p.ziel.art = "sftp";
  EXPECT_EQ(zielgeheimnis_lesen(bund, p), "tökën");
  p.id = "ohne";
  // A missing entry reads as nullopt.
  EXPECT_EQ(zielgeheimnis_lesen(bund, p), std::nullopt);
  // The 600-character id pushes the account name past 513 bytes.
  p.id = std::string(600, 'x');  // the store fails: no secret, no error
  EXPECT_EQ(zielgeheimnis_lesen(bund, p), std::nullopt);
}

TEST(Zielgeheimnis, Speichern) {
  ZaehlenderBund bund;
  // The target secret goes to "x#ziel", not to "x".
  ASSERT_TRUE(zielgeheimnis_speichern(bund, "x", std::string("alt")).has_value());
  EXPECT_EQ(bund.innen.eintraege().at("x#ziel"), "alt");

  // An empty password is refused before the store is reached. The counter stays at 1, from the
  // first save only, and the old value remains.
  EXPECT_EQ(zielgeheimnis_speichern(bund, "x", std::string()).error(),
            Meldung::neu("fehler.passwort_leer"));
  EXPECT_EQ(bund.aufrufe, 1);
  EXPECT_EQ(bund.innen.eintraege().at("x#ziel"), "alt");

  ASSERT_TRUE(zielgeheimnis_speichern(bund, "x", std::string("neu")).has_value());
  EXPECT_EQ(bund.innen.eintraege().at("x#ziel"), "neu");

  // The archive password (account "x") is a separate entry.
  ASSERT_TRUE(bund.innen.geheimnis_speichern("x", "archiv").has_value());
  // nullopt deletes only the "#ziel" entry. Deleting a second time, when nothing is left, still
  // succeeds.
  ASSERT_TRUE(zielgeheimnis_speichern(bund, "x", std::nullopt).has_value());
  EXPECT_FALSE(bund.innen.eintraege().contains("x#ziel"));
  EXPECT_EQ(bund.innen.eintraege().at("x"), "archiv");
  EXPECT_TRUE(zielgeheimnis_speichern(bund, "x", std::nullopt).has_value());

  // An oversized secret returns the store's own limit error unchanged.
  EXPECT_EQ(zielgeheimnis_speichern(bund, "x", std::string(1281, 'a')).error(), zu_lang_geheimnis());
}

// --- the Secret Service --------------------------------------------------

void erwarte_unerreichbar(const std::expected<void, Meldung>& r) {
  // ASSERT_FALSE returns only from this helper, so the calling test goes on to its next check.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().schluessel, "fehler.schluesselbund");
  EXPECT_TRUE(r.error().werte.at("details").get<std::string>().starts_with(
      "Couldn't access platform storage: "))
      << meldung_als_json(r.error()).dump();
}

// Each call builds a fresh system keyring, so each run starts from a store that has not yet been
// asked.
void alle_unerreichbar(const std::string& konto = "korvane-test") {
  Systemschluesselbund bund;
  auto l = bund.geheimnis_lesen(konto);
  // The read result carries a value on success, so it is reduced to expected<void> to share the
  // same check.
  erwarte_unerreichbar(l ? std::expected<void, Meldung>() : std::unexpected(l.error()));
  erwarte_unerreichbar(bund.geheimnis_speichern(konto, "x"));
  erwarte_unerreichbar(bund.geheimnis_loeschen(konto));
  // The limits are checked before the store is asked.
  EXPECT_EQ(bund.geheimnis_speichern("k", std::string(1281, 'a')).error(), zu_lang_geheimnis());
  EXPECT_EQ(bund.geheimnis_lesen(std::string(514, 'k')).error(), zu_lang_konto());
}

// The three setups each leave no usable session bus: no bus address with an empty runtime folder,
// then neither variable, then an autolaunch address. u puts every variable back when the test
// ends.
TEST(Systemschluesselbund, OhneSitzungsbus) {
  test::TempOrdner t;
  test::Umgebung u;
  u.setzen("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  u.setzen("XDG_RUNTIME_DIR", t.pfad().string());
  alle_unerreichbar();
  u.setzen("XDG_RUNTIME_DIR", std::nullopt);
  alle_unerreichbar();
  u.setzen("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  alle_unerreichbar();
}

TEST(Systemschluesselbund, BusadresseOhneGegenstelle) {
  test::TempOrdner t;
  test::Umgebung u;
  // The bus address points at a socket path that was never created.
  u.setzen("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (t / "kein-bus").string());
  alle_unerreichbar();
}

// libsecret is loaded by the first operation. A library that cannot be
// loaded, or lacks a function, makes every operation fail as an unreachable
// store with the loader's message; the limits are still checked first.
TEST(Systemschluesselbund, BibliothekNichtLadbar) {
  // The destructor restores the library name even when an ASSERT leaves the test early. Without
  // this, later tests would keep the broken library.
  struct Zurueck {
    ~Zurueck() { plattform::geheimnisbibliothek_fuer_tests("libsecret-1.so.0"); }
  } zurueck;
  const struct {
    const char* datei;
    const char* meldung;  // part of the loader's text
  } faelle[] = {
      {"libkorvane-gibt-es-nicht.so.0",
       "libkorvane-gibt-es-nicht.so.0: cannot open shared object file"},
      {"libz.so.1", "libz.so.1: undefined symbol: g_free"},  // loads, but is not libsecret
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.datei);
    // The library name is set before the keyring is built, because loading waits until the first
    // operation.
    plattform::geheimnisbibliothek_fuer_tests(f.datei);
    Systemschluesselbund bund;
    const auto l = bund.geheimnis_lesen("korvane-test");
    // All three results are checked the same way. The read is reduced to expected<void> first.
    for (const auto& r : {l ? std::expected<void, Meldung>() : std::unexpected(l.error()),
                          bund.geheimnis_speichern("korvane-test", "x"),
                          bund.geheimnis_loeschen("korvane-test")}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().schluessel, "fehler.schluesselbund");
      const auto details = r.error().werte.at("details").get<std::string>();
      EXPECT_TRUE(details.starts_with("Couldn't access platform storage: ")) << details;
      EXPECT_NE(details.find(f.meldung), std::string::npos) << details;
    }
    EXPECT_EQ(bund.geheimnis_speichern("k", std::string(1281, 'a')).error(), zu_lang_geheimnis());
  }
}

// The round trips through a real Secret Service run from
// schluesselbund.test.sh inside a private D-Bus session with gnome-keyring;
// KORVANE_TEST_SCHLUESSELBUND names the step.
bool schritt(const char* name) {
  // Runs the step only when the variable is set to exactly this name. When it is unset, the step
  // is skipped.
  const char* w = std::getenv("KORVANE_TEST_SCHLUESSELBUND");
  return w && std::string_view(w) == name;
}

TEST(SchluesselbundEcht, Rundreise) {
  if (!schritt("rundreise")) GTEST_SKIP() << "runs inside schluesselbund.test.sh";
  Systemschluesselbund bund;
  const std::string konto = "korvane-rundreise#ziel";
  // Deleting first makes the test independent of anything left by an earlier run. Deleting a
  // missing entry succeeds.
  ASSERT_TRUE(bund.geheimnis_loeschen(konto).has_value());
  EXPECT_EQ(bund.geheimnis_lesen(konto).value(), std::nullopt);
  ASSERT_TRUE(bund.geheimnis_speichern(konto, "eins").has_value());
  ASSERT_TRUE(bund.geheimnis_speichern(konto, "zwei ✓ " + NICHT_BMP).has_value());
  EXPECT_EQ(bund.geheimnis_lesen(konto).value(), "zwei ✓ " + NICHT_BMP);
  ASSERT_TRUE(bund.geheimnis_loeschen(konto).has_value());
  EXPECT_EQ(bund.geheimnis_lesen(konto).value(), std::nullopt);
  EXPECT_TRUE(bund.geheimnis_loeschen(konto).has_value());

  // 1278 + 2 = 1280 UTF-16 units, exactly at the limit. One more 'a' gives 1281, which is refused,
  // and the stored value stays unchanged.
  const std::string voll = std::string(1278, 'a') + NICHT_BMP;
  ASSERT_TRUE(bund.geheimnis_speichern(konto, voll).has_value());
  EXPECT_EQ(bund.geheimnis_lesen(konto).value(), voll);
  EXPECT_EQ(bund.geheimnis_speichern(konto, voll + "a").error(), zu_lang_geheimnis());
  EXPECT_EQ(bund.geheimnis_lesen(konto).value(), voll);
  ASSERT_TRUE(bund.geheimnis_loeschen(konto).has_value());

  // Left for the script to find with secret-tool.
  ASSERT_TRUE(zielgeheimnis_speichern(bund, "korvane-probe", std::string("Wert-ä🔑")).has_value());
  // Stored by secret-tool before this step.
  EXPECT_EQ(bund.geheimnis_lesen("von-aussen").value(), "aussen-geheim");
}

TEST(SchluesselbundEcht, Gesperrt) {
  if (!schritt("gesperrt")) GTEST_SKIP() << "runs inside schluesselbund.test.sh";
  // The item exists, but the collection holding it is locked; unlocking it
  // would need a prompt, which is never shown.
  alle_unerreichbar("korvane-probe#ziel");
}

}  // namespace
}  // namespace korvane
