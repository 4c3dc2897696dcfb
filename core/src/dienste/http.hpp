#pragma once
// The one HTTP client of the storage services, on libcurl. Every service
// (WebDAV, S3, and the cloud services that sign in with OAuth) sends its
// requests through a `Httpklient`:
// - TLS certificates are always verified; no signals; connect time-out 30 s;
//   a file transfer that moves next to nothing for the low-speed time ends;
//   every other request has a total time limit (files are large, the rest
//   is small).
// - A request the server refuses for being busy (429, 503) is sent again
//   a bounded number of times, after a bounded wait (`Drosselregel`): the
//   one rule of every service.
// - One handle per storage, reused, so its connections are kept alive
//   across requests instead of connecting (and shaking hands) per file.
// - The status is known before any body byte reaches a `Koerperziel`: a body
//   of a failed request only ever goes to the answer's own (capped) text.
// - Error texts are built from the status and the service's own code and
//   message; they never hold a URL, a request header or a request body.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/plattform/dateien.hpp"

namespace korvane::dienste {

// Where the body of a successful answer goes, piece by piece as it arrives.
class Koerperziel {
 public:
  virtual ~Koerperziel() = default;
  virtual std::expected<void, std::string> schreiben(std::string_view stueck) = 0;
  // After the last piece of a successful answer (also when there was none).
  virtual std::expected<void, std::string> abschliessen() = 0;
  // Whether a successful answer of this status is for it; the body of any
  // other goes to the answer's own text, as a failed one's does.
  virtual bool nimmt(long status) const {
    (void)status;
    return true;
  }
  // Whether the request keeps the time limit of one that moves no file (a
  // listing read as it arrives).
  virtual bool befristet() const { return false; }
};

// An open local file as body target; counts the bytes written. The pieces
// (curl hands over at most 16 KiB at a time) are gathered in one buffer of
// 64 KiB and written to the file when it is full, and at the end.
class Dateiziel : public Koerperziel {
 public:
  static constexpr std::size_t PUFFER = 64 * 1024;

  explicit Dateiziel(plattform::Datei& datei) : datei_(datei) {}
  std::expected<void, std::string> schreiben(std::string_view stueck) override;
  std::expected<void, std::string> abschliessen() override { return leeren(); }
  std::uint64_t geschrieben() const { return geschrieben_; }

 private:
  std::expected<void, std::string> leeren();
  std::expected<void, std::string> in_datei(std::string_view daten);

  plattform::Datei& datei_;
  std::string puffer_;
  std::uint64_t geschrieben_ = 0;
};

// The request body: bytes in memory, or a range of an open local file read
// in chunks as the transfer needs them.
struct Anfragekoerper {
  std::string_view daten;
  const plattform::Datei* datei = nullptr;
  std::uint64_t ab = 0;
  std::uint64_t laenge = 0;

  std::uint64_t groesse() const { return datei ? laenge : daten.size(); }
};

// Bytes in memory as a request body.
inline Anfragekoerper speicherkoerper(std::span<const std::byte> daten) {
  return Anfragekoerper{.daten = {reinterpret_cast<const char*>(daten.data()), daten.size()}};
}

struct Anfrage {
  std::string methode;  // GET, HEAD, PUT, POST, DELETE, PROPFIND, MKCOL, ...
  std::string url;      // already percent-encoded, without user or password
  std::vector<std::string> koepfe;          // "Name: value"
  std::optional<Anfragekoerper> koerper;    // none: no body at all
  Koerperziel* ziel = nullptr;              // none: a successful body goes to Antwort::koerper
};

// A request without a body.
inline Anfrage ohne_koerper(std::string methode, std::string url) {
  return Anfrage{.methode = std::move(methode), .url = std::move(url), .koepfe = {}, .koerper = {}, .ziel = nullptr};
}

struct Antwort {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> koepfe;  // names in lower case
  std::string koerper;  // the body, unless it went to the request's target (capped for failures)

  // Why a busy answer (429, 503) stands after the retries of the
  // Drosselregel; empty for any other answer.
  std::string drosselhinweis;

  std::optional<std::string_view> kopf(std::string_view name) const;
  bool erfolg() const { return status >= 200 && status < 300; }
};

// The seconds a 429 or 503 answer asks to wait (Retry-After as seconds or an
// HTTP date); none when it gives none.
std::optional<long> retry_after_sekunden(const Antwort& antwort);

// The credentials the clients of one backend have sent, and user:password
// as Basic sends it. Every text that leaves the backend passes
// `schwaerzen`, which finds them in whatever encoding a server echoes them
// (text::schwaerzen). Requests run on the network runtime, so this is
// guarded.
class Geheimnisse {
 public:
  void merken(std::string_view geheimnis);
  void merken_basic(std::string_view benutzer, std::string_view passwort);
  // Every credential, in any encoding, replaced with "***".
  std::string schwaerzen(std::string text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> geheimnisse_;
};

// How the client identifies itself to the service.
struct Httpzugang {
  enum class Art : std::uint8_t { keiner, basic, aws_sigv4 } art = Art::keiner;
  std::string benutzer;  // basic: user name; aws_sigv4: access key id
  std::string passwort;  // basic: password; aws_sigv4: secret access key
  std::string region;    // aws_sigv4 only
};

// A request the server refuses for being busy (429, 503) is sent again up
// to `wiederholungen` times: after the wait its Retry-After asks for, else
// after 1, 2, 4, ... times `erste_pause`. A wait beyond `wartezeit_max`, or
// one that would take the waits of the request beyond `wartezeit_gesamt`,
// is not waited for: the busy answer stands. A body from a file is read
// again from its start for each try.
struct Drosselregel {
  int wiederholungen = 4;
  std::chrono::milliseconds erste_pause{1000};
  std::chrono::seconds wartezeit_max{60};
  std::chrono::seconds wartezeit_gesamt{120};
};

// Until when the server of one backend asked to be left alone, shared by
// the clients of all its connections: after a busy answer on any of them,
// each waits until then before its next request, and a little longer at
// random (up to a quarter of the wait, at most a second), so the
// connections of a run wait together and do not come back all at once.
struct Drosselstand {
  std::mutex sperre;
  std::chrono::steady_clock::time_point bis;
};

struct Httpgrenzen {
  long verbindungszeit_sekunden = 30;
  // A transfer below `langsam_bytes` a second for `langsam_sekunden` ends.
  long langsam_sekunden = 120;
  long langsam_bytes = 1024;
  // A request that is no file transfer (no body target, no body from a file
  // or of 1 MiB or more) ends after `gesamt_sekunden`, one second later for
  // every `gesamt_bytes_je_sekunde` bytes it moved.
  long gesamt_sekunden = 120;
  std::uint64_t gesamt_bytes_je_sekunde = 64 * 1024;
  // A successful answer's body kept in memory (Antwort::koerper) ends the
  // transfer with an error beyond this size; a body target takes any size.
  std::uint64_t koerper_max = 64ULL << 20;
  Drosselregel drossel;
  // Shared with the clients of the backend's other connections; none: one
  // of its own.
  std::shared_ptr<Drosselstand> drosselstand;
};

class Httpklient {
 public:
  // The credentials it sends are noted in `geheimnisse` (its own when none).
  Httpklient(Httpzugang zugang, Httpgrenzen grenzen, std::shared_ptr<Geheimnisse> geheimnisse = nullptr);
  ~Httpklient();
  Httpklient(const Httpklient&) = delete;
  Httpklient& operator=(const Httpklient&) = delete;

  // Sends one request on the network runtime and waits for its answer,
  // again after a busy answer as the Drosselregel says (waiting on the
  // calling thread). A failure is a transport failure (no answer, time-out,
  // TLS, a failing body target or source), as display text; any HTTP status
  // is an Antwort.
  std::expected<Antwort, std::string> senden(const Anfrage& anfrage);

  // Trusts the CA certificates of this file instead of the system's store
  // (loopback test servers); empty: the system's.
  void ca_datei_setzen(std::string datei) { ca_datei_ = std::move(datei); }

  // A smaller bound for answers held in memory from now on.
  void koerper_max_setzen(std::uint64_t bytes);

  // Where the credentials this client sends are noted.
  Geheimnisse& geheimnisse() { return *geheimnisse_; }

  // How many requests of this client have ended on a failure of the
  // transport itself: the connection reset or closed without an answer, no
  // answer in time, no connection made. A caller tells such a failure from
  // one of the server's answers (or of a local file) by this count, never
  // by the failure's text.
  std::uint64_t transportfehler() const { return transportfehler_; }
  // The next request goes out on a new connection, not on one kept open.
  void neu_verbinden() { neu_verbinden_ = true; }

 private:
  std::expected<Antwort, std::string> ausfuehren(const Anfrage& anfrage);
  // Waits while the backend's server is busy (Drosselstand); false when
  // the run was cancelled meanwhile.
  bool drossel_abwarten(const std::stop_token& abbruch);
  Httpzugang zugang_;
  Httpgrenzen grenzen_;
  std::shared_ptr<Geheimnisse> geheimnisse_;
  std::string ca_datei_;
  std::mutex mutex_;  // one request at a time on the handle
  void* handle_ = nullptr;
  std::atomic<std::uint64_t> transportfehler_ = 0;
  std::atomic<bool> neu_verbinden_ = false;
};

// "HTTP 404 Not Found", then ": CODE" and ": message" when the service gave
// them, each bounded (256 bytes and 2 KiB, cut as text::begrenzt cuts).
std::string status_text(long status, std::string_view code = {}, std::string_view nachricht = {});

}  // namespace korvane::dienste
