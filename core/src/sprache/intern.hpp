#pragma once
// Shared between the files of the sprache area; not part of the interface.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/plurrule.h>

#include "korvane/sprache.hpp"

namespace korvane {

// The ICU cardinal rules of the chosen code.
struct Sprache::Pluralregeln {
  std::unique_ptr<icu::PluralRules> regeln;
};

namespace sprache_intern {

// The ICU locale id (language[_Script][_REGION][_VARIANT]*) of a code read as
// a BCP 47 language identifier; none when it does not parse.
std::optional<std::string> sprachkennung(std::string_view code);

// The cardinal rules for exactly that identifier, when ICU lists rules for it.
std::unique_ptr<icu::PluralRules> pluralregeln_fuer(std::string_view code);

// The shortest decimal form of a double that reads back as the same value,
// never with an exponent; -0 gives "0".
std::string dezimalform(double n);

}  // namespace sprache_intern
}  // namespace korvane
