#pragma once
// The ZIP container as this program writes it, and the coding of one entry's
// content (Deflate, optionally WinZip AES-256), kept apart so that entries
// can be coded anywhere and appended in order by one writer.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/plattform/fehler.hpp"

namespace korvane::archiv_intern {

// MS-DOS date and time fields; the default is 1980-01-01 00:00:00.
struct DosZeit {
  std::uint16_t zeit = 0;
  std::uint16_t datum = (1 << 5) | 1;
};

// Sizes above this need ZIP64 fields.
inline constexpr std::uint64_t GROESSE_OHNE_ZIP64 = 0xFFFFFFFEULL;

// How a file entry is stored.
struct Eintragskopf {
  std::string name;        // the bytes as stored
  bool utf8 = true;        // the name is valid UTF-8 (general-purpose bit 11)
  DosZeit zeit;
  std::uint32_t unix_modus = 0100644;
  bool zip64 = false;      // ZIP64 fields in the local header and data descriptor
  bool verschluesselt = false;
  std::uint16_t aes_version = 2;  // AE-1 keeps the CRC, AE-2 stores 0 instead
};

// What the coded content of a file entry came to.
struct Eintragsende {
  std::uint32_t crc = 0;            // of the original bytes
  std::uint64_t komprimiert = 0;    // coded bytes, salt and MAC included
  std::uint64_t groesse = 0;        // original bytes
};

// Writes local headers, content, data descriptors, the central directory and
// the end records, in one pass, to `ausgabe`.
class ZipSchreiber {
 public:
  using Ausgabe = std::function<std::expected<void, plattform::OsFehler>(std::string_view)>;
  explicit ZipSchreiber(Ausgabe ausgabe) : ausgabe_(std::move(ausgabe)) {}

  // A folder entry: stored, no content, mode 040755, 1980-01-01 00:00:00.
  std::expected<void, plattform::OsFehler> ordner(std::string_view name, bool utf8);
  std::expected<void, plattform::OsFehler> beginnen(const Eintragskopf& kopf);
  std::expected<void, plattform::OsFehler> daten(std::string_view kodiert);
  std::expected<void, plattform::OsFehler> beenden(const Eintragsende& ende);
  // Central directory and end records; then everything is handed out.
  std::expected<void, plattform::OsFehler> abschliessen();

 private:
  struct Verzeichniseintrag {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t methode = 0;
    DosZeit zeit;
    std::uint32_t crc = 0;
    std::uint64_t komprimiert = 0;
    std::uint64_t groesse = 0;
    std::uint64_t versatz = 0;
    std::uint32_t extern_attr = 0;
    bool verschluesselt = false;
    std::uint16_t aes_version = 0;
    std::uint16_t aes_methode = 0;
    bool zip64_lokal = false;
  };
  std::expected<void, plattform::OsFehler> schreiben(std::string_view b);
  std::expected<void, plattform::OsFehler> leeren();

  Ausgabe ausgabe_;
  std::string puffer_;
  std::uint64_t position_ = 0;
  std::vector<Verzeichniseintrag> verzeichnis_;
  std::optional<Verzeichniseintrag> offen_;
};

// The key material of WinZip AES-256 for one entry: a fresh salt and the
// keys derived from it (PBKDF2-HMAC-SHA1, 1,000 rounds).
struct Aesschluessel {
  unsigned char salz[16];
  unsigned char schluessel[32];
  unsigned char mac_schluessel[32];
  unsigned char pruefwert[2];
  static std::optional<Aesschluessel> ableiten(std::string_view passwort);
};

// WinZip AES-256 for one entry's coded bytes: salt and password check in
// front, AES in WinZip's counter mode (a little-endian block counter from 1),
// and the first 10 bytes of an HMAC-SHA1 over the encrypted bytes behind.
class Aesstrom {
 public:
  explicit Aesstrom(const Aesschluessel& schluessel);
  ~Aesstrom();
  Aesstrom(const Aesstrom&) = delete;
  Aesstrom& operator=(const Aesstrom&) = delete;

  // Salt and password check: the first bytes of the entry's data.
  void kopf(std::string& aus) const;
  // Encrypts `aus` from `ab` on in place.
  bool verschluesseln(std::string& aus, std::size_t ab);
  // The MAC: the last bytes of the entry's data.
  bool schluss(std::string& aus);

  // What salt, password check and MAC add to the coded bytes.
  static constexpr std::uint64_t ZUSATZ = 16 + 2 + 10;

 private:
  unsigned char salz_[16];
  unsigned char pruefwert_[2];
  void* aes_ = nullptr;  // EVP_CIPHER_CTX
  void* mac_ = nullptr;  // EVP_MAC_CTX
  unsigned char zaehler_[16] = {};
  unsigned char rest_[16] = {};  // key stream of the block begun last
  std::size_t rest_ab_ = 16;     // its bytes used so far
  std::string bloecke_;
  std::string strom_;
};

// A whole file's content coded at once: CRC, Deflate at level 6 and, with
// a key, AES. The coded bytes are appended to `aus`.
bool ganz_kodieren(std::string_view klar, const std::optional<Aesschluessel>& schluessel, std::string& aus,
                   Eintragsende& ende);

// One piece of a larger file, deflated on its own (no history from the
// pieces before) and ended on a byte boundary, so that pieces coded apart
// join into one Deflate stream; `DEFLATE_SCHLUSS` ends that stream.
bool stueck_komprimieren(std::string_view klar, std::string& aus);
inline constexpr std::string_view DEFLATE_SCHLUSS{"\x03\x00", 2};  // an empty last block

std::uint32_t crc32(std::uint32_t crc, std::string_view daten);
std::uint32_t crc32_verbinden(std::uint32_t crc1, std::uint32_t crc2, std::uint64_t laenge2);

}  // namespace korvane::archiv_intern
