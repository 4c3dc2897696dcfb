// The central directory and the local headers of a ZIP file (see
// korvane/archiv/zipverzeichnis.hpp), and the archive area's helpers for
// the ZIP library's errors and for names.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <archive.h>

#include "archiv/intern.hpp"
#include "korvane/plattform/lesen_ab.hpp"
#include "korvane/text.hpp"

namespace korvane::archiv_intern {

// Reads a ZIP file's entry list directly from its bytes, and helps turn the ZIP library's errors
// and stored names into usable form. verzeichnis_aus finds the end record in the file's tail,
// follows the ZIP64 locator when a field holds its overflow marker, and checks that the directory
// lies inside the file. It then walks the central directory for each entry's flags, host system,
// DOS time and local header offset. Finally it visits the entries in offset order and takes each
// name from the local header. A file and an in-memory ZIP both feed it through a reader with the
// same call shape.
std::string fehlertext(archive* a) {
  const char* t = archive_error_string(a);
  std::string_view text = t ? std::string_view(t) : std::string_view();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text.empty() ? std::string("ZIP error") : std::string(text);
}

std::optional<plattform::OsFehler> als_os_fehler(archive* a) {
  const int code = archive_errno(a);
  // The library's own error numbers: ARCHIVE_ERRNO_MISC (-1), _FILE_FORMAT
  // (EILSEQ here) and _PROGRAMMER (EINVAL).
  if (code <= 0 || code == EILSEQ || code == EINVAL) return std::nullopt;
  // Only positive numbers other than the library's own codes become an OsFehler; nullopt means
  // there is no system error number to report.
  return plattform::OsFehler::aus_errno(code);
}

// Names that are already valid UTF-8 are kept; otherwise ASCII bytes pass through, and each byte b
// at or above 0x80 becomes the code point OBEN[b - 0x80], appended as UTF-8.
std::string cp437_oder_utf8(std::string_view bytes) {
  if (text::ist_utf8(bytes)) return std::string(bytes);
  static constexpr std::array<char32_t, 128> OBEN = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
      0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
      0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
      0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
      0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
      0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
      0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
      0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
      0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
      0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
  std::string ergebnis;
  // Only a hint: a mapped byte takes more than one UTF-8 byte.
  ergebnis.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      ergebnis += c;
    else
      text::zeichen_anhaengen(ergebnis, OBEN[b - 0x80]);
  }
  return ergebnis;
}

}  // namespace korvane::archiv_intern

namespace korvane::zip {
namespace {

constexpr std::uint32_t SIG_LOKAL = 0x04034b50;
constexpr std::uint32_t SIG_ZENTRAL = 0x02014b50;
constexpr std::uint32_t SIG_ENDE = 0x06054b50;
constexpr std::uint32_t SIG_ENDE64 = 0x06064b50;
constexpr std::uint32_t SIG_ZEIGER64 = 0x07064b50;

// Little-endian readers; the caller must make sure 2, 4 or 8 bytes exist at p.
std::uint16_t u16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t u32(const char* p) {
  return static_cast<std::uint32_t>(u16(p)) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}

std::uint64_t u64(const char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Where the directory is read from: a file, or a ZIP file in memory. Both
// read up to the buffer's size from a position, fewer bytes only at the
// end, 0 at or past it; none when reading fails.
struct Dateiquelle {
  const plattform::Datei& datei;
  // Returns the count that lesen_ab reports, or nullopt on a read error.
  std::optional<std::size_t> operator()(std::uint64_t position, std::span<char> puffer) const {
    auto r = plattform::lesen_ab(datei, position, puffer);
    if (!r) return std::nullopt;
    return *r;
  }
};

struct Speicherquelle {
  std::string_view zip;
  std::optional<std::size_t> operator()(std::uint64_t position, std::span<char> puffer) const {
    // A position at or past the end gives 0, not a failure; otherwise as much as remains is
    // copied, so 10 bytes left and a 30-byte buffer give 10.
    if (position >= zip.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(puffer.size(), zip.size() - position);
    std::memcpy(puffer.data(), zip.data() + position, n);
    return n;
  }
};

template <class Quelle>
bool lesen(const Quelle& quelle, std::uint64_t position, std::string& puffer, std::size_t n) {
  puffer.resize(n);
  auto r = quelle(position, std::span<char>(puffer.data(), n));
  return r && *r == n;
}

template <class Quelle>
std::optional<std::vector<Roheintrag>> verzeichnis_aus(const Quelle& quelle, std::uint64_t groesse) {
  // 22 bytes is the smallest end record, the one with an empty comment.
  if (groesse < 22) return std::nullopt;

  // The end record lies within the last 22 + 65,535 bytes (its comment).
  const std::uint64_t schwanz = std::min<std::uint64_t>(groesse, 22 + 65535);
  std::string puffer;
  if (!lesen(quelle, groesse - schwanz, puffer, static_cast<std::size_t>(schwanz))) return std::nullopt;
  std::size_t ende = std::string::npos;
  // Scans backwards from the last position where a whole 22-byte record fits, so the signature
  // nearest the file's end is taken.
  for (std::size_t i = puffer.size() - 22 + 1; i-- > 0;) {
    if (u32(puffer.data() + i) == SIG_ENDE) {
      ende = i;
      break;
    }
  }
  if (ende == std::string::npos) return std::nullopt;
  const char* e = puffer.data() + ende;
  std::uint64_t anzahl = u16(e + 10);
  std::uint64_t vz_groesse = u32(e + 12);
  std::uint64_t vz_anfang = u32(e + 16);
  // A field at its maximum means the real values are in the ZIP64 end record, whose 20-byte
  // locator must lie directly before the end record.
  if (anzahl == 0xFFFF || vz_groesse == 0xFFFFFFFF || vz_anfang == 0xFFFFFFFF) {
    if (ende < 20 || u32(e - 20) != SIG_ZEIGER64) return std::nullopt;
    std::string ende64;
    // The locator's 8-byte field at offset 8 gives the ZIP64 end record's position; its 56 fixed
    // bytes hold the count, size and offset at 32, 40 and 48.
    if (!lesen(quelle, u64(e - 20 + 8), ende64, 56) || u32(ende64.data()) != SIG_ENDE64) return std::nullopt;
    anzahl = u64(ende64.data() + 32);
    vz_groesse = u64(ende64.data() + 40);
    vz_anfang = u64(ende64.data() + 48);
  }
  // Checked before anything is allocated: the directory must lie inside the file, and since each
  // record needs at least 46 bytes, a count larger than vz_groesse / 46 is refused before the
  // reserve.
  if (vz_anfang > groesse || vz_groesse > groesse - vz_anfang || anzahl > vz_groesse / 46)
    return std::nullopt;

  std::string vz;
  if (!lesen(quelle, vz_anfang, vz, static_cast<std::size_t>(vz_groesse))) return std::nullopt;
  std::vector<std::pair<std::uint64_t, Roheintrag>> versaetze;
  versaetze.reserve(static_cast<std::size_t>(anzahl));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < anzahl; ++i) {
    // Each record needs its 46 fixed bytes and the right signature; pos never exceeds vz.size(),
    // so the subtraction cannot wrap.
    if (vz.size() - pos < 46 || u32(vz.data() + pos) != SIG_ZENTRAL) return std::nullopt;
    const char* z = vz.data() + pos;
    const std::size_t namenslaenge = u16(z + 28);
    const std::size_t zusatzlaenge = u16(z + 30);
    const std::size_t kommentarlaenge = u16(z + 32);
    // Name, extra field and comment must fit in what remains, or the whole directory is refused.
    if (vz.size() - pos - 46 < namenslaenge + zusatzlaenge + kommentarlaenge) return std::nullopt;
    std::uint64_t versatz = u32(z + 42);
    if (versatz == 0xFFFFFFFF) {
      // The ZIP64 field holds, in this order, each of the two sizes that is
      // 0xFFFFFFFF above and then the offset.
      const char* zusatz = z + 46 + namenslaenge;
      bool gefunden = false;
      for (std::size_t k = 0; k + 4 <= zusatzlaenge && !gefunden;) {
        const std::uint16_t kennung = u16(zusatz + k);
        const std::size_t laenge = u16(zusatz + k + 2);
        if (k + 4 + laenge > zusatzlaenge) break;
        if (kennung == 0x0001) {
          std::size_t feld = 0;
          // Offset 24 holds the original size and offset 20 the compressed size; each one at
          // 0xFFFFFFFF takes 8 bytes ahead of the offset, so with both marked the offset is read
          // 16 bytes into the field.
          if (u32(z + 24) == 0xFFFFFFFF) feld += 8;
          if (u32(z + 20) == 0xFFFFFFFF) feld += 8;
          if (feld + 8 > laenge) return std::nullopt;
          versatz = u64(zusatz + k + 4 + feld);
          gefunden = true;
        }
        k += 4 + laenge;
      }
      if (!gefunden) return std::nullopt;
    }
    Roheintrag r;
    r.flags = u16(z + 8);
    // The high byte of version made by is the host system, which name_als_bytes uses to choose the
    // name decoding.
    r.system = static_cast<std::uint8_t>(u16(z + 4) >> 8);
    r.dos_zeit = u16(z + 12);
    r.dos_datum = u16(z + 14);
    versaetze.emplace_back(versatz, std::move(r));
    pos += 46 + namenslaenge + zusatzlaenge + kommentarlaenge;
  }

  // Sorting by offset makes the header reads move forward through the source, and the stable sort
  // keeps directory order among equal offsets.
  std::stable_sort(versaetze.begin(), versaetze.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Roheintrag> namen;
  namen.reserve(versaetze.size());
  std::string kopf(30 + 512, '\0');
  for (auto& [versatz, eintrag] : versaetze) {
    // One read serves the header and the usual name.
    auto n = quelle(versatz, std::span<char>(kopf.data(), kopf.size()));
    // A read that is short or lacks the local header signature rejects the whole directory.
    if (!n || *n < 30 || u32(kopf.data()) != SIG_LOKAL) return std::nullopt;
    const std::size_t laenge = u16(kopf.data() + 26);
    std::string name;
    // A longer name, or a read cut short near the end, needs a second read of exactly laenge bytes
    // after the 30-byte header.
    if (30 + laenge <= *n)
      name.assign(kopf.data() + 30, laenge);
    else if (!lesen(quelle, versatz + 30, name, laenge))
      return std::nullopt;
    eintrag.name = std::move(name);
    namen.push_back(std::move(eintrag));
  }
  // The list is in offset order, not central directory order, and its names come from the local
  // headers.
  return namen;
}

}  // namespace

std::string name_als_bytes(const Roheintrag& e) {
  // The name is cut at its first NUL byte; when there is none, find returns npos and min keeps the
  // full size.
  const std::string_view name(e.name.data(), std::min(e.name.size(), e.name.find('\0')));
  // Hosts whose names were in an OEM code page: MS-DOS, OS/2, NTFS, VFAT.
  const bool oem = e.system == 0 || e.system == 6 || e.system == 11 || e.system == 14;
  // With bit 11 set or a non-OEM host, the bytes stay unchanged; otherwise cp437_oder_utf8
  // decides, and it still keeps names that are already valid UTF-8.
  if ((e.flags & (1 << 11)) || !oem) return std::string(name);
  return archiv_intern::cp437_oder_utf8(name);
}

std::optional<std::vector<Roheintrag>> verzeichnis_lesen(const plattform::Datei& datei) {
  // The file size bounds the search for the end record and the directory checks.
  auto meta = datei.metadaten();
  if (!meta) return std::nullopt;
  return verzeichnis_aus(Dateiquelle{datei}, meta->groesse);
}

std::optional<std::vector<Roheintrag>> verzeichnis_lesen(std::string_view zip) {
  // The view is only read during the call; the returned names are copies in their own strings.
  return verzeichnis_aus(Speicherquelle{zip}, zip.size());
}

}  // namespace korvane::zip
