#pragma once
// The SFTP backend: one SSH connection, the server pinned by its key
// fingerprint, and the storage operations over SFTP version 3.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "korvane/meldung.hpp"
#include "korvane/speicher/fernspeicher.hpp"

namespace korvane {

class SftpSpeicher : public Fernspeicher {
 public:
  // The server fingerprint ("SHA256:...") seen during the connect.
  virtual const std::string& beobachteter_fingerabdruck() const = 0;
};

// What one connect needs, read from the target.
struct SftpZugang {
  std::string adresse;
  std::uint16_t port = 22;
  std::string benutzer;
  std::optional<std::string> passwort;        // password, or the key file's passphrase
  std::optional<std::string> schluesseldatei;
  std::optional<std::string> fingerabdruck;   // the pinned server fingerprint
  bool absolut = false;                       // server paths begin with "/"
};

// Time limits and bounds of a connection. Tests shorten and lower them.
struct SftpEinstellungen {
  // The connect phase (TCP, identification, first key exchange; then each
  // login step) and every SFTP reply.
  std::chrono::milliseconds verbindung{30000};
  std::chrono::milliseconds antwort{30000};
  // While no operation runs, a keep-alive goes out at this interval and the
  // server's own keep-alives are answered.
  std::chrono::milliseconds wachhalten{20000};
  // What one folder listing may hold: a server that sends more entries, or
  // more bytes of names, ends that listing with an error. A folder of a
  // million entries with names of up to 255 bytes fits.
  std::size_t liste_eintraege_max = 2'000'000;
  std::size_t liste_namensbytes_max = std::size_t{256} << 20;
};

// The connect itself, on the network runtime: nothing of the login is sent
// before the server's key matched the pinned fingerprint. A stop requested
// on `abbruch` (the caller's plattform::abbruch_hier when none is given)
// while it waits shuts its socket down: it then ends at once.
std::expected<std::shared_ptr<SftpSpeicher>, Meldung> sftp_verbindung_aufbauen(SftpZugang zugang,
                                                                               const SftpEinstellungen& einstellungen = {},
                                                                               std::stop_token abbruch = {});

// "SHA256:" and the unpadded Base64 of the SHA-256 digest of a public-key
// blob: the form ssh-keygen -l prints.
std::string fingerabdruck_text(std::string_view schluesselblob);

// "fehler.schluesseldatei" {pfad, details}.
Meldung schluesseldatei_fehler(std::string_view pfad, std::string details);

}  // namespace korvane
