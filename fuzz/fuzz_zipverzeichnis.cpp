// The central directory of a ZIP file, read in memory: any bytes are read
// without a fault, and what is read comes from the bytes; and a ZIP file
// built here from the input (names with any bytes, NULs included; file data
// that may look like headers; the central records in any order; with ZIP64
// records or without) reads back as exactly its entries in the order of
// their local headers, each with the name its local header holds. Every
// name turns into file-name bytes without a NUL, valid UTF-8 where it is
// decoded.
//
// Input: one byte of options, then
//   bit 0 clear: the ZIP file itself;
//   bit 0 set:   entries to build one from, each
//                  flags (2), host (1), time (2), date (2), name length (1),
//                  name, data length (1), data, place in the central directory (1)
//                bit 1 ZIP64 records and offsets, bit 2 the central names
//                cut at their first NUL (the local ones stay whole).

#include <algorithm>
#include <cstring>
#include <numeric>

#include "hilfe.hpp"
#include "korvane/archiv/zipverzeichnis.hpp"

namespace korvane::fuzz {
namespace {

using zip::Roheintrag;

void u16(std::string& z, std::uint32_t w) {
  z += static_cast<char>(w & 0xFF);
  z += static_cast<char>((w >> 8) & 0xFF);
}
void u32(std::string& z, std::uint32_t w) {
  u16(z, w & 0xFFFF);
  u16(z, w >> 16);
}
void u64(std::string& z, std::uint64_t w) {
  u32(z, static_cast<std::uint32_t>(w));
  u32(z, static_cast<std::uint32_t>(w >> 32));
}

// Reads the input as it comes; what is missing at its end reads as zeros.
struct Leser {
  std::string_view rest;
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  std::uint16_t zwei() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  std::string_view teil(std::size_t n) {
    const std::string_view t = rest.substr(0, n);
    rest.remove_prefix(t.size());
    return t;
  }
};

struct Bauteil {
  Roheintrag e;
  std::string daten;
  std::uint8_t platz = 0;  // its place in the central directory
};

std::string bauen(std::vector<Bauteil>& teile, bool zip64, bool zentral_gekuerzt) {
  std::string zip;
  std::vector<std::uint64_t> versaetze;
  for (const Bauteil& t : teile) {
    versaetze.push_back(zip.size());
    u32(zip, 0x04034b50);
    u16(zip, 20);
    u16(zip, t.e.flags);
    u16(zip, 0);  // stored
    u16(zip, t.e.dos_zeit);
    u16(zip, t.e.dos_datum);
    u32(zip, 0);
    u32(zip, static_cast<std::uint32_t>(t.daten.size()));
    u32(zip, static_cast<std::uint32_t>(t.daten.size()));
    u16(zip, static_cast<std::uint32_t>(t.e.name.size()));
    u16(zip, 0);
    zip += t.e.name;
    zip += t.daten;
  }
  std::vector<std::size_t> folge(teile.size());
  std::iota(folge.begin(), folge.end(), 0);
  std::stable_sort(folge.begin(), folge.end(), [&](std::size_t a, std::size_t b) { return teile[a].platz < teile[b].platz; });
  const std::uint64_t vz_anfang = zip.size();
  for (const std::size_t i : folge) {
    const Bauteil& t = teile[i];
    const std::string name =
        zentral_gekuerzt ? t.e.name.substr(0, std::min(t.e.name.size(), t.e.name.find('\0'))) : t.e.name;
    u32(zip, 0x02014b50);
    u16(zip, static_cast<std::uint32_t>(t.e.system) << 8 | 20);
    u16(zip, 20);
    u16(zip, t.e.flags);
    u16(zip, 0);
    u16(zip, t.e.dos_zeit);
    u16(zip, t.e.dos_datum);
    u32(zip, 0);
    u32(zip, static_cast<std::uint32_t>(t.daten.size()));
    u32(zip, static_cast<std::uint32_t>(t.daten.size()));
    u16(zip, static_cast<std::uint32_t>(name.size()));
    u16(zip, zip64 ? 12 : 0);
    u16(zip, 0);
    u16(zip, 0);
    u16(zip, 0);
    u32(zip, 0);
    u32(zip, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(versaetze[i]));
    zip += name;
    if (zip64) {
      u16(zip, 0x0001);
      u16(zip, 8);
      u64(zip, versaetze[i]);
    }
  }
  const std::uint64_t vz_groesse = zip.size() - vz_anfang;
  if (zip64) {
    const std::uint64_t ende64 = zip.size();
    u32(zip, 0x06064b50);
    u64(zip, 44);
    u16(zip, 45);
    u16(zip, 45);
    u32(zip, 0);
    u32(zip, 0);
    u64(zip, teile.size());
    u64(zip, teile.size());
    u64(zip, vz_groesse);
    u64(zip, vz_anfang);
    u32(zip, 0x07064b50);
    u32(zip, 0);
    u64(zip, ende64);
    u32(zip, 1);
  }
  u32(zip, 0x06054b50);
  u16(zip, 0);
  u16(zip, 0);
  u16(zip, zip64 ? 0xFFFF : static_cast<std::uint32_t>(teile.size()));
  u16(zip, zip64 ? 0xFFFF : static_cast<std::uint32_t>(teile.size()));
  u32(zip, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(vz_groesse));
  u32(zip, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(vz_anfang));
  u16(zip, 0);
  return zip;
}

// What every name turns into for the file system.
void namen_pruefen(const std::vector<Roheintrag>& eintraege) {
  for (const Roheintrag& e : eintraege) {
    const std::string bytes = zip::name_als_bytes(e);
    pruefen(bytes.find('\0') == std::string::npos, "a name keeps a NUL as file-name bytes");
    const std::string_view bis_nul(e.name.data(), std::min(e.name.size(), e.name.find('\0')));
    const bool oem = e.system == 0 || e.system == 6 || e.system == 11 || e.system == 14;
    if ((e.flags & (1 << 11)) || !oem || utf8_gueltig(bis_nul))
      pruefen(bytes == bis_nul, "a name that is not decoded changed", e.name);
    else
      pruefen(utf8_gueltig(bytes) && bytes.size() >= bis_nul.size(), "a decoded name is not UTF-8 text", e.name);
  }
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace korvane;
  using namespace korvane::fuzz;
  if (groesse < 1) return 0;
  const std::uint8_t o = daten[0];
  const std::string_view rest = als_text(daten + 1, groesse - 1);

  if (!(o & 0x01)) {
    const auto gelesen = zip::verzeichnis_lesen(rest);
    if (!gelesen) return 0;
    // Each entry has a central record of at least 46 bytes and a local
    // header of at least 30 in the file, and its name is among the bytes.
    pruefen(gelesen->size() <= rest.size() / 46, "more entries than central records fit in the file");
    for (const Roheintrag& e : *gelesen)
      pruefen(e.name.size() <= 0xFFFF && rest.find(e.name) != std::string_view::npos,
              "a name that is not among the file's bytes", e.name);
    namen_pruefen(*gelesen);
    return 0;
  }

  Leser l{rest};
  std::vector<Bauteil> teile;
  while (!l.rest.empty()) {
    Bauteil t;
    t.e.flags = l.zwei();
    t.e.system = l.byte();
    t.e.dos_zeit = l.zwei();
    t.e.dos_datum = l.zwei();
    t.e.name = std::string(l.teil(l.byte()));
    t.daten = std::string(l.teil(l.byte()));
    t.platz = l.byte();
    teile.push_back(std::move(t));
  }
  const std::string zip = bauen(teile, o & 0x02, o & 0x04);
  const auto gelesen = zip::verzeichnis_lesen(zip);
  pruefen(gelesen.has_value(), "a well-formed ZIP file's directory was not read");
  pruefen(gelesen->size() == teile.size(), "the directory holds another number of entries");
  for (std::size_t i = 0; i < teile.size(); ++i) {
    const Roheintrag& soll = teile[i].e;
    const Roheintrag& ist = (*gelesen)[i];
    pruefen(ist.name == soll.name, "an entry's name differs from its local header's (or the order)", ist.name);
    pruefen(ist.flags == soll.flags && ist.system == soll.system && ist.dos_zeit == soll.dos_zeit &&
                ist.dos_datum == soll.dos_datum,
            "an entry's flags, host or time differ from its central record");
  }
  namen_pruefen(*gelesen);
  return 0;
}
