#pragma once
// The addresses of the cloud services: where the browser signs in, where
// tokens are fetched and refreshed, where the APIs answer. They are
// constants of the program; no setting, option or environment variable can
// point a user's tokens elsewhere. Only test code linked against the library
// may swap the table for loopback stand-ins.

#include <string>

namespace korvane::dienste {

struct Dienstendpunkte {
  std::string anmeldung;  // authorisation address the browser opens
  std::string token;      // token endpoint (code exchange and refresh)
  std::string api;        // API base address
  std::string inhalt;     // content / upload base address, where the service has one
};

struct Endpunkte {
  Dienstendpunkte onedrive;
  Dienstendpunkte google;
  Dienstendpunkte dropbox;
  std::string google_scope;  // the Drive file scope in URL form
  // A CA file trusted instead of the system's store; empty: the system's.
  std::string ca_datei;
};

// The table in force (the production addresses unless a test replaced them).
const Endpunkte& endpunkte();

// For tests only: replaces the table for the rest of the process. Call it
// before any network work starts.
void endpunkte_ersetzen(Endpunkte neu);

}  // namespace korvane::dienste
