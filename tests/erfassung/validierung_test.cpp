// Refusing profiles that cannot be backed up safely, in the fixed check order.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvane/erfassung/erfassung.hpp"
#include "testhilfe.hpp"

namespace {

using korvane::Ablage;
using korvane::Einstellungen;
using korvane::Profil;
using Liste = std::vector<std::string>;

// The inputs of one case; with defaults for every field, each case gives only what it needs.
struct Angaben {
  Liste quellen = {};
  std::string ziel = {};
  Ablage ablage = Ablage::ordnername;
  std::uint32_t schema = 1;
  bool zip = false;
  std::optional<std::string> temp = std::nullopt;
};

// The fixed name is the value expected in the profil_zu_neu case.
Profil profil_aus(const Angaben& a) {
  Profil p;
  p.name = "Mein Profil";
  p.schema = a.schema;
  p.quellen = a.quellen;
  p.ziel.pfad = a.ziel;
  p.ziel.ablage = a.ablage;
  p.komprimieren.aktiv = a.zip;
  return p;
}

// Only the temp folder is taken from the case; every other setting keeps its default.
Einstellungen einstellungen_aus(const Angaben& a) {
  Einstellungen e;
  e.temp_verzeichnis = a.temp;
  return e;
}

// "" = accepted; otherwise the key and the one argument expected.
struct Fall {
  const char* titel;
  Angaben angaben;
  std::string schluessel;
  std::string argument;
  // The value expected under `argument`.
  std::string wert;
};

TEST(Validierung, ChecksInTheirOrder) {
  // Each case leaves exactly one check to fail, or pairs two faults to show which check runs
  // first; for example, source "x" with an empty target reports the source. Reported paths are
  // trimmed and normalised: " Daten/Neu " becomes "Daten/Neu", and " //t/Daten/ " becomes
  // "/t/Daten". Path checks compare whole components, so "/t/Datenbank" is not inside "/t/Daten",
  // and case matters for them but not for equal folder names.
  const Fall faelle[] = {
      {"newer schema first", {.quellen = {}, .ziel = "", .schema = 2}, "fehler.profil_zu_neu", "profil", "Mein Profil"},
      {"relative source", {.quellen = {"/a", " Daten/Neu "}, .ziel = "/z"}, "fehler.pfad_nicht_absolut", "pfad", "Daten/Neu"},
      {"dot component", {.quellen = {"/a/./b"}, .ziel = "/z"}, "fehler.pfad_nicht_absolut", "pfad", "/a/./b"},
      {"dot-dot component", {.quellen = {"/a/.."}, .ziel = "/z"}, "fehler.pfad_nicht_absolut", "pfad", "/a/.."},
      {"lone dot", {.quellen = {"."}, .ziel = "/z"}, "fehler.pfad_nicht_absolut", "pfad", "."},
      {"bad source before bad target", {.quellen = {"x"}, .ziel = ""}, "fehler.pfad_nicht_absolut", "pfad", "x"},
      {"no sources", {.quellen = {}, .ziel = ""}, "fehler.keine_auswahl", "", ""},
      {"empty target", {.quellen = {"/a"}, .ziel = ""}, "fehler.ziel_ungueltig", "", ""},
      {"blank target", {.quellen = {"/a"}, .ziel = " \t "}, "fehler.ziel_ungueltig", "", ""},
      {"relative target", {.quellen = {"/a"}, .ziel = "ziel/ordner"}, "fehler.ziel_ungueltig", "", ""},
      {"target below a source", {.quellen = {"/t"}, .ziel = "/t/Sicherung"}, "fehler.ziel_in_quelle", "pfad", "/t/Sicherung"},
      {"target equal to a source", {.quellen = {"/q", "/t/Daten"}, .ziel = " //t/Daten/ "}, "fehler.ziel_in_quelle", "pfad", "/t/Daten"},
      {"root source holds every target", {.quellen = {"/"}, .ziel = "/x"}, "fehler.ziel_in_quelle", "pfad", "/x"},
      {"target in a source before equal names",
       {.quellen = {"/a/Daten", "/b/Daten"}, .ziel = "/a/Daten/S"}, "fehler.ziel_in_quelle", "pfad", "/a/Daten/S"},
      {"dot-dot in the target", {.quellen = {"/T/src"}, .ziel = "/T/other/../src/bk"}, "fehler.pfad_nicht_absolut", "pfad", "/T/other/../src/bk"},
      {"dot in the target", {.quellen = {"/a"}, .ziel = "/z/./S"}, "fehler.pfad_nicht_absolut", "pfad", "/z/./S"},
      {"source below the target, full path", {.quellen = {"/x/src", "/x/tgt/x/src"}, .ziel = "/x/tgt", .ablage = Ablage::voller_pfad},
       "fehler.quelle_im_ziel", "pfad", "/x/tgt/x/src"},
      {"source below the target, folder name", {.quellen = {"/x/Docs", "/x/tgt/Docs/inbox"}, .ziel = "/x/tgt"},
       "fehler.quelle_im_ziel", "pfad", "/x/tgt/Docs/inbox"},
      {"target equal to a source stays target in source", {.quellen = {"/x/tgt"}, .ziel = "/x/tgt"}, "fehler.ziel_in_quelle", "pfad", "/x/tgt"},
      {"similar name is no parent", {.quellen = {"/t/Daten"}, .ziel = "/t/Datenbank"}, "", "", ""},
      {"names are case-sensitive", {.quellen = {"/t/Daten"}, .ziel = "/t/daten/S"}, "", "", ""},
      {"equal folder names", {.quellen = {"/a/Daten", "/b/Daten"}, .ziel = "/z"}, "fehler.ablage_namensgleich", "name", "Daten"},
      {"equal names in other case", {.quellen = {"/a/Daten", "/b/daten"}, .ziel = "/z"}, "fehler.ablage_namensgleich", "name", "daten"},
      {"full path keeps them apart", {.quellen = {"/a/Daten", "/b/Daten"}, .ziel = "/z", .ablage = Ablage::voller_pfad}, "", "", ""},
      {"equal names before temp folder",
       {.quellen = {"/a/D", "/b/D"}, .ziel = "/z", .zip = true, .temp = "/z"}, "fehler.ablage_namensgleich", "name", "D"},
      {"temp folder is the target", {.quellen = {"/a"}, .ziel = "/t/Ziel", .zip = true, .temp = " /t//Ziel/ "}, "fehler.temp_gleich_ziel", "pfad", "/t/Ziel"},
      {"temp folder without ZIP", {.quellen = {"/a"}, .ziel = "/t/Ziel", .zip = false, .temp = "/t/Ziel"}, "", "", ""},
      {"blank temp folder", {.quellen = {"/a"}, .ziel = "/t/Ziel", .zip = true, .temp = "  "}, "", "", ""},
      {"other temp folder", {.quellen = {"/a"}, .ziel = "/t/Ziel", .zip = true, .temp = "/t/Ziel/tmp"}, "", "", ""},
  };
  for (const Fall& f : faelle) {
    // Labels every failure with the case's title.
    SCOPED_TRACE(f.titel);
    const auto r = korvane::profil_validieren(profil_aus(f.angaben), einstellungen_aus(f.angaben));
    if (f.schluessel.empty()) {
      // The streamed message is evaluated only when the expectation fails, so r.error() is reached
      // only when there is no value.
      EXPECT_TRUE(r.has_value()) << r.error().schluessel;
      continue;
    }
    // Stops here when the profile was accepted, before r.error() is used.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().schluessel, f.schluessel);
    // With no argument expected, the values must be empty; otherwise there must be exactly one,
    // under that name.
    if (f.argument.empty()) {
      EXPECT_TRUE(r.error().werte.empty());
    } else {
      ASSERT_EQ(r.error().werte.size(), 1u);
      EXPECT_EQ(r.error().werte.at(f.argument), f.wert);
    }
  }
}

TEST(Validierung, ReturnsCleanedSourcesAndNormalTarget) {
  // "/srv/b/" and "//srv//b" both become "/srv/b" and appear once; "/srv/a/x" lies inside "/srv/a"
  // and is dropped. Sources come back sorted.
  const auto r = korvane::profil_validieren(
      profil_aus({.quellen = {"/srv/b/", "/srv/a", "/srv/a/x", "//srv//b"}, .ziel = "  /backup//ziel/ "}),
      Einstellungen{});
  ASSERT_TRUE(r.has_value()) << r.error().schluessel;
  EXPECT_EQ(r->quellen, (Liste{"/srv/a", "/srv/b"}));
  EXPECT_EQ(r->zielordner, "/backup/ziel");
}

// A target reached through a link into a source is found by the resolved
// paths, as long as the target exists.
TEST(Validierung, TargetThroughLinkIntoSource) {
  namespace fs = std::filesystem;
  korvane::test::TempOrdner t;
  // The canonical path, so that the paths resolved by the validation start out the same as these.
  const fs::path t_echt = fs::canonical(t.pfad());
  fs::create_directories(t_echt / "quelle");
  fs::create_directories(t_echt / "quellen" / "S");
  // "link" leads to "quelle"; "quellen" only shares the beginning of that name.
  fs::create_symlink(t_echt / "quelle", t_echt / "link");
  const std::string quelle = (t_echt / "quelle").string();
  const std::string link = (t_echt / "link").string();

  // Gives "" for an accepted profile and the error key otherwise.
  const auto pruefen = [&](const std::string& q, const std::string& ziel) {
    const auto r = korvane::profil_validieren(profil_aus({.quellen = {q}, .ziel = ziel}), Einstellungen{});
    return r ? std::string() : r.error().schluessel;
  };
  const std::string ziel = link + "/Sicherung";
  EXPECT_EQ(pruefen(quelle, ziel), "") << "a target that does not exist yet is accepted";
  // Now the target through the link resolves to a folder inside the source.
  fs::create_directories(t_echt / "quelle" / "Sicherung");
  EXPECT_EQ(pruefen(quelle, ziel), "fehler.ziel_in_quelle");
  EXPECT_EQ(pruefen(quelle, link), "fehler.ziel_in_quelle") << "the link itself resolves to the source";
  EXPECT_EQ(pruefen(link, quelle + "/Sicherung"), "fehler.ziel_in_quelle") << "a source given through a link";
  // Resolved paths are compared by components: .../quellen/S is not inside .../quelle.
  EXPECT_EQ(pruefen(quelle, (t_echt / "quellen" / "S").string()), "");
}

// A source that reaches into the target through a link is found by the
// folders on its way, not only by its text.
TEST(Validierung, SourceThroughLinkIntoTarget) {
  namespace fs = std::filesystem;
  korvane::test::TempOrdner t;
  const fs::path t_echt = fs::canonical(t.pfad());
  // The link "weg" leads into the target, so weg/inbox is the target's Docs/inbox.
  fs::create_directories(t_echt / "tgt" / "Docs" / "inbox");
  fs::create_directories(t_echt / "Docs");
  fs::create_symlink(t_echt / "tgt" / "Docs", t_echt / "weg");
  // Under the full path the two sources do not clash by name, so only the source-in-target check
  // can refuse them.
  const auto r = korvane::profil_validieren(
      profil_aus({.quellen = {(t_echt / "Docs").string(), (t_echt / "weg" / "inbox").string()},
                  .ziel = (t_echt / "tgt").string(),
                  .ablage = Ablage::voller_pfad}),
      Einstellungen{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().schluessel, "fehler.quelle_im_ziel");
  // The source is reported as it was given, not in its resolved form.
  EXPECT_EQ(r.error().werte.at("pfad"), (t_echt / "weg" / "inbox").string());
}

TEST(Validierung, RemoteRunsSkipTheTargetChecks) {
  const struct {
    Angaben angaben;
    std::string schluessel;
  } faelle[] = {
      {{.quellen = {"/a"}, .ziel = "", .schema = 2}, "fehler.profil_zu_neu"},
      {{.quellen = {"rel"}, .ziel = ""}, "fehler.pfad_nicht_absolut"},
      {{.quellen = {}, .ziel = ""}, "fehler.keine_auswahl"},
      {{.quellen = {"/a/X", "/b/x"}, .ziel = ""}, "fehler.ablage_namensgleich"},
      {{.quellen = {"/a/X", "/b/x"}, .ziel = "", .ablage = Ablage::voller_pfad}, ""},
      // Target text, target inside a source and temp folder are not examined.
      {{.quellen = {"/t"}, .ziel = "/t/S", .zip = true, .temp = "/t/S"}, ""},
      {{.quellen = {"/t"}, .ziel = "relativ"}, ""},
  };
  for (const auto& f : faelle) {
    // The checks on the profile version, the sources, an empty selection and equal folder names
    // still apply.
    const auto r = korvane::fernlauf_pruefen(profil_aus(f.angaben));
    EXPECT_EQ(r ? std::string() : r.error().schluessel, f.schluessel);
  }
  // The accepted sources come back with the trailing '/' removed and sorted.
  const auto r = korvane::fernlauf_pruefen(profil_aus({.quellen = {"/b/", "/a"}, .ziel = ""}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Liste{"/a", "/b"}));
}

}  // namespace
