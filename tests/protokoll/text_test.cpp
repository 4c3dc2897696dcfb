// A run log as text, in German and English (tests run with TZ=UTC).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane/protokoll/text.hpp"

using korvane::Dateiergebnis;
using korvane::Eintrag;
using korvane::Ergebnis;
using korvane::Meldung;
using korvane::Sprache;
using korvane::Summen;
using korvane::Vorgang;
using std::string;

namespace {

// Both languages are loaded once, on the first call, into function-local statics that every test
// shares; any code other than "de" gives English.
const Sprache& sprache(const char* code) {
  static const Sprache de = Sprache::laden("de", std::nullopt, std::nullopt);
  static const Sprache en = Sprache::laden("en", std::nullopt, std::nullopt);
  return string(code) == "de" ? de : en;
}

// Every entry carries this time; with TZ=UTC the German header shows it as "01.03.2024 09:20" and
// the English one as "2024-03-01 09:20", seconds dropped.
const char* ZEIT = "2024-03-01T09:20:30+00:00";

// "Fotos" appears in the header as the profile and "2.0.0" follows the product name; the Vorgang
// picks "backup" or "restore" in the header.
Eintrag start(Vorgang v) { return Eintrag::Start{ZEIT, {"p1", "Fotos"}, "2.0.0", v}; }

// The message is optional: a failed file without one, like /q/d.txt, is shown with the bare
// outcome word ("fehlgeschlagen" / "failed").
Eintrag datei(Dateiergebnis e, const char* quelle, std::optional<Meldung> m = std::nullopt) {
  return Eintrag::Datei{ZEIT, e, quelle, std::nullopt, std::move(m)};
}

// The Summen, not the listed file entries, drive the summary lines, and an optional message is
// printed just above the result line.
Eintrag ende(Ergebnis e, Summen s, std::optional<Meldung> m = std::nullopt) {
  return Eintrag::Ende{ZEIT, e, s, 1000, std::move(m)};
}

// Every outcome once, a message with a line break, a failed file without
// message (a log from elsewhere).
const std::vector<Eintrag> SICHERUNG = {
    start(Vorgang::sicherung),
    datei(Dateiergebnis::kopiert, "/q/a.txt"),
    datei(Dateiergebnis::unveraendert, "/q/b.txt"),
    datei(Dateiergebnis::fehler, "/q/c.txt", Meldung::neu("datei.kein_zugriff")),
    datei(Dateiergebnis::fehler, "/q/d.txt"),
    datei(Dateiergebnis::fehler, "/q/f.txt", korvane::datei_fehler(string("Zeile 1\nZeile 2"))),
    datei(Dateiergebnis::ausgelassen, "/q/link"),
    datei(Dateiergebnis::vorhanden, "/q/e.txt"),
    datei(Dateiergebnis::geloescht, "/z/alt.txt"),
    ende(Ergebnis::teilweise, {1, 1, 1, 1, 3, 4, 1536}),
};

// The summary claims 2 errors though no file entry failed, showing again that the counts come from
// Summen; the "pfad" argument fills the folder into the message.
const std::vector<Eintrag> WIEDERHERSTELLUNG = {
    start(Vorgang::wiederherstellung),
    datei(Dateiergebnis::kopiert, "/q/a.txt"),
    datei(Dateiergebnis::vorhanden, "/q/e.txt"),
    ende(Ergebnis::fehlgeschlagen, {2, 1, 1, 0, 2, 5, 2048},
         Meldung::neu("fehler.ziel_fehlt").mit("pfad", "/ziel")),
};

}  // namespace

TEST(Protokolltext, Logs) {
  // Start, a.txt and b.txt only: with no end entry the text stops after the file lines, with no
  // blank line or summary.
  const std::vector<Eintrag> ohne_ende(SICHERUNG.begin(), SICHERUNG.begin() + 3);
  // From /z/alt.txt to the end: with no start entry there is no header and no blank line before
  // the first file line.
  const std::vector<Eintrag> ohne_start(SICHERUNG.begin() + 8, SICHERUNG.end());
  const std::vector<Eintrag> leer;
  // With nur_fehler set, the one copied file is filtered out, so the header's blank line and the
  // one before the summary end up back to back.
  const std::vector<Eintrag> ohne_fehler = {start(Vorgang::sicherung),
                                            datei(Dateiergebnis::kopiert, "/q/a.txt"),
                                            ende(Ergebnis::erfolg, {1, 0, 0, 0, 0, 0, 10})};
  // eintraege is a reference; every vector it points to lives until the loop ends.
  struct Fall {
    const char* wozu;
    const std::vector<Eintrag>& eintraege;
    bool nur_fehler;
    const char* sprache;
    string text;
  };
  // Sizes are formatted per language: 1536 bytes become "1,5 KB" in German and "1.5 KB" in
  // English, while 2048 gives "2 KB" with no decimal part.
  const Fall faelle[] = {
      {"backup", SICHERUNG, false, "de",
       "KOR_VANE Datensicherung 2.0.0 – Datensicherung vom 01.03.2024 09:20 [Profil: Fotos]\n"
       "\n"
       "/q/a.txt\n    kopiert\n"
       "/q/b.txt\n    unverändert, nicht erneut kopiert\n"
       "/q/c.txt\n    Zugriff verweigert.\n"
       "/q/d.txt\n    fehlgeschlagen\n"
       "/q/f.txt\n    Fehler beim Kopieren: Zeile 1\nZeile 2\n"
       "/q/link\n    Verknüpfung, wird nicht gesichert.\n"
       "/q/e.txt\n    bereits vorhanden, nicht überschrieben\n"
       "/z/alt.txt\n    im Ziel gelöscht, weil in der Quelle nicht mehr vorhanden\n"
       "\n"
       "Ergebnis: mit Fehlern\n"
       "1 Datei kopiert (1,5 KB)\n"
       "1 Datei unverändert\n"
       "1 vorhandene Datei nicht überschrieben\n"
       "1 Datei im Ziel gelöscht\n"
       "3 Fehler\n"},
      {"backup", SICHERUNG, false, "en",
       "KOR_VANE Backup 2.0.0 – backup of 2024-03-01 09:20 [profile: Fotos]\n"
       "\n"
       "/q/a.txt\n    copied\n"
       "/q/b.txt\n    unchanged, not copied again\n"
       "/q/c.txt\n    Access denied.\n"
       "/q/d.txt\n    failed\n"
       "/q/f.txt\n    Error while copying: Zeile 1\nZeile 2\n"
       "/q/link\n    Link, not backed up.\n"
       "/q/e.txt\n    already exists, not overwritten\n"
       "/z/alt.txt\n    deleted from the destination because it no longer exists in the source\n"
       "\n"
       "Result: with errors\n"
       "1 file copied (1.5 KB)\n"
       "1 file unchanged\n"
       "1 existing file not overwritten\n"
       "1 file deleted from the destination\n"
       "3 errors\n"},
      {"errors only", SICHERUNG, true, "de",
       "KOR_VANE Datensicherung 2.0.0 – Datensicherung vom 01.03.2024 09:20 [Profil: Fotos]\n"
       "\n"
       "/q/c.txt\n    Zugriff verweigert.\n"
       "/q/d.txt\n    fehlgeschlagen\n"
       "/q/f.txt\n    Fehler beim Kopieren: Zeile 1\nZeile 2\n"
       "\n"
       "Ergebnis: mit Fehlern\n"
       "1 Datei kopiert (1,5 KB)\n"
       "1 Datei unverändert\n"
       "1 vorhandene Datei nicht überschrieben\n"
       "1 Datei im Ziel gelöscht\n"
       "3 Fehler\n"},
      {"errors only", SICHERUNG, true, "en",
       "KOR_VANE Backup 2.0.0 – backup of 2024-03-01 09:20 [profile: Fotos]\n"
       "\n"
       "/q/c.txt\n    Access denied.\n"
       "/q/d.txt\n    failed\n"
       "/q/f.txt\n    Error while copying: Zeile 1\nZeile 2\n"
       "\n"
       "Result: with errors\n"
       "1 file copied (1.5 KB)\n"
       "1 file unchanged\n"
       "1 existing file not overwritten\n"
       "1 file deleted from the destination\n"
       "3 errors\n"},
      {"errors only, none failed", ohne_fehler, true, "en",
       "KOR_VANE Backup 2.0.0 – backup of 2024-03-01 09:20 [profile: Fotos]\n"
       "\n"
       "\n"
       "Result: successful\n"
       "1 file copied (10 B)\n"},
      {"restore", WIEDERHERSTELLUNG, false, "de",
       "KOR_VANE Datensicherung 2.0.0 – Wiederherstellung vom 01.03.2024 09:20 [Profil: Fotos]\n"
       "\n"
       "/q/a.txt\n    kopiert\n"
       "/q/e.txt\n    bereits vorhanden, nicht überschrieben\n"
       "\n"
       "Das Zielverzeichnis „/ziel“ ist nicht vorhanden.\n"
       "Ergebnis: fehlgeschlagen\n"
       "2 Dateien wiederhergestellt (2 KB)\n"
       "1 Datei unverändert\n"
       "1 vorhandene Datei behalten\n"
       "2 Fehler\n"},
      {"restore", WIEDERHERSTELLUNG, false, "en",
       "KOR_VANE Backup 2.0.0 – restore of 2024-03-01 09:20 [profile: Fotos]\n"
       "\n"
       "/q/a.txt\n    copied\n"
       "/q/e.txt\n    already exists, not overwritten\n"
       "\n"
       "The destination folder “/ziel” does not exist.\n"
       "Result: failed\n"
       "2 files restored (2 KB)\n"
       "1 file unchanged\n"
       "1 existing file kept\n"
       "2 errors\n"},
      {"without end entry", ohne_ende, false, "de",
       "KOR_VANE Datensicherung 2.0.0 – Datensicherung vom 01.03.2024 09:20 [Profil: Fotos]\n"
       "\n"
       "/q/a.txt\n    kopiert\n"
       "/q/b.txt\n    unverändert, nicht erneut kopiert\n"},
      {"without end entry", ohne_ende, false, "en",
       "KOR_VANE Backup 2.0.0 – backup of 2024-03-01 09:20 [profile: Fotos]\n"
       "\n"
       "/q/a.txt\n    copied\n"
       "/q/b.txt\n    unchanged, not copied again\n"},
      {"without start entry", ohne_start, false, "en",
       "/z/alt.txt\n    deleted from the destination because it no longer exists in the source\n"
       "\n"
       "Result: with errors\n"
       "1 file copied (1.5 KB)\n"
       "1 file unchanged\n"
       "1 existing file not overwritten\n"
       "1 file deleted from the destination\n"
       "3 errors\n"},
      {"no entries", leer, false, "de", ""},
  };
  // Several cases share a purpose label, so the trace pairs it with the language.
  for (const auto& f : faelle) {
    SCOPED_TRACE(testing::Message() << f.wozu << ", " << f.sprache);
    // The whole text is compared at once, including the four-space indent of each outcome line and
    // the unindented second line of a message that contains a line break.
    EXPECT_EQ(korvane::protokoll_als_text(f.eintraege, sprache(f.sprache), f.nur_fehler), f.text);
  }
}

// A start time that is not a time stamp, here "gestern", is printed as it stands; the header still
// ends with its blank line although no other entry follows.
TEST(Protokolltext, StoredTimeThatIsNoTimeStampIsShownAsItIs) {
  const std::vector<Eintrag> e = {Eintrag::Start{"gestern", {"p", "P"}, "2.0.0", Vorgang::sicherung}};
  EXPECT_EQ(korvane::protokoll_als_text(e, sprache("de"), false),
            "KOR_VANE Datensicherung 2.0.0 – Datensicherung vom gestern [Profil: P]\n\n");
}

// Only summenzeilen is tested here, with the lines returned without their line breaks.
TEST(Protokolltext, SummaryLines) {
  struct Fall {
    // In order: copied, unchanged, existing not overwritten, deleted, errors, folders, bytes; the
    // sixth value is never printed.
    Summen summen;
    // Switches "copied" to "restored" and "not overwritten" to "kept".
    bool wiederherstellung;
    const char* sprache;
    std::vector<string> zeilen;
  };
  // A zero count other than the copied one drops its line, so {1, 0, 0, 0, 1, 0, 1023} gives just
  // two lines; 1023 bytes stay "1023 B", while 1048576 becomes "1 MB"; a count of one takes the
  // singular.
  const Fall faelle[] = {
      {{}, false, "de", {"0 Dateien kopiert (0 B)"}},
      {{}, true, "en", {"0 files restored (0 B)"}},
      // The folder counter is never shown.
      {{0, 0, 0, 0, 0, 7, 0}, false, "en", {"0 files copied (0 B)"}},
      {{2, 3, 4, 5, 6, 0, 1048576}, false, "de",
       {"2 Dateien kopiert (1 MB)", "3 Dateien unverändert", "4 vorhandene Dateien nicht überschrieben",
        "5 Dateien im Ziel gelöscht", "6 Fehler"}},
      {{2, 3, 4, 5, 6, 0, 1048576}, true, "en",
       {"2 files restored (1 MB)", "3 files unchanged", "4 existing files kept",
        "5 files deleted from the destination", "6 errors"}},
      {{1, 0, 0, 0, 1, 0, 1023}, false, "en", {"1 file copied (1023 B)", "1 error"}},
  };
  for (const auto& f : faelle) {
    // Unlike the log cases there is no SCOPED_TRACE, so a failing case is told apart by the
    // printed vectors.
    EXPECT_EQ(korvane::summenzeilen(f.summen, sprache(f.sprache), f.wiederherstellung), f.zeilen);
  }
}
