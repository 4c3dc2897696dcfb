#pragma once
// Rules both path dialects share; the dialect passes its separator and its
// own normal form, absoluteness test and comparison form.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/meldung.hpp"
#include "korvane/pfad.hpp"

namespace korvane::pfad::gemeinsam {

struct Dialekt {
  char trenner;
  std::string (*normalisieren)(std::string_view);
  bool (*ist_absolut)(std::string_view);
  std::string (*vergleichsform)(std::string_view);
  std::string (*ablagename)(std::string_view, Ablage);
};

// Unicode lower case of the valid UTF-8 runs; bytes that are not valid UTF-8
// stay as they are, so two different undecodable names never become equal.
std::string klein_bytetreu(std::string_view text);

// Removes every trailing `zeichen`.
std::string_view ohne_endzeichen(std::string_view text, char zeichen);

bool liegt_unter(std::string_view pfad, std::string_view basis, char trenner);

// Whether one of the components between separators is "." or "..".
bool hat_punktbestandteil(std::string_view pfad, char trenner);

std::expected<std::vector<std::string>, Meldung> quellen_bereinigen(const std::vector<std::string>& quellen,
                                                                    const Dialekt& d);

std::optional<std::string> doppelter_ordnername(const std::vector<std::string>& quellen, const Dialekt& d);

std::string archiv_dateiname(std::string_view name);

std::vector<std::string> bestandteile(std::string_view text, char trenner);

}  // namespace korvane::pfad::gemeinsam
