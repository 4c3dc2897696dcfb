/*
 * Writes lines, errors and JSON events on standard output and standard error. Each line goes out
 * in one write, and under --json both errors and events go to standard output as compact JSON.
 */
#include "ausgabe.hpp"

#include "korvane/json.hpp"
#include "korvane/plattform/umgebung.hpp"

namespace korvane::cli {

using plattform::Strom;

namespace {
void zeile(Strom strom, std::string_view text) {
  // Text and line feed are joined first, so one write carries the whole line.
  std::string z;
  z.reserve(text.size() + 1);
  z.append(text);
  z.push_back('\n');
  plattform::schreiben(strom, z);
}
}  // namespace

void zeile_aus(std::string_view text) { zeile(Strom::ausgabe, text); }
void zeile_err(std::string_view text) { zeile(Strom::fehler, text); }

void Ausgabe::gated(std::string_view text) const {
  if (!json && !still) zeile_aus(text);
}

void fehler_ausgeben(const Sprache& sprache, bool json, const Meldung& meldung) {
  if (json) {
    nlohmann::json ereignis{{"ereignis", "fehler"}, {"meldung", meldung_als_json(meldung)}};
    zeile_aus(json::kompakt(ereignis));
  } else {
    // The rendered error goes to standard error even under --still.
    zeile_err(sprache.text(meldung));
  }
}

void ereignis_ausgeben(bool json, std::string_view name, nlohmann::json wert) {
  if (!json) return;
  // A value that is not an object is replaced by an empty one, so a number yields only
  // {"ereignis": name}; a member named "ereignis" is overwritten.
  nlohmann::json objekt = wert.is_object() ? std::move(wert) : nlohmann::json::object();
  objekt["ereignis"] = std::string(name);
  zeile_aus(json::kompakt(objekt));
}

Werte werte_aus_json(const nlohmann::json& wert) {
  Werte werte;
  // A non-object gives an empty set; each member becomes one argument under its key.
  if (wert.is_object())
    for (const auto& [name, w] : wert.items()) werte.emplace(name, w);
  return werte;
}

void aufruffehler_ausgeben(const Sprache& sprache) {
  plattform::schreiben(Strom::fehler, sprache.text("cli.aufruf_ungueltig") + "\n" +
                                          sprache.text("cli.hilfe_hinweis") + "\n");
}

}  // namespace korvane::cli
