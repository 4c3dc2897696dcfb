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

// Codes one entry's content: CRC over the original bytes, Deflate at level
// 6, then, with a key, AES-256 in WinZip's counter mode and HMAC-SHA1. The
// coded bytes come out piece by piece through `zufuehren`, the rest with
// `abschliessen`.
class Kodierer {
 public:
  explicit Kodierer(std::optional<Aesschluessel> schluessel);
  ~Kodierer();
  Kodierer(const Kodierer&) = delete;
  Kodierer& operator=(const Kodierer&) = delete;

  // Appends the coding of `klar` to `aus`.
  bool zufuehren(std::string_view klar, std::string& aus);
  // Appends the rest (end of the Deflate stream, the MAC) to `aus`.
  bool abschliessen(std::string& aus, Eintragsende& ende);
  // A whole file at once (faster for small files): the same as zufuehren
  // and abschliessen together.
  bool ganz(std::string_view klar, std::string& aus, Eintragsende& ende);

 private:
  struct Zustand;
  void verschluesseln(std::string& aus, std::size_t ab);
  bool mac_anhaengen(std::string& aus, Eintragsende& ende);
  std::unique_ptr<Zustand> z_;
};

}  // namespace korvane::archiv_intern
