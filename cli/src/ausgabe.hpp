#pragma once
// The output context, the error printer and the event emitter.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvane/meldung.hpp"
#include "korvane/sprache.hpp"

namespace korvane::cli {

struct Ausgabe {
  const Sprache& sprache;
  bool json = false;
  bool still = false;

  // Localised text plus a line feed on standard output, unless --json or --still.
  void gated(std::string_view text) const;
};

// Text plus a line feed on standard output / standard error, in one write.
void zeile_aus(std::string_view text);
void zeile_err(std::string_view text);

// One error or warning: the "fehler" event on standard output under --json,
// else the rendered text on standard error (also under --still).
void fehler_ausgeben(const Sprache& sprache, bool json, const Meldung& meldung);

// One event line on standard output when `json` is set: the value's members
// (none when it is not an object) plus "ereignis", keys in byte order.
void ereignis_ausgeben(bool json, std::string_view name, nlohmann::json wert);

// The message arguments held by a JSON object; empty for anything else.
Werte werte_aus_json(const nlohmann::json& wert);

// The two call-error lines on standard error, in one write.
void aufruffehler_ausgeben(const Sprache& sprache);

}  // namespace korvane::cli
