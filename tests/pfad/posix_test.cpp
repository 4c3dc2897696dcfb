// The posix dialect: '/' only, '\' an ordinary character, case-sensitive names.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvane/pfad.hpp"

namespace p = korvane::pfad::posix;
using korvane::Ablage;
using Liste = std::vector<std::string>;

// normalisieren trims ASCII and Unicode white space, merges runs of '/' and drops a trailing '/'
// except on the root. A result is absolute when it starts with '/'. An all-blank input becomes
// empty and is not absolute.
TEST(PfadPosix, NormalFormAndAbsoluteness) {
  struct Fall {
    std::string eingabe, normal;
    bool absolut;
  };
  const Fall faelle[] = {
      {"//a//b/", "/a/b", true},
      {"  /home/anna/Fotos/  ", "/home/anna/Fotos", true},
      {"/", "/", true},
      {"///", "/", true},
      {"\u00A0/x\u3000", "/x", true},
      {R"(/a\b\)", R"(/a\b\)", true},
      {"a//b/", "a/b", false},
      {"Daten", "Daten", false},
      {R"(C:\Daten)", R"(C:\Daten)", false},
      {" ", "", false},
      // Names that are not valid UTF-8 keep their bytes.
      {"/a/\xFF\xFE/", "/a/\xFF\xFE", true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.eingabe);
    const std::string n = p::normalisieren(f.eingabe);
    EXPECT_EQ(n, f.normal);
    EXPECT_EQ(p::ist_absolut(n), f.absolut);
  }
}

// In this dialect the comparison form leaves case and bytes unchanged.
TEST(PfadPosix, ComparisonFormKeepsCase) {
  EXPECT_EQ(p::vergleichsform("/a/Fotos"), "/a/Fotos");
  EXPECT_EQ(p::vergleichsform("/a/\xFF"), "/a/\xFF");
}

TEST(PfadPosix, LiesBelow) {
  struct Fall {
    std::string pfad, basis;
    bool unter;
  };
  // liegt_unter means strictly below: a path is never below itself. The base must be followed by a
  // separator, so "/ab" is not below "/a". The root has every other absolute path below it.
  const Fall faelle[] = {
      {"/a/b", "/a", true},  {"/ab", "/a", false}, {"/a", "/a", false}, {"/a", "/", true},
      {"/", "/", false},     {"/A/b", "/a", false}, {"/a", "/a/b", false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad + " | " + f.basis);
    EXPECT_EQ(p::liegt_unter(f.pfad, f.basis), f.unter);
  }
}

TEST(PfadPosix, CleaningSources) {
  struct Fall {
    Liste quellen, ergebnis;
  };
  // Sources are normalised, duplicates and sources below another are dropped, and the rest are
  // sorted bytewise. So "/a/Fotos" comes before "/a/fotos" because 'F' is 0x46 and 'f' is 0x66.
  // Likewise "/a/..b" comes before "/a/.b" because '.' is 0x2E and 'b' is 0x62.
  const Fall faelle[] = {
      // Case-sensitive: two different sources.
      {{"/a/fotos", "/a/Fotos"}, {"/a/Fotos", "/a/fotos"}},
      {{"/a/b/", "//a//b", " /a/b"}, {"/a/b"}},
      {{"/srv/daten/", "/srv/datenbank", "/srv/daten/fotos", "/opt"}, {"/opt", "/srv/daten", "/srv/datenbank"}},
      {{"/x", "/", "/y/z"}, {"/"}},
      // '\' is no separator: /a\b is a sibling of /a, not below it.
      {{R"(/a\b)", "/a"}, {"/a", R"(/a\b)"}},
      {{"/a/.b", "/a/..b", "/c/b.", "/d/..."}, {"/a/..b", "/a/.b", "/c/b.", "/d/..."}},
      {{}, {}},
  };
  for (const auto& f : faelle) {
    const auto r = p::quellen_bereinigen(f.quellen);
    ASSERT_TRUE(r.has_value()) << r.error().schluessel;
    EXPECT_EQ(*r, f.ergebnis);
  }
}

TEST(PfadPosix, CleaningRefusesRelativeAndDottedSources) {
  struct Fall {
    Liste quellen;
    std::string pfad;
  };
  // Each case shows that one relative, empty, "." or ".." source refuses the whole list. The error
  // names the first bad source trimmed but not normalised, so " //a/../b/ " is reported as
  // "//a/../b/".
  const Fall faelle[] = {
      {{"/x", " Daten/Neu "}, "Daten/Neu"},
      {{""}, ""},
      {{R"(C:\Daten)"}, R"(C:\Daten)"},
      {{"/a", " //a/../b/ ", "rel"}, "//a/../b/"},
      {{"/."}, "/."},
      {{"/.."}, "/.."},
      {{"/a/./b"}, "/a/./b"},
      {{"/a/b/.."}, "/a/b/.."},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad);
    const auto r = p::quellen_bereinigen(f.quellen);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), korvane::Meldung::neu("fehler.pfad_nicht_absolut").mit("pfad", f.pfad));
  }
}

TEST(PfadPosix, PlaceInTarget) {
  struct Fall {
    std::string pfad, ordnername, voller_pfad;
  };
  // The root maps to "ROOT". The folder name is the last component, and the full path drops the
  // leading '/', keeping any '\' as part of a name.
  const Fall faelle[] = {
      {"/", "ROOT", "ROOT"},
      {"/home/anna/Fotos", "Fotos", "home/anna/Fotos"},
      {"/a", "a", "a"},
      {R"(/a/x\y)", R"(x\y)", R"(a/x\y)"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad);
    EXPECT_EQ(p::ablagename(f.pfad, Ablage::ordnername), f.ordnername);
    EXPECT_EQ(p::ablagename(f.pfad, Ablage::voller_pfad), f.voller_pfad);
  }
  // Storage names are split on '/' only.
  EXPECT_EQ(p::ablage_bestandteile(R"(home/anna/x\y)"), (Liste{"home", "anna", R"(x\y)"}));
  EXPECT_EQ(p::ablage_bestandteile("ROOT"), (Liste{"ROOT"}));
}

TEST(PfadPosix, SharedFolderNameIgnoresCase) {
  // Folder names compare without case. In each repeated pair here, the result equals the later
  // spelling.
  EXPECT_EQ(p::doppelter_ordnername({"/a/Fotos", "/b/fotos"}), "fotos");
  EXPECT_EQ(p::doppelter_ordnername({"/a/Fotos", "/a/fotos"}), "fotos");
  EXPECT_EQ(p::doppelter_ordnername({"/x/ÄRGER", "/y/ärger"}), "ärger");
  EXPECT_EQ(p::doppelter_ordnername({"/a/Fotos", "/b/Bilder"}), std::nullopt);
  // Different undecodable names are not taken for the same one.
  EXPECT_EQ(p::doppelter_ordnername({"/a/\xFF", "/b/\xFE"}), std::nullopt);
  // Undecodable bytes compare as they are, while the ASCII letter next to them still matches
  // regardless of case.
  EXPECT_EQ(p::doppelter_ordnername({"/a/X\xFF", "/b/x\xFF"}), "x\xFF");
}

TEST(PfadPosix, ArchiveFoldersKeepBackslash) {
  using Paare = std::vector<korvane::pfad::Archivordner>;
  const Liste quellen{"/home/anna/Fotos", R"(/srv/a\b)", "/"};
  // The pairs keep the input order and point back to each source's original string.
  EXPECT_EQ(p::archivordner_zuordnen(quellen, Ablage::voller_pfad),
            (Paare{{quellen[0], "home/anna/Fotos"}, {quellen[1], R"(srv/a\b)"}, {quellen[2], "ROOT"}}));
  EXPECT_EQ(p::archivordner_zuordnen(quellen, Ablage::ordnername),
            (Paare{{quellen[0], "Fotos"}, {quellen[1], R"(a\b)"}, {quellen[2], "ROOT"}}));
  // ':' and '?' become '_' and ".zip" is appended, also in the posix dialect.
  EXPECT_EQ(p::archiv_dateiname("Meine: Fotos?"), "Meine_ Fotos_.zip");
}

#ifndef _WIN32
TEST(PfadHost, LinuxUsesThePosixDialect) {
  // On hosts other than Windows, the unqualified pfad functions use the posix rules, so two
  // sources differing only in case stay separate.
  static_assert(korvane::pfad::trenner == '/');
  EXPECT_EQ(korvane::pfad::normalisieren("//a//b/"), "/a/b");
  EXPECT_EQ(korvane::pfad::ablagename("/", Ablage::voller_pfad), "ROOT");
  EXPECT_TRUE(korvane::pfad::quellen_bereinigen({"/a/Fotos", "/a/fotos"}).has_value());
}
#endif
