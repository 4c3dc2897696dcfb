// Blacking out secrets in texts a server or a backend hands back, whatever
// encoding the secret came back in.
//
// Instead of listing the forms a secret may take, the text is decoded (the
// escapes of URLs, forms, JSON, XML and HTML, once and twice) into views
// that keep, for every byte, the span of the original text it came from;
// the secret is searched in every view and the original span masked.
// Base64 runs are decoded at every alignment and masked whole when their
// decoding holds a secret.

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

// Whether `geheimnis` at `pos` of `text` stands as a value: a short one
// must not be continued by a letter or digit at an end that is one, nor
// begin or end inside an escape.
bool steht_allein(std::string_view text, std::size_t pos, std::string_view geheimnis) {
  if (geheimnis.size() >= KURZ) return true;
  const auto u = [](char c) { return static_cast<unsigned char>(c); };
  if (pos > 0 && wortzeichen(u(geheimnis.front())) && wortzeichen(u(text[pos - 1]))) return false;
  const std::size_t ende = pos + geheimnis.size();
  if (ende < text.size() && wortzeichen(u(geheimnis.back())) && wortzeichen(u(text[ende]))) return false;
  return !in_escape(text, pos) && (ende >= text.size() || !in_escape(text, ende));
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
      if (!g.empty()) geheimnisse_.emplace_back(g);
    if (!geheimnisse_.empty()) kuerzestes_ = std::ranges::min(geheimnisse_, {}, &std::string_view::size).size();
  }

  bool leer() const { return geheimnisse_.empty(); }

  // Every place in `s` where a secret stands, as it is or in Base64.
  void durchsuchen(const Sicht& s, std::vector<Spanne>& spannen) const {
    for (const std::string_view g : geheimnisse_)
      for (auto pos = s.text.find(g); pos != std::string::npos; pos = s.text.find(g, pos + 1))
        if (steht_allein(s.text, pos, g)) spannen.emplace_back(s.von[pos], s.bis[pos + g.size() - 1]);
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
    dekodiert_.clear();
    return dekodieren(bytes, ALLE, [&](char c, std::size_t, std::size_t) { dekodiert_.push_back(c); }) != 0 &&
           gefunden(dekodiert_);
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
  // looks like another family's escape); decoded twice.
  std::vector<Spanne> spannen;
  const Sicht original = roh(text);
  suche.durchsuchen(original, spannen);
  unsigned familien = 0;
  const Sicht alle = entschluesseln(original, ALLE, familien);
  if (familien != 0) {
    suche.durchsuchen(alle, spannen);
    unsigned dekodiert = 0;
    if (std::popcount(familien) > 1)
      for (const unsigned familie : {PROZENT | 0U, JSON | 0U, REFERENZ | 0U})
        if (familien & familie) suche.durchsuchen(entschluesseln(original, familie, dekodiert), spannen);
    const Sicht zweimal = entschluesseln(alle, ALLE, dekodiert);
    if (dekodiert != 0) suche.durchsuchen(zweimal, spannen);
  }
  // "+" as a space where the text holds one (forms).
  if (text.find('+') != std::string_view::npos) {
    unsigned dekodiert = 0;
    suche.durchsuchen(entschluesseln(original, PROZENT | PLUS, dekodiert), spannen);
    if (familien & ~PROZENT) suche.durchsuchen(entschluesseln(original, ALLE | PLUS, dekodiert), spannen);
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
