// Secrets blacked out of texts, in whatever encoding a server echoes them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvane/text.hpp"

namespace t = korvane::text;

namespace {

std::string schwaerzen(std::string_view text, const std::string& geheimnis) {
  return t::schwaerzen(text, std::vector<std::string>{geheimnis});
}

bool unreserviert(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string prozent(std::string_view s, bool klein, bool alles) {
  std::string aus;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (!alles && unreserviert(b)) aus += c;
    else aus += klein ? fmt::format("%{:02x}", b) : fmt::format("%{:02X}", b);
  }
  return aus;
}

std::string formular(std::string_view s) {
  std::string aus;
  for (const char c : s) aus += c == ' ' ? std::string("+") : prozent(std::string_view(&c, 1), false, false);
  return aus;
}

// A JSON string's content with every non-ASCII character as \u escapes.
std::string json_ascii(const std::string& s) {
  const std::string j = nlohmann::json(s).dump(-1, ' ', true);
  return j.substr(1, j.size() - 2);
}

// Every character as a \u escape (ASCII only) or an HTML reference.
std::string json_alles(std::string_view s) {
  std::string aus;
  for (const char c : s) aus += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
  return aus;
}
std::string html(std::string_view s) {
  std::string aus;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    aus += i % 2 ? fmt::format("&#{};", b) : fmt::format("&#x{:x};", b);
  }
  return aus;
}

std::string b64(std::string_view s, bool url = false) {
  return t::base64_ohne_fuellung(std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size()), url);
}
std::string b64_gefuellt(std::string_view s) {
  std::string aus = b64(s);
  while (aus.size() % 4) aus += '=';
  return aus;
}

}  // namespace

// Each encoding a server may echo a secret in, for secrets of one, two,
// five and many bytes, with text around: the encoded secret, and only it,
// becomes "***".
TEST(Schwaerzen, EveryEncodingOfSecretsOfEveryLength) {
  struct Kodierung {
    const char* name;
    std::function<std::string(const std::string&)> kodieren;
    bool nur_ascii = false;  // applies only to secrets of ASCII characters
  };
  const std::vector<Kodierung> kodierungen = {
      {"as it is", [](const std::string& g) { return g; }},
      {"percent, upper-case hex", [](const std::string& g) { return prozent(g, false, false); }},
      {"percent, lower-case hex", [](const std::string& g) { return prozent(g, true, false); }},
      {"every byte percent-encoded", [](const std::string& g) { return prozent(g, false, true); }},
      {"percent-encoded twice", [](const std::string& g) { return prozent(prozent(g, true, false), true, false); }},
      {"form", [](const std::string& g) { return formular(g); }},
      {"JSON with \\u escapes", [](const std::string& g) { return json_ascii(g); }},
      {"JSON, every character escaped", [](const std::string& g) { return json_alles(g); }, true},
      {"HTML references", [](const std::string& g) { return html(g); }, true},
      {"Base64", [](const std::string& g) { return b64(g); }},
      {"Base64 with fill", [](const std::string& g) { return b64_gefuellt(g); }},
      {"Base64, URL-safe", [](const std::string& g) { return b64(g, true); }},
      {"Basic: Base64 of user:secret", [](const std::string& g) { return b64_gefuellt("korvane:" + g); }},
      {"S3: Base64 of key:secret", [](const std::string& g) { return b64("AKIAEXAMPLE:" + g); }},
      {"Base64 of a percent-encoded form", [](const std::string& g) { return b64("user=ich&pw=" + prozent(g, true, true)); }},
      {"percent-encoded Base64", [](const std::string& g) { return prozent(b64_gefuellt("korvane:" + g), true, false); }},
  };
  // Secrets that could be words of text, and secrets that could not.
  const std::vector<std::pair<std::string, bool>> geheimnisse = {
      {"a", true}, {"Pw", true}, {"k\xF0\x9F\x98\x80", true}, {"Pw:%41z\xC3\xB6+/ x!", false}, {"ABCDEFGH12345678", false}};
  struct Umfeld {
    std::string vor, nach;
    bool satz = false;  // joins what stands in it to the words around
  };
  const std::vector<Umfeld> umfelder = {{"HTTP 400 Bad Request: ", " was refused", true},
                                        {"user=ich&password=", "&x=1"},
                                        {"{\"password\":\"", "\"}"},
                                        {"Authorization: Basic ", "\n", true},
                                        {"", ""}};
  for (const auto& [g, wort] : geheimnisse) {
    const bool ascii = std::ranges::all_of(g, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    for (const Kodierung& k : kodierungen) {
      if (k.nur_ascii && !ascii) continue;
      const std::string form = k.kodieren(g);
      for (const Umfeld& u : umfelder) {
        // A word as it is, amid words, is a word of the text (see below).
        const bool bleibt = wort && u.satz && form == g;
        EXPECT_EQ(schwaerzen(u.vor + form + u.nach, g), u.vor + (bleibt ? form : "***") + u.nach)
            << "secret " << nlohmann::json(g).dump() << ", " << k.name << ": " << form;
      }
    }
  }
}

// A secret with escapes of its own, echoed in one encoding inside another:
// decoding the text twice would decode its own escapes as well.
TEST(Schwaerzen, SecretsWithTheirOwnEscapesInsideAnotherEncoding) {
  const auto json_gross = [](const std::string& g) {
    std::string aus = json_ascii(g);
    for (auto pos = aus.find("\\u"); pos != std::string::npos; pos = aus.find("\\u", pos + 2))
      for (std::size_t i = pos + 2; i < pos + 6 && i < aus.size(); ++i)
        aus[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(aus[i])));
    return aus;
  };
  const auto xml = [](const std::string& g) {
    std::string aus;
    for (const char c : g) aus += c == '&' ? "&amp;" : c == '"' ? "&quot;" : c == '<' ? "&lt;" : std::string(1, c);
    return aus;
  };
  const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> innen = {
      {"JSON, \\u in lower case", json_ascii},
      {"JSON, \\u in upper case", json_gross},
      {"JSON, UTF-8 as it is", [](const std::string& g) { const std::string j = nlohmann::json(g).dump(); return j.substr(1, j.size() - 2); }},
      {"XML", xml},
  };
  const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> aussen = {
      {"percent, lower case", [](const std::string& g) { return prozent(g, true, false); }},
      {"percent, upper case", [](const std::string& g) { return prozent(g, false, false); }},
      {"every byte percent-encoded", [](const std::string& g) { return prozent(g, false, true); }},
      {"JSON", json_ascii},
      {"Base64", [](const std::string& g) { return b64(g); }},
  };
  for (const std::string g : {"Pw:%41z\xC3\xB6", "Pass%20word\"1", "sk%2B+/=\xC3\xA4\"\\x", "R&amp;D%20x\\u0041"})
    for (const auto& [iname, i] : innen)
      for (const auto& [aname, a] : aussen) {
        const std::string form = a(i(g));
        EXPECT_EQ(schwaerzen("HTTP 400: pw=" + form + "; refused", g), "HTTP 400: pw=***; refused")
            << "secret " << nlohmann::json(g).dump() << ", " << iname << " inside " << aname << ": " << form;
      }
}

// A short secret counts where it stands as a value, never inside words:
// the masking must neither garble messages nor show where the secret is.
TEST(Schwaerzen, ShortSecretsOnlyWhereTheyStandAsValues) {
  struct Fall {
    std::string geheimnis, ein, aus;
  };
  const std::vector<Fall> faelle = {
      {"a", "HTTP 500 Internal Server Error", "HTTP 500 Internal Server Error"},
      {"e", "HTTP 500 Internal Server Error", "HTTP 500 Internal Server Error"},
      {"5", "HTTP 500 Internal Server Error", "HTTP 500 Internal Server Error"},
      {"Se", "HTTP 500 Internal Server Error", "HTTP 500 Internal Server Error"},
      {"00", "HTTP 500 Internal Server Error", "HTTP 500 Internal Server Error"},
      {"e", "/dav/Gr%C3%BC%C3%9Fe%2050%25.txt", "/dav/Gr%C3%BC%C3%9Fe%2050%25.txt"},
      {"5", "/dav/Gr%C3%BC%C3%9Fe%2050%25.txt", "/dav/Gr%C3%BC%C3%9Fe%2050%25.txt"},
      {"C3", "/dav/Gr%C3%BC%C3%9Fe%2050%25.txt", "/dav/Gr%C3%BC%C3%9Fe%2050%25.txt"},
      {"20", "a%20b &#20; &#x20;", "a%20b &#20; &#x20;"},
      {"\xC3\xB6", "Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e"},
      // Where it does stand as a value.
      {"a", "user=a&next=1", "user=***&next=1"},
      {"a", R"({"password":"a"})", R"({"password":"***"})"},
      {"a", "Basic " + b64("korvane:a"), "Basic ***"},
      {"a", "Basic " + b64("a"), "Basic ***"},
      {"ab", "user=ab&pw=%61%62 or ab.", "user=***&pw=*** or ab."},
      {"a", "HTTP 500: a", "HTTP 500: ***"},
      // Punctuation at its ends binds to nothing.
      {"!x", "pw=a!x", "pw=a***"},
      {"*", "**", "******"},
      // Overlapping occurrences become one mask.
      {"ab1ab1ab", "x=ab1ab1ab1ab", "x=***"},
      // A long secret is masked wherever it shows.
      {"Geh3im-Lang", "prefixGeh3im-Langsuffix", "prefix***suffix"},
  };
  for (const Fall& f : faelle) EXPECT_EQ(schwaerzen(f.ein, f.geheimnis), f.aus) << f.geheimnis << " in " << f.ein;
}

// A password that is an ordinary word shows up in ordinary text without any
// echo; masking it there would tell every reader the password. It counts
// where it stands as a value or encoded, at every length.
TEST(Schwaerzen, WordsOfOrdinaryTextStayWordsOfText) {
  struct Fall {
    std::string geheimnis, ein, aus;
  };
  const std::string fehler500 = "HTTP 500 Internal Server Error: InternalError: We encountered an internal error.";
  const std::vector<Fall> faelle = {
      // Words of a status phrase, a message or a path.
      {"Internal", "HTTP 500 Internal Server Error", "HTTP 500 Internal Server Error"},
      {"Internal", fehler500, fehler500},
      {"Internal", "<Message>Internal Server Error</Message>", "<Message>Internal Server Error</Message>"},
      {"Internal", "HTTP 500: Internal%20Server%20Error", "HTTP 500: Internal%20Server%20Error"},
      {"Internal Server", "HTTP 500 Internal Server Error", "HTTP 500 Internal Server Error"},
      {"password", "HTTP 401: wrong password", "HTTP 401: wrong password"},
      {"password", R"({"error":"invalid_grant","error_description":"password expired"})",
       R"({"error":"invalid_grant","error_description":"password expired"})"},
      {"Dokumente", "/dav/Sicherung/Dokumente/Brief.txt", "/dav/Sicherung/Dokumente/Brief.txt"},
      {"Dokumente", "Dokumente/Brief.txt", "Dokumente/Brief.txt"},
      {"Dokumente", "/dav/Meine%20Dokumente/x", "/dav/Meine%20Dokumente/x"},
      {"Dokumente", "Dokumente.zip", "Dokumente.zip"},
      {"500", "HTTP/1.1 500 Internal Server Error", "HTTP/1.1 500 Internal Server Error"},
      {"a", "HTTP 400: a value was refused", "HTTP 400: a value was refused"},
      // The same secrets standing as values, or encoded.
      {"Internal", "password=Internal&x=1", "password=***&x=1"},
      {"a", "user=ich pw=a next=1", "user=ich pw=*** next=1"},
      {"Internal", R"({"password":"Internal"})", R"({"password":"***"})"},
      {"Internal", "<Password>Internal</Password>", "<Password>***</Password>"},
      {"Internal", "HTTP 401: wrong password: Internal", "HTTP 401: wrong password: ***"},
      {"Internal", "Internal", "***"},
      {"Internal", "form: pw%3DInternal%26x", "form: pw%3D***%26x"},
      {"Internal", "pw=%49%6e%74%65%72%6e%61%6c or so", "pw=*** or so"},
      {"Internal", "Authorization: Basic " + b64("ich:Internal"), "Authorization: Basic ***"},
      {"Dokumente", "folder 'Dokumente' refused", "folder '***' refused"},
      {"Internal Server", "pw=Internal+Server&x=1", "pw=***&x=1"},
      {"500", "pin=500;", "pin=***;"},
  };
  for (const Fall& f : faelle) EXPECT_EQ(schwaerzen(f.ein, f.geheimnis), f.aus) << f.geheimnis << " in " << f.ein;
}

// Base64 runs that merely decode to something holding a short secret are
// no echo of it: garbage is not readable text, and a last group counts
// only as an encoder writes it.
TEST(Schwaerzen, Base64OnlyWhereItDecodesToTheSecret) {
  EXPECT_EQ(schwaerzen("status YR and YT", "a"), "status YR and YT");
  EXPECT_EQ(schwaerzen("status YQ", "a"), "status ***");
  // Glued to text in front of it: found at the stream's alignment.
  const std::string geheim = "Lange-Geheimes-Wort";
  EXPECT_EQ(schwaerzen("token:x" + b64("ich:" + geheim) + " end", geheim), "token:*** end");
  EXPECT_EQ(schwaerzen("token:xyz" + b64("ich:" + geheim) + " end", geheim), "token:*** end");
  // Several secrets, and none: the text as it is.
  EXPECT_EQ(t::schwaerzen("a=eins&b=zwei&c=drei", std::vector<std::string>{"eins", "", "drei"}), "a=***&b=zwei&c=***");
  EXPECT_EQ(t::schwaerzen("a=eins", std::vector<std::string>{}), "a=eins");
}
