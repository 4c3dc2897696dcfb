#pragma once
// The storage-service backend: WebDAV, S3, OneDrive, Google Drive and Dropbox
// behind the storage interface, on one HTTP layer of our own.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/meldung.hpp"
#include "korvane/speicher/fernspeicher.hpp"

namespace korvane {

namespace dienste {
struct Tokenstand;
struct Webdavstand;
struct Drosselstand;
}

// A service's configuration: key/value pairs in the order they were added
// ("endpoint", "bucket", "username", "refresh_token", "root", ...).
using Dienstkonfiguration = std::vector<std::pair<std::string, std::string>>;

// The storage interface of one storage service, on the HTTP layer of
// core/src/dienste/: one reused connection per backend, TLS always verified.
class Dienstspeicher : public Fernspeicher {
 public:
  // "webdav", "s3", ...
  virtual std::string_view dienst() const = 0;
};

// What one listing of a storage service may take in memory (its entries as
// `eintragsbytes` counts them) unless its connection is told less: with the
// listings a run holds besides (at most 64 MiB, see Puffergrenzen), a run
// stays within 200 MiB whatever a server sends.
inline constexpr std::uint64_t LISTE_BYTES_MAX = 96ULL << 20;

// Limits of the HTTP layer, of uploads and of listings, and what the owner
// of a backend wants to hear of it. The program uses the default limits;
// tests lower them to reach multipart uploads, paged listings, stalled
// transfers and hostile servers with small data.
struct Dienstgrenzen {
  std::uint64_t s3_einzel_max = 100ULL << 20;    // larger files go up in parts
  std::uint64_t s3_teil_min = 16ULL << 20;       // part size (at least 5 MiB)
  std::uint32_t s3_seite = 1000;                 // keys per listing page
  // Time: a request that moves no file (a listing, metadata, a folder, a
  // token, the connection check, a deletion) ends after `gesamt_sekunden`,
  // and one second later for every `gesamt_bytes_je_sekunde` bytes it
  // received (a large listing over a slow link); a file transfer ends when it
  // moves less than `langsam_bytes` a second for `langsam_sekunden`.
  long gesamt_sekunden = 120;
  std::uint64_t gesamt_bytes_je_sekunde = 64 * 1024;
  long langsam_sekunden = 120;
  long langsam_bytes = 1024;
  // The cloud services: up to which size a file goes up in one request, and
  // the chunk size of upload sessions above it.
  std::uint64_t onedrive_einzel_max = 4ULL << 20;
  std::uint64_t onedrive_teil = 32ULL * 320 * 1024;   // a multiple of 320 KiB
  std::uint64_t dropbox_einzel_max = 150ULL << 20;
  std::uint64_t dropbox_teil = 64ULL << 20;
  std::uint64_t gdrive_teil = 32ULL << 20;            // a multiple of 256 KiB
  // Requests the server refuses for being busy (429, 503), on every
  // service: how often they are sent again, the first pause without a
  // Retry-After (doubling from there), the longest Retry-After waited for,
  // and the most one request waits in all.
  int drossel_wiederholungen = 4;
  long drossel_erste_pause_ms = 1000;
  long drossel_wartezeit_max_sekunden = 60;
  long drossel_wartezeit_gesamt_sekunden = 120;
  // What one listing may hold: entries of one folder, the bytes they take
  // (`eintragsbytes`: names and a share per entry), pages without entries in
  // a row, and pages beyond one for every two entries; and the size of one
  // answer (a listing page, a PROPFIND answer: WebDAV and S3 read these as
  // they arrive, the others hold them; for WebDAV and S3 any other answer
  // held in memory, such as a PUT's, is bounded to 1 MiB within it). Beyond
  // any of them, that listing or request ends with an error.
  std::size_t eintraege_max = MAX_EINTRAEGE_JE_ORDNER;
  std::uint64_t liste_bytes_max = LISTE_BYTES_MAX;
  std::size_t leere_seiten_max = 100;
  std::size_t seiten_sockel = 1000;
  std::uint64_t antwort_max = 64ULL << 20;
  // A cloud service's token endpoint handed out a new refresh token in place
  // of the old one, which may stop working: called with it once per new
  // token, on the thread that called the backend's operation. The backend
  // itself goes on with the new one.
  std::function<void(const std::string&)> neuer_refresh_token;
  // What the connections of one cloud backend share of their sign-in (the
  // newest tokens, one refresh at a time). dienstspeicher_bauen makes one
  // for each backend it builds where none is given; every further connection
  // of that backend takes the same.
  std::shared_ptr<dienste::Tokenstand> tokenstand;
  // What the connections of one WebDAV backend have learnt of the server
  // (the folders its listings showed missing); made by dienstspeicher_bauen
  // like `tokenstand`.
  std::shared_ptr<dienste::Webdavstand> webdavstand;
  // Beside it, until when the server asked all of them to wait (429, 503):
  // likewise made by dienstspeicher_bauen and shared by every connection.
  std::shared_ptr<dienste::Drosselstand> drosselstand;
};

// Builds the backend of the named service ("webdav", "s3", "onedrive",
// "gdrive", "dropbox") from its configuration; nothing is sent yet.
// Failure: "fehler.ziel_nicht_erreichbar" {details}.
std::expected<Fernspeicher_ptr, Meldung> dienstspeicher_bauen(std::string_view dienst,
                                                              const Dienstkonfiguration& paare);
std::expected<Fernspeicher_ptr, Meldung> dienstspeicher_bauen(std::string_view dienst,
                                                              const Dienstkonfiguration& paare,
                                                              const Dienstgrenzen& grenzen);

}  // namespace korvane
