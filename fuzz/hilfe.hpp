#pragma once
// What the fuzz targets share: a hard check that stops the run with a
// message (libFuzzer then keeps the input), an independent UTF-8 check,
// temporary folders, and a plain JSON tree that keeps repeated member names.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::fuzz {

namespace fs = std::filesystem;

// A broken property: the message on standard error, then abort(), which
// libFuzzer reports as a crash with the input that caused it.
[[noreturn]] inline void verletzt(const char* was, std::string_view einzelheiten = {}) {
  std::fprintf(stderr, "\n*** property violated: %s\n", was);
  if (!einzelheiten.empty())
    std::fprintf(stderr, "%.*s\n", static_cast<int>(einzelheiten.size()), einzelheiten.data());
  std::fflush(stderr);
  std::abort();
}

inline void pruefen(bool bedingung, const char* was, std::string_view einzelheiten = {}) {
  if (!bedingung) verletzt(was, einzelheiten);
}

inline std::string_view als_text(const std::uint8_t* daten, std::size_t groesse) {
  return {reinterpret_cast<const char*>(daten), groesse};
}

// Strict UTF-8 (RFC 3629): shortest forms only, no surrogates, at most
// U+10FFFF. Written here on its own so that it does not share a fault with
// the code under test.
inline bool utf8_gueltig(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t folge;
    std::uint32_t wert;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      folge = 1;
      wert = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      folge = 2;
      wert = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      folge = 3;
      wert = c & 0x07;
    } else {
      return false;
    }
    if (i + folge >= s.size()) return false;
    for (std::size_t k = 1; k <= folge; ++k) {
      const unsigned char f = static_cast<unsigned char>(s[i + k]);
      if ((f & 0xC0) != 0x80) return false;
      wert = (wert << 6) | (f & 0x3F);
    }
    if ((folge == 2 && wert < 0x800) || (folge == 3 && wert < 0x10000) || wert > 0x10FFFF ||
        (wert >= 0xD800 && wert <= 0xDFFF))
      return false;
    i += folge + 1;
  }
  return true;
}

// A fresh folder below the system's temporary folder.
inline fs::path temp_ordner_anlegen(const char* name) {
  std::string muster = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(muster.data())) verletzt("mkdtemp failed");
  return muster;
}

// Removes a folder with its content; links are removed, never followed.
inline void entfernen(const fs::path& pfad) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(pfad, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(pfad, ec);
}

inline void datei_schreiben(const fs::path& pfad, std::string_view inhalt) {
  std::ofstream f(pfad, std::ios::binary | std::ios::trunc);
  f.write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
  f.close();
  if (!f) verletzt("cannot write a file of the fuzz target", pfad.string());
}

inline std::string datei_lesen(const fs::path& pfad) {
  std::ifstream f(pfad, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A JSON value as the text spells it: object members in file order with
// repeated names kept, numbers sorted into the kinds the readers tell apart.
// Built by nlohmann's strict SAX parser, independently of korvane::json.
struct Baum {
  enum class Art { null, wahrheit, ganz, negativ, bruch, text, feld, objekt } art = Art::null;
  bool wahrheit = false;
  std::uint64_t ganz = 0;
  std::string text;
  std::vector<std::string> namen;  // of an object's members, in order
  std::vector<Baum> werte;         // of an object's members or an array's elements
  std::size_t tiefe = 0;           // nesting depth of arrays and objects, this one included

  // The members with this name.
  std::vector<const Baum*> alle(std::string_view name) const {
    std::vector<const Baum*> l;
    for (std::size_t i = 0; i < namen.size(); ++i)
      if (namen[i] == name) l.push_back(&werte[i]);
    return l;
  }
};

class Baumleser : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return wert(Baum{}); }
  bool boolean(bool b) override {
    Baum k;
    k.art = Baum::Art::wahrheit;
    k.wahrheit = b;
    return wert(std::move(k));
  }
  bool number_integer(number_integer_t) override {
    Baum k;
    k.art = Baum::Art::negativ;
    return wert(std::move(k));
  }
  bool number_unsigned(number_unsigned_t u) override {
    Baum k;
    k.art = Baum::Art::ganz;
    k.ganz = u;
    return wert(std::move(k));
  }
  bool number_float(number_float_t, const string_t&) override {
    Baum k;
    k.art = Baum::Art::bruch;
    return wert(std::move(k));
  }
  bool string(string_t& s) override {
    Baum k;
    k.art = Baum::Art::text;
    k.text = s;
    return wert(std::move(k));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return oeffnen(Baum::Art::objekt); }
  bool key(string_t& s) override {
    stapel_.back().namen.push_back(s);
    return true;
  }
  bool end_object() override { return schliessen(); }
  bool start_array(std::size_t) override { return oeffnen(Baum::Art::feld); }
  bool end_array() override { return schliessen(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // The tree of a text that is exactly one strict JSON value; false otherwise.
  static bool lesen(std::string_view text, Baum& ergebnis) {
    // A raw NUL is neither white space nor allowed inside a string; nlohmann's
    // lexer would take it for the end of the input.
    if (text.find('\0') != std::string_view::npos) return false;
    Baumleser l;
    bool ok = false;
    try {
      ok = nlohmann::json::sax_parse(text.begin(), text.end(), &l, nlohmann::json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
    } catch (...) {
      return false;
    }
    if (!ok || !l.fertig_) return false;
    ergebnis = std::move(l.ergebnis_);
    return true;
  }

 private:
  bool oeffnen(Baum::Art art) {
    Baum k;
    k.art = art;
    stapel_.push_back(std::move(k));
    return true;
  }
  bool schliessen() {
    Baum k = std::move(stapel_.back());
    stapel_.pop_back();
    std::size_t tiefste = 0;
    for (const Baum& w : k.werte) tiefste = std::max(tiefste, w.tiefe);
    k.tiefe = tiefste + 1;
    return wert(std::move(k));
  }
  bool wert(Baum k) {
    if (stapel_.empty()) {
      ergebnis_ = std::move(k);
      fertig_ = true;
    } else {
      stapel_.back().werte.push_back(std::move(k));
    }
    return true;
  }

  std::vector<Baum> stapel_;
  Baum ergebnis_;
  bool fertig_ = false;
};

}  // namespace korvane::fuzz
