// Blacking out secrets in texts a server or a backend hands back, whatever
// encoding the secret came back in.
//
// Instead of listing the forms a secret may take, the text is decoded (the
// escapes of URLs, forms, JSON, XML and HTML, once and twice) into views
// that keep, for every byte, the span of the original text it came from;
// the secret is searched in every view and the original span masked.
// Base64 runs are decoded at every alignment and masked whole when their
// decoding holds a secret.
//
// A mask must never tell more than the text did. A password that is an
// ordinary word ("Internal", "Dokumente") shows up in ordinary text without
// any echo: in "HTTP 500 Internal Server Error" the word tells a reader
// nothing, "HTTP 500 *** Server Error" tells every reader the password.
// Such a secret is therefore masked only where it stands as a value (right
// behind "=", or on its own between delimiters such as "&", ":", quotes,
// tags or line ends) or where the text holds it encoded; where, with all escapes
// decoded, it is part of a longer word or joined to a neighbouring word by
// a space, hyphen, dot, slash, underscore, "+" or apostrophe, it is a word
// of the text and stays. A secret that cannot be words of text (it mixes
// letters with digits or holds other characters) is masked wherever it
// shows, a short one only where it is not glued to letters or digits.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "korvane/text.hpp"

namespace korvane::text {
namespace {

constexpr std::string_view MASKE = "***";

// A secret shorter than this stands only as a value (see text.hpp); a
// longer one is masked wherever it shows, since a chance match is
// practically impossible and an echo glued to other text must not get through.
constexpr std::size_t KURZ = 8;

// Base64 runs are decoded from up to this many starting characters: the
// four alignments of the encoded stream when the run starts with text that
// is not part of it.
constexpr std::size_t AUSRICHTUNGEN = 4;

using Spanne = std::pair<std::size_t, std::size_t>;  // [von, bis) in the original text

// A text as one decoding step made it; every byte with the span of the
// original text it stands for.
struct Sicht {
  std::string text;
  std::vector<std::uint32_t> von, bis;
};

Sicht roh(std::string_view text) {
  Sicht s;
  s.text.assign(text);
  s.von.resize(text.size());
  s.bis.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    s.von[i] = static_cast<std::uint32_t>(i);
    s.bis[i] = static_cast<std::uint32_t>(i + 1);
  }
  return s;
}

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Letters and digits, and every byte of a multibyte character (most of
// them are letters).
bool wortzeichen(unsigned char c) { return ascii_alnum(c) || c >= 0x80; }

int hexwert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `n` hex digits at `pos`, or -1.
long hexzahl(std::string_view t, std::size_t pos, std::size_t n) {
  if (pos + n > t.size()) return -1;
  long w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int h = hexwert(t[pos + i]);
    if (h < 0) return -1;
    w = w * 16 + h;
  }
  return w;
}

bool zeichenwert(long z) { return z >= 0 && z <= 0x10FFFF && (z < 0xD800 || z > 0xDFFF); }

// A JSON escape at `pos` (which holds "\"): the decoded bytes and the
// length of the escape; 0 when there is none.
std::size_t json_escape(std::string_view t, std::size_t pos, std::string& aus) {
  if (pos + 1 >= t.size()) return 0;
  switch (t[pos + 1]) {
    case '"': case '\\': case '/': aus = t[pos + 1]; return 2;
    case 'b': aus = '\b'; return 2;
    case 'f': aus = '\f'; return 2;
    case 'n': aus = '\n'; return 2;
    case 'r': aus = '\r'; return 2;
    case 't': aus = '\t'; return 2;
    case 'u': break;
    default: return 0;
  }
  long z = hexzahl(t, pos + 2, 4);
  std::size_t laenge = 6;
  if (z >= 0xD800 && z <= 0xDBFF) {
    // A high surrogate counts only with its low one.
    if (pos + 8 > t.size() || t[pos + 6] != '\\' || t[pos + 7] != 'u') return 0;
    const long tief = hexzahl(t, pos + 8, 4);
    if (tief < 0xDC00 || tief > 0xDFFF) return 0;
    z = 0x10000 + ((z - 0xD800) << 10) + (tief - 0xDC00);
    laenge = 12;
  }
  if (!zeichenwert(z)) return 0;
  aus.clear();
  zeichen_anhaengen(aus, static_cast<char32_t>(z));
  return laenge;
}

// A character reference of XML or HTML at `pos` (which holds "&").
std::size_t zeichenreferenz(std::string_view t, std::size_t pos, std::string& aus) {
  static constexpr std::pair<std::string_view, char> NAMEN[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [name, zeichen] : NAMEN)
    if (t.substr(pos, name.size()) == name) {
      aus = zeichen;
      return name.size();
    }
  if (pos + 2 >= t.size() || t[pos + 1] != '#') return 0;
  const bool hex = t[pos + 2] == 'x' || t[pos + 2] == 'X';
  std::size_t i = pos + (hex ? 3 : 2);
  long z = 0;
  const std::size_t anfang = i;
  for (; i < t.size() && i - anfang < 8; ++i) {
    const int h = hexwert(t[i]);
    if (h < 0 || (!hex && h > 9)) break;
    z = z * (hex ? 16 : 10) + h;
  }
  if (i == anfang || i >= t.size() || t[i] != ';' || !zeichenwert(z)) return 0;
  aus.clear();
  zeichen_anhaengen(aus, static_cast<char32_t>(z));
  return i + 1 - pos;
}

// The escape families one decoding step decodes.
enum Familie : unsigned {
  PROZENT = 1,      // percent-escapes, either case of hex
  PLUS = 2,         // "+" as a space (forms)
  JSON = 4,         // JSON escapes, with surrogate pairs
  REFERENZ = 8,     // character references of XML and HTML
  ALLE = PROZENT | JSON | REFERENZ,
};

// One step of decoding the `familien` in `t`: `anhaengen(byte, first,
// last)` for every byte of the result, with the first and last position of
// `t` it comes from. The families it decoded escapes of.
template <class F>
unsigned dekodieren(std::string_view t, unsigned familien, F&& anhaengen) {
  unsigned dekodiert = 0;
  std::string stueck;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t laenge = 0;
    unsigned familie = 0;
    if (t[i] == '%' && (familien & PROZENT)) {
      familie = PROZENT;
      if (const long b = hexzahl(t, i + 1, 2); b >= 0) {
        stueck = static_cast<char>(b);
        laenge = 3;
      }
    } else if (t[i] == '\\' && (familien & JSON)) {
      familie = JSON;
      laenge = json_escape(t, i, stueck);
    } else if (t[i] == '&' && (familien & REFERENZ)) {
      familie = REFERENZ;
      laenge = zeichenreferenz(t, i, stueck);
    } else if (t[i] == '+' && (familien & PLUS)) {
      familie = PLUS;
      stueck = ' ';
      laenge = 1;
    }
    if (laenge == 0) {
      anhaengen(t[i], i, i);
      ++i;
      continue;
    }
    dekodiert |= familie;
    for (const char c : stueck) anhaengen(c, i, i + laenge - 1);
    i += laenge;
  }
  return dekodiert;
}

// A view decoded one step further; the families it decoded escapes of go
// to `dekodiert`.
Sicht entschluesseln(const Sicht& s, unsigned familien, unsigned& dekodiert) {
  // Decoding never lengthens a text: every escape is at least as long as
  // what it stands for.
  Sicht d;
  d.text.resize(s.text.size());
  d.von.resize(s.text.size());
  d.bis.resize(s.text.size());
  std::size_t n = 0;
  dekodiert = dekodieren(s.text, familien, [&](char c, std::size_t erstes, std::size_t letztes) {
    d.text[n] = c;
    d.von[n] = s.von[erstes];
    d.bis[n] = s.bis[letztes];
    ++n;
  });
  d.text.resize(n);
  d.von.resize(n);
  d.bis.resize(n);
  return d;
}

// Whether position `pos` of `text` lies inside a percent-escape or a
// numeric character reference, after its first character.
bool in_escape(std::string_view text, std::size_t pos) {
  const auto hex = [&](std::size_t i) { return i < text.size() && hexwert(text[i]) >= 0; };
  if (pos >= 1 && text[pos - 1] == '%' && hex(pos) && hex(pos + 1)) return true;
  if (pos >= 2 && text[pos - 2] == '%' && hex(pos - 1) && hex(pos)) return true;
  std::size_t i = pos;
  while (i > 0 && hex(i - 1) && pos - i < 8) --i;
  if (i > 0 && (text[i - 1] == 'x' || text[i - 1] == 'X')) --i;
  return i >= 2 && i < pos + 1 && text[i - 1] == '#' && text[i - 2] == '&';
}

// Whether `geheimnis` at `pos` of `text` is continued by a letter or digit
// at an end that is one, or begins or ends inside an escape: part of
// something else, not the secret standing there.
bool angeklebt(std::string_view text, std::size_t pos, std::string_view geheimnis) {
  const auto u = [](char c) { return static_cast<unsigned char>(c); };
  if (pos > 0 && wortzeichen(u(geheimnis.front())) && wortzeichen(u(text[pos - 1]))) return true;
  const std::size_t ende = pos + geheimnis.size();
  if (ende < text.size() && wortzeichen(u(geheimnis.back())) && wortzeichen(u(text[ende]))) return true;
  return in_escape(text, pos) || (ende < text.size() && in_escape(text, ende));
}

// Whether `geheimnis` at `pos` of `text` stands as a value: a short one
// must not be continued by a letter or digit at an end that is one, nor
// begin or end inside an escape.
bool steht_allein(std::string_view text, std::size_t pos, std::string_view geheimnis) {
  return geheimnis.size() >= KURZ || !angeklebt(text, pos, geheimnis);
}

// What joins the words of ordinary text, of a phrase, a name or a path.
bool verbinder(char c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == '_' || c == '+' || c == '\''; }

bool ascii_ziffer(unsigned char c) { return c >= '0' && c <= '9'; }

// A secret that could be words of ordinary text: words of letters (a byte
// of a multibyte character counts as one), or numbers, joined by single
// joiners. One that mixes letters and digits ("pw-123", "at-od-1") is a
// made-up token, not text.
bool wortartig(std::string_view g) {
  const auto u = [](char c) { return static_cast<unsigned char>(c); };
  if (g.empty() || !wortzeichen(u(g.front())) || !wortzeichen(u(g.back()))) return false;
  const bool zahl = ascii_ziffer(u(g.front()));
  for (std::size_t i = 0; i < g.size(); ++i) {
    const unsigned char c = u(g[i]);
    if (wortzeichen(c)) {
      if (ascii_ziffer(c) != zahl) return false;
    } else if (c == '+' || !verbinder(g[i]) || !wortzeichen(u(g[i - 1])) || !wortzeichen(u(g[i + 1]))) {
      return false;
    }
  }
  return true;
}

// Whether a word-like secret at `pos` of decoded text stands as a value:
// right behind "=" (name=value), or neither part of a longer word nor
// joined to a neighbouring one.
bool steht_als_wert(std::string_view text, std::size_t pos, std::size_t laenge) {
  const auto u = [](char c) { return static_cast<unsigned char>(c); };
  const std::size_t ende = pos + laenge;
  if (in_escape(text, pos) || (ende < text.size() && in_escape(text, ende))) return false;
  if (pos > 0 && text[pos - 1] == '=' && (ende >= text.size() || !wortzeichen(u(text[ende])))) return true;
  if (pos > 0 && (wortzeichen(u(text[pos - 1])) || (pos >= 2 && verbinder(text[pos - 1]) && wortzeichen(u(text[pos - 2])))))
    return false;
  if (ende < text.size() &&
      (wortzeichen(u(text[ende])) || (ende + 1 < text.size() && verbinder(text[ende]) && wortzeichen(u(text[ende + 1])))))
    return false;
  return true;
}

// Text as a person could read it: valid UTF-8 without control characters
// other than tab and line breaks.
bool lesbar(std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f) return false;
  }
  return ist_utf8(bytes);
}

int b64wert(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Base64 (either alphabet, no fill) decoded; a last partial group counts
// only when its unused bits are zero, as an encoder writes them.
void b64_lesen(std::string_view lauf, std::string& aus) {
  aus.clear();
  std::size_t i = 0;
  for (; i + 4 <= lauf.size(); i += 4) {
    const unsigned long w = (static_cast<unsigned long>(b64wert(lauf[i])) << 18) |
                            (static_cast<unsigned long>(b64wert(lauf[i + 1])) << 12) |
                            (static_cast<unsigned long>(b64wert(lauf[i + 2])) << 6) |
                            static_cast<unsigned long>(b64wert(lauf[i + 3]));
    aus.push_back(static_cast<char>((w >> 16) & 0xff));
    aus.push_back(static_cast<char>((w >> 8) & 0xff));
    aus.push_back(static_cast<char>(w & 0xff));
  }
  const std::size_t rest = lauf.size() - i;
  if (rest == 2 && (b64wert(lauf[i + 1]) & 0x0f) == 0) {
    aus.push_back(static_cast<char>((b64wert(lauf[i]) << 2) | (b64wert(lauf[i + 1]) >> 4)));
  } else if (rest == 3 && (b64wert(lauf[i + 2]) & 0x03) == 0) {
    const unsigned long w = (static_cast<unsigned long>(b64wert(lauf[i])) << 12) |
                            (static_cast<unsigned long>(b64wert(lauf[i + 1])) << 6) |
                            static_cast<unsigned long>(b64wert(lauf[i + 2]));
    aus.push_back(static_cast<char>((w >> 10) & 0xff));
    aus.push_back(static_cast<char>((w >> 2) & 0xff));
  }
}

class Suche {
 public:
  explicit Suche(std::span<const std::string> geheimnisse) {
    for (const std::string& g : geheimnisse)
      if (!g.empty()) {
        geheimnisse_.emplace_back(g);
        wortartig_.push_back(wortartig(g));
      }
    if (!geheimnisse_.empty()) kuerzestes_ = std::ranges::min(geheimnisse_, {}, &std::string_view::size).size();
  }

  bool leer() const { return geheimnisse_.empty(); }

  // Every place in `s` where a secret stands, as it is or in Base64. A
  // word-like secret that the original text holds as it is counts only in
  // the view that judges what stands around it (`umfeld`): the text decoded
  // as far as it goes, where no escape hides a space or a delimiter.
  void durchsuchen(const Sicht& s, std::string_view original, bool umfeld, std::vector<Spanne>& spannen) const {
    for (std::size_t i = 0; i < geheimnisse_.size(); ++i) {
      const std::string_view g = geheimnisse_[i];
      for (auto pos = s.text.find(g); pos != std::string::npos; pos = s.text.find(g, pos + 1)) {
        const std::uint32_t von = s.von[pos], bis = s.bis[pos + g.size() - 1];
        bool maskieren = false;
        if (!wortartig_[i]) maskieren = steht_allein(s.text, pos, g);
        else if (original.substr(von, bis - von) == g) maskieren = umfeld && steht_als_wert(s.text, pos, g.size());
        else maskieren = !angeklebt(s.text, pos, g);
        if (maskieren) spannen.emplace_back(von, bis);
      }
    }
    base64_durchsuchen(s, spannen);
  }

 private:
  // Whether a secret stands in decoded bytes (taken as they are and with
  // their escapes decoded once): a short one only in readable text.
  bool enthalten(const std::string& bytes) const {
    if (bytes.empty()) return false;
    int ist_lesbar = -1;
    const auto gefunden = [&](std::string_view text) {
      for (const std::string_view g : geheimnisse_)
        for (auto pos = text.find(g); pos != std::string::npos; pos = text.find(g, pos + 1)) {
          if (!steht_allein(text, pos, g)) continue;
          if (g.size() >= KURZ) return true;
          if (ist_lesbar < 0) ist_lesbar = lesbar(bytes) ? 1 : 0;
          if (ist_lesbar == 1) return true;
          break;
        }
      return false;
    };
    if (gefunden(bytes)) return true;
    if (bytes.find_first_of("%\\&") == std::string::npos) return false;
    const auto einmal = [&](unsigned familien) {
      dekodiert_.clear();
      return dekodieren(bytes, familien, [&](char c, std::size_t, std::size_t) { dekodiert_.push_back(c); });
    };
    const unsigned familien = einmal(ALLE);
    if (familien == 0) return false;
    if (gefunden(dekodiert_)) return true;
    // A secret holding what looks like another family's escape.
    if (std::popcount(familien) > 1)
      for (const unsigned familie : {PROZENT | 0U, JSON | 0U, REFERENZ | 0U})
        if ((familien & familie) && (einmal(familie), gefunden(dekodiert_))) return true;
    return false;
  }

  void base64_durchsuchen(const Sicht& s, std::vector<Spanne>& spannen) const {
    const std::string_view t = s.text;
    for (std::size_t i = 0; i < t.size();) {
      if (b64wert(t[i]) < 0) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < t.size() && b64wert(t[j]) >= 0) ++j;
      std::size_t ende = j;
      while (ende < t.size() && ende - j < 2 && t[ende] == '=') ++ende;
      // Too short for the shortest secret: one byte takes two characters.
      for (std::size_t k = 0; k < AUSRICHTUNGEN && j - i >= k + 2 && (j - i - k) * 3 / 4 >= kuerzestes_; ++k) {
        b64_lesen(t.substr(i + k, j - i - k), puffer_);
        if (enthalten(puffer_)) {
          spannen.emplace_back(s.von[i], s.bis[ende - 1]);
          break;
        }
      }
      i = ende;
    }
  }

  std::vector<std::string_view> geheimnisse_;
  std::vector<bool> wortartig_;
  std::size_t kuerzestes_ = 0;
  mutable std::string puffer_, dekodiert_;
};

}  // namespace

std::string schwaerzen(std::string_view text, std::span<const std::string> geheimnisse) {
  const Suche suche(geheimnisse);
  if (suche.leer() || text.empty()) return std::string(text);

  // The spans of the views are 32 bits wide; no text that is shown comes
  // near that size, and one that did would not show at all.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::string(MASKE);

  // The views: the text as it is; decoded once, all families at once and,
  // where it held more than one, each on its own (a secret may hold what
  // looks like another family's escape); each of these decoded once more,
  // and where that step meets several families, by each on its own too (a
  // secret's own escapes inside an echo escaped twice: "%41" in a JSON
  // string sent in a URL or inside another JSON string). The text decoded
  // furthest judges what stands around a word.
  std::vector<Spanne> spannen;
  const Sicht original = roh(text);
  unsigned familien = 0;
  Sicht alle = entschluesseln(original, ALLE, familien);
  suche.durchsuchen(original, text, familien == 0, spannen);
  if (familien != 0) {
    constexpr unsigned EINZELN[] = {PROZENT, JSON, REFERENZ};
    std::vector<Sicht> einmal;
    einmal.push_back(std::move(alle));
    unsigned dekodiert = 0;
    if (std::popcount(familien) > 1)
      for (const unsigned familie : EINZELN)
        if (familien & familie) einmal.push_back(entschluesseln(original, familie, dekodiert));
    for (std::size_t i = 0; i < einmal.size(); ++i) {
      unsigned zweite = 0;
      const Sicht zweimal = entschluesseln(einmal[i], ALLE, zweite);
      suche.durchsuchen(einmal[i], text, i == 0 && zweite == 0, spannen);
      if (zweite == 0) continue;
      suche.durchsuchen(zweimal, text, i == 0, spannen);
      if (std::popcount(zweite) > 1)
        for (const unsigned familie : EINZELN)
          if (zweite & familie) suche.durchsuchen(entschluesseln(einmal[i], familie, dekodiert), text, false, spannen);
    }
  }
  // "+" as a space where the text holds one (forms).
  if (text.find('+') != std::string_view::npos) {
    unsigned dekodiert = 0;
    suche.durchsuchen(entschluesseln(original, PROZENT | PLUS, dekodiert), text, false, spannen);
    if (familien & ~PROZENT) suche.durchsuchen(entschluesseln(original, ALLE | PLUS, dekodiert), text, false, spannen);
  }
  if (spannen.empty()) return std::string(text);

  // Overlapping spans become one mask; spans that only touch stay apart.
  std::ranges::sort(spannen);
  std::string aus;
  aus.reserve(text.size());
  std::size_t gelesen = 0;
  for (std::size_t i = 0; i < spannen.size();) {
    auto [von, bis] = spannen[i];
    for (++i; i < spannen.size() && spannen[i].first < bis; ++i) bis = std::max(bis, spannen[i].second);
    aus.append(text.substr(gelesen, von - gelesen));
    aus.append(MASKE);
    gelesen = bis;
  }
  aus.append(text.substr(gelesen));
  return aus;
}

}  // namespace korvane::text
