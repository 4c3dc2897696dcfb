/*
 * A client for SFTP version 3 over one libssh channel. Requests are framed into ausgang_ by senden
 * and written out by abschicken, either at once or, while sammeln_ is set, as one batch. Replies
 * are read into the eingang_ buffer by empfangen, cut into packets by naechste_antwort and matched
 * to their request id by warten or antwort_fuer, which discard replies nobody waits for. Single
 * operations wait for one reply, while attribute_alle, hochladen and herunterladen keep up to
 * IM_FLUG requests in flight. The first send, receive or framing failure is stored by
 * unterbrechen, after which every send and receive fails with that text; starten builds the Klient
 * and must complete the INIT/VERSION exchange first.
 */
#include "sftp/sftp_klient.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "korvane/plattform/abbruch.hpp"

namespace korvane::sftp {

namespace {

// Packet type numbers of the SFTP version 3 protocol, plus EXTENDED for the posix-rename
// extension.
enum Typ : std::uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
};

// Attribute flag bits; Leser::attribute reads the fields in this bit order, as the protocol lays
// them out.
constexpr std::uint32_t ATTR_SIZE = 0x1;
constexpr std::uint32_t ATTR_UIDGID = 0x2;
constexpr std::uint32_t ATTR_PERMISSIONS = 0x4;
constexpr std::uint32_t ATTR_ACMODTIME = 0x8;
constexpr std::uint32_t ATTR_EXTENDED = 0x80000000;

// A reply larger than this is a broken or hostile server, not data.
constexpr std::uint32_t PAKET_MAX = 4u << 20;
// Transfers: bytes per READ/WRITE request and requests in flight (as
// OpenSSH's client does).
constexpr std::uint32_t BLOCK = 32768;
// With 64 reads of 32768 bytes outstanding, 2 MiB may be on the way, so FENSTER is 4 MiB, LESEN
// 256 KiB and EINGANG 4 MiB + 4 + 4 MiB.
constexpr std::size_t IM_FLUG = 64;
// The channel's receive window: twice what the READs in flight may bring.
constexpr std::size_t FENSTER = 2 * IM_FLUG * BLOCK;
// What one read takes from libssh between the reads that widen the window.
constexpr std::size_t LESEN = 256 * 1024;
// The receive buffer: one whole packet and one widening read.
constexpr std::size_t EINGANG = PAKET_MAX + 4 + FENSTER;

// Big-endian, most significant byte first, as every SFTP integer; e.g. 5 becomes 00 00 00 05.
void u32(std::string& s, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  s.append(b, 4);
}
// High half first, then low half.
void u64(std::string& s, std::uint64_t v) {
  u32(s, static_cast<std::uint32_t>(v >> 32));
  u32(s, static_cast<std::uint32_t>(v));
}
// A string is its 32-bit length followed by its bytes, with no terminator.
void str(std::string& s, std::string_view v) {
  u32(s, static_cast<std::uint32_t>(v.size()));
  s.append(v);
}

// Reads the fields of a reply; any overrun makes it invalid.
class Leser {
 public:
  explicit Leser(std::string_view d) : d_(d) {}
  bool gut() const { return gut_; }
  bool leer() const { return d_.empty(); }
  // After the first overrun every later read returns 0 or empty, so a caller can read all fields
  // and test gut() once at the end.
  std::uint32_t u32() {
    if (d_.size() < 4) return fehlt();
    const auto* p = reinterpret_cast<const unsigned char*>(d_.data());
    d_.remove_prefix(4);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  std::uint64_t u64() {
    const std::uint64_t hoch = u32();
    return (hoch << 32) | u32();
  }
  // The view points into the reply's bytes and stays valid only while they live; a length larger
  // than what is left fails the reader.
  std::string_view str() {
    const std::uint32_t n = u32();
    if (!gut_ || d_.size() < n) {
      fehlt();
      return {};
    }
    const auto s = d_.substr(0, n);
    d_.remove_prefix(n);
    return s;
  }
  // UID/GID, atime and extended pairs are read only to get past them; fields whose flag is absent
  // keep Attribute's defaults.
  Attribute attribute() {
    Attribute a;
    const std::uint32_t flags = u32();
    if (flags & ATTR_SIZE) a.groesse = u64();
    if (flags & ATTR_UIDGID) {
      u32();
      u32();
    }
    if (flags & ATTR_PERMISSIONS) a.rechte = u32();
    if (flags & ATTR_ACMODTIME) {
      u32();
      a.mtime = u32();
    }
    if (flags & ATTR_EXTENDED) {
      const std::uint32_t n = u32();
      for (std::uint32_t i = 0; i < n && gut_; ++i) {
        str();
        str();
      }
    }
    return a;
  }

 private:
  // Empties the rest so nothing further can be read.
  std::uint32_t fehlt() {
    gut_ = false;
    d_ = {};
    return 0;
  }
  std::string_view d_;
  bool gut_ = true;
};

// Used when the server sends no message text of its own.
std::string statustext(std::uint32_t code) {
  switch (code) {
    case FX_EOF: return "End of file";
    case FX_NO_SUCH_FILE: return "No such file";
    case FX_PERMISSION_DENIED: return "Permission denied";
    case FX_FAILURE: return "Failure";
    case FX_BAD_MESSAGE: return "Bad message";
    case FX_NO_CONNECTION: return "No connection";
    case FX_CONNECTION_LOST: return "Connection lost";
    case FX_OP_UNSUPPORTED: return "Operation unsupported";
    default: return "SFTP status " + std::to_string(code);
  }
}

// A transfer the run's cancel ended.
Fehler abgebrochen() { return Fehler{Fehler::Art::lokal, FX_FAILURE, "the run was cancelled"}; }

// Marks a reply that does not fit the protocol; unlike unterbrechen it does not mark the
// connection as broken.
Fehler protokollfehler(std::string_view was) {
  return Fehler{Fehler::Art::verbindung, FX_BAD_MESSAGE, "SFTP protocol error: " + std::string(was)};
}

// A STATUS reply as a result: OK is success, anything else the failure with
// the server's message (or the code's name when it sent none).
Ergebnis<void> status_lesen(std::string_view daten) {
  Leser l(daten);
  const std::uint32_t code = l.u32();
  if (!l.gut()) return std::unexpected(protokollfehler("short status reply"));
  if (code == FX_OK) return {};
  std::string text(l.str());
  // An empty or missing message falls back to the code's name.
  if (!l.gut() || text.empty()) text = statustext(code);
  return std::unexpected(Fehler{Fehler::Art::status, code, std::move(text)});
}

Ergebnis<void> unerwartet(std::uint8_t typ) {
  return std::unexpected(protokollfehler("unexpected reply of type " + std::to_string(typ)));
}

// The body of requests that take only a handle: the handle as a length-prefixed string.
std::string handle_koerper(std::string_view handle) {
  std::string k;
  str(k, handle);
  return k;
}

}  // namespace

// E.g. a 20000 ms limit reads "timed out after 20 s waiting for the server".
std::string zeitueberschreitung(std::chrono::milliseconds frist) {
  return fmt::format("timed out after {:g} s waiting for the server", static_cast<double>(frist.count()) / 1000.0);
}

// Only the first reason is kept; later failures report it again, so the message names the original
// cause.
Fehler Klient::unterbrechen(std::string text) {
  if (!unterbrochen_) unterbrochen_ = std::move(text);
  return Fehler{Fehler::Art::verbindung, FX_CONNECTION_LOST, *unterbrochen_};
}

// Frame: 4-byte length, type byte, optional 4-byte id, body. INIT carries no id, so its 4-byte
// body gives length 5. While sammeln_ is set the frame only accumulates in ausgang_ until
// abschicken.
Ergebnis<void> Klient::senden(std::uint8_t typ, std::optional<std::uint32_t> id, std::string_view koerper) {
  if (unterbrochen_) return std::unexpected(Fehler{Fehler::Art::verbindung, FX_CONNECTION_LOST, *unterbrochen_});
  const std::size_t laenge = 1 + (id ? 4 : 0) + koerper.size();
  ausgang_.reserve(ausgang_.size() + 4 + laenge);
  u32(ausgang_, static_cast<std::uint32_t>(laenge));
  ausgang_.push_back(static_cast<char>(typ));
  if (id) u32(ausgang_, *id);
  ausgang_.append(koerper);
  if (sammeln_) return {};
  return abschicken();
}

// ssh_channel_write may take less than asked, so it loops until every byte is out; ausgang_ is
// emptied on every path, so a failed batch is never sent again.
Ergebnis<void> Klient::abschicken() {
  if (unterbrochen_) {
    ausgang_.clear();
    return std::unexpected(Fehler{Fehler::Art::verbindung, FX_CONNECTION_LOST, *unterbrochen_});
  }
  std::size_t gesendet = 0;
  while (gesendet < ausgang_.size()) {
    const int n =
        ssh_channel_write(kanal_, ausgang_.data() + gesendet, static_cast<std::uint32_t>(ausgang_.size() - gesendet));
    if (n <= 0) {
      ausgang_.clear();
      return std::unexpected(unterbrechen(ssh_get_error(sitzung_)));
    }
    gesendet += static_cast<std::size_t>(n);
  }
  ausgang_.clear();
  return {};
}

// The id is returned so the caller can wait for the matching reply; with sammeln_ set nothing has
// been sent yet.
Ergebnis<std::uint32_t> Klient::anfrage(std::uint8_t typ, std::string_view koerper) {
  const std::uint32_t id = neue_id();
  if (auto s = senden(typ, id, koerper); !s) return std::unexpected(s.error());
  return id;
}

// Ensures at least laenge unread bytes lie between anfang_ and ende_, or fails once bis is
// reached. The buffer is allocated on first use and not zeroed.
Ergebnis<void> Klient::empfangen(std::size_t laenge, std::chrono::steady_clock::time_point bis) {
  using namespace std::chrono;
  if (!eingang_) eingang_ = std::make_unique_for_overwrite<char[]>(EINGANG);
  while (ende_ - anfang_ < laenge) {
    // Room for the largest read: what is left moves to the front (at most
    // one packet's beginning).
    if (EINGANG - ende_ < FENSTER) {
      // Compaction happens only when a full widening read no longer fits behind ende_.
      std::memmove(eingang_.get(), eingang_.get() + anfang_, ende_ - anfang_);
      ende_ -= anfang_;
      anfang_ = 0;
    }
    // Each pass recomputes what is left of the deadline, so reads that return nothing still end at
    // bis.
    const auto rest = duration_cast<milliseconds>(bis - steady_clock::now()).count();
    if (rest <= 0) return std::unexpected(unterbrechen(zeitueberschreitung(frist_)));
    // libssh widens the channel's receive window to what one read asks
    // for. Asking for FENSTER whenever half of it has come in keeps the
    // window between half and all of it, with one window message per half;
    // smaller reads in between leave it alone.
    const bool weiten = seit_weiten_ >= FENSTER / 2;
    // FENSTER/2 is 2 MiB: once that much has arrived the next read asks for the full 4 MiB; until
    // then reads ask for at most 256 KiB or the room left.
    const std::size_t anzahl = weiten ? FENSTER : std::min(LESEN, EINGANG - ende_);
    const int n = ssh_channel_read_timeout(kanal_, eingang_.get() + ende_, static_cast<std::uint32_t>(anzahl), 0,
                                           static_cast<int>(rest));
    if (n == SSH_ERROR) return std::unexpected(unterbrechen(ssh_get_error(sitzung_)));
    // 0 or SSH_AGAIN means no data in time; end of file or a closed channel is final, otherwise
    // the loop retries until the deadline.
    if (n == 0 || n == SSH_AGAIN) {
      if (ssh_channel_is_eof(kanal_) || ssh_channel_is_closed(kanal_))
        return std::unexpected(unterbrechen("the server closed the SFTP channel"));
      continue;
    }
    // The counter restarts with the widening read and counts that read's bytes too.
    if (weiten) seit_weiten_ = 0;
    seit_weiten_ += static_cast<std::size_t>(n);
    ende_ += static_cast<std::size_t>(n);
  }
  return {};
}

Ergebnis<Klient::Antwort> Klient::naechste_antwort() {
  if (unterbrochen_) return std::unexpected(Fehler{Fehler::Art::verbindung, FX_CONNECTION_LOST, *unterbrochen_});
  // One deadline of frist_ covers the whole packet, length and body together.
  const auto bis = std::chrono::steady_clock::now() + frist_;
  if (auto r = empfangen(4, bis); !r) return std::unexpected(r.error());
  // The first 4 bytes give the length of what follows; e.g. 00 00 00 0d announces 13 bytes.
  const std::uint32_t laenge = Leser(std::string_view(eingang_.get() + anfang_, 4)).u32();
  // Zero or above 4 MiB cannot be a reply, and the position in the stream is lost, so the
  // connection is marked broken.
  if (laenge < 1 || laenge > PAKET_MAX) return std::unexpected(unterbrechen("SFTP protocol error: packet length"));
  if (auto r = empfangen(4 + std::size_t{laenge}, bis); !r) return std::unexpected(r.error());
  const std::string_view paket(eingang_.get() + anfang_ + 4, laenge);
  Antwort a;
  a.typ = static_cast<std::uint8_t>(paket[0]);
  // VERSION is the only reply without an id; the others carry the request id right after the type
  // byte, so their data starts at offset 5.
  if (a.typ == FXP_VERSION) {
    a.anfang = 1;
  } else {
    if (laenge < 5) return std::unexpected(unterbrechen("SFTP protocol error: short packet"));
    a.id = Leser(paket.substr(1, 4)).u32();
    a.anfang = 5;
  }
  // The packet is copied out so the buffer can be reused by the next receive.
  a.paket.assign(paket);
  anfang_ += 4 + std::size_t{laenge};
  return a;
}

// Replies with other ids are read and discarded while waiting.
Ergebnis<Klient::Antwort> Klient::warten(std::uint32_t id) {
  for (;;) {
    auto a = naechste_antwort();
    if (!a) return a;
    // Replies to requests nobody waits for (a CLOSE sent without waiting)
    // are dropped.
    if (a->id == id) return a;
  }
}

template <class Offen>
Ergebnis<std::pair<Klient::Antwort, typename Offen::iterator>> Klient::antwort_fuer(Offen& offen) {
  for (;;) {
    auto a = naechste_antwort();
    if (!a) return std::unexpected(a.error());
    // offen holds pairs whose first element is the request id; the reply comes back with the
    // iterator of its entry so the caller can remove it.
    const auto it = std::find_if(offen.begin(), offen.end(), [&](const auto& o) { return o.first == a->id; });
    if (it != offen.end()) return std::pair{std::move(*a), it};
  }
}

// Sends INIT announcing version 3 and requires a VERSION reply of at least 3; the extension pairs
// after the version are scanned for posix-rename, enabled only when its data is exactly "1".
Ergebnis<Klient> Klient::starten(ssh_session sitzung, ssh_channel kanal, std::chrono::milliseconds antwortfrist) {
  Klient k(sitzung, kanal, antwortfrist);
  std::string koerper;
  u32(koerper, 3);
  if (auto s = k.senden(FXP_INIT, std::nullopt, koerper); !s) return std::unexpected(s.error());
  auto a = k.naechste_antwort();
  if (!a) return std::unexpected(a.error());
  if (a->typ != FXP_VERSION) return std::unexpected(protokollfehler("no version reply"));
  Leser l(a->daten());
  const std::uint32_t version = l.u32();
  if (!l.gut() || version < 3)
    return std::unexpected(protokollfehler("SFTP version " + std::to_string(version) + " is not supported"));
  // A truncated pair ends the loop through gut() without failing the start.
  while (l.gut() && !l.leer()) {
    const auto name = l.str();
    const auto daten = l.str();
    if (l.gut() && name == "posix-rename@openssh.com" && daten == "1") k.posix_rename_ = true;
  }
  return k;
}

// For requests whose only answer is STATUS; an OK status is success.
Ergebnis<void> Klient::status_anfrage(std::uint8_t typ, std::string_view koerper) {
  auto id = anfrage(typ, koerper);
  if (!id) return std::unexpected(id.error());
  auto a = warten(*id);
  if (!a) return std::unexpected(a.error());
  if (a->typ != FXP_STATUS) return unerwartet(a->typ);
  return status_lesen(a->daten());
}

// A STATUS in place of the expected type carries the server's failure; an OK status there is a
// protocol error.
Ergebnis<Klient::Antwort> Klient::antwort_der_art(std::uint8_t typ, std::string_view koerper, std::uint8_t erwartet) {
  auto id = anfrage(typ, koerper);
  if (!id) return std::unexpected(id.error());
  auto a = warten(*id);
  if (!a) return a;
  if (a->typ == erwartet) return a;
  if (a->typ == FXP_STATUS) {
    auto s = status_lesen(a->daten());
    return std::unexpected(s ? protokollfehler("status OK instead of a reply of type " + std::to_string(erwartet)) : s.error());
  }
  return std::unexpected(unerwartet(a->typ).error());
}

// The handle is a byte string from the server, passed back unchanged in later requests.
Ergebnis<std::string> Klient::handle_anfrage(std::uint8_t typ, std::string_view koerper) {
  auto a = antwort_der_art(typ, koerper, FXP_HANDLE);
  if (!a) return std::unexpected(a.error());
  Leser l(a->daten());
  const auto handle = l.str();
  if (!l.gut()) return std::unexpected(protokollfehler("handle"));
  return std::string(handle);
}

Ergebnis<Attribute> Klient::stat(std::string_view pfad) {
  std::string k;
  str(k, pfad);
  auto a = antwort_der_art(FXP_STAT, k, FXP_ATTRS);
  if (!a) return std::unexpected(a.error());
  Leser l(a->daten());
  auto attr = l.attribute();
  if (!l.gut()) return std::unexpected(protokollfehler("attributes"));
  return attr;
}

// Like stat, but LSTAT reports a link itself instead of its target.
Ergebnis<Attribute> Klient::lstat(std::string_view pfad) {
  std::string k;
  str(k, pfad);
  auto a = antwort_der_art(FXP_LSTAT, k, FXP_ATTRS);
  if (!a) return std::unexpected(a.error());
  Leser l(a->daten());
  auto attr = l.attribute();
  if (!l.gut()) return std::unexpected(protokollfehler("attributes"));
  return attr;
}

// Results come back in the order of pfade whatever order the replies arrive in; each slot starts
// as a failure and is replaced by its reply.
std::vector<Ergebnis<Attribute>> Klient::attribute_alle(std::uint8_t typ, std::span<const std::string> pfade) {
  std::vector<Ergebnis<Attribute>> ergebnisse(pfade.size(), std::unexpected(Fehler{}));
  // Request id -> index of its path, for the requests still in flight.
  std::deque<std::pair<std::uint32_t, std::size_t>> offen;
  std::size_t naechster = 0;
  // A broken connection fails the requests in flight and those not sent yet.
  const auto abbrechen = [&](const Fehler& f) {
    for (const auto& o : offen) ergebnisse[o.second] = std::unexpected(f);
    for (std::size_t i = naechster; i < pfade.size(); ++i) ergebnisse[i] = std::unexpected(f);
    return std::move(ergebnisse);
  };
  while (naechster < pfade.size() || !offen.empty()) {
    // Refills once half the places are free: the first round sends up to 64, and new requests go
    // out when 32 or fewer remain, again up to 64 in one channel write.
    if (naechster < pfade.size() && (offen.empty() || offen.size() <= IM_FLUG / 2)) {
      sammeln_ = true;
      while (naechster < pfade.size() && offen.size() < IM_FLUG) {
        std::string k;
        str(k, pfade[naechster]);
        auto id = anfrage(typ, k);
        // With sammeln_ set, anfrage fails only on a connection already marked broken; abschicken
        // then reports that.
        if (!id) break;
        offen.emplace_back(*id, naechster++);
      }
      sammeln_ = false;
      if (auto r = abschicken(); !r) return abbrechen(r.error());
    }
    // Each reply is waited for at most the reply limit.
    auto z = antwort_fuer(offen);
    if (!z) return abbrechen(z.error());
    const Antwort* a = &z->first;
    auto& ergebnis = ergebnisse[z->second->second];
    // The entry is removed before the reply is examined, so offen lists only requests still
    // unanswered.
    offen.erase(z->second);
    if (a->typ == FXP_ATTRS) {
      Leser l(a->daten());
      auto attr = l.attribute();
      if (l.gut()) ergebnis = attr;
      else ergebnis = std::unexpected(protokollfehler("attributes"));
    } else if (a->typ == FXP_STATUS) {
      auto st = status_lesen(a->daten());
      ergebnis = std::unexpected(st ? protokollfehler("status OK instead of a reply of type " +
                                                       std::to_string(FXP_ATTRS))
                                    : st.error());
    } else {
      ergebnis = std::unexpected(unerwartet(a->typ).error());
    }
  }
  return ergebnisse;
}

std::vector<Ergebnis<Attribute>> Klient::stat_alle(std::span<const std::string> pfade) {
  return attribute_alle(FXP_STAT, pfade);
}

// Unlike stat_alle, a broken connection fails the whole call instead of only the affected entries.
Ergebnis<std::vector<Ergebnis<Attribute>>> Klient::lstat_alle(const std::vector<std::string>& pfade) {
  auto ergebnisse = attribute_alle(FXP_LSTAT, pfade);
  if (unterbrochen_) return std::unexpected(Fehler{Fehler::Art::verbindung, FX_CONNECTION_LOST, *unterbrochen_});
  return ergebnisse;
}

Ergebnis<std::string> Klient::realpath(std::string_view pfad) {
  std::string k;
  str(k, pfad);
  auto a = antwort_der_art(FXP_REALPATH, k, FXP_NAME);
  if (!a) return std::unexpected(a.error());
  Leser l(a->daten());
  const std::uint32_t n = l.u32();
  const auto name = l.str();
  // A NAME reply holds a count and then the names; only the first name is used, its long name and
  // attributes are not read.
  if (!l.gut() || n < 1) return std::unexpected(protokollfehler("REALPATH"));
  return std::string(name);
}

Ergebnis<void> Klient::mkdir(std::string_view pfad) {
  std::string k;
  str(k, pfad);
  u32(k, 0);  // no attributes: the server's defaults
  return status_anfrage(FXP_MKDIR, k);
}

Ergebnis<void> Klient::rmdir(std::string_view pfad) {
  std::string k;
  str(k, pfad);
  return status_anfrage(FXP_RMDIR, k);
}

Ergebnis<void> Klient::remove(std::string_view pfad) {
  std::string k;
  str(k, pfad);
  return status_anfrage(FXP_REMOVE, k);
}

// The version 3 RENAME, which does not overwrite an existing target.
Ergebnis<void> Klient::rename(std::string_view von, std::string_view nach) {
  std::string k;
  str(k, von);
  str(k, nach);
  return status_anfrage(FXP_RENAME, k);
}

// The extension request: EXTENDED with the extension name first; starten records in posix_rename_
// whether the server offered it.
Ergebnis<void> Klient::rename_ersetzend(std::string_view von, std::string_view nach) {
  std::string k;
  str(k, "posix-rename@openssh.com");
  str(k, von);
  str(k, nach);
  return status_anfrage(FXP_EXTENDED, k);
}

Ergebnis<std::string> Klient::oeffnen(std::string_view pfad, std::uint32_t flags) {
  std::string k;
  str(k, pfad);
  u32(k, flags);
  u32(k, 0);  // no attributes
  return handle_anfrage(FXP_OPEN, k);
}

Ergebnis<void> Klient::schliessen(std::string_view handle) { return status_anfrage(FXP_CLOSE, handle_koerper(handle)); }

// Sends CLOSE without waiting; its reply is later discarded by warten or antwort_fuer.
void Klient::freigeben(std::string_view handle) { (void)anfrage(FXP_CLOSE, handle_koerper(handle)); }

// Opens the folder, sends READDIR until the server answers with an EOF status, then closes the
// handle and waits for that close. After a failed reply or a passed limit the handle is released
// without waiting.
Ergebnis<std::vector<Name>> Klient::ordner_lesen(std::string_view pfad) {
  std::string k;
  str(k, pfad);
  auto offen = handle_anfrage(FXP_OPENDIR, k);
  if (!offen) return std::unexpected(offen.error());
  const std::string handle = std::move(*offen);

  std::vector<Name> namen;
  std::size_t namensbytes = 0;
  for (;;) {
    auto rid = anfrage(FXP_READDIR, handle_koerper(handle));
    if (!rid) return std::unexpected(rid.error());
    auto r = warten(*rid);
    if (!r) return std::unexpected(r.error());
    if (r->typ == FXP_STATUS) {
      auto s = status_lesen(r->daten());
      if (!s && s.error().ist(FX_EOF)) break;
      freigeben(handle);
      return std::unexpected(s ? protokollfehler("READDIR without names") : s.error());
    }
    if (r->typ != FXP_NAME) {
      freigeben(handle);
      return std::unexpected(unerwartet(r->typ).error());
    }
    Leser l(r->daten());
    // Each NAME reply holds a count of entries, each a name, a long name and attributes.
    const std::uint32_t n = l.u32();
    for (std::uint32_t i = 0; i < n && l.gut(); ++i) {
      Name name;
      name.name = std::string(l.str());
      l.str();  // long name, for humans only
      name.attribute = l.attribute();
      if (!l.gut()) break;
      namensbytes += name.name.size();
      // A server that keeps sending names would fill the memory.
      if (namen.size() >= eintraege_max_ || namensbytes > namensbytes_max_) {
        freigeben(handle);
        return std::unexpected(Fehler{Fehler::Art::verbindung, FX_FAILURE,
                                      namen.size() >= eintraege_max_
                                          ? fmt::format("the folder lists more than {} entries; the listing ends there",
                                                        eintraege_max_)
                                          : fmt::format("the folder's names take more than {} bytes; the listing ends there",
                                                        namensbytes_max_)});
      }
      namen.push_back(std::move(name));
    }
    if (!l.gut()) {
      freigeben(handle);
      return std::unexpected(protokollfehler("folder entries"));
    }
  }
  if (auto s = schliessen(handle); !s) return std::unexpected(s.error());
  return namen;
}

// Writes the source to the handle from offset 0 in WRITE requests of up to BLOCK bytes, up to
// IM_FLUG in flight. The source is read until it reports 0 bytes; a short read just makes a
// shorter WRITE, because each request carries its own offset.
Ergebnis<void> Klient::hochladen(std::string_view handle, const Quelle& quelle) {
  // The WRITEs in flight: request id and the offset written.
  std::deque<std::pair<std::uint32_t, std::uint64_t>> offen;
  std::uint64_t position = 0;
  bool ende = false;
  std::optional<Fehler> fehler;

  // Waits for the reply to any outstanding WRITE; the first failure is
  // kept, the remaining replies are still collected so none is left behind.
  auto eine_abholen = [&]() -> Ergebnis<void> {
    auto z = antwort_fuer(offen);
    if (!z) return std::unexpected(z.error());
    offen.erase(z->second);
    const Antwort& a = z->first;
    // For a WRITE anything but STATUS is a protocol error.
    Ergebnis<void> s = a.typ == FXP_STATUS ? status_lesen(a.daten()) : unerwartet(a.typ);
    if (!s && !fehler) fehler = s.error();
    return {};
  };

  // One WRITE request, its data read by the source straight into the
  // outgoing bytes behind the request's head.
  std::string kopf;
  // Header: length, type, id, handle string, 64-bit offset, data length; with an 8-byte handle it
  // is 33 bytes, and a full block gives a packet length of 33 - 4 + 32768 = 32797.
  auto eine_schreiben = [&] {
    const std::uint32_t id = neue_id();
    kopf.clear();
    u32(kopf, 0);  // the length, set below
    kopf.push_back(static_cast<char>(FXP_WRITE));
    u32(kopf, id);
    str(kopf, handle);
    u64(kopf, position);
    u32(kopf, 0);  // the data's length, set below
    const std::size_t anfang = ausgang_.size();
    std::size_t gelesen = 0;
    // The buffer grows by header plus one block; the lambda returns the size actually kept.
    ausgang_.resize_and_overwrite(anfang + kopf.size() + BLOCK, [&](char* p, std::size_t) {
      auto n = quelle(std::span<char>(p + anfang + kopf.size(), BLOCK));
      if (!n) {
        fehler = n.error();
        // On a source error or end the size goes back to anfang, dropping this request's bytes.
        return anfang;
      }
      if (*n == 0) {
        ende = true;
        return anfang;
      }
      gelesen = *n;
      std::string laengen;
      u32(laengen, static_cast<std::uint32_t>(kopf.size() - 4 + gelesen));
      u32(laengen, static_cast<std::uint32_t>(gelesen));
      std::memcpy(p + anfang, kopf.data(), kopf.size());
      // The packet length replaces the first placeholder; the next copy puts the data length just
      // before the data.
      std::memcpy(p + anfang, laengen.data(), 4);
      std::memcpy(p + anfang + kopf.size() - 4, laengen.data() + 4, 4);
      return anfang + kopf.size() + gelesen;
    });
    // Nothing was read, so no request was queued and none is recorded.
    if (gelesen == 0) return;
    offen.emplace_back(id, position);
    position += gelesen;
  };

  if (unterbrochen_) return std::unexpected(Fehler{Fehler::Art::verbindung, FX_CONNECTION_LOST, *unterbrochen_});
  const std::stop_token abbruch = plattform::abbruch_hier();
  // After each send one reply is collected; e.g. with 64 in flight, replies are collected until 48
  // remain, then 16 more WRITEs go out together.
  while (!ende && !fehler) {
    // A cancelled run writes nothing further; what is in flight is still
    // collected, so the session goes on.
    if (abbruch.stop_requested()) {
      fehler = abgebrochen();
      break;
    }
    // Free places are filled a quarter at a time, the WRITEs of one round
    // in one channel message, which libssh cuts into full packets.
    if (offen.empty() || IM_FLUG - offen.size() >= IM_FLUG / 4) {
      while (offen.size() < IM_FLUG && !ende && !fehler) eine_schreiben();
      if (auto r = abschicken(); !r) return r;
    }
    if (!offen.empty() && !ende && !fehler)
      if (auto r = eine_abholen(); !r) return r;
  }
  // The remaining replies are collected after the end, an error or a cancel, so no stray replies
  // wait on the channel for the next operation.
  while (!offen.empty())
    if (auto r = eine_abholen(); !r) return r;
  // The first failure from the server, the source or the cancel is reported only after all replies
  // are in.
  if (fehler) return std::unexpected(*fehler);
  return {};
}

Ergebnis<std::uint32_t> Klient::lese_anfrage(std::string_view handle, std::uint64_t position, std::uint32_t laenge) {
  std::string k;
  str(k, handle);
  u64(k, position);
  u32(k, laenge);
  return anfrage(FXP_READ, k);
}

// Nothing is sent once the end or an error was seen; otherwise only when the free places reach a
// quarter of the current limit, at least one. E.g. grenze 64 with 49 in flight (15 free) waits; at
// 48 it sends 16 more in one batch.
Ergebnis<void> Klient::lesungen_nachfuellen(Download& d) {
  if (d.ende_gesehen || d.fehler || d.offen.size() >= d.grenze ||
      (!d.offen.empty() && d.grenze - d.offen.size() < std::max<std::size_t>(1, d.grenze / 4)))
    return {};
  sammeln_ = true;
  while (d.offen.size() < d.grenze) {
    auto id = lese_anfrage(d.handle, d.naechste, BLOCK);
    if (!id) break;
    // Reads go out at consecutive BLOCK offsets; naechste is where the next new read starts.
    d.offen.push_back({*id, Lesung{d.naechste, BLOCK, std::nullopt}});
    d.naechste += BLOCK;
  }
  sammeln_ = false;
  return abschicken();
}

// Replies may come in any order; each is parked in its Lesung until the oldest has one, so data
// reaches the sink in file order.
Ergebnis<void> Klient::erste_antwort_abwarten(Download& d) {
  while (!d.offen.front().second.antwort) {
    auto z = antwort_fuer(d.offen);
    if (!z) return std::unexpected(z.error());
    Lesung& lesung = z->second->second;
    // A second reply for the same id leaves the first one in place.
    if (!lesung.antwort) lesung.antwort = std::move(z->first);
  }
  return {};
}

Ergebnis<void> Klient::lesung_verarbeiten(Download& d, const Lesung& lesung, const Senke& senke) {
  const Antwort& a = *lesung.antwort;
  if (a.typ == FXP_STATUS) {
    auto s = status_lesen(a.daten());
    // EOF ends the copy at this read; a status OK or any other status becomes the download's
    // error.
    if (!s && s.error().ist(FX_EOF))
      d.ende_gesehen = true;  // everything after this position is past the end as well
    else
      d.fehler = s ? protokollfehler("READ without data") : s.error();
    return {};
  }
  if (a.typ != FXP_DATA) {
    d.fehler = unerwartet(a.typ).error();
    return {};
  }
  Leser l(a.daten());
  const auto daten = l.str();
  // More data than was asked for is a protocol error.
  if (!l.gut() || daten.size() > lesung.laenge) {
    d.fehler = protokollfehler("READ data");
    return {};
  }
  // Data after an EOF at an earlier position means the file grew while
  // being read: the copy ends at that EOF, without a gap.
  if (d.ende_gesehen) return {};
  if (auto r = senke(daten); !r) {
    d.fehler = r.error();
    return {};
  }
  // E.g. 10000 of 32768 bytes: a READ of the remaining 22768 bytes at position + 10000 goes to the
  // front, so it is handled before any later block.
  if (daten.size() < lesung.laenge && !daten.empty()) {
    // The remainder of a short read, asked for before anything later is
    // handed on.
    const std::uint64_t rest_pos = lesung.position + daten.size();
    const auto rest_len = static_cast<std::uint32_t>(lesung.laenge - daten.size());
    auto neu = lese_anfrage(d.handle, rest_pos, rest_len);
    if (!neu) return std::unexpected(neu.error());
    d.offen.push_front({*neu, Lesung{rest_pos, rest_len, std::nullopt}});
  } else if (daten.empty()) {
    // An empty DATA reply counts as end of file.
    d.ende_gesehen = true;
  } else if (daten.size() == lesung.laenge) {
    // Each full block doubles the limit, starting from 1: 1, 2, 4 and so on up to 64.
    d.grenze = std::min(IM_FLUG, d.grenze * 2);
  }
  return {};
}

Ergebnis<void> Klient::herunterladen(std::string_view handle, const Senke& senke) {
  // grenze starts at 1 and grows only with full blocks, so requests in flight rise with the file's
  // size.
  Download d{.handle = handle, .offen = {}, .naechste = 0, .grenze = 1, .ende_gesehen = false, .fehler = {}};
  const std::stop_token abbruch = plattform::abbruch_hier();
  for (;;) {
    // A cancelled run reads nothing further (at the next reply); what is in
    // flight is still collected, so the session goes on.
    if (!d.fehler && abbruch.stop_requested()) d.fehler = abgebrochen();
    if (auto r = lesungen_nachfuellen(d); !r) return r;
    if (d.offen.empty()) break;
    if (auto r = erste_antwort_abwarten(d); !r) return r;
    // Only the front reply is taken, which erste_antwort_abwarten made sure is there.
    Lesung lesung = std::move(d.offen.front().second);
    d.offen.pop_front();
    // After an error lesungen_nachfuellen sends nothing new, so the loop ends once every
    // outstanding read is answered.
    if (d.fehler) continue;  // only collecting what is still in flight
    if (auto r = lesung_verarbeiten(d, lesung, senke); !r) return r;
  }
  if (d.fehler) return std::unexpected(*d.fehler);
  return {};
}

}  // namespace korvane::sftp
