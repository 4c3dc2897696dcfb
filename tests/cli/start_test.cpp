// Start-up and the argument grammar, run against the real binary.
#include <gtest/gtest.h>

#include "aufruf.hpp"
#include "testhilfe.hpp"

namespace {

using korvane::test::korvane;
using korvane::test::Prozessoptionen;
using korvane::test::TempOrdner;

// The English call-error text; every test environment sets LANG to en_US, so this is the text
// expected on stderr with exit code 2 unless another language is chosen.
const std::string AUFRUF_EN =
    "The command line parameters are not valid.\nUse --hilfe for an overview of the parameters.\n";
// The same call error in German, expected when the LANGUAGE variable names a German locale.
const std::string AUFRUF_DE =
    "Die Startparameter sind ungültig.\nMit --hilfe erhalten Sie eine Übersicht der Parameter.\n";
// Printed only once the settings have been read, so whether it precedes the call error shows which
// check failed first.
const std::string WARNUNG_EN = "The settings cannot be read. Default values are being used.\n";

// A data folder whose settings are damaged: whether they were read shows in
// the warning.
struct Umgebung {
  TempOrdner tmp;
  Prozessoptionen opt;
  Umgebung() {
    // The JSON lacks its closing brace, so the settings cannot be parsed and their "de" language
    // never applies; output stays in the system language.
    korvane::test::datei_schreiben(tmp / "daten" / "settings.json", "{\"sprache\":\"de\"");
    opt.umgebung["KORVANE_DATEN"] = (tmp / "daten").string();
    opt.umgebung["LANG"] = "en_US.UTF-8";
    opt.arbeitsordner = tmp.pfad();
  }
};

// Each case breaks the grammar itself: an option without its value, an overwrite mode that is
// unknown or miscased ("Immer"), an empty value, a bare "--", or an unknown option on either side
// of --version. No warning is expected, so these are rejected before the settings are read.
TEST(Start, CallErrorsAreToldBeforeTheSettingsAreRead) {
  const std::vector<std::vector<std::string>> faelle = {
      {"--daten"},
      {"--ueberschreiben", "fragen"},
      {"--ueberschreiben", "Immer"},
      {"--ueberschreiben", ""},
      {"--daten=x", "profile"},
      {"--"},
      {"--version", "--unbekannt"},
      {"--unbekannt", "--version"},
      {"--json", "--unbekannt"},
      {"profile", "--nach"},
  };
  Umgebung u;
  for (const auto& args : faelle) {
    auto r = korvane(args, u.opt);
    // args[0] is streamed only to name the failing case.
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.aus, "") << args[0];
    EXPECT_EQ(r.err, AUFRUF_EN) << args[0];
  }
}

// The first entry of LANGUAGE, de_AT, takes precedence over LANG, so the call error comes in
// German.
TEST(Start, CallErrorUsesTheSystemLanguage) {
  Umgebung u;
  u.opt.umgebung["LANGUAGE"] = "de_AT:en";
  auto r = korvane({"--x"}, u.opt);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, AUFRUF_DE);
}

// These parse as valid calls but name no known command (the match is case-sensitive, "-v" counts
// as a command word) or give a wrong argument count. That check runs after the settings are read,
// so the warning comes first.
TEST(Start, UnknownCommandsAndWrongCountsAfterTheSettingsWarning) {
  const std::vector<std::vector<std::string>> faelle = {
      {},
      {"-v"},
      {"Profile"},
      {"profile", "x"},
      {"sichern"},
      {"pruefen", "a", "b"},
      {"protokoll"},
      {"wiederherstellen", "a", "b"},
      {"verbindung"},
      {"anmelden", "a", "b"},
      {""},
  };
  Umgebung u;
  for (const auto& args : faelle) {
    auto r = korvane(args, u.opt);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.aus, "");
    EXPECT_EQ(r.err, WARNUNG_EN + AUFRUF_EN);
  }
}

// With --json the settings warning goes to stdout as a JSON event, even with --still, while the
// call error stays plain text on stderr.
TEST(Start, WarningAsJsonEventThenCallErrorAsText) {
  Umgebung u;
  auto r = korvane({"--json", "--still", "unbekannt"}, u.opt);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.aus,
            "{\"ereignis\":\"fehler\",\"meldung\":{\"schluessel\":\"fehler.einstellungen_beschaedigt\","
            "\"werte\":{}}}\n");
  EXPECT_EQ(r.err, AUFRUF_EN);
}

// --version anywhere in the call wins over help, commands and unknown arguments, and ends before
// the settings are read.
TEST(Start, VersionWinsAndNeverWarns) {
  Umgebung u;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--version", "--hilfe", "sichern", "X"}, {"sichern", "--json", "--version"}}) {
    auto r = korvane(args, u.opt);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.aus, "2.0.0\n");
    EXPECT_EQ(r.err, "");
  }
}

// --sprache overrides both the system language and the damaged settings; help wins over the
// command given with it.
TEST(Start, HelpInTheConfiguredLanguage) {
  Umgebung u;
  for (const char* flag : {"--hilfe", "--help", "-h"}) {
    auto r = korvane({flag, "sichern", "X", "--sprache", "de"}, u.opt);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.aus.starts_with("KOR_VANE Datensicherung 2.0.0 – Kommandozeile\n\nAufruf:\n")) << r.aus;
    EXPECT_TRUE(r.aus.ends_with("4 fehlgeschlagen\n"));
    EXPECT_EQ(std::count(r.aus.begin(), r.aus.end(), '\n'), 26);
  }
  // The later --sprache wins; an empty one is a tag that matches nothing.
  auto en = korvane({"--hilfe", "--sprache", "de", "--sprache", "en"}, u.opt);
  EXPECT_TRUE(en.aus.starts_with("KOR_VANE Backup 2.0.0 – command line\n"));
  auto leer = korvane({"--hilfe", "--sprache", ""}, u.opt);
  EXPECT_TRUE(leer.aus.starts_with("KOR_VANE Backup 2.0.0")) << "system language en_US";
}

// Options may stand between positional arguments. An option that takes a value consumes the next
// token even when it looks like an option, so "--daten --json" sets daten and leaves json unset. A
// later --daten replaces the earlier one, and "-" and "-x" count as arguments.
TEST(Aufruf, Grammar) {
  using korvane::cli::aufruf_lesen;
  auto a = aufruf_lesen({"--json", "sichern", "A", "--still", "B", "--daten", "--json",
                         "--ueberschreiben", "nie", "--nach", "", "--daten", "D", "-", "-x"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->befehl, "sichern");
  EXPECT_EQ(a->argumente, (std::vector<std::string>{"A", "B", "-", "-x"}));
  EXPECT_TRUE(a->json);
  EXPECT_TRUE(a->still);
  EXPECT_EQ(a->daten, "D");
  EXPECT_EQ(a->nach, "");
  EXPECT_EQ(a->ueberschreiben, korvane::Ueberschreiben::nie);
  auto b = aufruf_lesen({"--daten", "--json", "profile"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->daten, "--json");
  EXPECT_FALSE(b->json);
  EXPECT_EQ(b->befehl, "profile");
}

}  // namespace
