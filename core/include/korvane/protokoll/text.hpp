#pragma once
// A run log as plain text for people, and the summary lines of a run.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane/protokoll/eintrag.hpp"
#include "korvane/sprache.hpp"

namespace korvane {

// Header, two lines per file, result and summary; every line ends with LF.
// With `nur_fehler` only failed files are shown. Never fails.
std::string protokoll_als_text(std::span<const Eintrag> eintraege, const Sprache& sprache,
                               bool nur_fehler);

// The same text built entry by entry, for logs too long to hold whole.
class Protokolltext {
 public:
  Protokolltext(const Sprache& sprache, bool nur_fehler) : sprache_(sprache), nur_fehler_(nur_fehler) {}
  // Appends the entry's lines to `text`.
  void anhaengen(const Eintrag& eintrag, std::string& text);

 private:
  const Sprache& sprache_;
  bool nur_fehler_;
  Vorgang vorgang_ = Vorgang::sicherung;  // of the last start entry
  // The text of each outcome without a message, rendered once per log.
  std::array<std::optional<std::string>, 6> ergebnistexte_;
};

// The summary lines of a run without line ends: the copied line always, the
// others only when their counter is not 0.
std::vector<std::string> summenzeilen(const Summen& summen, const Sprache& sprache,
                                      bool wiederherstellung);

}  // namespace korvane
