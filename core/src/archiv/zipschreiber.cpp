// The ZIP container writer and the coding of one entry's content.

#include "archiv/zipschreiber.hpp"

#include <libdeflate.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace korvane::archiv_intern {
namespace {

using plattform::OsFehler;

// Streams a ZIP archive in one pass and codes the content of single entries for it. ZipSchreiber
// sends every byte through schreiben, which counts the archive position and collects bytes in a
// buffer of up to 1 MiB before calling the output callback. Each entry's local header offset is
// taken from that position. A file entry needs beginnen, then any number of daten calls, then
// beenden, which writes the data descriptor and queues the entry; abschliessen writes the queued
// central directory and the end records, then does the final flush. The coding functions do not
// depend on the writer, and Aesstrom keeps its counter state across encryption calls.
constexpr std::uint32_t SIG_LOKAL = 0x04034b50;
constexpr std::uint32_t SIG_BESCHREIBUNG = 0x08074b50;
constexpr std::uint32_t SIG_ZENTRAL = 0x02014b50;
constexpr std::uint32_t SIG_ENDE = 0x06054b50;
constexpr std::uint32_t SIG_ENDE64 = 0x06064b50;
constexpr std::uint32_t SIG_ZEIGER64 = 0x07064b50;
constexpr std::uint16_t FLAG_VERSCHLUESSELT = 1;
constexpr std::uint16_t FLAG_BESCHREIBUNG = 1 << 3;
constexpr std::uint16_t FLAG_UTF8 = 1 << 11;
constexpr std::uint16_t METHODE_DEFLATE = 8;
constexpr std::uint16_t METHODE_AES = 99;
constexpr std::uint16_t VERSION = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;
constexpr std::uint16_t UNIX = 3;
constexpr std::size_t PUFFER = 1 << 20;
constexpr int STUFE = 6;
constexpr std::size_t MAC_LAENGE = 10;

// Every multi-byte ZIP field is little-endian: u16 appends the low byte first, and u32 and u64
// split the value into halves with the low half first, so u32 of 0x04034b50 appends 50 4b 03 04.
void u16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void u32(std::string& s, std::uint32_t v) {
  u16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  u16(s, static_cast<std::uint16_t>(v >> 16));
}
void u64(std::string& s, std::uint64_t v) {
  u32(s, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
  u32(s, static_cast<std::uint32_t>(v >> 32));
}

// Appends the AES extra field: ID 0x9901 and 7 data bytes (vendor version, the letters AE, key
// strength 3 and the real compression method), 11 bytes in all; encrypted entries carry it in both
// the local and the central header.
void aes_feld(std::string& s, std::uint16_t version, std::uint16_t methode) {
  u16(s, 0x9901);
  u16(s, 7);
  u16(s, version);
  s += "AE";
  s += static_cast<char>(3);  // 256-bit key
  u16(s, methode);
}

// The UTF-8 flag marks names that need it: valid UTF-8 beyond ASCII.
std::uint16_t namensflag(std::string_view name, bool utf8) {
  // Any byte at or above 0x80 makes the name non-ASCII; a pure ASCII name never gets the flag even
  // when utf8 is true, and a non-ASCII name with utf8 false stays unflagged.
  const bool ascii = std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return utf8 && !ascii ? FLAG_UTF8 : 0;
}

std::unexpected<OsFehler> zu_gross() {
  return std::unexpected(OsFehler::eigener(plattform::Fehlerart::unbekannt, "ZIP entry too large"));
}

}  // namespace

// Hands the whole buffer to the output in one call and clears it even when that call fails, so
// failed bytes are not kept for a retry; an empty buffer makes no call.
std::expected<void, OsFehler> ZipSchreiber::leeren() {
  if (puffer_.empty()) return {};
  auto r = ausgabe_(puffer_);
  puffer_.clear();
  return r;
}

std::expected<void, OsFehler> ZipSchreiber::schreiben(std::string_view b) {
  // position_ counts accepted bytes, not bytes handed out, so it equals the archive offset of the
  // next byte even while data still waits in puffer_.
  position_ += b.size();
  // The buffer is flushed first so that no bytes get out of order; then a chunk of 1 MiB or more
  // goes straight out, and a smaller one starts the emptied buffer. For example, with 900 KiB
  // buffered and 200 KiB arriving, 900 KiB is flushed and 200 KiB is buffered.
  if (puffer_.size() + b.size() > PUFFER) {
    if (auto r = leeren(); !r) return r;
    if (b.size() >= PUFFER) return ausgabe_(b);
  }
  puffer_.append(b);
  return {};
}

std::expected<void, OsFehler> ZipSchreiber::ordner(std::string_view name, bool utf8) {
  Verzeichniseintrag e;
  e.name = std::string(name);
  e.flags = namensflag(name, utf8);
  e.versatz = position_;
  // The Unix mode sits in the high 16 bits of the external attributes: directory type, permissions
  // 755.
  e.extern_attr = 040755u << 16;
  std::string k;
  u32(k, SIG_LOKAL);
  u16(k, VERSION);
  u16(k, e.flags);
  u16(k, 0);  // stored
  u16(k, e.zeit.zeit);
  u16(k, e.zeit.datum);
  // CRC, compressed size and original size are all zero because a folder has no content, and no
  // data descriptor follows.
  u32(k, 0);
  u32(k, 0);
  u32(k, 0);
  u16(k, static_cast<std::uint16_t>(e.name.size()));
  u16(k, 0);
  k += e.name;
  // The directory copy keeps zero CRC and sizes, so abschliessen gives a folder a ZIP64 field only
  // when its offset passes 32 bits.
  verzeichnis_.push_back(std::move(e));
  return schreiben(k);
}

std::expected<void, OsFehler> ZipSchreiber::beginnen(const Eintragskopf& kopf) {
  // The name length field is 16 bits, so a longer name is refused before anything is written.
  if (kopf.name.size() > 0xFFFF) return zu_gross();
  Verzeichniseintrag e;
  e.name = kopf.name;
  // Bit 3 is always set because CRC and sizes are not known yet; they follow in the data
  // descriptor that beenden writes.
  e.flags = static_cast<std::uint16_t>(FLAG_BESCHREIBUNG | namensflag(kopf.name, kopf.utf8) |
                                       (kopf.verschluesselt ? FLAG_VERSCHLUESSELT : 0));
  // An encrypted entry shows method 99 in its headers; the real method, Deflate, goes into the AES
  // field through aes_methode.
  e.methode = kopf.verschluesselt ? METHODE_AES : METHODE_DEFLATE;
  e.zeit = kopf.zeit;
  e.versatz = position_;
  e.extern_attr = kopf.unix_modus << 16;
  e.verschluesselt = kopf.verschluesselt;
  e.aes_version = kopf.aes_version;
  e.aes_methode = METHODE_DEFLATE;
  // Kept so that beenden writes 64-bit descriptor sizes and abschliessen always gives this entry a
  // ZIP64 field with both sizes.
  e.zip64_lokal = kopf.zip64;

  std::string zusatz;
  if (kopf.zip64) {  // the sizes follow in the data descriptor
    // A ZIP64 extra field of 16 data bytes: zero placeholders for the original and compressed
    // size, which go with the 0xFFFFFFFF size fields below.
    u16(zusatz, 0x0001);
    u16(zusatz, 16);
    u64(zusatz, 0);
    u64(zusatz, 0);
  }
  if (kopf.verschluesselt) aes_feld(zusatz, e.aes_version, e.aes_methode);
  std::string k;
  u32(k, SIG_LOKAL);
  u16(k, kopf.zip64 ? VERSION_ZIP64 : VERSION);
  u16(k, e.flags);
  u16(k, e.methode);
  u16(k, e.zeit.zeit);
  u16(k, e.zeit.datum);
  // A CRC placeholder; with bit 3 set, the real value comes in the descriptor and in the central
  // directory.
  u32(k, 0);
  u32(k, kopf.zip64 ? 0xFFFFFFFF : 0);
  u32(k, kopf.zip64 ? 0xFFFFFFFF : 0);
  u16(k, static_cast<std::uint16_t>(e.name.size()));
  u16(k, static_cast<std::uint16_t>(zusatz.size()));
  k += e.name;
  k += zusatz;
  // Only one entry can be open at a time, and beenden takes it from offen_, so calls to beginnen
  // and beenden must alternate.
  offen_ = std::move(e);
  return schreiben(k);
}

std::expected<void, OsFehler> ZipSchreiber::daten(std::string_view kodiert) { return schreiben(kodiert); }

std::expected<void, OsFehler> ZipSchreiber::beenden(const Eintragsende& ende) {
  // Requires an open entry from beginnen; offen_ is emptied before the size check, so a refused
  // entry is dropped and never reaches the directory.
  Verzeichniseintrag e = std::move(*offen_);
  offen_.reset();
  // Without ZIP64 fields in the local header the descriptor has 32-bit sizes.
  if (!e.zip64_lokal && (ende.komprimiert > 0xFFFFFFFF || ende.groesse > 0xFFFFFFFF)) return zu_gross();
  // AE-2 encrypted entries write 0 as the CRC in both the descriptor and the central directory;
  // AE-1 and unencrypted entries keep the real CRC.
  e.crc = e.verschluesselt && e.aes_version == 2 ? 0 : ende.crc;
  e.komprimiert = ende.komprimiert;
  e.groesse = ende.groesse;
  std::string b;
  u32(b, SIG_BESCHREIBUNG);
  u32(b, e.crc);
  // The descriptor is 16 bytes with 32-bit sizes or 24 bytes with 64-bit sizes; the width follows
  // zip64_lokal, so it matches the entry's local header.
  if (e.zip64_lokal) {
    u64(b, e.komprimiert);
    u64(b, e.groesse);
  } else {
    u32(b, static_cast<std::uint32_t>(e.komprimiert));
    u32(b, static_cast<std::uint32_t>(e.groesse));
  }
  verzeichnis_.push_back(std::move(e));
  return schreiben(b);
}

std::expected<void, OsFehler> ZipSchreiber::abschliessen() {
  // The directory starts at the current position, and this offset goes into the end records.
  const std::uint64_t anfang = position_;
  std::string z;
  for (const Verzeichniseintrag& e : verzeichnis_) {
    z.clear();
    // A value goes into the ZIP64 field when it is 0xFFFFFFFF or more, because 0xFFFFFFFF itself
    // marks a value as moved there; entries whose local header had ZIP64 always carry both sizes.
    const bool gross_g = e.zip64_lokal || e.groesse >= 0xFFFFFFFF;
    const bool gross_k = e.zip64_lokal || e.komprimiert >= 0xFFFFFFFF;
    const bool gross_v = e.versatz >= 0xFFFFFFFF;
    std::string zusatz;
    // The values appear only if present and in a fixed order: original size, compressed size,
    // offset. An entry with 5 GiB original and 1 GiB coded bytes at offset 100, without
    // zip64_lokal, gets 8 data bytes holding only the original size.
    if (gross_g || gross_k || gross_v) {
      std::string werte;
      if (gross_g) u64(werte, e.groesse);
      if (gross_k) u64(werte, e.komprimiert);
      if (gross_v) u64(werte, e.versatz);
      u16(zusatz, 0x0001);
      u16(zusatz, static_cast<std::uint16_t>(werte.size()));
      zusatz += werte;
    }
    if (e.verschluesselt) aes_feld(zusatz, e.aes_version, e.aes_methode);
    const std::uint16_t version = (gross_g || gross_k || gross_v) ? VERSION_ZIP64 : VERSION;
    u32(z, SIG_ZENTRAL);
    // Version made by: host 3 (Unix) in the high byte marks extern_attr as holding a Unix mode,
    // and the spec version goes in the low byte.
    u16(z, static_cast<std::uint16_t>((UNIX << 8) | version));
    u16(z, version);
    u16(z, e.flags);
    u16(z, e.methode);
    u16(z, e.zeit.zeit);
    u16(z, e.zeit.datum);
    u32(z, e.crc);
    u32(z, gross_k ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.komprimiert));
    u32(z, gross_g ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.groesse));
    u16(z, static_cast<std::uint16_t>(e.name.size()));
    u16(z, static_cast<std::uint16_t>(zusatz.size()));
    u16(z, 0);  // comment
    u16(z, 0);  // disk
    u16(z, 0);  // internal attributes
    u32(z, e.extern_attr);
    u32(z, gross_v ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.versatz));
    z += e.name;
    z += zusatz;
    // Each record goes through schreiben, so a large directory is buffered and flushed like entry
    // data.
    if (auto r = schreiben(z); !r) return r;
  }
  // The directory size is measured from the position counter rather than added up.
  const std::uint64_t groesse = position_ - anfang;
  const std::uint64_t anzahl = verzeichnis_.size();
  z.clear();
  // The ZIP64 end record and its locator are written when a field of the classic record would
  // overflow. A count of exactly 0xFFFF also takes this path, because 0xFFFF in the count field
  // reads as the ZIP64 marker.
  if (anzahl >= 0xFFFF || groesse >= 0xFFFFFFFF || anfang >= 0xFFFFFFFF) {
    // The ZIP64 end record starts here, and the locator after it points back to this offset.
    const std::uint64_t ende64 = position_;
    u32(z, SIG_ENDE64);
    // The size of the rest of the record: 56 bytes in all, minus 12 for the signature and this
    // field.
    u64(z, 44);
    u16(z, static_cast<std::uint16_t>((UNIX << 8) | VERSION_ZIP64));
    u16(z, VERSION_ZIP64);
    u32(z, 0);
    u32(z, 0);
    u64(z, anzahl);
    u64(z, anzahl);
    u64(z, groesse);
    u64(z, anfang);
    // The locator holds disk 0, the offset of the ZIP64 end record, and one disk in total.
    u32(z, SIG_ZEIGER64);
    u32(z, 0);
    u64(z, ende64);
    u32(z, 1);
  }
  u32(z, SIG_ENDE);
  u16(z, 0);
  u16(z, 0);
  // Clamped values become 0xFFFF or 0xFFFFFFFF, the markers that send readers to the ZIP64 end
  // record written above.
  u16(z, static_cast<std::uint16_t>(std::min<std::uint64_t>(anzahl, 0xFFFF)));
  u16(z, static_cast<std::uint16_t>(std::min<std::uint64_t>(anzahl, 0xFFFF)));
  u32(z, static_cast<std::uint32_t>(std::min<std::uint64_t>(groesse, 0xFFFFFFFF)));
  u32(z, static_cast<std::uint32_t>(std::min<std::uint64_t>(anfang, 0xFFFFFFFF)));
  u16(z, 0);
  if (auto r = schreiben(z); !r) return r;
  // Only this final flush hands out the last bytes; without abschliessen, up to 1 MiB can stay in
  // the buffer.
  return leeren();
}

std::optional<Aesschluessel> Aesschluessel::ableiten(std::string_view passwort) {
  Aesschluessel s;
  // Each call draws a new random 16-byte salt, so two entries with the same password get different
  // keys.
  if (RAND_bytes(s.salz, sizeof s.salz) != 1) return std::nullopt;
  // 66 derived bytes: 32 for the AES key, 32 for the HMAC key and 2 for the password check value.
  unsigned char abgeleitet[66];
  if (PKCS5_PBKDF2_HMAC_SHA1(passwort.data(), static_cast<int>(passwort.size()), s.salz, sizeof s.salz, 1000,
                             sizeof abgeleitet, abgeleitet) != 1)
    return std::nullopt;
  std::memcpy(s.schluessel, abgeleitet, 32);
  std::memcpy(s.mac_schluessel, abgeleitet + 32, 32);
  std::memcpy(s.pruefwert, abgeleitet + 64, 2);
  // Wipes the stack copy; the keys live on in the returned struct.
  OPENSSL_cleanse(abgeleitet, sizeof abgeleitet);
  return s;
}

// Nothing is thrown: a failed allocation or MAC setup leaves aes_ or mac_ null, and verschluesseln
// and schluss then return false.
Aesstrom::Aesstrom(const Aesschluessel& schluessel) {
  std::memcpy(salz_, schluessel.salz, sizeof salz_);
  std::memcpy(pruefwert_, schluessel.pruefwert, sizeof pruefwert_);
  auto* aes = EVP_CIPHER_CTX_new();
  aes_ = aes;
  if (aes) {
    // ECB without padding only turns counter blocks into key stream; verschluesseln does the
    // counter mode itself.
    EVP_EncryptInit_ex(aes, EVP_aes_256_ecb(), nullptr, schluessel.schluessel, nullptr);
    EVP_CIPHER_CTX_set_padding(aes, 0);
  }
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  auto* mac = m ? EVP_MAC_CTX_new(m) : nullptr;
  // The context holds its own reference to the fetched MAC, so the MAC is released right away.
  EVP_MAC_free(m);
  mac_ = mac;
  if (mac) {
    char sha1[] = "SHA1";
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("digest", sha1, 0), OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(mac, schluessel.mac_schluessel, sizeof schluessel.mac_schluessel, p) != 1) {
      EVP_MAC_CTX_free(mac);
      mac_ = nullptr;
    }
  }
}

Aesstrom::~Aesstrom() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(aes_));
  EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(mac_));
}

// Must be called before the encrypted bytes are added, because the entry's data starts with 16
// salt bytes and 2 check bytes.
void Aesstrom::kopf(std::string& aus) const {
  aus.append(reinterpret_cast<const char*>(salz_), sizeof salz_);
  aus.append(reinterpret_cast<const char*>(pruefwert_), sizeof pruefwert_);
}

bool Aesstrom::verschluesseln(std::string& aus, std::size_t ab) {
  if (!aes_ || !mac_) return false;
  auto* p = reinterpret_cast<unsigned char*>(aus.data()) + ab;
  const std::size_t n = aus.size() - ab;
  std::size_t i = 0;
  while (i < n && rest_ab_ < 16) p[i++] ^= rest_[rest_ab_++];
  // The number of new blocks, rounded up: 12 remaining bytes need one block and 33 need three.
  const std::size_t anzahl = (n - i + 15) / 16;
  if (anzahl > 0) {
    bloecke_.resize(anzahl * 16);
    for (std::size_t b = 0; b < anzahl; ++b) {
      // Increments the 16-byte counter as a little-endian number and carries into the next byte
      // only when a byte wraps to 0; the first block therefore uses counter 1.
      for (int k = 0; k < 16 && ++zaehler_[k] == 0; ++k) {
      }
      std::memcpy(bloecke_.data() + b * 16, zaehler_, 16);
    }
    strom_.resize(anzahl * 16);
    int laenge = 0;
    if (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(aes_), reinterpret_cast<unsigned char*>(strom_.data()),
                          &laenge, reinterpret_cast<const unsigned char*>(bloecke_.data()),
                          static_cast<int>(bloecke_.size())) != 1)
      return false;
    const auto* s = reinterpret_cast<const unsigned char*>(strom_.data());
    std::size_t j = 0;
    // XOR with the new key stream; j counts the stream bytes used, starting from the first new
    // block.
    for (; i < n; ++i, ++j) p[i] ^= s[j];
    // A partly used last block is saved with its used count so the next call can continue it. For
    // 20 bytes there are two blocks, j is 20 and rest_ab_ becomes 4; a fully used block leaves
    // rest_ab_ at 16.
    if (j % 16 != 0) {
      std::memcpy(rest_, s + (anzahl - 1) * 16, 16);
      rest_ab_ = j % 16;
    } else {
      rest_ab_ = 16;
    }
  }
  // The HMAC covers all n encrypted bytes from ab, including those XORed with leftover stream.
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(mac_), p, n) == 1;
}

// Call once, after all data: it finishes the HMAC-SHA1 and appends only its first 10 bytes.
bool Aesstrom::schluss(std::string& aus) {
  if (!mac_) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t laenge = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(mac_), mac, &laenge, sizeof mac) != 1) return false;
  aus.append(reinterpret_cast<const char*>(mac), MAC_LAENGE);
  return true;
}

bool ganz_kodieren(std::string_view klar, const std::optional<Aesschluessel>& schluessel, std::string& aus,
                   Eintragsende& ende) {
  // One compressor per thread, reused across calls and freed when the thread ends.
  thread_local std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> komp(
      libdeflate_alloc_compressor(STUFE), &libdeflate_free_compressor);
  if (!komp) return false;
  std::optional<Aesstrom> aes;
  if (schluessel) {
    // A new Aesstrom per entry restarts the counter, and the salt and check bytes go in front of
    // the compressed data.
    aes.emplace(*schluessel);
    aes->kopf(aus);
  }
  // ab marks where the compressed bytes begin, after any salt and check bytes, so only those bytes
  // are encrypted and MACed.
  const std::size_t ab = aus.size();
  const std::size_t grenze = libdeflate_deflate_compress_bound(komp.get(), klar.size());
  aus.resize(ab + grenze);
  const std::size_t n = libdeflate_deflate_compress(komp.get(), klar.data(), klar.size(), aus.data() + ab, grenze);
  // 0 means the output did not fit, which with the computed bound means the compression failed.
  if (n == 0) return false;
  aus.resize(ab + n);
  // CRC and size describe the original input; the compressed size grows by 28 bytes of salt, check
  // and MAC when encrypted.
  ende.crc = crc32(0, klar);
  ende.groesse = klar.size();
  ende.komprimiert = n;
  if (aes) {
    if (!aes->verschluesseln(aus, ab) || !aes->schluss(aus)) return false;
    ende.komprimiert += Aesstrom::ZUSATZ;
  }
  return true;
}

bool stueck_komprimieren(std::string_view klar, std::string& aus) {
  struct Strom {
    z_stream z{};
    bool bereit = false;
    ~Strom() {
      if (bereit) deflateEnd(&z);
    }
  };
  // A raw Deflate stream per thread, set up on first use and reset for each piece, so no history
  // carries over between pieces.
  thread_local Strom s;
  if (!s.bereit) {
    // Negative window bits give raw Deflate, with no zlib header or trailer.
    if (deflateInit2(&s.z, STUFE, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    s.bereit = true;
  } else if (deflateReset(&s.z) != Z_OK) {
    return false;
  }
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(klar.data()));
  s.z.avail_in = static_cast<uInt>(klar.size());
  const std::size_t ab = aus.size();
  // The 16 extra bytes leave room for the flush marker beyond the bound.
  const std::size_t platz = deflateBound(&s.z, static_cast<uLong>(klar.size())) + 16;
  aus.resize(ab + platz);
  s.z.next_out = reinterpret_cast<Bytef*>(aus.data() + ab);
  s.z.avail_out = static_cast<uInt>(platz);
  // One call with room for the bound: all input taken, flushed to a byte.
  if (deflate(&s.z, Z_SYNC_FLUSH) != Z_OK || s.z.avail_in != 0 || s.z.avail_out == 0) return false;
  // Keeps only the bytes written; the sync flush ends the piece without a final block, so pieces
  // can follow one another.
  aus.resize(ab + platz - s.z.avail_out);
  return true;
}

std::uint32_t crc32(std::uint32_t crc, std::string_view daten) {
  // An empty piece returns crc unchanged, without calling the library.
  return daten.empty() ? crc : libdeflate_crc32(crc, daten.data(), daten.size());
}

// Gives the CRC of two adjacent pieces joined together from their separate CRCs, with laenge2 as
// the second piece's length, so pieces coded apart still yield the whole file's CRC.
std::uint32_t crc32_verbinden(std::uint32_t crc1, std::uint32_t crc2, std::uint64_t laenge2) {
  return static_cast<std::uint32_t>(crc32_combine64(crc1, crc2, static_cast<z_off64_t>(laenge2)));
}

}  // namespace korvane::archiv_intern
