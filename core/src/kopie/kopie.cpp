#include "korvane/kopie/kopie.hpp"

#include <functional>
#include <memory>
#include <span>

#include <openssl/evp.h>

#include "korvane/modell/datenordner.hpp"
#include "korvane/plattform/dateikopie.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using plattform::Datei;
using plattform::Fehlerart;

constexpr std::size_t BLOCK = 64 * 1024;

struct DigestFreigabe {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reads into the buffer from an offset: bytes read, 0 at the end.
using Leser = std::function<std::expected<std::size_t, OsFehler>(std::span<char>, std::uint64_t)>;

// SHA-256 of everything `lesen` delivers, in 64 KiB blocks through one
// buffer; context and buffer are kept for the next file.
std::expected<Pruefsumme, OsFehler> summe_von(const Leser& lesen) {
  const auto digestfehler = [] {
    return std::unexpected(OsFehler::eigener(Fehlerart::unbekannt, "SHA-256 is not available"));
  };
  thread_local std::unique_ptr<EVP_MD_CTX, DigestFreigabe> ctx(EVP_MD_CTX_new());
  thread_local std::unique_ptr<char[]> puffer = std::make_unique_for_overwrite<char[]>(BLOCK);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return digestfehler();
  for (std::uint64_t ab = 0;;) {
    auto n = lesen(std::span<char>(puffer.get(), BLOCK), ab);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), puffer.get(), *n) != 1) return digestfehler();
    ab += *n;
  }
  Pruefsumme summe{};
  unsigned int laenge = 0;
  if (EVP_DigestFinal_ex(ctx.get(), summe.data(), &laenge) != 1 || laenge != summe.size())
    return digestfehler();
  return summe;
}

// Source and part file read back through the copy's own handles: their
// sizes as they are now, then their SHA-256. False when they differ.
std::expected<bool, OsFehler> gleicher_inhalt(const plattform::Dateikopie& kopie) {
  const auto groessen = kopie.groessen();
  if (!groessen) return std::unexpected(groessen.error());
  if (groessen->quelle != groessen->teil) return false;
  auto q = summe_von([&](std::span<char> p, std::uint64_t ab) { return kopie.quelle_lesen(p, ab); });
  if (!q) return std::unexpected(q.error());
  auto t = summe_von([&](std::span<char> p, std::uint64_t ab) { return kopie.teil_lesen(p, ab); });
  if (!t) return std::unexpected(t.error());
  return *q == *t;
}

// After ENOENT on the part file: the folders between the root and the
// target's folder. The root itself is never made: a root that vanished (or,
// with `kennung`, is another folder now) keeps the original error.
std::expected<void, OsFehler> eltern_anlegen(const Pfad& ziel, const Pfad& wurzel,
                                             const std::optional<Ordnerkennung>& kennung,
                                             const OsFehler& ursprung) {
  const Pfad relativ = ziel.parent_path().lexically_relative(wurzel);
  if (relativ.empty() || relativ == "." || *relativ.begin() == "..") return std::unexpected(ursprung);
  if (kennung && ordnerkennung(wurzel) != kennung) return std::unexpected(ursprung);
  return plattform::ordner_anlegen_unter(wurzel, relativ);
}

}  // namespace

std::optional<Ordnerkennung> ordnerkennung(const Pfad& ordner) {
  auto m = plattform::metadaten(ordner, true);
  if (!m || m->art != plattform::Eintragsart::ordner) return std::nullopt;
  return Ordnerkennung{m->geraet, m->knoten};
}

std::expected<void, Kopierfehler> datei_kopieren(const Pfad& quelle, std::optional<Dateizeit> geaendert,
                                                 const Pfad& ziel, bool pruefen, const Pfad& wurzel,
                                                 std::optional<Ordnerkennung> wurzelkennung,
                                                 const plattform::Ordnerblick* zielordner) {
  using Fehler = std::unexpected<Kopierfehler>;

  // Only a regular file is read; a link or a special file put in place of
  // the scanned file is refused, never followed or read.
  auto kopie = plattform::Dateikopie::quelle_oeffnen(quelle);
  if (!kopie) return Fehler(kopie.error());
  const auto& q = kopie->quelle();

  // The part file by its path, or by its name inside the open target folder.
  const Pfad teil = teildatei_pfad(ziel);
  std::string name, teilname;
  if (zielordner) {
    name = ziel.filename().native();
    teilname = teil.filename().native();
  }
  const auto anlegen = [&] {
    return zielordner ? kopie->teil_anlegen(*zielordner, teilname, q.rechte, pruefen)
                      : kopie->teil_anlegen(teil, q.rechte, pruefen);
  };

  auto angelegt = anlegen();
  if (!angelegt && !zielordner && angelegt.error().art() == Fehlerart::nicht_gefunden) {
    // Folders are made only when the target's folder is missing: one failed
    // open per new folder instead of folder work for every file.
    if (auto a = eltern_anlegen(ziel, wurzel, wurzelkennung, angelegt.error()); !a) return Fehler(a.error());
    angelegt = anlegen();
  }
  if (!angelegt) return Fehler(angelegt.error());

  const auto aufgeben = [&](Kopierfehler f) {
    kopie->verwerfen();
    return Fehler(std::move(f));
  };

  if (auto r = kopie->uebertragen(geaendert.value_or(q.geaendert), pruefen); !r) return aufgeben(r.error());

  if (pruefen) {
    // The part file is checked, not the target: a difference keeps the
    // previous copy under the target name.
    auto gleich = gleicher_inhalt(*kopie);
    if (!gleich) return aufgeben(gleich.error());
    if (!*gleich) return aufgeben(Meldung::neu("datei.pruefung_fehlgeschlagen"));
    if (auto r = kopie->schliessen(); !r) return aufgeben(r.error());
  }

  // Only while the part name still leads to the file written here: another
  // writer may have taken it over meanwhile.
  if (auto r = zielordner ? kopie->einsetzen_in(name) : kopie->einsetzen(ziel); !r) return aufgeben(r.error());
  return {};
}

std::expected<Pruefsumme, OsFehler> pruefsumme_berechnen(const Pfad& pfad) {
  auto datei = Datei::oeffnen(pfad, Datei::Modus::lesen);
  if (!datei) return std::unexpected(datei.error());
  return summe_von([&](std::span<char> p, std::uint64_t) { return datei->lesen(p); });
}

IoMeldung io_fehler_melden(const OsFehler& fehler, const Pfad& zielwurzel,
                           std::optional<Ordnerkennung> wurzelkennung) {
  const Fehlerart art = fehler.art();
  if (art == Fehlerart::voll)
    return {true, Meldung::neu("fehler.ziel_voll").mit("pfad", text::pfad_text(zielwurzel))};
  const auto jetzt = ordnerkennung(zielwurzel);
  if (!jetzt || (wurzelkennung && *jetzt != *wurzelkennung))
    return {true, Meldung::neu("fehler.ziel_verloren").mit("pfad", text::pfad_text(zielwurzel))};
  switch (art) {
    case Fehlerart::gesperrt: return {false, Meldung::neu("datei.gesperrt")};
    case Fehlerart::kein_zugriff: return {false, Meldung::neu("datei.kein_zugriff")};
    case Fehlerart::pfad_zu_lang: return {false, Meldung::neu("datei.pfad_zu_lang")};
    default: return {false, datei_fehler(fehler)};
  }
}

}  // namespace korvane
