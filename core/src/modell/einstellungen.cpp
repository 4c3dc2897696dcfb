/*
 * Turns the text of settings.json into Einstellungen. Known top-level keys are read into typed
 * fields, and a repeated known key or a value of the wrong kind rejects the whole text. Unknown
 * top-level keys are kept as raw JSON in zusatzfelder. The "cloud" object is read by its own loop,
 * which drops unknown keys. einstellungen_laden returns defaults silently when the file is
 * unreadable or not UTF-8, and defaults plus a "damaged settings" message when parsing fails. The
 * *_zugang functions give trimmed provider credentials only when the required parts are present.
 */
#include "korvane/modell/einstellungen.hpp"

#include <set>

#include "korvane/json.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using json::Art;
using json::Knoten;

// The string_views in gesehen point into the keys of k, so they stay valid only as long as k does.
bool cloud_lesen(const Knoten& k, Cloudzugang& c) {
  if (k.art != Art::objekt) return false;
  std::set<std::string_view> gesehen;
  for (const auto& [schluessel, wert] : k.mitglieder) {
    std::optional<std::string>* feld = nullptr;
    if (schluessel == "onedrive_client_id") feld = &c.onedrive_client_id;
    else if (schluessel == "onedrive_client_secret") feld = &c.onedrive_client_secret;
    else if (schluessel == "google_client_id") feld = &c.google_client_id;
    else if (schluessel == "google_client_secret") feld = &c.google_client_secret;
    else if (schluessel == "dropbox_client_id") feld = &c.dropbox_client_id;
    else if (schluessel == "dropbox_client_secret") feld = &c.dropbox_client_secret;
    if (!feld) continue;  // other keys inside "cloud" are not kept
    // A repeated credential key makes the whole cloud section, and with it the settings text,
    // invalid.
    if (!gesehen.insert(schluessel).second) return false;
    if (!json::lesen(wert, *feld)) return false;
  }
  return true;
}

// Trims surrounding whitespace, so "  abc " becomes "abc", while a text of only whitespace counts
// as absent.
std::optional<std::string> getrimmt(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  const std::string_view r = text::trimmen(*t);
  if (r.empty()) return std::nullopt;
  return std::string(r);
}

// Both halves are required; a trimmed id with a blank secret gives nullopt.
std::optional<std::pair<std::string, std::string>> paar(const std::optional<std::string>& id,
                                                         const std::optional<std::string>& geheim) {
  auto i = getrimmt(id);
  auto g = getrimmt(geheim);
  if (!i || !g) return std::nullopt;
  return std::pair(std::move(*i), std::move(*g));
}

}  // namespace

std::optional<Einstellungen> einstellungen_aus_json(std::string_view text) {
  const auto wurzel = json::lesen(text, 127);
  if (!wurzel || wurzel->art != Art::objekt) return std::nullopt;
  Einstellungen e;
  std::set<std::string_view> gesehen;
  for (const auto& [schluessel, wert] : wurzel->mitglieder) {
    bool ok = true;
    bool bekannt = true;
    if (schluessel == "schema") ok = json::lesen(wert, e.schema);
    else if (schluessel == "sprache") ok = json::lesen(wert, e.sprache);
    else if (schluessel == "design") ok = json::lesen(wert, e.design);
    else if (schluessel == "protokoll_mitkopieren") ok = json::lesen(wert, e.protokoll_mitkopieren);
    else if (schluessel == "protokoll_tage") ok = json::lesen(wert, e.protokoll_tage);
    else if (schluessel == "temp_verzeichnis") ok = json::lesen(wert, e.temp_verzeichnis);
    else if (schluessel == "standardziel") ok = json::lesen(wert, e.standardziel);
    else if (schluessel == "update_pruefen") ok = json::lesen(wert, e.update_pruefen);
    else if (schluessel == "cloud") ok = cloud_lesen(wert, e.cloud);
    else bekannt = false;

    // Unknown keys are not checked for repeats; a later value replaces an earlier one.
    if (!bekannt) {
      e.zusatzfelder.insert_or_assign(schluessel, wert.als_json());
      continue;
    }
    // The value is read before the repeat check, so a known key that appears twice rejects the
    // text even when both values are valid.
    if (!gesehen.insert(schluessel).second || !ok) return std::nullopt;
  }
  return e;
}

GeladeneEinstellungen einstellungen_laden(const Datenordner& daten) {
  auto inhalt = plattform::datei_lesen(daten.einstellungsdatei());
  // A missing or non-UTF-8 file gives a value-initialised result with no message, unlike the
  // damaged case below.
  if (!inhalt || !text::ist_utf8(*inhalt)) return {};
  auto e = einstellungen_aus_json(*inhalt);
  if (!e) return {Einstellungen{}, Meldung::neu("fehler.einstellungen_beschaedigt")};
  return {std::move(*e), std::nullopt};
}

// For OneDrive only the id is required; the secret is passed on as optional, trimmed or nullopt.
std::optional<std::pair<std::string, std::optional<std::string>>> onedrive_zugang(const Cloudzugang& c) {
  auto id = getrimmt(c.onedrive_client_id);
  if (!id) return std::nullopt;
  return std::pair(std::move(*id), getrimmt(c.onedrive_client_secret));
}

std::optional<std::pair<std::string, std::string>> google_zugang(const Cloudzugang& c) {
  return paar(c.google_client_id, c.google_client_secret);
}

std::optional<std::pair<std::string, std::string>> dropbox_zugang(const Cloudzugang& c) {
  return paar(c.dropbox_client_id, c.dropbox_client_secret);
}

}  // namespace korvane
