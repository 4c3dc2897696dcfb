#pragma once
// Catalogues, the choice of the language, text lookup and message formatting.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/meldung.hpp"

namespace korvane {

// One language's messages: key -> text, ordered by key in byte order.
using Katalog = std::map<std::string, std::string, std::less<>>;

// A catalogue from its JSON text (an object of strings); none when invalid.
std::optional<Katalog> katalog_lesen(std::string_view json_text);

// Steps 1 to 3 of Sprache::laden: the built-in catalogues, then those of the
// "*.json" files listed in `ordner` (stored under the file stem as spelled,
// replacing a catalogue of the same code); unreadable files are passed over.
std::map<std::string, Katalog> kataloge_laden(const std::optional<std::filesystem::path>& ordner);

// The candidate list of Sprache::laden for the tags `erste` and `zweite`:
// per given tag the part before the first '.' with '_' replaced by '-', then
// its part before the first '-'; last "en".
std::vector<std::string> sprachkandidaten(const std::optional<std::string>& erste,
                                          const std::optional<std::string>& zweite);

// The first candidate that equals a stored code, ASCII letters compared
// without regard to case; none when no candidate matches. The candidate is
// returned as spelled in the list (Sprache::laden then takes the first stored
// code, in byte order, that equals it case-blind).
std::optional<std::string> sprache_waehlen(const std::vector<std::string>& kandidaten,
                                           const std::map<std::string, Katalog>& kataloge);

// The user's preferred language from LANGUAGE, LC_ALL, LC_MESSAGES, LANG:
// the first non-empty one (of LANGUAGE its first ':' entry); "C" and "POSIX"
// mean none; codeset and modifier removed, '_' replaced by '-' (de_DE.UTF-8
// gives de-DE).
std::optional<std::string> systemsprache();

// The localiser: built once per process, read-only afterwards.
class Sprache {
 public:
  // `erste` and `zweite` are language tags in order of preference; `ordner`
  // is the data folder's "sprachen" folder. Never fails.
  static Sprache laden(const std::optional<std::string>& erste,
                       const std::optional<std::string>& zweite,
                       const std::optional<std::filesystem::path>& ordner);

  Sprache(Sprache&&) noexcept;
  Sprache& operator=(Sprache&&) noexcept;
  ~Sprache();

  const std::string& code() const { return code_; }
  bool hat_pluralregeln() const { return pluralregeln_ != nullptr; }
  const Katalog& katalog() const { return katalog_; }
  const Katalog& ersatzkatalog() const { return ersatzkatalog_; }

  // The text of the key in the chosen language, else English, else the key.
  std::string text(std::string_view schluessel) const;
  std::string text_mit(std::string_view schluessel, const Werte& werte) const;
  std::string text(const Meldung& m) const { return text_mit(m.schluessel, m.werte); }

  // A number written with '.' as decimal point, with the language's separator.
  std::string zahl(std::string_view zahl_text) const;
  // An RFC 3339 time stamp as local date and time in the language's pattern;
  // a text that is not such a time stamp comes back unchanged.
  std::string datum_zeit(std::string_view zeitstempel) const;
  // A byte count in B, KB, MB, GB or TB (powers of 1024).
  std::string groesse(std::uint64_t bytes) const;

  // The CLDR cardinal category ("one", "other", ...) of a number given in its
  // shortest decimal form; none without plural rules.
  std::optional<std::string> pluralkategorie(std::string_view dezimal) const;

  struct Pluralregeln;  // ICU's rules, kept out of this header

 private:
  Sprache();
  // The text of a key in the chosen catalogue, else in English; none when
  // neither has it.
  const std::string* eintrag(std::string_view schluessel) const;

  std::string code_;
  std::unique_ptr<Pluralregeln> pluralregeln_;
  Katalog katalog_;
  Katalog ersatzkatalog_;
};

// Renders a message text template with its arguments. `zahltext` is present
// only inside a plural branch (it is what '#' shows).
std::string formatieren(const Sprache& sprache, std::string_view vorlage, const Werte& werte,
                        std::optional<std::string_view> zahltext = std::nullopt);

// The argument names a message text template uses: the names of all its
// placeholders, those inside plural branches included (same parse as
// formatieren).
std::set<std::string> argumentnamen(std::string_view vorlage);

// Placeholders nested deeper than this (plural branch inside plural branch)
// are not rendered: the branch text is shown as it is.
inline constexpr int MAX_VERSCHACHTELUNG = 64;

}  // namespace korvane
