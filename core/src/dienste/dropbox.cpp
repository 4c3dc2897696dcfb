// Dropbox API v2: "/a/b" paths ("" is the root of a listing), RPC requests
// with JSON bodies, content requests with their arguments in the
// Dropbox-API-Arg header (as ASCII JSON), upload sessions above a size,
// list_folder with /continue while has_more.

#include <algorithm>

#include <fmt/format.h>

#include "dienste/cloud.hpp"
#include "dienste/dienste_intern.hpp"
#include "korvane/dienste/dienstformate.hpp"
#include "korvane/dienste/endpunkte.hpp"
#include "korvane/text.hpp"

namespace korvane::dienste {

namespace {

bool nicht_gefunden(const Antwort& a) {
  if (a.status != 409) return false;
  const auto j = nlohmann::json::parse(a.koerper, nullptr, false);
  const std::string s = json_text(j, "error_summary");
  return s.starts_with("path/not_found") || s.starts_with("path_lookup/not_found");
}

Fernmetadaten dropbox_meta(const nlohmann::json& e) {
  Fernmetadaten m;
  m.ist_ordner = json_text(e, ".tag") == "folder";
  if (const auto g = e.find("size"); !m.ist_ordner && g != e.end() && g->is_number_unsigned())
    m.groesse = g->get<std::uint64_t>();
  if (auto z = json_text(e, "server_modified"); !z.empty()) m.geaendert = iso_datum_lesen(z);
  return m;
}

class Dropboxspeicher final : public Fernspeicher {
 public:
  bool auflistung_wie_metadaten() const override { return true; }
  Dropboxspeicher(Oauthzugang zugang, const Dienstgrenzen& g, std::string api, std::string inhalt, std::string wurzel)
      : klient_(std::move(zugang), g), g_(g), api_(std::move(api)), inhalt_(std::move(inhalt)), wurzel_(std::move(wurzel)) {
    teil_ = std::max<std::uint64_t>(1, g_.dropbox_teil);
  }

  std::expected<void, Meldung> verbindung_pruefen() override {
    auto a = rpc("files/list_folder", {{"path", pfad_von({})}, {"limit", 1}});
    if (!a) return std::unexpected(ziel_nicht_erreichbar(std::move(a.error())));
    if (!a->erfolg() && !nicht_gefunden(*a)) return std::unexpected(ziel_nicht_erreichbar(json_fehlertext(*a)));
    return {};
  }

  std::expected<std::optional<Fernmetadaten>, Meldung> metadaten(std::string_view pfad) override {
    // The root has no metadata in Dropbox; it always exists.
    if (pfad_von(pfad).empty()) return Fernmetadaten{.groesse = 0, .geaendert = std::nullopt, .ist_ordner = true};
    auto a = rpc("files/get_metadata", {{"path", pfad_von(pfad)}});
    if (!a) return std::unexpected(datei_fehler(std::move(a.error())));
    if (nicht_gefunden(*a)) return std::optional<Fernmetadaten>();
    if (!a->erfolg()) return std::unexpected(datei_fehler(json_fehlertext(*a)));
    auto j = json_objekt(*a);
    if (!j) return std::unexpected(datei_fehler(std::move(j.error())));
    if (json_text(*j, ".tag") == "deleted") return std::optional<Fernmetadaten>();
    return dropbox_meta(*j);
  }

  std::expected<void, Meldung> hochladen(std::string_view pfad, const plattform::Pfad& datei) override {
    return datei_ablegen(datei, [&](const Anfragekoerper& k) { return ablegen(pfad, k); });
  }

  std::expected<std::uint64_t, Meldung> herunterladen(std::string_view pfad, plattform::Datei& datei) override {
    Dateiziel ziel(datei);
    auto a = inhalt("files/download", {{"path", pfad_von(pfad)}}, Anfragekoerper{}, &ziel);
    if (auto r = dateiergebnis(a); !r) return std::unexpected(std::move(r.error()));
    return ziel.geschrieben();
  }

  std::expected<void, Meldung> schreiben(std::string_view pfad, std::span<const std::byte> daten) override {
    return ablegen(pfad, speicherkoerper(daten));
  }

  std::expected<void, Meldung> ordner_anlegen(std::string_view pfad) override {
    // Dropbox creates the missing levels above; a conflict with a folder means it exists.
    if (pfad_von(pfad).empty()) return {};
    auto a = rpc("files/create_folder_v2", {{"path", pfad_von(pfad)}, {"autorename", false}});
    if (!a) return std::unexpected(datei_fehler(std::move(a.error())));
    if (a->erfolg()) return {};
    if (a->status == 409) {
      const auto j = nlohmann::json::parse(a->koerper, nullptr, false);
      if (json_text(j, "error_summary").starts_with("path/conflict/folder")) return {};
    }
    return std::unexpected(datei_fehler(json_fehlertext(*a)));
  }

  std::expected<std::vector<Ferneintrag>, Meldung> auflisten(std::string_view pfad) override {
    std::vector<Ferneintrag> eintraege;
    auto a = rpc("files/list_folder", {{"path", pfad_von(pfad)}, {"include_deleted", false}});
    for (std::string cursor;;) {
      if (!a) return std::unexpected(datei_fehler(std::move(a.error())));
      if (cursor.empty() && nicht_gefunden(*a)) return std::vector<Ferneintrag>();
      if (!a->erfolg()) return std::unexpected(datei_fehler(json_fehlertext(*a)));
      auto j = json_objekt(*a);
      if (!j) return std::unexpected(datei_fehler(std::move(j.error())));
      if (const auto liste = j->find("entries"); liste != j->end() && liste->is_array()) {
        for (const auto& e : *liste) {
          const std::string art = json_text(e, ".tag");
          const std::string name = json_text(e, "name");
          if ((art != "file" && art != "folder") || !fernname_zulaessig(name)) continue;
          const auto m = dropbox_meta(e);
          eintraege.push_back(als_eintrag(name, m));
        }
      }
      const auto mehr = j->find("has_more");
      if (mehr == j->end() || !mehr->is_boolean() || !mehr->get<bool>()) break;
      std::string naechster = json_text(*j, "cursor");
      if (naechster.empty()) return std::unexpected(datei_fehler("the service's listing has more but no cursor"));
      cursor = std::move(naechster);
      a = rpc("files/list_folder/continue", {{"cursor", cursor}});
    }
    eintraege_sortieren(eintraege);
    return eintraege;
  }

  std::expected<void, Meldung> loeschen(std::string_view pfad, bool) override {
    if (pfad_von(pfad).empty()) return std::unexpected(datei_fehler("the base folder is not deleted"));
    auto a = rpc("files/delete_v2", {{"path", pfad_von(pfad)}});
    return dateiergebnis(a);
  }

 private:
  // "/root/a/b", or "" for the root itself (never "/", never a trailing "/").
  std::string pfad_von(std::string_view pfad) const {
    std::string p = wurzel_;
    if (!pfad.empty()) p += "/" + std::string(pfad);
    return p;
  }

  std::expected<Antwort, std::string> rpc(std::string_view endpunkt, const nlohmann::json& argumente) {
    const std::string koerper = json_kompakt(argumente);
    return klient_.mit_token(Anfrage{.methode = "POST",
                                     .url = fmt::format("{}/{}", api_, endpunkt),
                                     .koepfe = {"Content-Type: application/json"},
                                     .koerper = Anfragekoerper{.daten = koerper},
                                     .ziel = nullptr});
  }

  std::expected<Antwort, std::string> inhalt(std::string_view endpunkt, const nlohmann::json& argumente,
                                             const Anfragekoerper& koerper, Koerperziel* ziel = nullptr) {
    return klient_.mit_token(Anfrage{
        .methode = "POST",
        .url = fmt::format("{}/{}", inhalt_, endpunkt),
        .koepfe = {"Dropbox-API-Arg: " + json_kompakt(argumente, true), "Content-Type: application/octet-stream"},
        .koerper = koerper,
        .ziel = ziel});
  }

  nlohmann::json auftrag(std::string_view pfad) const {
    return {{"path", pfad_von(pfad)}, {"mode", "overwrite"}, {"autorename", false}, {"mute", true}};
  }

  std::expected<void, Meldung> ablegen(std::string_view pfad, const Anfragekoerper& koerper) {
    if (pfad_von(pfad).empty()) return std::unexpected(datei_fehler("a file cannot take the place of the base folder"));
    std::expected<Antwort, std::string> a;
    if (koerper.groesse() <= g_.dropbox_einzel_max) a = inhalt("files/upload", auftrag(pfad), koerper);
    else a = in_sitzung(pfad, koerper);
    return dateiergebnis(a);
  }

  // start with the first chunk, append the middle ones, finish with the last
  // one and the commit. A failed answer is handed back as it is.
  std::expected<Antwort, std::string> in_sitzung(std::string_view pfad, const Anfragekoerper& koerper) {
    const std::uint64_t gesamt = koerper.groesse();
    std::uint64_t ab = std::min(teil_, gesamt);
    auto a = inhalt("files/upload_session/start", {{"close", false}}, teilkoerper(koerper, 0, ab));
    if (!a || !a->erfolg()) return a;
    auto j = json_objekt(*a);
    if (!j) return std::unexpected(std::move(j.error()));
    const std::string sitzung = json_text(*j, "session_id");
    if (sitzung.empty()) return std::unexpected(std::string("the service's upload session holds no id"));
    while (gesamt - ab > teil_) {
      a = inhalt("files/upload_session/append_v2",
                 {{"cursor", {{"session_id", sitzung}, {"offset", ab}}}, {"close", false}}, teilkoerper(koerper, ab, teil_));
      if (!a || !a->erfolg()) return a;
      ab += teil_;
    }
    return inhalt("files/upload_session/finish",
                  {{"cursor", {{"session_id", sitzung}, {"offset", ab}}}, {"commit", auftrag(pfad)}},
                  teilkoerper(koerper, ab, gesamt - ab));
  }

  Cloudklient klient_;
  Dienstgrenzen g_;
  std::string api_;
  std::string inhalt_;
  std::string wurzel_;  // "" or "/a/b"
  std::uint64_t teil_;
};

}  // namespace

std::expected<Fernspeicher_ptr, std::string> dropbox_bauen(const Dienstkonfiguration& paare, const Dienstgrenzen& g) {
  const auto& e = endpunkte().dropbox;
  auto zugang = oauth_aus_konfig(paare, e.token, true, "Dropbox");
  if (!zugang) return std::unexpected(std::move(zugang.error()));
  std::string wurzel;
  for (const auto& t : wurzelteile(konfig_wert(paare, "root").value_or("/"))) wurzel += "/" + t;
  return std::make_shared<Dropboxspeicher>(std::move(*zugang), g, e.api, e.inhalt, std::move(wurzel));
}

}  // namespace korvane::dienste
