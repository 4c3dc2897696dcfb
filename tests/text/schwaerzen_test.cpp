// Secrets blacked out of texts, in whatever encoding a server echoes them.

#include <gtest/gtest.h>

#include <fmt/format.h>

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
  const std::vector<std::string> geheimnisse = {"a", "Pw", "k\xF0\x9F\x98\x80", "Pw:%41z\xC3\xB6+/ x!", "ABCDEFGH12345678"};
  for (const std::string& g : geheimnisse) {
    const bool ascii = std::ranges::all_of(g, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    for (const Kodierung& k : kodierungen) {
      if (k.nur_ascii && !ascii) continue;
      const std::string form = k.kodieren(g);
      for (const auto& [vor, nach] : std::vector<std::pair<std::string, std::string>>{
               {"HTTP 400 Bad Request: ", " was refused"}, {"user=ich&password=", "&x=1"}, {"{\"password\":\"", "\"}"},
               {"Authorization: Basic ", "\n"}, {"", ""}}) {
        EXPECT_EQ(schwaerzen(vor + form + nach, g), vor + "***" + nach)
            << "secret " << nlohmann::json(g).dump() << ", " << k.name << ": " << form;
      }
    }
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
      {"ab", "user=ab&pw=%61%62 or ab.", "user=***&pw=*** or ***."},
      {"a", "HTTP 500: a", "HTTP 500: ***"},
      // Punctuation at its ends binds to nothing.
      {"!x", "pw=a!x", "pw=a***"},
      {"*", "**", "******"},
      // Overlapping occurrences become one mask.
      {"abcabcab", "x=abcabcabcab", "x=***"},
      // A long secret is masked wherever it shows.
      {"Geh3im-Lang", "prefixGeh3im-Langsuffix", "prefix***suffix"},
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
