// The windows dialect: drive letters, UNC paths, '\' and comparison in lower case.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvane/pfad.hpp"

namespace w = korvane::pfad::windows;
using korvane::Ablage;
using Liste = std::vector<std::string>;

TEST(PfadWindows, NormalFormAndAbsoluteness) {
  struct Fall {
    std::string eingabe, normal;
    bool absolut;
  };
  // Forward slashes become '\'. A bare drive such as "c:" gains its root '\'. Trailing separators
  // are dropped except on a drive root, and a lone "\\server" is not absolute. A drive letter must
  // be one ASCII letter, so "Ä:" and "1:" stay relative.
  const Fall faelle[] = {
      {"  C:/Daten/Fotos/  ", R"(C:\Daten\Fotos)", true},
      {"c:", R"(c:\)", true},
      {R"(C:\)", R"(C:\)", true},
      {R"(C:\\)", R"(C:\)", true},
      {R"(\\server\share\)", R"(\\server\share)", true},
      {R"(\\server)", R"(\\server)", false},
      {"/", "", false},
      {"Daten", "Daten", false},
      {" \t\n ", "", false},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\u00A0C:\\Daten\u3000", R"(C:\Daten)", true},
      {"//server/share/Fotos", R"(\\server\share\Fotos)", true},
      // Drive letters are ASCII letters, tested as whole characters.
      {"Düsseldorf", "Düsseldorf", false},
      {"Ä:", "Ä:", false},
      {"Ä:\\Daten", "Ä:\\Daten", false},
      {"1:", "1:", false},
      {"z:/", R"(z:\)", true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.eingabe);
    const std::string n = w::normalisieren(f.eingabe);
    EXPECT_EQ(n, f.normal);
    EXPECT_EQ(w::ist_absolut(n), f.absolut);
  }
}

TEST(PfadWindows, IncompletePathsAreNotAbsolute) {
  // Absolute needs either a drive letter with '\' or a UNC path with non-empty server and share
  // names. "C:Daten", a rooted path without a drive, and "\\\share" with an empty server are all
  // rejected.
  for (const char* t : {"C:", "C:Daten", R"(\Daten)", R"(\\server)", R"(\\server\)", R"(\\\share)", "", "ü:\\x"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(w::ist_absolut(t));
  }
  for (const char* t : {R"(C:\x)", R"(\\s\f)", R"(\\s\f\x)"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(w::ist_absolut(t));
  }
}

TEST(PfadWindows, ComparisonFormIsUnicodeLowerCase) {
  // The comparison form lowers the whole path with Unicode rules, Ä and Σ included, not just
  // ASCII.
  EXPECT_EQ(w::vergleichsform(R"(C:\Daten\ÄRGER\Σ)"), "c:\\daten\\ärger\\σ");
  EXPECT_EQ(w::vergleichsform(R"(\\SRV\Share)"), R"(\\srv\share)");
}

TEST(PfadWindows, LiesBelow) {
  struct Fall {
    std::string pfad, basis;
    bool unter;
  };
  // Worked examples on comparison forms: "c:\datenbank" is not below "c:\daten", and "c:\x" is
  // below the root "c:\" despite that root's trailing '\'. A path on another drive is never below.
  const Fall faelle[] = {
      {R"(c:\daten\fotos)", R"(c:\daten)", true},  {R"(c:\datenbank)", R"(c:\daten)", false},
      {R"(c:\daten)", R"(c:\daten)", false},       {R"(\\srv\share\a)", R"(\\srv\share)", true},
      {R"(c:\x)", R"(c:\)", true},                 {R"(c:\)", R"(c:\)", false},
      {R"(d:\x)", R"(c:\)", false},                {R"(c:\daten)", R"(c:\daten\fotos)", false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad + " | " + f.basis);
    EXPECT_EQ(w::liegt_unter(f.pfad, f.basis), f.unter);
  }
}

TEST(PfadWindows, CleaningSources) {
  struct Fall {
    Liste quellen, ergebnis;
  };
  // Duplicates compare without case, so the first spelling "C:\Daten" wins over "c:\daten". A
  // drive root takes in everything on that drive, and "c:" comes back as "c:\". A parent keeps its
  // own spelling, as "\\SRV\Share" shows. Sorting places "C:\..." first because '.' sorts before
  // letters.
  const Fall faelle[] = {
      // Duplicate (first spelling kept), source below another, sorted.
      {{R"(C:\Daten\)", R"(c:\daten)", R"(D:\x)", R"(C:\Daten\Fotos)", R"(C:\Archiv)"},
       {R"(C:\Archiv)", R"(C:\Daten)", R"(D:\x)"}},
      {{R"(C:\)", R"(C:\x)"}, {R"(C:\)"}},
      {{R"(C:\x)", "c:"}, {R"(c:\)"}},
      {{R"(\\srv\share\a)", R"(\\SRV\Share)"}, {R"(\\SRV\Share)"}},
      {{R"(C:\Daten)", R"(C:\Datenbank)"}, {R"(C:\Daten)", R"(C:\Datenbank)"}},
      // Dots inside a name are ordinary.
      {{R"(C:\a\.x)", R"(C:\b..)", R"(C:\...)"}, {R"(C:\...)", R"(C:\a\.x)", R"(C:\b..)"}},
      {{}, {}},
  };
  for (const auto& f : faelle) {
    const auto r = w::quellen_bereinigen(f.quellen);
    ASSERT_TRUE(r.has_value()) << r.error().schluessel;
    EXPECT_EQ(*r, f.ergebnis);
  }
}

TEST(PfadWindows, CleaningRefusesIncompleteAndDottedSources) {
  struct Fall {
    Liste quellen;
    std::string pfad;
  };
  // The reported path is trimmed but keeps its slashes as given, so "C:/a/../b " is reported as
  // "C:/a/../b". Names that fail to be absolute, "." and ".." components, and a UNC path ending
  // after the server are all refused.
  const Fall faelle[] = {
      {{R"(D:\x)", " Daten/Neu "}, "Daten/Neu"},
      {{"Düsseldorf"}, "Düsseldorf"},
      {{"  "}, ""},
      {{R"(\\server\)"}, R"(\\server\)"},
      // The first bad source in list order decides.
      {{R"(C:\a)", "C:/a/../b ", "rel"}, "C:/a/../b"},
      {{R"(C:\.)"}, R"(C:\.)"},
      {{R"(C:\a\..)"}, R"(C:\a\..)"},
      {{R"(C:\a\.\b\)"}, R"(C:\a\.\b\)"},
      {{R"(\\srv\share\..\x)"}, R"(\\srv\share\..\x)"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad);
    const auto r = w::quellen_bereinigen(f.quellen);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), korvane::Meldung::neu("fehler.pfad_nicht_absolut").mit("pfad", f.pfad));
  }
}

TEST(PfadWindows, PlaceInTarget) {
  struct Fall {
    std::string pfad, ordnername, voller_pfad;
  };
  // A drive "C:" maps to "C" and a UNC path to "UNC\server\share". The folder name of a drive root
  // is its letter, and that of a bare share is the share name.
  const Fall faelle[] = {
      {R"(C:\Daten\Fotos)", "Fotos", R"(C\Daten\Fotos)"},
      {R"(C:\)", "C", "C"},
      {"c:", "c", "c"},
      {R"(\\server\share)", "share", R"(UNC\server\share)"},
      {R"(\\server\share\Fotos)", "Fotos", R"(UNC\server\share\Fotos)"},
      {R"(D:\Ärger)", "Ärger", R"(D\Ärger)"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad);
    EXPECT_EQ(w::ablagename(f.pfad, Ablage::ordnername), f.ordnername);
    EXPECT_EQ(w::ablagename(f.pfad, Ablage::voller_pfad), f.voller_pfad);
  }
  // Storage names split on '\' in this dialect.
  EXPECT_EQ(w::ablage_bestandteile(R"(UNC\server\share)"), (Liste{"UNC", "server", "share"}));
  EXPECT_EQ(w::ablage_bestandteile("C"), (Liste{"C"}));
}

TEST(PfadWindows, SharedFolderName) {
  EXPECT_EQ(w::doppelter_ordnername({R"(C:\a\Fotos)", R"(D:\b\fotos)"}), "fotos");
  EXPECT_EQ(w::doppelter_ordnername({R"(C:\a\Fotos)", R"(C:\b\Bilder)"}), std::nullopt);
  // The first repetition decides, in its own spelling.
  EXPECT_EQ(w::doppelter_ordnername({R"(C:\a\X)", R"(C:\b\Y)", R"(D:\y)", R"(D:\x)"}), "y");
  // The drive root "C:\" has the folder name "C", which repeats "c" of "D:\c".
  EXPECT_EQ(w::doppelter_ordnername({R"(C:\)", R"(D:\c)"}), "c");
  EXPECT_EQ(w::doppelter_ordnername({R"(C:\ÄRGER)", R"(D:\ärger)"}), "ärger");
  EXPECT_EQ(w::doppelter_ordnername({}), std::nullopt);
}

TEST(PfadWindows, ArchiveFolders) {
  using Paare = std::vector<korvane::pfad::Archivordner>;
  const Liste quellen{R"(C:\Daten\Fotos)", R"(\\server\share)", R"(E:\)"};
  // In archive folder names '/' replaces '\' even in the windows dialect.
  EXPECT_EQ(w::archivordner_zuordnen(quellen, Ablage::voller_pfad),
            (Paare{{quellen[0], "C/Daten/Fotos"}, {quellen[1], "UNC/server/share"}, {quellen[2], "E"}}));
  EXPECT_EQ(w::archivordner_zuordnen(quellen, Ablage::ordnername),
            (Paare{{quellen[0], "Fotos"}, {quellen[1], "share"}, {quellen[2], "E"}}));
}

TEST(PfadWindows, ArchiveFileName) {
  struct Fall {
    std::string name, datei;
  };
  const Fall faelle[] = {
      {"Meine: Fotos?", "Meine_ Fotos_.zip"},
      {R"(a\b/c:d*e?f"g<h>i|j)", "a_b_c_d_e_f_g_h_i_j.zip"},
      {"", ".zip"},
      {" Ärger \t", " Ärger \t.zip"},
      {std::string("x\x01y", 3), std::string("x\x01y.zip", 7)},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(w::archiv_dateiname(f.name), f.datei);
  }
}
