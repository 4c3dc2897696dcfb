#include "korvane/dienste/dienstformate.hpp"

#include <charconv>
#include <chrono>
#include <cstring>

#include <pugixml.hpp>

#include "korvane/text.hpp"

namespace korvane::dienste {

namespace {

constexpr const char* HEX = "0123456789ABCDEF";

int hexwert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool zahl(std::string_view s, int& wert) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), wert);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<plattform::Dateizeit> zeit_aus(int jahr, int monat, int tag, int stunde, int minute,
                                             int sekunde, std::uint64_t ticks_dazu) {
  using namespace std::chrono;
  const year_month_day ymd{year(jahr), month(static_cast<unsigned>(monat)), day(static_cast<unsigned>(tag))};
  if (!ymd.ok() || stunde < 0 || stunde > 23 || minute < 0 || minute > 59 || sekunde < 0 || sekunde > 60)
    return std::nullopt;
  const std::int64_t s = sys_days(ymd).time_since_epoch().count() * 86400LL + stunde * 3600LL + minute * 60LL + sekunde;
  const std::int64_t ticks = s * static_cast<std::int64_t>(plattform::TICKS_PRO_SEKUNDE) +
                             static_cast<std::int64_t>(plattform::TICKS_1601_BIS_1970);
  if (ticks < 0) return std::nullopt;
  return static_cast<plattform::Dateizeit>(ticks) + ticks_dazu;
}

// The local name of an element and the namespace its prefix is bound to.
std::pair<std::string_view, std::string_view> ns_name(const pugi::xml_node& knoten) {
  const std::string_view voll = knoten.name();
  const auto doppelpunkt = voll.find(':');
  const std::string_view praefix = doppelpunkt == std::string_view::npos ? "" : voll.substr(0, doppelpunkt);
  const std::string_view lokal = doppelpunkt == std::string_view::npos ? voll : voll.substr(doppelpunkt + 1);
  const std::string attribut = praefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(praefix);
  for (pugi::xml_node n = knoten; n; n = n.parent()) {
    if (n.type() != pugi::node_element) continue;
    if (auto a = n.attribute(attribut.c_str())) return {lokal, a.value()};
  }
  return {lokal, ""};
}

bool ist_dav(const pugi::xml_node& knoten, std::string_view lokal) {
  auto [l, ns] = ns_name(knoten);
  return l == lokal && ns == "DAV:";
}

pugi::xml_node dav_kind(const pugi::xml_node& eltern, std::string_view lokal) {
  for (auto k : eltern.children())
    if (k.type() == pugi::node_element && ist_dav(k, lokal)) return k;
  return {};
}

// The child element by its local name, whatever its prefix (S3's answers
// use one default namespace, or none at all).
pugi::xml_node kind(const pugi::xml_node& eltern, std::string_view lokal) {
  for (auto k : eltern.children()) {
    if (k.type() != pugi::node_element) continue;
    std::string_view n = k.name();
    if (auto d = n.find(':'); d != std::string_view::npos) n = n.substr(d + 1);
    if (n == lokal) return k;
  }
  return {};
}

std::string_view inhalt(const pugi::xml_node& knoten) { return knoten.child_value(); }

std::uint64_t groesse_lesen(std::string_view s) {
  std::uint64_t wert = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), wert);
  return ec == std::errc() && p == s.data() + s.size() ? wert : 0;
}

bool name_uebernehmen(std::string roh, Ferneintrag& eintrag) {
  if (!fernname_zulaessig(roh)) return false;
  eintrag.name = text::verlustbehaftet(roh);
  return true;
}

bool ist_alnum(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'); }

// Every byte for which `bleibt` is false as "%XX" (upper-case hex).
template <class F>
std::string kodieren(std::string_view bytes, F&& bleibt) {
  std::string aus;
  aus.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (bleibt(b)) {
      aus += c;
    } else {
      aus += '%';
      aus += HEX[b >> 4];
      aus += HEX[b & 15];
    }
  }
  return aus;
}

}  // namespace

std::string prozent_kodieren(std::string_view bytes, bool schraegstrich_lassen) {
  return kodieren(bytes, [&](unsigned char b) {
    return ist_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~' || (schraegstrich_lassen && b == '/');
  });
}

std::string formular_kodieren(std::string_view bytes) { return kodieren(bytes, ist_alnum); }

std::string prozent_dekodieren(std::string_view text) {
  std::string aus;
  aus.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = hexwert(text[i + 1]), l = hexwert(text[i + 2]);
      if (h >= 0 && l >= 0) {
        aus += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    aus += text[i];
  }
  return aus;
}

std::optional<plattform::Dateizeit> http_datum_lesen(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr const char* MONATE[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto komma = t.find(", ");
  if (komma == std::string_view::npos) return std::nullopt;
  t.remove_prefix(komma + 2);
  if (t.size() != 24 || t[2] != ' ' || t[6] != ' ' || t[11] != ' ' || t[14] != ':' || t[17] != ':' ||
      t.substr(20) != " GMT")
    return std::nullopt;
  int tag, jahr, stunde, minute, sekunde, monat = 0;
  for (int m = 0; m < 12; ++m)
    if (t.substr(3, 3) == MONATE[m]) monat = m + 1;
  if (monat == 0 || !zahl(t.substr(0, 2), tag) || !zahl(t.substr(7, 4), jahr) || !zahl(t.substr(12, 2), stunde) ||
      !zahl(t.substr(15, 2), minute) || !zahl(t.substr(18, 2), sekunde))
    return std::nullopt;
  return zeit_aus(jahr, monat, tag, stunde, minute, sekunde, 0);
}

std::optional<plattform::Dateizeit> iso_datum_lesen(std::string_view t) {
  // "2024-05-01T12:30:45Z" or with ".fff" before the "Z"
  if (t.size() < 20 || t.back() != 'Z' || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  int jahr, monat, tag, stunde, minute, sekunde;
  if (!zahl(t.substr(0, 4), jahr) || !zahl(t.substr(5, 2), monat) || !zahl(t.substr(8, 2), tag) ||
      !zahl(t.substr(11, 2), stunde) || !zahl(t.substr(14, 2), minute) || !zahl(t.substr(17, 2), sekunde))
    return std::nullopt;
  std::uint64_t ticks = 0;
  std::string_view bruch = t.substr(19, t.size() - 20);
  if (!bruch.empty()) {
    if (bruch[0] != '.' || bruch.size() < 2) return std::nullopt;
    std::uint64_t faktor = plattform::TICKS_PRO_SEKUNDE;
    for (const char c : bruch.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      faktor /= 10;
      ticks += static_cast<std::uint64_t>(c - '0') * faktor;
    }
  }
  return zeit_aus(jahr, monat, tag, stunde, minute, sekunde, ticks);
}

std::vector<std::string> url_pfadteile(std::string_view u) {
  if (const auto schema = u.find("://"); schema != std::string_view::npos && schema < u.find('/')) {
    const auto pfad = u.find('/', schema + 3);
    u = pfad == std::string_view::npos ? std::string_view() : u.substr(pfad);
  }
  if (const auto q = u.find_first_of("?#"); q != std::string_view::npos) u = u.substr(0, q);
  while (u.starts_with('/')) u.remove_prefix(1);
  while (u.ends_with('/')) u.remove_suffix(1);
  std::vector<std::string> teile;
  if (u.empty()) return teile;
  std::size_t anfang = 0;
  while (true) {
    const auto ende = u.find('/', anfang);
    teile.push_back(prozent_dekodieren(u.substr(anfang, ende == std::string_view::npos ? u.npos : ende - anfang)));
    if (ende == std::string_view::npos) break;
    anfang = ende + 1;
  }
  return teile;
}

std::expected<std::vector<Davantwort>, std::string> webdav_multistatus_lesen(std::string_view xml,
                                                                             const std::vector<std::string>& basis) {
  pugi::xml_document dok;
  if (!dok.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8))
    return std::unexpected(std::string("the server's PROPFIND answer is not XML"));
  const pugi::xml_node wurzel = dok.document_element();
  if (!ist_dav(wurzel, "multistatus"))
    return std::unexpected(std::string("the server's PROPFIND answer is not a DAV multistatus"));
  std::vector<Davantwort> aus;
  for (auto antwort : wurzel.children()) {
    if (antwort.type() != pugi::node_element || !ist_dav(antwort, "response")) continue;
    Davantwort a;
    const auto href = dav_kind(antwort, "href");
    if (!href) continue;
    auto teile = url_pfadteile(inhalt(href));
    a.unter_basis = teile.size() >= basis.size() && std::equal(basis.begin(), basis.end(), teile.begin());
    if (a.unter_basis) a.teile.assign(teile.begin() + static_cast<std::ptrdiff_t>(basis.size()), teile.end());
    for (auto propstat : antwort.children()) {
      if (propstat.type() != pugi::node_element || !ist_dav(propstat, "propstat")) continue;
      const std::string_view status = inhalt(dav_kind(propstat, "status"));
      if (status.find(" 200") == std::string_view::npos) continue;
      const auto prop = dav_kind(propstat, "prop");
      if (auto n = dav_kind(prop, "getcontentlength")) a.meta.groesse = groesse_lesen(inhalt(n));
      if (auto n = dav_kind(prop, "getlastmodified")) a.meta.geaendert = http_datum_lesen(inhalt(n));
      if (auto n = dav_kind(prop, "resourcetype")) a.meta.ist_ordner = static_cast<bool>(dav_kind(n, "collection"));
    }
    if (a.meta.ist_ordner) a.meta.groesse = 0;
    aus.push_back(std::move(a));
  }
  return aus;
}

std::vector<Ferneintrag> webdav_eintraege(const std::vector<Davantwort>& antworten,
                                          const std::vector<std::string>& gelistet) {
  std::vector<Ferneintrag> aus;
  for (const auto& a : antworten) {
    // Only what lies directly inside the listed folder; the folder itself
    // (same pieces) and anything else the server names are left out.
    if (!a.unter_basis || a.teile.size() != gelistet.size() + 1 ||
        !std::equal(gelistet.begin(), gelistet.end(), a.teile.begin()))
      continue;
    Ferneintrag e{.name = {}, .groesse = a.meta.groesse, .geaendert = a.meta.geaendert, .ist_ordner = a.meta.ist_ordner};
    if (name_uebernehmen(a.teile.back(), e)) aus.push_back(std::move(e));
  }
  return aus;
}

std::expected<S3seite, std::string> s3_auflistung_lesen(std::string_view xml, std::string_view praefix) {
  pugi::xml_document dok;
  if (!dok.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8))
    return std::unexpected(std::string("the server's listing is not XML"));
  const pugi::xml_node wurzel = dok.document_element();
  if (!kind(dok, "ListBucketResult")) return std::unexpected(std::string("the server's listing is not a ListBucketResult"));
  S3seite seite;
  for (auto k : wurzel.children()) {
    std::string_view n = k.name();
    if (auto d = n.find(':'); d != std::string_view::npos) n = n.substr(d + 1);
    const bool datei = n == "Contents";
    if (!datei && n != "CommonPrefixes") continue;
    std::string_view schluessel = inhalt(kind(k, datei ? "Key" : "Prefix"));
    if (!schluessel.starts_with(praefix)) continue;
    seite.etwas = true;
    schluessel.remove_prefix(praefix.size());
    Ferneintrag e;
    if (datei) {
      // A key "praefix" itself is the folder's marker: skipped with the empty name.
      e.groesse = groesse_lesen(inhalt(kind(k, "Size")));
      // Whole seconds, as HEAD tells them (an HTTP date): both report one time.
      if (auto z = iso_datum_lesen(inhalt(kind(k, "LastModified")))) e.geaendert = *z - *z % plattform::TICKS_PRO_SEKUNDE;
    } else {
      while (schluessel.ends_with('/')) schluessel.remove_suffix(1);
      e.ist_ordner = true;
    }
    if (name_uebernehmen(std::string(schluessel), e)) seite.eintraege.push_back(std::move(e));
  }
  if (inhalt(kind(wurzel, "IsTruncated")) == std::string_view("true")) {
    const std::string_view token = inhalt(kind(wurzel, "NextContinuationToken"));
    if (token.empty()) return std::unexpected(std::string("the server's listing is truncated without a continuation token"));
    seite.weiter = std::string(token);
  }
  return seite;
}

std::pair<std::string, std::string> fehlerkoerper_lesen(std::string_view xml) {
  pugi::xml_document dok;
  if (xml.empty() || !dok.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return {};
  const pugi::xml_node wurzel = dok.document_element();
  std::string_view n = wurzel.name();
  if (auto d = n.find(':'); d != std::string_view::npos) n = n.substr(d + 1);
  if (n == "Error") return {std::string(inhalt(kind(wurzel, "Code"))), std::string(inhalt(kind(wurzel, "Message")))};
  if (n == "error") {
    // A WebDAV precondition: the first child element names it.
    for (auto k : wurzel.children())
      if (k.type() == pugi::node_element) {
        std::string_view c = k.name();
        if (auto d = c.find(':'); d != std::string_view::npos) c = c.substr(d + 1);
        return {std::string(c), std::string(inhalt(kind(wurzel, "responsedescription")))};
      }
  }
  return {};
}

}  // namespace korvane::dienste
