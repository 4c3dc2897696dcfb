#pragma once
// Path rules: pure functions on path texts (UTF-8), without any file-system
// access. They bring the sources and the target of a profile into one form,
// clean the source list and map every source to its place in the target.
//
// Two dialects offer the same operations:
//   windows  drive letters (C:\), UNC paths (\\server\share), '\' as
//            separator, comparison in Unicode lower case;
//   posix    '/' as separator, '\' an ordinary character, comparison
//            byte for byte.
// The host dialect is chosen at compile time and its functions are also
// available directly in korvane::pfad; every real path of the program goes
// through it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/meldung.hpp"
#include "korvane/ablage.hpp"

namespace korvane::pfad {

// A source and the name of its folder inside a ZIP archive ('/'-separated).
using Archivordner = std::pair<std::string, std::string>;

namespace windows {

inline constexpr char trenner = '\\';

// Normal form: white space trimmed at both ends, '\' as the only separator,
// no trailing '\' except in a drive root, which is always written "C:\".
std::string normalisieren(std::string_view text);
// A drive path (C:\...) or a UNC path with server and share (\\server\share).
bool ist_absolut(std::string_view text);
// The text in Unicode lower case: equal comparison forms mean the same path.
std::string vergleichsform(std::string_view text);
// `pfad` lies strictly below `basis`; both in the same form.
bool liegt_unter(std::string_view pfad, std::string_view basis);
// A "." or ".." component: such a path is not taken as written.
bool hat_punktbestandteil(std::string_view pfad);
// Normal forms without duplicates and without sources inside other sources,
// sorted by comparison form. Fails with "fehler.pfad_nicht_absolut" {pfad}
// for the first source that is not a complete path or has a "." or ".."
// component.
std::expected<std::vector<std::string>, Meldung> quellen_bereinigen(const std::vector<std::string>& quellen);
// The relative place of a normalised absolute source inside the target:
// C:\Daten\Fotos gives "Fotos" or "C\Daten\Fotos", \\srv\share\x gives "x"
// or "UNC\srv\share\x", a drive root gives its letter.
std::string ablagename(std::string_view pfad, Ablage ablage);
// The first `ordnername` that repeats an earlier one (ignoring case).
std::optional<std::string> doppelter_ordnername(const std::vector<std::string>& quellen);
// The archive's file name: \ / : * ? " < > | become '_', then ".zip".
std::string archiv_dateiname(std::string_view name);
// Per source in order: the source and its `ablagename` with '/' separators.
std::vector<Archivordner> archivordner_zuordnen(const std::vector<std::string>& quellen, Ablage ablage);
// An `ablagename` split at the separator into its non-empty components.
std::vector<std::string> ablage_bestandteile(std::string_view ablagename);

}  // namespace windows

namespace posix {

inline constexpr char trenner = '/';

// Normal form: white space trimmed at both ends, runs of '/' folded into
// one, no trailing '/' except the root "/".
std::string normalisieren(std::string_view text);
// Begins with '/'.
bool ist_absolut(std::string_view text);
// The text unchanged: names are case-sensitive.
std::string vergleichsform(std::string_view text);
// `pfad` lies strictly below `basis`; "/" holds every other absolute path.
bool liegt_unter(std::string_view pfad, std::string_view basis);
bool hat_punktbestandteil(std::string_view pfad);
// As in the windows dialect, with the posix rules.
std::expected<std::vector<std::string>, Meldung> quellen_bereinigen(const std::vector<std::string>& quellen);
// /a/b gives "b" or "a/b"; the root "/" gives "ROOT" in both layouts.
std::string ablagename(std::string_view pfad, Ablage ablage);
// The first `ordnername` that repeats an earlier one, ignoring case: the
// targets (cloud storage, SMB shares, ZIP readers) may not tell case apart.
std::optional<std::string> doppelter_ordnername(const std::vector<std::string>& quellen);
std::string archiv_dateiname(std::string_view name);
// Per source in order: the source and its `ablagename` unchanged ('\' is an
// ordinary character of a name here).
std::vector<Archivordner> archivordner_zuordnen(const std::vector<std::string>& quellen, Ablage ablage);
std::vector<std::string> ablage_bestandteile(std::string_view ablagename);

}  // namespace posix

#ifdef _WIN32
namespace host = windows;
#else
namespace host = posix;
#endif

using host::ablage_bestandteile;
using host::ablagename;
using host::archiv_dateiname;
using host::archivordner_zuordnen;
using host::doppelter_ordnername;
using host::hat_punktbestandteil;
using host::ist_absolut;
using host::liegt_unter;
using host::normalisieren;
using host::quellen_bereinigen;
using host::trenner;
using host::vergleichsform;

}  // namespace korvane::pfad
