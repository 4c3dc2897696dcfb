#include "korvane/speicher/auflistungspuffer.hpp"

#include <algorithm>
#include <memory>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "korvane/text.hpp"

namespace korvane {

namespace {

constexpr std::string_view ERSATZZEICHEN = "\xEF\xBF\xBD";  // U+FFFD

// "a/b/c" → ("a/b", "c"); "c" → ("", "c").
std::pair<std::string_view, std::string_view> teilen(std::string_view pfad) {
  const auto schnitt = pfad.rfind('/');
  if (schnitt == std::string_view::npos) return {std::string_view(), pfad};
  return {pfad.substr(0, schnitt), pfad.substr(schnitt + 1)};
}

// How far on in the plan the folder of a path is looked for.
constexpr std::size_t PLANSUCHE = 16;

bool liegt_in(std::string_view pfad, std::string_view ordner) {
  if (ordner.empty()) return true;
  return pfad == ordner || (pfad.size() > ordner.size() && pfad.starts_with(ordner) && pfad[ordner.size()] == '/');
}

}  // namespace

std::string loser_name(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string aus(name);
    for (char& c : aus)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return aus;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = icu::Normalizer2::getNFKCCasefoldInstance(status);
  const std::string sicher = text::verlustbehaftet(name);
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(sicher.data(), static_cast<int32_t>(sicher.size())));
  icu::UnicodeString gefaltet;
  if (U_SUCCESS(status)) gefaltet = form->normalize(u, status);
  // Without the folding data the plain lower case has to do.
  if (U_FAILURE(status)) return text::klein(sicher);
  std::string aus;
  gefaltet.toUTF8String(aus);
  return aus;
}

Auflistungspuffer::Auflistungspuffer(Fernspeicher_ptr innen, Puffergrenzen grenzen)
    : Fernspeicher_weiterleitung(std::move(innen)), grenzen_(grenzen) {
  grenzen_.ordner_max = std::max<std::size_t>(1, grenzen_.ordner_max);
  // A share too small for any listing takes nothing ahead.
  if (voraus_anteil() < EINTRAG_GRUNDBYTES) grenzen_.voraus_max = 0;
}

// The pool drops the listings not started and waits for those that run.
Auflistungspuffer::~Auflistungspuffer() = default;

template <class P>
void Auflistungspuffer::unterwegs_vergessen(P weg) {
  std::erase_if(unterwegs_, [&](auto& u) {
    if (!weg(u)) return false;
    // Never asked of the storage: not counted.
    if (u.second.liste.verwerfen()) --zaehler_.auflistungen;
    return true;
  });
}

void Auflistungspuffer::vorausschau(const std::vector<std::string>& pfade) {
  plan_.clear();
  stelle_ = 0;
  for (const std::string& p : pfade) {
    const std::string_view eltern = teilen(p).first;
    if (plan_.empty() || plan_.back() != eltern) plan_.emplace_back(eltern);
  }
}

void Auflistungspuffer::vorausladen(std::size_t stelle) {
  if (grenzen_.voraus_max == 0) return;
  // Listings of folders the caller has passed by are not waited for.
  unterwegs_vergessen([&](const auto& u) { return u.second.stelle < stelle; });
  for (std::size_t i = stelle + 1; i < plan_.size() && i <= stelle + grenzen_.voraus_max; ++i) {
    if (unterwegs_.size() >= grenzen_.voraus_max) return;
    const std::string& pfad = plan_[i];
    if (unterwegs_.contains(pfad) || std::any_of(ordner_.begin(), ordner_.end(), [&](const Ordner& o) { return o.pfad == pfad; }))
      continue;
    // Its share of the bytes, from the folders used longest ago; the one
    // used last stays.
    begrenzen(0, 0, voraus_anteil(), 1);
    if (bytes_gehalten() + voraus_anteil() > grenzen_.bytes_max) return;
    if (!pool_) pool_.emplace(*innen_, grenzen_.voraus_max);
    // Without a second connection (none offered, none left), every listing
    // is taken when its folder is asked, as without this buffer: never
    // ahead on the caller's own connection.
    if (!pool_->verfuegbar()) return;
    ++zaehler_.auflistungen;
    unterwegs_.emplace(pfad, Unterwegs{.stelle = i,
                                       .liste = pool_->starten<Liste>(
                                           [pfad, anteil = voraus_anteil(), haupt = innen_.get()](Fernspeicher& s) {
                                             // A listing no worker took runs on the caller's own
                                             // connection, whose bounds stay as they are.
                                             if (&s != haupt) s.listengrenze_setzen(anteil);
                                             return s.auflisten(pfad);
                                           },
                                           [](const Liste& l) { return !l.has_value(); })});
  }
}

void Auflistungspuffer::vergessen() {
  unterwegs_vergessen([](const auto&) { return true; });
  ordner_.clear();
  eintraege_gesamt_ = 0;
  bytes_gesamt_ = 0;
  innen_->vergessen();
}

std::optional<Metadatenergebnis> Auflistungspuffer::aus_auflistung(std::string_view pfad) {
  const auto [eltern, name] = teilen(pfad);
  // A name no listing can hold, or not hold as it is asked, goes to the
  // storage: listings carry names in their lossy form, so a name with U+FFFD
  // may stand for another one there.
  if (pfad.empty() || !fernname_zulaessig(name) || !text::ist_utf8(name) ||
      name.find(ERSATZZEICHEN) != std::string_view::npos)
    return std::nullopt;
  // The folder's place in the plan, looked for a little way on from the
  // last one (a folder may come again later); the next ones are on their
  // way while this one is asked.
  for (std::size_t i = stelle_; i < plan_.size() && i <= stelle_ + PLANSUCHE; ++i)
    if (plan_[i] == eltern) {
      stelle_ = i;
      vorausladen(i);
      break;
    }
  Ordner* ordner = finden(eltern);
  if (!ordner) ordner = &laden(eltern);
  if (ordner->einzeln) return std::nullopt;
  if (const auto it = ordner->eintraege.find(std::string(name)); it != ordner->eintraege.end()) {
    if (!it->second) return std::nullopt;
    ++zaehler_.aus_auflistung;
    return Metadatenergebnis(*it->second);
  }
  // Not listed under this name, but maybe under another form of it that the
  // storage takes as the same item: a listed name of that loose form is
  // either its own loose form (the loose form of a loose form is itself) or
  // has it noted.
  if (const std::string lose = loser_name(name); ordner->lose.contains(lose) || ordner->eintraege.contains(lose))
    return std::nullopt;
  ++zaehler_.aus_auflistung;
  return Metadatenergebnis(std::nullopt);
}

std::expected<std::optional<Fernmetadaten>, Meldung> Auflistungspuffer::metadaten(std::string_view pfad) {
  if (auto antwort = aus_auflistung(pfad)) return std::move(*antwort);
  return einzeln(pfad);
}

std::vector<Metadatenergebnis> Auflistungspuffer::metadaten_alle(std::span<const std::string> pfade) {
  std::vector<std::optional<Metadatenergebnis>> antworten;
  antworten.reserve(pfade.size());
  std::vector<std::string> gefragt;
  for (const std::string& pfad : pfade) {
    antworten.push_back(aus_auflistung(pfad));
    if (!antworten.back()) gefragt.push_back(pfad);
  }
  std::vector<Metadatenergebnis> vom_speicher;
  if (!gefragt.empty()) {
    zaehler_.einzeln += gefragt.size();
    vom_speicher = innen_->metadaten_alle(gefragt);
  }
  std::vector<Metadatenergebnis> ergebnisse;
  ergebnisse.reserve(pfade.size());
  std::size_t naechste = 0;
  for (std::optional<Metadatenergebnis>& a : antworten) {
    if (a)
      ergebnisse.push_back(std::move(*a));
    else if (naechste < vom_speicher.size())
      ergebnisse.push_back(std::move(vom_speicher[naechste++]));
    else  // a storage that answered fewer paths than it was asked
      ergebnisse.push_back(std::unexpected(datei_fehler("no answer for this path")));
  }
  return ergebnisse;
}

std::expected<void, Meldung> Auflistungspuffer::hochladen(std::string_view pfad, const plattform::Pfad& datei) {
  auto r = innen_->hochladen(pfad, datei);
  ungewiss(pfad);
  return r;
}

std::expected<bool, Meldung> Auflistungspuffer::hochladen_wenn_neu(std::string_view pfad,
                                                                 const plattform::Pfad& datei) {
  auto r = innen_->hochladen_wenn_neu(pfad, datei);
  ungewiss(pfad);
  return r;
}

std::expected<void, Meldung> Auflistungspuffer::schreiben(std::string_view pfad, std::span<const std::byte> daten) {
  auto r = innen_->schreiben(pfad, daten);
  ungewiss(pfad);
  return r;
}

std::expected<void, Meldung> Auflistungspuffer::ordner_anlegen(std::string_view pfad) {
  auto r = innen_->ordner_anlegen(pfad);
  ungewiss(pfad);
  return r;
}

std::expected<void, Meldung> Auflistungspuffer::loeschen(std::string_view pfad, bool ist_ordner) {
  auto r = innen_->loeschen(pfad, ist_ordner);
  ungewiss(pfad);
  return r;
}

std::expected<std::optional<Fernmetadaten>, Meldung> Auflistungspuffer::einzeln(std::string_view pfad) {
  ++zaehler_.einzeln;
  return innen_->metadaten(pfad);
}

Auflistungspuffer::Ordner* Auflistungspuffer::finden(std::string_view pfad) {
  const auto it = std::find_if(ordner_.begin(), ordner_.end(), [&](const Ordner& o) { return o.pfad == pfad; });
  if (it == ordner_.end()) return nullptr;
  ordner_.splice(ordner_.begin(), ordner_, it);
  return &ordner_.front();
}

Auflistungspuffer::Ordner& Auflistungspuffer::laden(std::string_view pfad) {
  if (const auto it = unterwegs_.find(std::string(pfad)); it != unterwegs_.end()) {
    // Taken ahead: its result, once it is there (or taken here, on this
    // connection, when no worker has begun it).
    Verbindungspool::Auftrag<Liste> liste = std::move(it->second.liste);
    unterwegs_.erase(it);
    return aufnehmen(std::string(pfad), liste.holen());
  }
  ++zaehler_.auflistungen;
  return aufnehmen(std::string(pfad), innen_->auflisten(pfad));
}

Auflistungspuffer::Ordner& Auflistungspuffer::aufnehmen(std::string pfad, Liste liste) {
  Ordner neu{.pfad = std::move(pfad), .einzeln = false, .eintraege = {}, .lose = {}, .bytes = 0};
  // What fits beside the listings on their way.
  const std::uint64_t platz = grenzen_.bytes_max - std::min(grenzen_.bytes_max, unterwegs_.size() * voraus_anteil());
  // A failed listing costs nothing more than the single requests it was to
  // save: the storage answers them (and reports its failure there).
  if (!liste || liste->size() > grenzen_.eintraege_max) {
    neu.einzeln = true;
  } else {
    // A folder that does not exist lists empty: everything in it is absent.
    for (Ferneintrag& e : *liste) {
      neu.bytes += eintragsbytes(e);
      // Each name is kept once; its loose form only where it is another text.
      if (std::string lose = loser_name(e.name); lose != e.name) {
        neu.bytes += EINTRAG_GRUNDBYTES + lose.size();
        neu.lose.insert(std::move(lose));
      }
      if (neu.bytes > platz) break;
      Fernmetadaten m{.groesse = e.groesse, .geaendert = e.geaendert, .ist_ordner = e.ist_ordner};
      // A name listed twice with other facts: which one the storage takes is
      // its own matter. (Some servers repeat a folder on the next page.)
      if (auto [it, neu_eingefuegt] = neu.eintraege.try_emplace(std::move(e.name), m); !neu_eingefuegt && it->second != m)
        it->second.reset();
    }
    // Too large to be held beside the others: asked path by path, as a
    // failed listing is.
    if (neu.bytes > platz) neu = Ordner{.pfad = std::move(neu.pfad), .einzeln = true, .eintraege = {}, .lose = {}, .bytes = 0};
  }
  liste = Liste();
  begrenzen(1, neu.eintraege.size(), neu.bytes);
  eintraege_gesamt_ += neu.eintraege.size();
  bytes_gesamt_ += neu.bytes;
  ordner_.push_front(std::move(neu));
  return ordner_.front();
}

void Auflistungspuffer::ungewiss(std::string_view pfad) {
  // A listing on its way of the item, of a folder below it or above it may
  // or may not show the write: it is taken again when its folder is asked.
  unterwegs_vergessen([&](const auto& u) { return liegt_in(u.first, pfad) || liegt_in(pfad, u.first); });
  // What was held of the item's own content and below it goes.
  for (auto it = ordner_.begin(); it != ordner_.end();) {
    if (liegt_in(it->pfad, pfad)) {
      eintraege_gesamt_ -= it->eintraege.size();
      bytes_gesamt_ -= it->bytes;
      it = ordner_.erase(it);
    } else {
      ++it;
    }
  }
  // The item and every level above it (created with it, or gone with the
  // last item below it) are asked of the storage from now on.
  std::string_view rest = pfad;
  while (!rest.empty()) {
    const auto [eltern, name] = teilen(rest);
    for (Ordner& o : ordner_) {
      if (o.pfad != eltern || o.einzeln) continue;
      if (auto [it, neu] = o.eintraege.try_emplace(std::string(name), std::nullopt); neu) {
        ++eintraege_gesamt_;
        o.bytes += EINTRAG_GRUNDBYTES + name.size();
        bytes_gesamt_ += EINTRAG_GRUNDBYTES + name.size();
      } else {
        it->second.reset();
      }
    }
    rest = eltern;
  }
  begrenzen(0, 0, 0);
}

void Auflistungspuffer::begrenzen(std::size_t ordner_dazu, std::size_t eintraege_dazu, std::uint64_t bytes_dazu,
                                  std::size_t behalten) {
  while (ordner_.size() > behalten && (ordner_.size() + ordner_dazu > grenzen_.ordner_max ||
                                       eintraege_gesamt_ + eintraege_dazu > grenzen_.eintraege_max ||
                                       bytes_gehalten() + bytes_dazu > grenzen_.bytes_max)) {
    eintraege_gesamt_ -= ordner_.back().eintraege.size();
    bytes_gesamt_ -= ordner_.back().bytes;
    ordner_.pop_back();
  }
}

Fernspeicher_ptr auflistung_vorschalten(Fernspeicher_ptr speicher, Puffergrenzen grenzen) {
  if (!speicher || !speicher->auflistung_wie_metadaten()) return speicher;
  return std::make_shared<Auflistungspuffer>(std::move(speicher), grenzen);
}

}  // namespace korvane
