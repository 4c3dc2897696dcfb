/*
 * Holds one process-wide table of service endpoints: an authorization, token, API and upload base
 * URL for each of three services, plus one scope string for the google entry. The table starts
 * with the production values, is built on first use, and can be replaced as a whole.
 */
#include "korvane/dienste/endpunkte.hpp"

#include <utility>

namespace korvane::dienste {
namespace {

Endpunkte produktion() {
  Endpunkte e;
  e.onedrive = {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                "https://login.microsoftonline.com/common/oauth2/v2.0/token", "https://graph.microsoft.com/v1.0",
                ""};
  e.google = {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
              "https://www.googleapis.com/drive/v3", "https://www.googleapis.com/upload/drive/v3"};
  e.dropbox = {"https://www.dropbox.com/oauth2/authorize", "https://api.dropboxapi.com/oauth2/token",
               "https://api.dropboxapi.com/2", "https://content.dropboxapi.com/2"};
  e.google_scope = "https://www.googleapis.com/auth/drive.file";
  return e;
}

Endpunkte& tabelle() {
  static Endpunkte t = produktion();
  return t;
}

}  // namespace

const Endpunkte& endpunkte() { return tabelle(); }

// The whole table is replaced in place, so references already taken from endpunkte() see the new
// values.
void endpunkte_ersetzen(Endpunkte neu) { tabelle() = std::move(neu); }

}  // namespace korvane::dienste
