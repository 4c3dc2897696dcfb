#pragma once
// A small SFTP version 3 client over one libssh channel. Every request waits
// at most the reply limit for its answer; transfers keep several READ or
// WRITE requests in flight. After a time-out or a broken channel every
// further request fails at once: replies could no longer be matched safely.
//
// Not thread-safe: one caller at a time (the backend serialises its calls).

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libssh/libssh.h>

namespace korvane::sftp {

// Status codes of SFTP version 3.
enum Status : std::uint32_t {
  FX_OK = 0,
  FX_EOF = 1,
  FX_NO_SUCH_FILE = 2,
  FX_PERMISSION_DENIED = 3,
  FX_FAILURE = 4,
  FX_BAD_MESSAGE = 5,
  FX_NO_CONNECTION = 6,
  FX_CONNECTION_LOST = 7,
  FX_OP_UNSUPPORTED = 8,
};

// Open flags.
inline constexpr std::uint32_t FXF_READ = 0x01;
inline constexpr std::uint32_t FXF_WRITE = 0x02;
inline constexpr std::uint32_t FXF_CREAT = 0x08;
inline constexpr std::uint32_t FXF_TRUNC = 0x10;

struct Fehler {
  enum class Art : std::uint8_t { status, verbindung, lokal };
  Art art = Art::verbindung;
  std::uint32_t status = FX_FAILURE;  // the server's code when art == status
  std::string text;                   // display text

  bool ist(std::uint32_t code) const { return art == Art::status && status == code; }
};

template <class T>
using Ergebnis = std::expected<T, Fehler>;

// The details of a wait for the server that ran out: "timed out after 30 s
// waiting for the server".
std::string zeitueberschreitung(std::chrono::milliseconds frist);

struct Attribute {
  std::optional<std::uint64_t> groesse;
  std::optional<std::uint32_t> rechte;
  std::optional<std::uint32_t> mtime;
};

struct Name {
  std::string name;  // raw bytes as the server sent them
  Attribute attribute;
};

// Reads the next piece of a local file into the buffer: its length, 0 at
// the end.
using Quelle = std::function<Ergebnis<std::size_t>(std::span<char>)>;
// Takes the next bytes of a remote file, in order.
using Senke = std::function<Ergebnis<void>(std::string_view)>;

class Klient {
 public:
  // Runs the version handshake on a channel whose "sftp" subsystem is open.
  static Ergebnis<Klient> starten(ssh_session sitzung, ssh_channel kanal, std::chrono::milliseconds antwortfrist);

  void antwortfrist_setzen(std::chrono::milliseconds frist) { frist_ = frist; }
  // What one folder listing may hold: entries, and bytes of their names.
  void listengrenzen_setzen(std::size_t eintraege, std::size_t namensbytes) {
    eintraege_max_ = eintraege;
    namensbytes_max_ = namensbytes;
  }
  bool unterbrochen() const { return unterbrochen_.has_value(); }
  // The server offers posix-rename@openssh.com (a rename that replaces).
  bool posix_rename() const { return posix_rename_; }

  Ergebnis<Attribute> stat(std::string_view pfad);
  // LSTAT: a link's own attributes, never its target's.
  Ergebnis<Attribute> lstat(std::string_view pfad);
  // STAT of many paths with several requests in flight (at most IM_FLUG);
  // one result per path, in their order, each as `stat` of that path alone
  // gives it. A broken connection fails every request not answered by then.
  std::vector<Ergebnis<Attribute>> stat_alle(std::span<const std::string> pfade);
  // The same with LSTAT; a broken connection fails the whole call.
  Ergebnis<std::vector<Ergebnis<Attribute>>> lstat_alle(const std::vector<std::string>& pfade);
  Ergebnis<std::string> realpath(std::string_view pfad);
  Ergebnis<void> mkdir(std::string_view pfad);
  Ergebnis<void> rmdir(std::string_view pfad);
  Ergebnis<void> remove(std::string_view pfad);
  Ergebnis<void> rename(std::string_view von, std::string_view nach);
  Ergebnis<void> rename_ersetzend(std::string_view von, std::string_view nach);  // posix-rename@openssh.com
  Ergebnis<std::string> oeffnen(std::string_view pfad, std::uint32_t flags);
  Ergebnis<void> schliessen(std::string_view handle);
  // CLOSE without waiting for its reply; the reply is dropped when it comes.
  void freigeben(std::string_view handle);
  // OPENDIR, READDIR until EOF, CLOSE. A folder that sends more than the
  // listing bounds is closed and fails.
  Ergebnis<std::vector<Name>> ordner_lesen(std::string_view pfad);

  // Writes everything the source gives, from offset 0, with several WRITE
  // requests in flight.
  Ergebnis<void> hochladen(std::string_view handle, const Quelle& quelle);
  // Reads the file from offset 0 to its end, with several READ requests in
  // flight, and hands the bytes on in order.
  Ergebnis<void> herunterladen(std::string_view handle, const Senke& senke);

 private:
  struct Antwort {
    std::uint8_t typ = 0;
    std::uint32_t id = 0;
    std::string paket;      // the whole packet after its length
    std::size_t anfang = 0;  // where the content after type and id begins
    std::string_view daten() const { return std::string_view(paket).substr(anfang); }
  };

  Klient(ssh_session sitzung, ssh_channel kanal, std::chrono::milliseconds frist)
      : sitzung_(sitzung), kanal_(kanal), frist_(frist) {}

  // One download: its READs in file order (the front one is handed on
  // first), and what the replies have shown so far.
  struct Lesung {
    std::uint64_t position;
    std::uint32_t laenge;
    std::optional<Antwort> antwort;
  };
  struct Download {
    std::string_view handle;
    std::deque<std::pair<std::uint32_t, Lesung>> offen;
    std::uint64_t naechste = 0;
    // Starts with one request and doubles with every full reply: a small
    // file costs one READ, a large one soon has IM_FLUG in flight.
    std::size_t grenze = 1;
    bool ende_gesehen = false;  // a reply said EOF: request nothing further
    std::optional<Fehler> fehler;
  };
  Ergebnis<std::uint32_t> lese_anfrage(std::string_view handle, std::uint64_t position, std::uint32_t laenge);
  // Fills free places, a quarter of the limit at a time, the READs of one
  // round in one channel message.
  Ergebnis<void> lesungen_nachfuellen(Download& d);
  // Collects replies until the front request has its own.
  Ergebnis<void> erste_antwort_abwarten(Download& d);
  // Hands the bytes of one reply on, or notes the end or a failure; asks
  // again for the rest of a short read.
  Ergebnis<void> lesung_verarbeiten(Download& d, const Lesung& lesung, const Senke& senke);

  std::vector<Ergebnis<Attribute>> attribute_alle(std::uint8_t typ, std::span<const std::string> pfade);

  std::uint32_t neue_id() { return naechste_id_++; }
  // One packet (with its request id, if any) into the outgoing bytes, sent
  // at once unless requests are being collected.
  Ergebnis<void> senden(std::uint8_t typ, std::optional<std::uint32_t> id, std::string_view koerper);
  // Sends the outgoing bytes in one piece.
  Ergebnis<void> abschicken();
  Ergebnis<std::uint32_t> anfrage(std::uint8_t typ, std::string_view koerper);
  Ergebnis<Antwort> naechste_antwort();
  Ergebnis<Antwort> warten(std::uint32_t id);
  // Requests in flight, each an entry whose `first` is its request id: the
  // next reply that answers one of them (in any order; the server may
  // answer out of order), with that entry. Replies to requests nobody waits
  // for (a CLOSE sent without waiting) are dropped.
  template <class Offen>
  Ergebnis<std::pair<Antwort, typename Offen::iterator>> antwort_fuer(Offen& offen);
  // Receives until `laenge` bytes are there to be taken.
  Ergebnis<void> empfangen(std::size_t laenge, std::chrono::steady_clock::time_point bis);
  Ergebnis<void> status_anfrage(std::uint8_t typ, std::string_view koerper);
  // Sends a request and waits for a reply of the expected type; a STATUS
  // reply instead is the failure it carries.
  Ergebnis<Antwort> antwort_der_art(std::uint8_t typ, std::string_view koerper, std::uint8_t erwartet);
  Ergebnis<std::string> handle_anfrage(std::uint8_t typ, std::string_view koerper);
  Fehler unterbrechen(std::string text);

  ssh_session sitzung_;
  ssh_channel kanal_;
  std::chrono::milliseconds frist_;
  std::size_t eintraege_max_ = 2'000'000;
  std::size_t namensbytes_max_ = std::size_t{256} << 20;
  std::uint32_t naechste_id_ = 1;
  bool posix_rename_ = false;
  std::optional<std::string> unterbrochen_;
  // Outgoing bytes; while `sammeln_` several requests go out as one.
  std::string ausgang_;
  bool sammeln_ = false;
  // Received bytes, in a buffer made on first use and never cleared (its
  // pages are only touched as far as data comes in); eingang_[anfang_,
  // ende_) are not taken yet.
  std::unique_ptr<char[]> eingang_;
  std::size_t anfang_ = 0;
  std::size_t ende_ = 0;
  std::size_t seit_weiten_ = std::size_t{1} << 62;  // bytes read since the window was last widened
};

}  // namespace korvane::sftp
