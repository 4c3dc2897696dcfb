#pragma once
// Secrets in the Secret Service (org.freedesktop.secrets) over libsecret.
//
// One item per secret, found by the attributes service = <dienst> and
// account = <konto>, stored in the default collection. Nothing here ever
// shows a prompt, autolaunches a D-Bus daemon or falls back to a file: an
// operation that would need one of these fails instead, and every operation
// is bounded in time.
//
// libsecret (with GIO, GObject and GLib) is loaded by the first operation,
// not at start. When it cannot be loaded, every operation fails with
// nicht_erreichbar and the loader's message.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::plattform {

struct GeheimnisFehler {
  // No Secret Service could be reached or used: no session bus, no daemon,
  // a locked collection (unlocking would need a prompt), a missing object,
  // a time-out.
  bool nicht_erreichbar = false;
  std::string text;  // the library's message
};

// The secret's bytes; none when there is no item.
std::expected<std::optional<std::string>, GeheimnisFehler> geheimnis_lesen(std::string_view dienst,
                                                                           std::string_view konto);
// Creates the item or replaces its secret.
std::expected<void, GeheimnisFehler> geheimnis_speichern(std::string_view dienst,
                                                         std::string_view konto,
                                                         std::string_view bezeichnung,
                                                         std::string_view geheimnis);
// Removes every matching item; none at all is fine.
std::expected<void, GeheimnisFehler> geheimnis_loeschen(std::string_view dienst,
                                                        std::string_view konto);

// Tests only: the library file the next operation loads instead of
// libsecret's; a library loaded before stays mapped.
void geheimnisbibliothek_fuer_tests(std::string datei);

}  // namespace korvane::plattform
