// S3 on the HTTP layer: path-style requests signed with SigV4 by libcurl,
// ListObjectsV2 with a delimiter and continuation tokens, single PUTs and
// multipart uploads for large files (above 100 MiB, parts of 16 MiB; more
// for a file that would need over 10,000 of them). Credentials come from the configuration
// only: never from AWS_* variables, configuration files or instance metadata.
//
// Every body goes with its Content-MD5, which S3 (and the S3 servers we know)
// checks before it stores anything: a body cut off or changed on its way is
// refused, and the object stays as it was. A local file is read once for the
// checksum and once more as it is sent (the second read mostly from the
// OS cache); a file that changes between the two is refused the same way.

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "dienste/dienste_intern.hpp"
#include "korvane/dienste/dienstformate.hpp"
#include "korvane/plattform/lesen_ab.hpp"
#include "korvane/text.hpp"

namespace korvane::dienste {

namespace {

constexpr std::string_view LEER_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t TEILE_MAX = 10000;
constexpr std::uint64_t TEIL_MIN = 5 * MIB;
// A part whose transfer failed (not one the server refused) is sent again
// up to this often, after 1, 2 and 4 seconds.
constexpr int TEIL_WIEDERHOLUNGEN = 3;

std::string sha256_hex(std::string_view daten) {
  static constexpr const char* HEX = "0123456789abcdef";
  std::string aus;
  for (const unsigned char b : text::sha256(daten)) {
    aus += HEX[b >> 4];
    aus += HEX[b & 15];
  }
  return aus;
}

// The body's MD5 as Content-MD5 wants it (Base64 with padding).
std::expected<std::string, std::string> inhalt_md5(const Anfragekoerper& koerper) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1)
    return std::unexpected(std::string("MD5 is not available"));
  if (!koerper.datei) {
    EVP_DigestUpdate(md5.get(), koerper.daten.data(), koerper.daten.size());
  } else {
    constexpr std::size_t STUECK = 1 << 20;
    const auto puffer = std::make_unique<char[]>(STUECK);
    for (std::uint64_t gelesen = 0; gelesen < koerper.laenge;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(STUECK, koerper.laenge - gelesen));
      auto r = plattform::lesen_ab(*koerper.datei, koerper.ab + gelesen, std::span<char>(puffer.get(), n));
      if (!r) return std::unexpected(r.error().anzeige());
      if (*r == 0) return std::unexpected(std::string("the local file became shorter during the upload"));
      EVP_DigestUpdate(md5.get(), puffer.get(), *r);
      gelesen += *r;
    }
  }
  std::array<unsigned char, 16> summe{};
  unsigned int laenge = 0;
  if (EVP_DigestFinal_ex(md5.get(), summe.data(), &laenge) != 1 || laenge != summe.size())
    return std::unexpected(std::string("MD5 is not available"));
  return text::base64_ohne_fuellung(summe) + "==";  // 16 bytes: 22 characters and two of padding
}

std::string xml_text(std::string_view s) {
  std::string aus;
  for (const char c : s) {
    switch (c) {
      case '&': aus += "&amp;"; break;
      case '<': aus += "&lt;"; break;
      case '>': aus += "&gt;"; break;
      case '"': aus += "&quot;"; break;
      default: aus += c;
    }
  }
  return aus;
}

// The text of the element `name` anywhere below the document's root.
std::optional<std::string> xml_wert(std::string_view xml, const char* wurzel, const char* name) {
  pugi::xml_document dok;
  if (!dok.load_buffer(xml.data(), xml.size())) return std::nullopt;
  const auto w = dok.document_element();
  if (std::string_view(w.name()) != wurzel) return std::nullopt;
  const auto k = w.child(name);
  if (!k) return std::nullopt;
  return std::string(k.child_value());
}

class S3speicher final : public Dienstbasis {
 public:
  std::string_view dienst() const override { return "s3"; }
  bool auflistung_wie_metadaten() const override { return true; }
  // A PUT with `If-None-Match: *` (for a multipart upload, its completion):
  // the server refuses with 412 when the key exists.
  bool bedingt_schreibbar() const override { return true; }


  S3speicher(Httpzugang zugang, const Dienstgrenzen& g, std::string basis_url, std::string praefix)
      : klient_(std::move(zugang), httpgrenzen(g, false), geheimnisse_),
        g_(g),
        basis_url_(std::move(basis_url)),
        praefix_(std::move(praefix)) {}

 protected:
  std::expected<void, std::string> pruefen() override {
    // A one-key listing: a missing bucket (NoSuchBucket) or refused
    // credentials fail here; an empty bucket passes.
    return erledigt(senden("GET", liste_url(praefix_, {}, 1, false)), 200);
  }

  std::expected<std::optional<Fernmetadaten>, std::string> metadaten_lesen(std::string_view pfad) override {
    if (!pfad.empty()) {
      for (const bool ordner : {false, true}) {
        auto a = senden("HEAD", objekt_url(schluessel(pfad, ordner)));
        if (a && a->status == 404) continue;
        a = erfolgreich(std::move(a), 200);
        if (!a) return std::unexpected(std::move(a.error()));
        Fernmetadaten m;
        m.ist_ordner = ordner;
        if (!ordner) {
          if (auto l = a->kopf("content-length")) m.groesse = std::strtoull(std::string(*l).c_str(), nullptr, 10);
          if (auto z = a->kopf("last-modified")) m.geaendert = http_datum_lesen(*z);
        }
        return m;
      }
    }
    // Uploads write no folder markers: a folder exists when any key lies below it.
    S3leser leser(schluessel(pfad, true), [](Ferneintrag&&) -> std::expected<void, std::string> { return {}; });
    Leseziel ziel(leser, 200, antwortgrenze(g_));
    if (auto r = erledigt(senden("GET", liste_url(schluessel(pfad, true), {}, 1, false), {}, &ziel), 200); !r)
      return std::unexpected(std::move(r.error()));
    if (!leser.etwas() && !pfad.empty()) return std::nullopt;
    return Fernmetadaten{.groesse = 0, .geaendert = std::nullopt, .ist_ordner = true};
  }

  // A local file above the single-request size goes up in parts. `nur_neu`:
  // only while no object has the key; false when one had it.
  std::expected<bool, std::string> ablegen(std::string_view pfad, const Anfragekoerper& koerper,
                                           bool nur_neu) override {
    if (koerper.datei && koerper.laenge > g_.s3_einzel_max)
      return in_teilen(pfad, *koerper.datei, koerper.laenge, nur_neu);
    auto a = senden("PUT", objekt_url(schluessel(pfad, false)), koerper, nullptr, bedingung(nur_neu));
    if (nur_neu && a && a->status == 412) return false;
    if (auto r = erledigt(std::move(a)); !r) return std::unexpected(std::move(r.error()));
    return true;
  }

  std::expected<void, std::string> laden(std::string_view pfad, Dateiziel& ziel) override {
    return erledigt(senden("GET", objekt_url(schluessel(pfad, false)), {}, &ziel));
  }

  std::expected<void, std::string> ordner_erstellen(std::string_view pfad) override {
    // The folder's marker: an empty object named like the folder with "/".
    if (pfad.empty()) return {};
    return erledigt(senden("PUT", objekt_url(schluessel(pfad, true)), Anfragekoerper{}));
  }

  std::expected<std::vector<Ferneintrag>, std::string> liste_lesen(std::string_view pfad) override {
    const std::string praefix = schluessel(pfad, true);
    const auto grenzen = listengrenzen(g_);
    return seitenweise_lesen(
        [&](const std::string& token,
            Listensammler& sammler) -> std::expected<std::optional<std::optional<std::string>>, std::string> {
          // Each entry goes into the listing as soon as the page names it.
          S3leser leser(praefix, [&](Ferneintrag&& e) { return sammler.dazu(std::move(e)); });
          Leseziel ziel(leser, 200, antwortgrenze(g_));
          auto a = senden("GET", liste_url(praefix, token, g_.s3_seite, true), {}, &ziel);
          if (a && a->status == 404) return std::nullopt;
          if (auto r = erledigt(std::move(a), 200); !r) return std::unexpected(std::move(r.error()));
          return std::optional<std::optional<std::string>>(leser.weiter());
        },
        grenzen);
  }

  Httpklient& httpklient() override { return klient_; }

  std::expected<void, std::string> entfernen(std::string_view pfad, bool ist_ordner) override {
    return erledigt(senden("DELETE", objekt_url(schluessel(pfad, ist_ordner))));
  }

 private:
  static std::vector<std::string> bedingung(bool nur_neu) {
    if (!nur_neu) return {};
    return {"If-None-Match: *"};
  }

  // The object key of a remote path: the root's prefix, the path, and "/"
  // for the folder form (the base's folder form is the prefix alone).
  std::string schluessel(std::string_view pfad, bool ordner) const {
    std::string k = praefix_;
    k += pfad;
    if (ordner && !pfad.empty()) k += '/';
    return k;
  }

  std::string objekt_url(std::string_view schluessel, std::string_view abfrage = {}) const {
    std::string u = basis_url_ + "/" + prozent_kodieren(schluessel, true);
    if (!abfrage.empty()) u += fmt::format("?{}", abfrage);
    return u;
  }

  // curl signs the query as written: its parameters go out sorted by name
  // and encoded, with "name=" for an empty value.
  // `weiter`: the continuation token; empty for the first page.
  std::string liste_url(std::string_view praefix, std::string_view weiter, std::uint32_t max, bool trenner) const {
    std::string q;
    if (!weiter.empty()) q += "continuation-token=" + prozent_kodieren(weiter) + "&";
    if (trenner) q += "delimiter=%2F&";
    q += fmt::format("list-type=2&max-keys={}&prefix={}", max, prozent_kodieren(praefix));
    return basis_url_ + "?" + q;
  }

  std::expected<Antwort, std::string> senden(std::string methode, std::string url,
                                             std::optional<Anfragekoerper> koerper = {}, Koerperziel* ziel = nullptr,
                                             std::vector<std::string> koepfe = {}) {
    // The payload hash: of the bytes for a body in memory; a file streams
    // unsigned, so it is read once only.
    std::string hash;
    if (!koerper) hash = LEER_SHA256;
    else if (koerper->datei) hash = "UNSIGNED-PAYLOAD";
    else hash = sha256_hex(koerper->daten);
    koepfe.push_back("x-amz-content-sha256: " + hash);
    if (koerper) {
      auto md5 = inhalt_md5(*koerper);
      if (!md5) return std::unexpected(std::move(md5.error()));
      koepfe.push_back("Content-MD5: " + *md5);
    }
    return klient_.senden(Anfrage{.methode = std::move(methode), .url = std::move(url), .koepfe = std::move(koepfe),
                                  .koerper = koerper, .ziel = ziel});
  }

  std::expected<bool, std::string> in_teilen(std::string_view pfad, const plattform::Datei& datei,
                                             std::uint64_t groesse, bool nur_neu) {
    const std::string k = schluessel(pfad, false);
    // Parts of at least 5 MiB and at most 10,000 of them, in whole MiB.
    std::uint64_t teil = std::max({g_.s3_teil_min, TEIL_MIN, (groesse + TEILE_MAX - 1) / TEILE_MAX});
    teil = (teil + MIB - 1) / MIB * MIB;

    auto a = erfolgreich(senden("POST", objekt_url(k, "uploads="), Anfragekoerper{}), 200);
    if (!a) return std::unexpected(std::move(a.error()));
    const auto id = xml_wert(a->koerper, "InitiateMultipartUploadResult", "UploadId");
    if (!id || id->empty()) return std::unexpected(std::string("the server's answer holds no upload id"));
    const std::string id_kodiert = prozent_kodieren(*id);

    auto ergebnis = [&]() -> std::expected<bool, std::string> {
      std::string abschluss = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
      std::uint64_t nummer = 1;
      for (std::uint64_t ab = 0; ab < groesse; ab += teil, ++nummer) {
        const auto laenge = std::min(teil, groesse - ab);
        // A part whose connection failed goes again, alone: the parts
        // before it stay with the server.
        const std::string url = objekt_url(k, fmt::format("partNumber={}&uploadId={}", nummer, id_kodiert));
        const Anfragekoerper stueck{.daten = {}, .datei = &datei, .ab = ab, .laenge = laenge};
        auto t = senden("PUT", url, stueck);
        for (int versuch = 0; !t && versuch < TEIL_WIEDERHOLUNGEN; ++versuch) {
          std::this_thread::sleep_for(std::chrono::seconds(1 << versuch));
          t = senden("PUT", url, stueck);
        }
        t = erfolgreich(std::move(t));
        if (!t) return std::unexpected(std::move(t.error()));
        const auto etag = t->kopf("etag");
        if (!etag) return std::unexpected(std::string("the server's answer to a part holds no ETag"));
        abschluss += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", nummer, xml_text(*etag));
      }
      abschluss += "</CompleteMultipartUpload>";
      if (nur_neu) {
        // Some servers (Ceph's gateway among them) ignore the condition on
        // the completion: a key taken meanwhile is found here, which leaves
        // only the moment until the completion open.
        if (auto h = senden("HEAD", objekt_url(k)); h && h->status == 200) return false;
      }
      auto koepfe = bedingung(nur_neu);
      koepfe.emplace_back("Content-Type: application/xml");
      auto c = senden("POST", objekt_url(k, "uploadId=" + id_kodiert), Anfragekoerper{.daten = abschluss}, nullptr,
                      std::move(koepfe));
      if (nur_neu && c && c->status == 412) return false;
      c = erfolgreich(std::move(c), 200);
      if (!c) return std::unexpected(std::move(c.error()));
      // S3 may answer 200 and still report a failure in the body.
      if (!fehlerkoerper_lesen(c->koerper).first.empty()) return std::unexpected(antwort_fehlertext(*c));
      return true;
    }();
    // Abort (its own failure is moot): a refused condition leaves the parts behind too.
    if (!ergebnis || !*ergebnis) senden("DELETE", objekt_url(k, "uploadId=" + id_kodiert));
    return ergebnis;
  }

  Httpklient klient_;
  Dienstgrenzen g_;
  std::string basis_url_;  // endpoint and bucket, without a trailing "/"
  std::string praefix_;    // the root as a key prefix: "" or "a/b/"
};

}  // namespace

std::expected<Fernspeicher_ptr, std::string> s3_bauen(const Dienstkonfiguration& paare, const Dienstgrenzen& g) {
  const auto bucket = konfig_wert(paare, "bucket");
  const auto schluessel = konfig_wert(paare, "access_key_id");
  const auto geheimnis = konfig_wert(paare, "secret_access_key");
  if (!bucket || bucket->empty()) return std::unexpected(std::string("the S3 bucket is missing"));
  if (bucket->find('/') != std::string::npos) return std::unexpected(std::string("the S3 bucket name holds \"/\""));
  if (!schluessel || schluessel->empty()) return std::unexpected(std::string("the S3 access key id is missing"));
  if (!geheimnis || geheimnis->empty()) return std::unexpected(std::string("the S3 secret access key is missing"));
  std::string region = konfig_wert(paare, "region").value_or("");
  const auto endpunkt = konfig_wert(paare, "endpoint");
  std::string basis_url;
  if (endpunkt && !endpunkt->empty()) {
    if (!endpunkt->starts_with("http://") && !endpunkt->starts_with("https://"))
      return std::unexpected(std::string("the S3 endpoint must be an http:// or https:// address"));
    basis_url = *endpunkt;
    while (basis_url.ends_with('/')) basis_url.pop_back();
    if (region.empty()) region = "auto";
  } else {
    if (region.empty() || region == "auto") region = "us-east-1";
    basis_url = "https://s3." + region + ".amazonaws.com";
  }
  if (region.find(':') != std::string::npos) return std::unexpected(std::string("the S3 region holds \":\""));
  basis_url += '/';
  basis_url += prozent_kodieren(*bucket);
  std::string praefix;
  for (const auto& t : wurzelteile(konfig_wert(paare, "root").value_or("/"))) praefix += t + "/";
  Httpzugang zugang{.art = Httpzugang::Art::aws_sigv4, .benutzer = *schluessel, .passwort = *geheimnis, .region = region};
  return std::make_shared<S3speicher>(std::move(zugang), g, std::move(basis_url), std::move(praefix));
}

}  // namespace korvane::dienste
