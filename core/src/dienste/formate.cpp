/*
 * Turns what cloud, WebDAV and S3 servers send into entries: percent-encoding, HTTP and ISO dates
 * as plattform::Dateizeit ticks, URLs split into decoded path pieces, and XML listings. Xmlleser
 * wraps an expat parser fed piece by piece; it cleans each piece to valid UTF-8, bounds depth,
 * gathered text and unfinished markup, refuses any document type, and reports element starts and
 * ends with their depth. Multistatus and S3liste keep only per-element state keyed by that depth
 * and hand each finished item to a receiver callback. The exported Multistatusleser and S3leser
 * forward to them, the whole-document helpers collect into vectors, and error bodies are read with
 * pugixml instead.
 */
#include "korvane/dienste/dienstformate.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include <expat.h>
#include <pugixml.hpp>

#include <fmt/format.h>

#include "korvane/text.hpp"

namespace korvane::dienste {

namespace {

// Indexed by a nibble, high one first, so byte 0x2F becomes "%2F".
constexpr const char* HEX = "0123456789ABCDEF";

// -1 for a non-hex character lets the caller copy a malformed escape literally.
int hexwert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole string must be the number: empty input or a trailing character ("12x") fails, so every
// fixed-width date field must be fully numeric.
bool zahl(std::string_view s, int& wert) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), wert);
  return ec == std::errc() && p == s.data() + s.size();
}

// year_month_day::ok refuses dates such as 31 April, and a second of 60 is let through. Seconds
// since 1970 are scaled by TICKS_PRO_SEKUNDE, shifted by TICKS_1601_BIS_1970, and the sub-second
// ticks are added last.
std::optional<plattform::Dateizeit> zeit_aus(int jahr, int monat, int tag, int stunde, int minute,
                                             int sekunde, std::uint64_t ticks_dazu) {
  using namespace std::chrono;
  const year_month_day ymd{year(jahr), month(static_cast<unsigned>(monat)), day(static_cast<unsigned>(tag))};
  if (!ymd.ok() || stunde < 0 || stunde > 23 || minute < 0 || minute > 59 || sekunde < 0 || sekunde > 60)
    return std::nullopt;
  const std::int64_t s = sys_days(ymd).time_since_epoch().count() * 86400LL + stunde * 3600LL + minute * 60LL + sekunde;
  const std::int64_t ticks = s * static_cast<std::int64_t>(plattform::TICKS_PRO_SEKUNDE) +
                             static_cast<std::int64_t>(plattform::TICKS_1601_BIS_1970);
  // A time below the tick scale's zero cannot be held in the unsigned Dateizeit, so it gives no
  // time instead of a wrapped value.
  if (ticks < 0) return std::nullopt;
  return static_cast<plattform::Dateizeit>(ticks) + ticks_dazu;
}

// The child element by its local name, whatever its prefix (S3's answers
// use one default namespace, or none at all).
pugi::xml_node kind(const pugi::xml_node& eltern, std::string_view lokal) {
  for (auto k : eltern.children()) {
    if (k.type() != pugi::node_element) continue;
    std::string_view n = k.name();
    // The prefix is dropped, so "s3:Code" and "Code" both match "Code".
    if (auto d = n.find(':'); d != std::string_view::npos) n = n.substr(d + 1);
    if (n == lokal) return k;
  }
  return {};
}

std::string_view inhalt(const pugi::xml_node& knoten) { return knoten.child_value(); }

// Anything that is not a whole unsigned number ("", "12a", "-1") gives 0, not an error.
std::uint64_t groesse_lesen(std::string_view s) {
  std::uint64_t wert = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), wert);
  return ec == std::errc() && p == s.data() + s.size() ? wert : 0;
}

// Nothing is stored when fernname_zulaessig refuses the name; callers drop the entry on false.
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
    // A kept byte is copied; any other becomes three characters, e.g. a space (0x20) gives '%',
    // HEX[2], HEX[0], that is "%20".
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

// With schraegstrich_lassen a whole path keeps its separators: "a b/c" gives "a%20b/c", without it
// "a%20b%2Fc".
std::string prozent_kodieren(std::string_view bytes, bool schraegstrich_lassen) {
  return kodieren(bytes, [&](unsigned char b) {
    return ist_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~' || (schraegstrich_lassen && b == '/');
  });
}

// Only letters and digits stay, so "a-b" becomes "a%2Db".
std::string formular_kodieren(std::string_view bytes) { return kodieren(bytes, ist_alnum); }

std::string prozent_dekodieren(std::string_view text) {
  std::string aus;
  aus.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '%'; a '%' near the end or before non-hex digits is
    // copied as is: "a%2Fb" gives "a/b", "100%" stays "100%".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = hexwert(text[i + 1]), l = hexwert(text[i + 2]);
      if (h >= 0 && l >= 0) {
        aus += static_cast<char>(h * 16 + l);
        // Together with the loop's ++i this passes all three characters of the escape.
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
  // Only the first ", " is looked for; the weekday before it is not checked.
  const auto komma = t.find(", ");
  if (komma == std::string_view::npos) return std::nullopt;
  t.remove_prefix(komma + 2);
  // The rest must be exactly "DD Mon YYYY HH:MM:SS GMT", 24 characters with separators at fixed
  // places; any other zone or width is refused.
  if (t.size() != 24 || t[2] != ' ' || t[6] != ' ' || t[11] != ' ' || t[14] != ':' || t[17] != ':' ||
      t.substr(20) != " GMT")
    return std::nullopt;
  int tag, jahr, stunde, minute, sekunde, monat = 0;
  // monat stays 0 when no abbreviation matches, which the next check refuses.
  for (int m = 0; m < 12; ++m)
    if (t.substr(3, 3) == MONATE[m]) monat = m + 1;
  if (monat == 0 || !zahl(t.substr(0, 2), tag) || !zahl(t.substr(7, 4), jahr) || !zahl(t.substr(12, 2), stunde) ||
      !zahl(t.substr(15, 2), minute) || !zahl(t.substr(18, 2), sekunde))
    return std::nullopt;
  return zeit_aus(jahr, monat, tag, stunde, minute, sekunde, 0);
}

// Only UTC ending in 'Z' is read; an offset such as "+02:00" fails the back() check, and the 'T'
// may be lower case.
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
  // The text between the seconds and the 'Z': empty for the 20-character form, otherwise a '.' and
  // at least one digit.
  std::string_view bruch = t.substr(19, t.size() - 20);
  if (!bruch.empty()) {
    if (bruch[0] != '.' || bruch.size() < 2) return std::nullopt;
    // Each digit is worth a tenth of the previous factor, e.g. ".25" adds 2*(TICKS_PRO_SEKUNDE/10)
    // + 5*(TICKS_PRO_SEKUNDE/100); once integer division brings the factor to 0, further digits
    // add nothing.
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
  // A "://" only counts as a scheme when it comes before the first '/'; the scheme and host are
  // then dropped, and a URL with no path after its host becomes empty. Other text is taken as a
  // path already.
  if (const auto schema = u.find("://"); schema != std::string_view::npos && schema < u.find('/')) {
    const auto pfad = u.find('/', schema + 3);
    u = pfad == std::string_view::npos ? std::string_view() : u.substr(pfad);
  }
  if (const auto q = u.find_first_of("?#"); q != std::string_view::npos) u = u.substr(0, q);
  while (u.starts_with('/')) u.remove_prefix(1);
  while (u.ends_with('/')) u.remove_suffix(1);
  // Outer slashes were trimmed, so "/a/b/" and "a/b" give the same pieces, and an empty path gives
  // no pieces at all.
  std::vector<std::string> teile;
  if (u.empty()) return teile;
  std::size_t anfang = 0;
  while (true) {
    const auto ende = u.find('/', anfang);
    // Decoding comes after splitting, so an encoded slash stays inside its piece: "/x/a%2Fb" gives
    // "x" and "a/b". An inner "//" gives an empty piece.
    teile.push_back(prozent_dekodieren(u.substr(anfang, ende == std::string_view::npos ? u.npos : ende - anfang)));
    if (ende == std::string_view::npos) break;
    anfang = ende + 1;
  }
  return teile;
}

// The reading common to the listing answers: expat, namespace-aware, fed
// piece by piece. What a listing needs is taken from its events by the
// derived readers; nothing of the document is kept beyond the open
// elements' names and the texts they ask for.
class Xmlleser {
 public:
  // Limits on what one answer can make the reader hold: element depth, text gathered for one
  // element, and bytes fed since the last parse event.
  static constexpr int TIEFE_MAX = 64;
  static constexpr std::size_t TEXT_MAX = 64 * 1024;
  static constexpr std::uint64_t OHNE_MARKUP_MAX = 1 << 20;

  explicit Xmlleser(std::string was) : was_(std::move(was)) {
    // The bytes are taken as UTF-8, whatever the document declares.
    p_ = XML_ParserCreateNS("UTF-8", NS_TRENNER);
    // p_ stays null when expat cannot set up a parser; fuettern then reports this on every call.
    if (!p_) return;
    // Expat hands this pointer back to the static callbacks, so the reader cannot be copied or
    // moved.
    XML_SetUserData(p_, this);
    // Comment and processing-instruction handlers only record a position, so they count as
    // progress for the markup limit.
    XML_SetElementHandler(p_, &Xmlleser::anfang_cb, &Xmlleser::ende_cb);
    XML_SetCharacterDataHandler(p_, &Xmlleser::text_cb);
    XML_SetCommentHandler(p_, &Xmlleser::kommentar_cb);
    XML_SetProcessingInstructionHandler(p_, &Xmlleser::anweisung_cb);
    // No document type: no entity of the server's is ever declared, let
    // alone expanded, and no external one is ever fetched.
    XML_SetStartDoctypeDeclHandler(p_, &Xmlleser::doctype_cb);
    XML_SetEntityDeclHandler(p_, &Xmlleser::entitaet_cb);
    // Parameter entities are never parsed, so no external DTD subset is read.
    XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  virtual ~Xmlleser() {
    if (p_) XML_ParserFree(p_);
  }
  Xmlleser(const Xmlleser&) = delete;
  Xmlleser& operator=(const Xmlleser&) = delete;

  std::expected<void, std::string> lesen(std::string_view stueck) { return fuettern(stueck, false); }

  // Called once after the last piece: a sequence still held is replaced, expat reports an unclosed
  // document, and an input without a root element is refused as not XML.
  std::expected<void, std::string> abschliessen() {
    if (auto r = fuettern({}, true); !r) return r;
    if (!wurzel_gesehen_) return std::unexpected(was_ + " is not XML");
    return {};
  }

 protected:
  // An element begins or ends: its namespace (empty for none), its local
  // name and its depth (the root's is 1).
  virtual void anfang(std::string_view ns, std::string_view lokal, int tiefe) = 0;
  virtual void ende(std::string_view ns, std::string_view lokal, int tiefe) = 0;

  // The direct text of the element that begins now is gathered into `text`
  // (at most TEXT_MAX bytes) until it ends.
  void text_sammeln(std::string& text) {
    sammeln_ = &text;
    // Called from anfang, when tiefe_ already counts the new element, so the recorded depth is the
    // element's own and text of its children is skipped.
    sammel_tiefe_ = tiefe_;
  }
  // Ends the reading with this error.
  void fehler(std::string text) {
    // Only the first error is kept.
    if (fehler_.empty()) fehler_ = std::move(text);
    // XML_Parse then returns, and fuettern reports fehler_ in place of expat's status.
    XML_StopParser(p_, XML_FALSE);
  }
  // Each callback checks this first, so events expat still delivers after a stop do not reach the
  // derived reader.
  bool gestoppt() const { return !fehler_.empty(); }
  const std::string& was() const { return was_; }

 private:
  // Expat joins a namespace name and a local name with this byte; a name without namespace has
  // none.
  static constexpr char NS_TRENNER = '\x01';  // no character of a namespace name

  // Split at the last separator: "DAV:", separator, "href" gives ("DAV:", "href"); an unqualified
  // name gives an empty namespace.
  static std::pair<std::string_view, std::string_view> zerlegen(const XML_Char* name) {
    const std::string_view n(name);
    const auto t = n.rfind(NS_TRENNER);
    if (t == std::string_view::npos) return {{}, n};
    return {n.substr(0, t), n.substr(t + 1)};
  }

  // The latest event's start, from which fuettern measures the bytes fed since.
  void ereignis() { zuletzt_ = XML_GetCurrentByteIndex(p_); }

  static void XMLCALL anfang_cb(void* nutzer, const XML_Char* name, const XML_Char**) {
    auto* l = static_cast<Xmlleser*>(nutzer);
    if (l->gestoppt()) return;
    l->ereignis();
    l->wurzel_gesehen_ = true;
    // Depth is raised before the check, so the first element refused is at depth 65.
    if (++l->tiefe_ > TIEFE_MAX)
      return l->fehler(fmt::format("{} nests elements deeper than {} levels", l->was_, TIEFE_MAX));
    const auto [ns, lokal] = zerlegen(name);
    l->anfang(ns, lokal, l->tiefe_);
  }

  static void XMLCALL ende_cb(void* nutzer, const XML_Char* name) {
    auto* l = static_cast<Xmlleser*>(nutzer);
    if (l->gestoppt()) return;
    l->ereignis();
    // Gathering stops before ende runs, so ende sees the complete text of the element that asked
    // for it.
    if (l->sammeln_ && l->sammel_tiefe_ == l->tiefe_) l->sammeln_ = nullptr;
    const auto [ns, lokal] = zerlegen(name);
    l->ende(ns, lokal, l->tiefe_);
    // Lowered after ende, so ende receives the same depth as the element's anfang.
    --l->tiefe_;
  }

  static void XMLCALL text_cb(void* nutzer, const XML_Char* text, int laenge) {
    auto* l = static_cast<Xmlleser*>(nutzer);
    if (l->gestoppt()) return;
    l->ereignis();
    // Expat may split one text over several calls; each part is appended until the element ends.
    if (!l->sammeln_ || l->sammel_tiefe_ != l->tiefe_) return;
    // Checked before appending, so a buffer never exceeds TEXT_MAX.
    if (l->sammeln_->size() + static_cast<std::size_t>(laenge) > TEXT_MAX)
      return l->fehler(fmt::format("{} holds an element with more than {} bytes of text", l->was_, TEXT_MAX));
    l->sammeln_->append(text, static_cast<std::size_t>(laenge));
  }

  static void XMLCALL kommentar_cb(void* nutzer, const XML_Char*) { static_cast<Xmlleser*>(nutzer)->ereignis(); }
  static void XMLCALL anweisung_cb(void* nutzer, const XML_Char*, const XML_Char*) {
    static_cast<Xmlleser*>(nutzer)->ereignis();
  }
  // Any DOCTYPE ends the reading, whether or not it declares anything.
  static void XMLCALL doctype_cb(void* nutzer, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* l = static_cast<Xmlleser*>(nutzer);
    l->fehler(l->was_ + " declares a document type, which is not read");
  }
  static void XMLCALL entitaet_cb(void* nutzer, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                  const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* l = static_cast<Xmlleser*>(nutzer);
    l->fehler(l->was_ + " declares a document type, which is not read");
  }

  std::expected<void, std::string> fuettern(std::string_view stueck, bool letztes) {
    if (!p_) return std::unexpected(std::string("the XML reader could not be set up"));
    if (!fehler_.empty()) return std::unexpected(fehler_);
    const std::string_view sauber = utf8_saeubern(stueck, letztes);
    // Counts cleaned bytes, the ones expat indexes, so gefuettert_ and zuletzt_ share one scale.
    gefuettert_ += sauber.size();
    const auto status = XML_Parse(p_, sauber.data(), static_cast<int>(sauber.size()), letztes ? XML_TRUE : XML_FALSE);
    if (!fehler_.empty()) return std::unexpected(fehler_);
    if (status != XML_STATUS_OK) return std::unexpected(was_ + " is not XML");
    // What expat holds for a piece of markup not yet complete (a tag, a
    // comment) is bounded: a server cannot make it hold the answer whole.
    const auto bis_zuletzt = static_cast<std::uint64_t>(std::max<XML_Index>(0, zuletzt_));
    // The current piece is allowed in full: with the last event at byte 1000 and a 65536-byte
    // piece, gefuettert_ may reach 1000 + 1048576 + 65536 before the reading stops.
    if (gefuettert_ > bis_zuletzt + OHNE_MARKUP_MAX + sauber.size())
      return std::unexpected(fmt::format("{} holds more than {} bytes without one complete element", was_,
                                         OHNE_MARKUP_MAX));
    return {};
  }

  // The piece as valid UTF-8 of characters XML allows: every other byte as
  // U+FFFD (the server's names reach us lossy, as its other bytes do), a
  // sequence cut at the piece's end kept for the next one. A piece of plain
  // ASCII text (the most) is taken as it is.
  std::string_view utf8_saeubern(std::string_view stueck, bool letztes) {
    static constexpr std::string_view ERSATZ = "\xEF\xBF\xBD";
    // Nothing held from the previous piece and only printable ASCII, tab, LF or CR: the piece
    // itself is returned, uncopied.
    if (rest_.empty() && std::all_of(stueck.begin(), stueck.end(), [](char z) {
          const auto c = static_cast<unsigned char>(z);
          return (c >= 0x20 && c < 0x80) || c == '\t' || c == '\n' || c == '\r';
        }))
      return stueck;
    // Otherwise the held bytes and the piece are rebuilt into sauber_, and the returned view stays
    // valid only until the next call.
    std::string eingang = std::move(rest_);
    rest_.clear();
    eingang.append(stueck);
    sauber_.clear();
    const auto* b = reinterpret_cast<const unsigned char*>(eingang.data());
    const std::size_t n = eingang.size();
    for (std::size_t i = 0; i < n;) {
      const unsigned char c = b[i];
      if (c < 0x80) {
        // Other control characters are not allowed in XML, so each becomes one ERSATZ.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') sauber_.append(ERSATZ);
        else sauber_ += static_cast<char>(c);
        ++i;
        continue;
      }
      std::size_t laenge = 0;
      unsigned char unten = 0x80, oben = 0xBF;
      // The lead byte sets the length and the range of the second byte: E0 and F0 need a higher
      // one (no overlong forms), ED and F4 a lower one (no surrogates, nothing above U+10FFFF).
      // C0, C1, F5 to FF and stray continuation bytes leave laenge at 0.
      if (c >= 0xC2 && c <= 0xDF) laenge = 2;
      else if (c >= 0xE0 && c <= 0xEF) {
        laenge = 3;
        if (c == 0xE0) unten = 0xA0;
        if (c == 0xED) oben = 0x9F;  // no surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        laenge = 4;
        if (c == 0xF0) unten = 0x90;
        if (c == 0xF4) oben = 0x8F;
      }
      // gut counts the bytes valid so far, starting with the lead; a bad lead starts at 0 and
      // skips the loop.
      std::size_t gut = laenge == 0 ? 0 : 1;
      while (gut > 0 && gut < laenge && i + gut < n) {
        const unsigned char f = b[i + gut];
        if (f < (gut == 1 ? unten : 0x80) || f > (gut == 1 ? oben : 0xBF)) break;
        ++gut;
      }
      if (laenge != 0 && gut == laenge) {
        // U+FFFE and U+FFFF are no characters of XML.
        if (laenge == 3 && c == 0xEF && b[i + 1] == 0xBF && b[i + 2] >= 0xBE) sauber_.append(ERSATZ);
        else sauber_.append(eingang, i, laenge);
        i += laenge;
      } else if (laenge != 0 && i + gut == n && !letztes) {
        rest_.assign(eingang, i, gut);  // continues in the next piece
        break;
      } else {
        // One ERSATZ covers the valid start, and the bad byte is read again as a lead: E2 82 41
        // gives gut = 2, one ERSATZ, i += 2, then 'A'. The max keeps a bad lead from stalling the
        // loop.
        sauber_.append(ERSATZ);
        i += std::max<std::size_t>(1, gut);
      }
    }
    return sauber_;
  }

  std::string was_;
  XML_Parser p_ = nullptr;
  std::string fehler_;
  int tiefe_ = 0;
  bool wurzel_gesehen_ = false;
  // Where the direct text of the element at sammel_tiefe_ goes, or null; it points into the
  // derived reader's state.
  std::string* sammeln_ = nullptr;
  int sammel_tiefe_ = 0;
  // Bytes given to expat so far, compared with zuletzt_ for the markup limit.
  std::uint64_t gefuettert_ = 0;
  XML_Index zuletzt_ = 0;
  // Start of a UTF-8 sequence cut at the end of the previous piece.
  std::string rest_;
  std::string sauber_;
};

namespace {

// What one <propstat> says, applied when its status is known to be 200.
// (Outside the reader classes: a nested type with member initializers is
// not complete for std::optional inside its class, to clang.)
struct Propstat {
  // Each element counts only once per propstat; in_prop and in_typ say whether prop or
  // resourcetype is still open.
  bool status_gesehen = false, prop_gesehen = false, in_prop = false;
  std::string status;
  // Raw text, read only once the status turns out 200.
  std::optional<std::string> laenge, geaendert;
  bool typ_gesehen = false, in_typ = false;
  // Empty without a resourcetype, so the entry's value stands; false with one, true once a
  // collection child appears.
  std::optional<bool> ordner;
};

// One <Contents> or <CommonPrefixes> of an S3 listing.
struct S3listeneintrag {
  // True for <Contents>, an object; false for <CommonPrefixes>, a folder.
  bool datei = false;
  std::optional<std::string> schluessel, groesse, zeit;
};

// The DAV: elements of a multistatus that carry what a listing needs.
class Multistatus final : public Xmlleser {
 public:
  // basis holds the decoded path pieces of the server's base, against which each href is compared
  // piece by piece.
  Multistatus(std::vector<std::string> basis, Xmlempfaenger<Davantwort> empfaenger)
      : Xmlleser("the server's PROPFIND answer"), basis_(std::move(basis)), empfaenger_(std::move(empfaenger)) {}

 private:
  void anfang(std::string_view ns, std::string_view lokal, int tiefe) override {
    const bool dav = ns == "DAV:";
    // A root other than DAV:multistatus ends the reading.
    if (tiefe == 1) {
      if (!dav || lokal != "multistatus") fehler(was() + " is not a DAV multistatus");
      return;
    }
    if (!dav) return;
    // Each response starts empty, so nothing carries over from the previous one.
    if (tiefe == 2 && lokal == "response") {
      in_antwort_ = true;
      antwort_ = {};
      href_ = std::nullopt;
    } else if (tiefe == 3 && in_antwort_) {
      if (lokal == "href" && !href_) text_sammeln(href_.emplace());
      else if (lokal == "propstat") ps_.emplace();
    } else if (tiefe == 4 && ps_) {
      // status and prop count only directly inside a propstat, the first of each.
      if (lokal == "status" && !ps_->status_gesehen) {
        ps_->status_gesehen = true;
        text_sammeln(ps_->status);
      } else if (lokal == "prop" && !ps_->prop_gesehen) {
        ps_->prop_gesehen = ps_->in_prop = true;
      }
    } else if (tiefe == 5 && ps_ && ps_->in_prop) {
      if (lokal == "getcontentlength" && !ps_->laenge) text_sammeln(ps_->laenge.emplace());
      else if (lokal == "getlastmodified" && !ps_->geaendert) text_sammeln(ps_->geaendert.emplace());
      else if (lokal == "resourcetype" && !ps_->typ_gesehen) {
        // A resourcetype without a collection child marks a file.
        ps_->typ_gesehen = ps_->in_typ = true;
        ps_->ordner = false;
      }
    } else if (tiefe == 6 && ps_ && ps_->in_typ && lokal == "collection") {
      ps_->ordner = true;
    }
  }

  void ende(std::string_view ns, std::string_view lokal, int tiefe) override {
    if (ns != "DAV:") return;
    if (tiefe == 5 && ps_ && lokal == "resourcetype") ps_->in_typ = false;
    else if (tiefe == 4 && ps_ && lokal == "prop") ps_->in_prop = false;
    else if (tiefe == 3 && ps_ && lokal == "propstat") {
      // Properties apply only from a propstat whose status contains " 200", as in "HTTP/1.1 200
      // OK"; a 404 propstat for an unknown property changes nothing, and several 200 propstats add
      // to one entry.
      if (ps_->status.find(" 200") != std::string::npos) {
        if (ps_->laenge) antwort_.meta.groesse = groesse_lesen(*ps_->laenge);
        if (ps_->geaendert) antwort_.meta.geaendert = http_datum_lesen(*ps_->geaendert);
        if (ps_->ordner) antwort_.meta.ist_ordner = *ps_->ordner;
      }
      ps_.reset();
    } else if (tiefe == 2 && in_antwort_ && lokal == "response") {
      in_antwort_ = false;
      // A response without href is dropped, with no error.
      if (!href_) return;
      auto teile = url_pfadteile(*href_);
      // True when the href's pieces begin with all of basis_: basis ["dav"] and "/dav/docs/a.txt"
      // give teile ["docs", "a.txt"]; otherwise teile stays empty.
      antwort_.unter_basis = teile.size() >= basis_.size() && std::equal(basis_.begin(), basis_.end(), teile.begin());
      if (antwort_.unter_basis)
        antwort_.teile.assign(std::make_move_iterator(teile.begin() + static_cast<std::ptrdiff_t>(basis_.size())),
                              std::make_move_iterator(teile.end()));
      // A folder's size is 0 whatever getcontentlength said.
      if (antwort_.meta.ist_ordner) antwort_.meta.groesse = 0;
      // A receiver error ends the reading through fehler, and fuettern returns it.
      if (auto r = empfaenger_(std::move(antwort_)); !r) fehler(std::move(r.error()));
    }
  }

  std::vector<std::string> basis_;
  Xmlempfaenger<Davantwort> empfaenger_;
  bool in_antwort_ = false;
  Davantwort antwort_;
  std::optional<std::string> href_;
  std::optional<Propstat> ps_;
};

// The elements of a ListBucketResult, by their local names whatever their
// namespace (S3's answers use one default namespace, or none at all).
class S3liste final : public Xmlleser {
 public:
  // Keys not starting with praefix are skipped.
  S3liste(std::string praefix, Xmlempfaenger<Ferneintrag> empfaenger)
      : Xmlleser("the server's listing"), praefix_(std::move(praefix)), empfaenger_(std::move(empfaenger)) {}

  // Read by S3leser once the last piece is in.
  std::optional<std::string> gekuerzt, token;  // the first of each
  // Set for every key under the prefix, even one whose name is then refused, such as the folder's
  // own marker.
  bool etwas = false;

 private:
  using Eintrag = S3listeneintrag;

  void anfang(std::string_view, std::string_view lokal, int tiefe) override {
    if (tiefe == 1) {
      if (lokal != "ListBucketResult") fehler(was() + " is not a ListBucketResult");
    } else if (tiefe == 2) {
      if (lokal == "Contents" || lokal == "CommonPrefixes") e_.emplace().datei = lokal == "Contents";
      else if (lokal == "IsTruncated" && !gekuerzt) text_sammeln(gekuerzt.emplace());
      else if (lokal == "NextContinuationToken" && !token) text_sammeln(token.emplace());
    } else if (tiefe == 3 && e_) {
      // The name comes from Key for a Contents, from Prefix for a CommonPrefixes, the first of
      // each.
      if (lokal == (e_->datei ? "Key" : "Prefix") && !e_->schluessel) text_sammeln(e_->schluessel.emplace());
      else if (e_->datei && lokal == "Size" && !e_->groesse) text_sammeln(e_->groesse.emplace());
      else if (e_->datei && lokal == "LastModified" && !e_->zeit) text_sammeln(e_->zeit.emplace());
    }
  }

  void ende(std::string_view, std::string_view, int tiefe) override {
    if (tiefe != 2 || !e_) return;
    const Eintrag e = std::move(*e_);
    e_.reset();
    std::string_view schluessel = e.schluessel ? std::string_view(*e.schluessel) : std::string_view();
    if (!schluessel.starts_with(praefix_)) return;
    etwas = true;
    // Only the part below the listed folder stays: prefix "a/" and key "a/b.txt" give "b.txt".
    schluessel.remove_prefix(praefix_.size());
    Ferneintrag f;
    if (e.datei) {
      // A key "praefix" itself is the folder's marker: skipped with the empty name.
      f.groesse = groesse_lesen(e.groesse.value_or(""));
      // Whole seconds, as HEAD tells them (an HTTP date): both report one time.
      if (auto z = iso_datum_lesen(e.zeit.value_or(""))) f.geaendert = *z - *z % plattform::TICKS_PRO_SEKUNDE;
    } else {
      while (schluessel.ends_with('/')) schluessel.remove_suffix(1);
      // Trailing slashes are dropped first: "a/sub/" under "a/" gives the folder "sub".
      f.ist_ordner = true;
    }
    if (!name_uebernehmen(std::string(schluessel), f)) return;
    if (auto r = empfaenger_(std::move(f)); !r) fehler(std::move(r.error()));
  }

  std::string praefix_;
  Xmlempfaenger<Ferneintrag> empfaenger_;
  std::optional<Eintrag> e_;
};

}  // namespace

Multistatusleser::Multistatusleser(std::vector<std::string> basis, Xmlempfaenger<Davantwort> empfaenger)
    : leser_(std::make_unique<Multistatus>(std::move(basis), std::move(empfaenger))) {}
Multistatusleser::~Multistatusleser() = default;
std::expected<void, std::string> Multistatusleser::lesen(std::string_view stueck) { return leser_->lesen(stueck); }
std::expected<void, std::string> Multistatusleser::abschliessen() { return leser_->abschliessen(); }

S3leser::S3leser(std::string praefix, Xmlempfaenger<Ferneintrag> empfaenger)
    : leser_(std::make_unique<S3liste>(std::move(praefix), std::move(empfaenger))) {}
S3leser::~S3leser() = default;
std::expected<void, std::string> S3leser::lesen(std::string_view stueck) { return leser_->lesen(stueck); }
// A listing marked exactly "true" must carry a non-empty token; otherwise any token is dropped, so
// weiter() is empty on the last page.
std::expected<void, std::string> S3leser::abschliessen() {
  if (auto r = leser_->abschliessen(); !r) return r;
  // leser_ is always built as an S3liste, so the cast holds.
  auto& l = static_cast<S3liste&>(*leser_);
  if (l.gekuerzt == std::string_view("true")) {
    if (!l.token || l.token->empty())
      return std::unexpected(std::string("the server's listing is truncated without a continuation token"));
  } else {
    l.token.reset();
  }
  return {};
}
const std::optional<std::string>& S3leser::weiter() const { return static_cast<const S3liste&>(*leser_).token; }
bool S3leser::etwas() const { return static_cast<const S3liste&>(*leser_).etwas; }

std::expected<std::vector<Davantwort>, std::string> webdav_multistatus_lesen(std::string_view xml,
                                                                             const std::vector<std::string>& basis) {
  std::vector<Davantwort> aus;
  Multistatusleser leser(basis, [&](Davantwort&& a) -> std::expected<void, std::string> {
    aus.push_back(std::move(a));
    return {};
  });
  if (auto r = leser.lesen(xml); !r) return std::unexpected(std::move(r.error()));
  if (auto r = leser.abschliessen(); !r) return std::unexpected(std::move(r.error()));
  return aus;
}

// Example: gelistet ["docs"] keeps teile ["docs", "a.txt"] as "a.txt" but drops ["docs"] and
// ["docs", "x", "y"].
std::optional<Ferneintrag> webdav_eintrag(const Davantwort& a, const std::vector<std::string>& gelistet) {
  // Only what lies directly inside the listed folder; the folder itself
  // (same pieces) and anything else the server names are left out.
  if (!a.unter_basis || a.teile.size() != gelistet.size() + 1 ||
      !std::equal(gelistet.begin(), gelistet.end(), a.teile.begin()))
    return std::nullopt;
  Ferneintrag e{.name = {}, .groesse = a.meta.groesse, .geaendert = a.meta.geaendert, .ist_ordner = a.meta.ist_ordner};
  // The name is the last piece, already percent-decoded by url_pfadteile.
  if (!name_uebernehmen(a.teile.back(), e)) return std::nullopt;
  return e;
}

std::vector<Ferneintrag> webdav_eintraege(const std::vector<Davantwort>& antworten,
                                          const std::vector<std::string>& gelistet) {
  std::vector<Ferneintrag> aus;
  for (const auto& a : antworten)
    if (auto e = webdav_eintrag(a, gelistet)) aus.push_back(std::move(*e));
  return aus;
}

// The listing is fed as one piece; seite.weiter holds a token only for a truncated page.
std::expected<S3seite, std::string> s3_auflistung_lesen(std::string_view xml, std::string_view praefix) {
  S3seite seite;
  S3leser leser(std::string(praefix), [&](Ferneintrag&& e) -> std::expected<void, std::string> {
    seite.eintraege.push_back(std::move(e));
    return {};
  });
  if (auto r = leser.lesen(xml); !r) return std::unexpected(std::move(r.error()));
  if (auto r = leser.abschliessen(); !r) return std::unexpected(std::move(r.error()));
  seite.weiter = leser.weiter();
  seite.etwas = leser.etwas();
  return seite;
}

// An empty pair for an empty, unreadable or unknown body; otherwise a code and a message, each by
// local name.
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
        // Only the first element child counts: "d:lock-token-submitted" gives the code
        // "lock-token-submitted".
        return {std::string(c), std::string(inhalt(kind(wurzel, "responsedescription")))};
      }
  }
  return {};
}

}  // namespace korvane::dienste
