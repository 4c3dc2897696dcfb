// settings.json: the reader agrees with the reading rules worked out here
// on an independent JSON tree, in both directions, and the accessors of the
// cloud ids never hand out blank or untrimmed texts.

#include <optional>
#include <set>

#include "hilfe.hpp"
#include "korvane/modell/einstellungen.hpp"

namespace korvane::fuzz {
namespace {

using Art = Baum::Art;

// JSON null clears the target to none and a string sets it. Any other kind of value makes the
// caller refuse the whole settings text.
bool optionaler_text(const Baum& b, std::optional<std::string>& ziel) {
  if (b.art == Art::null) {
    ziel.reset();
    return true;
  }
  if (b.art != Art::text) return false;
  ziel = b.text;
  return true;
}

bool zahl32(const Baum& b, std::uint32_t& ziel) {
  // Only integer nodes not above 0xFFFFFFFF fit, so 4294967295 is read and 4294967296 refuses the
  // text.
  if (b.art != Art::ganz || b.ganz > 0xFFFFFFFFULL) return false;
  ziel = static_cast<std::uint32_t>(b.ganz);
  return true;
}

bool wahrheit(const Baum& b, bool& ziel) {
  if (b.art != Art::wahrheit) return false;
  ziel = b.wahrheit;
  return true;
}

// The settings as the rules read them; none for a damaged text.
std::optional<Einstellungen> erwartet(std::string_view text) {
  // A leading UTF-8 byte order mark refuses the text even when the rest would parse.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Baum b;
  // The top level must be an object, and a tree nested deeper than 127 levels is refused.
  if (!Baumleser::lesen(text, b) || b.art != Art::objekt || b.tiefe > 127) return std::nullopt;
  Einstellungen e;
  for (const char* name : {"schema", "sprache", "design", "protokoll_mitkopieren", "protokoll_tage",
                           "temp_verzeichnis", "standardziel", "update_pruefen", "cloud"}) {
    // A known key may appear at most once; a repeat refuses the text. Unknown keys may repeat and
    // are handled by the second parse below.
    const auto werte = b.alle(name);
    if (werte.size() > 1) return std::nullopt;
    if (werte.empty()) continue;
    const Baum& w = *werte.front();
    const std::string_view n = name;
    bool ok = false;
    if (n == "schema") ok = zahl32(w, e.schema);
    else if (n == "protokoll_tage") ok = zahl32(w, e.protokoll_tage);
    else if (n == "sprache") ok = optionaler_text(w, e.sprache);
    else if (n == "temp_verzeichnis") ok = optionaler_text(w, e.temp_verzeichnis);
    else if (n == "standardziel") ok = optionaler_text(w, e.standardziel);
    else if (n == "design") {
      // Unlike sprache, design must be a string and may not be null. The text is copied even when
      // the kind is wrong, but then ok is false and the whole result is dropped.
      ok = w.art == Art::text;
      e.design = w.text;
    }
    else if (n == "protokoll_mitkopieren") ok = wahrheit(w, e.protokoll_mitkopieren);
    else if (n == "update_pruefen") ok = wahrheit(w, e.update_pruefen);
    else if (n == "cloud") {
      // Inside cloud only the six id and secret keys are checked, each at most once and each null
      // or a string. Any other member of cloud is not looked at here.
      ok = w.art == Art::objekt;
      const std::pair<const char*, std::optional<std::string>*> felder[] = {
          {"onedrive_client_id", &e.cloud.onedrive_client_id},
          {"onedrive_client_secret", &e.cloud.onedrive_client_secret},
          {"google_client_id", &e.cloud.google_client_id},
          {"google_client_secret", &e.cloud.google_client_secret},
          {"dropbox_client_id", &e.cloud.dropbox_client_id},
          {"dropbox_client_secret", &e.cloud.dropbox_client_secret}};
      for (const auto& [feld, ziel] : felder) {
        // After the first bad field the remaining ones are skipped, so ok stays false and the text
        // is refused.
        if (!ok) break;
        const auto c = w.alle(feld);
        if (c.size() > 1) ok = false;
        else if (c.size() == 1) ok = optionaler_text(*c.front(), *ziel);
      }
    }
    if (!ok) return std::nullopt;
  }
  // Every other member, the later of a repeated name winning.
  const nlohmann::json dom = nlohmann::json::parse(text);
  // The unknown members come from a second parse with nlohmann::json, independent of the tree walk
  // above.
  for (const auto& [name, wert] : dom.items()) {
    static const std::set<std::string_view> bekannt = {
        "schema",           "sprache",      "design",         "protokoll_mitkopieren", "protokoll_tage",
        "temp_verzeichnis", "standardziel", "update_pruefen", "cloud"};
    // An unknown member is kept as its JSON value, and insert_or_assign lets a later value replace
    // an earlier one.
    if (!bekannt.contains(name)) e.zusatzfelder.insert_or_assign(name, wert);
  }
  return e;
}

// All members are serialised into one JSON text, so two Einstellungen compare by string equality
// and can be printed on a mismatch. The cloud fields become an array in a fixed order.
std::string beschreiben(const Einstellungen& e) {
  nlohmann::json j = {{"schema", e.schema},
                      {"design", e.design},
                      {"protokoll_mitkopieren", e.protokoll_mitkopieren},
                      {"protokoll_tage", e.protokoll_tage},
                      {"update_pruefen", e.update_pruefen}};
  const auto opt = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nullptr; };
  j["sprache"] = opt(e.sprache);
  j["temp_verzeichnis"] = opt(e.temp_verzeichnis);
  j["standardziel"] = opt(e.standardziel);
  j["cloud"] = {opt(e.cloud.onedrive_client_id), opt(e.cloud.onedrive_client_secret),
                opt(e.cloud.google_client_id),   opt(e.cloud.google_client_secret),
                opt(e.cloud.dropbox_client_id),  opt(e.cloud.dropbox_client_secret)};
  // Unknown members go under "zusatz", so they cannot overwrite a known key of the same name.
  for (const auto& [k, v] : e.zusatzfelder) j["zusatz"][k] = v;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Trimmed and not blank: no ASCII or Latin-1 white space at either end.
void getrimmt_pruefen(const std::string& t) {
  pruefen(!t.empty(), "a cloud id accessor handed out an empty text");
  // Each edge text is compared byte-wise at both ends: space, tab, LF, CR, U+00A0 and U+3000. For
  // example "\xC2\xA0abc" fails, while other Unicode white space is not checked.
  for (std::string_view rand : {std::string_view(" "), std::string_view("\t"), std::string_view("\n"),
                                std::string_view("\r"), std::string_view("\xC2\xA0"),
                                std::string_view("\xE3\x80\x80")}) {
    pruefen(!t.starts_with(rand) && !t.ends_with(rand), "a cloud id accessor left white space", t);
  }
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace korvane;
  using namespace korvane::fuzz;
  const std::string_view text = als_text(daten, groesse);

  const std::optional<Einstellungen> gelesen = einstellungen_aus_json(text);
  const std::optional<Einstellungen> soll = erwartet(text);
  pruefen(gelesen.has_value() == soll.has_value(),
          gelesen ? "settings accepted that the reading rules refuse"
                  : "settings refused that the reading rules accept");
  if (!gelesen) return 0;
  pruefen(beschreiben(*gelesen) == beschreiben(*soll), "settings read differently from the reading rules",
          beschreiben(*gelesen) + "\n" + beschreiben(*soll));

  // An accessor giving nothing is skipped. For OneDrive the secret in the returned pair is
  // optional, while for Google and Dropbox both parts are checked.
  if (auto o = onedrive_zugang(gelesen->cloud)) {
    getrimmt_pruefen(o->first);
    if (o->second) getrimmt_pruefen(*o->second);
  }
  for (const auto& paar : {google_zugang(gelesen->cloud), dropbox_zugang(gelesen->cloud)}) {
    if (!paar) continue;
    getrimmt_pruefen(paar->first);
    getrimmt_pruefen(paar->second);
  }
  return 0;
}
