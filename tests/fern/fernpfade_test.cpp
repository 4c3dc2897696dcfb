// Remote paths, the temporary working folder and the path-bearing error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "korvane/fern/fernlauf.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "testhilfe.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(Fernpfade, Base) {
  const std::pair<std::string, std::string> faelle[] = {
      {" \\Daten\\ Sicherung /./x/ ", "Daten/Sicherung/x"},
      {"/", ""},
      {"", ""},
      {" . ", ""},
      {"a//b\\\\c", "a/b/c"},
      {"a/../b", "a/../b"},
      {"\u3000Fotos\u00a0/ 2024 ", "Fotos/2024"},
  };
  // Streaming the input names the failing case, since the loop runs under a single test.
  for (const auto& [ein, aus] : faelle) EXPECT_EQ(fernbasis(ein), aus) << ein;
}

// fernpfad joins the base and the relative path with one "/". An empty base gives the path alone,
// and a trailing slash is dropped.
TEST(Fernpfade, RemotePathOfARelativePath) {
  EXPECT_EQ(fernpfad("", Pfad("q/sub/a.txt")), "q/sub/a.txt");
  EXPECT_EQ(fernpfad("Daten/Sicherung", Pfad("q/a.txt")), "Daten/Sicherung/q/a.txt");
  EXPECT_EQ(fernpfad("Daten", Pfad("q/")), "Daten/q");
  EXPECT_EQ(fernpfad("Daten", Pfad("a\\b")), "Daten/a\\b");  // '\' is part of a Linux name
  // Without the byte flag, an invalid UTF-8 byte becomes the UTF-8 replacement character, so the
  // remote name is always valid text.
  EXPECT_EQ(fernpfad("Daten", Pfad(std::string("kaputt\xff"))), "Daten/kaputt\xEF\xBF\xBD");
  // For a storage that keeps names as bytes.
  EXPECT_EQ(fernpfad("Daten", Pfad(std::string("q/caf\xe9/x\xff")), true), "Daten/q/caf\xe9/x\xff");
  EXPECT_EQ(fernpfad("", Pfad("q/a.txt"), true), "q/a.txt");
}

TEST(Fernpfade, TemporaryFolderIsPrivateAndGoesWithItsContent) {
  test::TempOrdner t;
  const Datenordner daten(t / "daten");
  const auto sperre = daten.lauf_sperren();
  ASSERT_TRUE(sperre);
  // The wrapper binds the data folder and the held run lock, so each call below varies only the
  // settings.
  const auto temp_ordner_anlegen = [&](const Einstellungen& e) { return korvane::temp_ordner_anlegen(e, daten, *sperre); };
  Einstellungen e;
  // The blanks around the configured base check that the setting is trimmed before use.
  e.temp_verzeichnis = "  " + t.pfad().string() + " ";
  Pfad ordner;
  {
    auto temp = temp_ordner_anlegen(e);
    ASSERT_TRUE(temp);
    ordner = temp->pfad();
    EXPECT_EQ(ordner.parent_path(), t.pfad());
    const std::string name = ordner.filename().string();
    // The name is the 8-character prefix "korvane-" followed by 6 alphanumeric characters.
    ASSERT_EQ(name.size(), 14U);
    EXPECT_TRUE(name.starts_with("korvane-"));
    for (char c : name.substr(8)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    struct stat st {};
    ASSERT_EQ(::stat(ordner.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    test::datei_schreiben(ordner / "tief" / "archiv.zip", "PK");
    fs::create_directory_symlink(t.pfad(), ordner / "link");  // removed, never followed
  }
  EXPECT_FALSE(fs::exists(ordner));
  EXPECT_TRUE(fs::is_directory(t.pfad()));

  // A base that does not exist is not created; the error carries the configured path.
  e.temp_verzeichnis = (t / "fehlt").string();
  auto fehlt = temp_ordner_anlegen(e);
  ASSERT_FALSE(fehlt);
  EXPECT_EQ(fehlt.error(), Meldung::neu("fehler.temp_ungueltig").mit("pfad", (t / "fehlt").string()));

  // Blank: the system's temporary folder.
  e.temp_verzeichnis = " \t";
  // A setting of only blanks counts as empty.
  auto system = temp_ordner_anlegen(e);
  ASSERT_TRUE(system);
  EXPECT_EQ(system->pfad().parent_path(), fs::temp_directory_path());
}

// A folder that a killed run of this data folder left goes when the next
// one is made; those of other data folders, of other programs and the ones
// not marked stay.
TEST(Fernpfade, TemporaryFoldersOfKilledRunsOfTheDataFolderGo) {
  test::TempOrdner t;
  const Datenordner daten(t / "daten");
  const auto sperre = daten.lauf_sperren();
  ASSERT_TRUE(sperre);
  Einstellungen e;
  e.temp_verzeichnis = (t / "temp").string();
  fs::create_directories(t / "temp");
  // The canonical path of the data folder is the mark a run writes into its folder, and it decides
  // which leftovers are its own.
  const std::string eigen = fs::canonical(t / "daten").string();
  const auto ordner = [&](const std::string& name, std::optional<std::string> marke) {
    fs::create_directories(t / "temp" / name / "tief");
    test::datei_schreiben(t / "temp" / name / "tief" / "archiv.zip.korvane-teil", "PK");
    if (marke) test::datei_schreiben(t / "temp" / name / ".korvane-datenordner", *marke);
  };
  ordner("korvane-Alt123", eigen);                       // killed run of this data folder
  ordner("korvane-Frmd12", eigen + "-anders");           // another data folder's
  ordner("korvane-Ohne12", std::nullopt);                // not marked
  ordner("anderes-Alt123", eigen);                       // not ours by name
  // At 16 characters this name fails the prefix-plus-6 pattern, so its matching mark does not
  // matter.
  ordner("korvane-Laenger1", eigen);                     // not ours by name
  // A link that looks like a run folder but points at another data folder's folder must stay a
  // link, not be removed through.
  fs::create_directory_symlink(t / "temp" / "korvane-Frmd12", t / "temp" / "korvane-Link12");

  {
    auto temp = temp_ordner_anlegen(e, daten, *sperre);
    ASSERT_TRUE(temp);
    EXPECT_EQ(test::datei_lesen(temp->pfad() / ".korvane-datenordner"), eigen);
    EXPECT_FALSE(fs::exists(t / "temp" / "korvane-Alt123"));
    for (const char* bleibt : {"korvane-Frmd12", "korvane-Ohne12", "anderes-Alt123", "korvane-Laenger1"})
      EXPECT_TRUE(fs::exists(t / "temp" / bleibt / "tief" / "archiv.zip.korvane-teil")) << bleibt;
    EXPECT_TRUE(fs::is_symlink(t / "temp" / "korvane-Link12"));
  }
}

TEST(Fernpfade, TemporaryFolderOfThePlatformIsPrivateFromTheStart) {
  test::TempOrdner t;
  // Without a umask a folder made first and narrowed afterwards would stand
  // open to everyone for a moment; this one is made 0700 in one step.
  const mode_t vorher = ::umask(0);
  auto a = plattform::temp_ordner_anlegen(t.pfad(), "korvane-");
  auto b = plattform::temp_ordner_anlegen(t.pfad(), "korvane-");
  auto fehlt = plattform::temp_ordner_anlegen(t / "fehlt", "korvane-");
  ::umask(vorher);
  ASSERT_TRUE(a && b);
  // Two calls in the same base must give distinct names.
  EXPECT_NE(*a, *b);
  for (const Pfad& p : {*a, *b}) {
    EXPECT_EQ(p.parent_path(), t.pfad());
    const std::string name = p.filename().string();
    ASSERT_EQ(name.size(), 14U);
    EXPECT_TRUE(name.starts_with("korvane-"));
    for (char c : name.substr(8)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 07777 also shows that no setuid, setgid or sticky bit is set.
    EXPECT_EQ(st.st_mode & 07777, 0700U);
  }
  ASSERT_FALSE(fehlt);
  EXPECT_EQ(fehlt.error().art(), plattform::Fehlerart::nicht_gefunden);

  // The system's temporary folder: TMPDIR, else /tmp.
  const auto alt = plattform::umgebungsvariable("TMPDIR");
  ::setenv("TMPDIR", t.pfad().c_str(), 1);
  EXPECT_EQ(plattform::system_tempordner(), t.pfad());
  Einstellungen e;
  const Datenordner daten(t / "daten");
  const auto sperre = daten.lauf_sperren();
  ASSERT_TRUE(sperre);
  // Default settings place the folder under TMPDIR.
  auto temp = temp_ordner_anlegen(e, daten, *sperre);
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->pfad().parent_path(), t.pfad());
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR falls back to /tmp, just as an unset one does.
  EXPECT_EQ(plattform::system_tempordner(), Pfad("/tmp"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(plattform::system_tempordner(), Pfad("/tmp"));
  // The variable is set back only if it existed, so an unset TMPDIR stays unset.
  if (alt) ::setenv("TMPDIR", alt->c_str(), 1);
}

TEST(Fernpfade, ErrorWithPath) {
  EXPECT_EQ(fehler_mit_pfad("S/Fotos.zip", datei_fehler("quota")),
            ziel_nicht_erreichbar("S/Fotos.zip: quota"));
  EXPECT_EQ(fehler_mit_pfad("x", Meldung::neu("fehler.unbekannt")), ziel_nicht_erreichbar("x: "));
}

}  // namespace
}  // namespace korvane
