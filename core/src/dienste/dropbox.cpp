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

class Dropboxspeicher final : public Dienstbasis {
 public:
  std::string_view dienst() const override { return "dropbox"; }
  bool auflistung_wie_metadaten() const override { return true; }
  // The service does not tell "A" from "a": both name one item.
  bool gross_klein_gleich() const override { return true; }

  Dropboxspeicher(Oauthzugang zugang, const Dienstgrenzen& g, const Dienstendpunkte& e, std::string wurzel)
      : klient_(std::move(zugang), g, geheimnisse_), g_(g), api_(e.api), inhalt_(e.inhalt), wurzel_(std::move(wurzel)) {
    teil_ = std::max<std::uint64_t>(1, g_.dropbox_teil);
  }

 protected:
  std::expected<void, std::string> pruefen() override {
    auto a = rpc("files/list_folder", {{"path", pfad_von({})}, {"limit", 1}});
    if (a && nicht_gefunden(*a)) return {};
    return erledigt(std::move(a));
  }

  std::expected<std::optional<Fernmetadaten>, std::string> metadaten_lesen(std::string_view pfad) override {
    // The root has no metadata in Dropbox; it always exists.
    if (pfad_von(pfad).empty()) return Fernmetadaten{.groesse = 0, .geaendert = std::nullopt, .ist_ordner = true};
    auto a = rpc("files/get_metadata", {{"path", pfad_von(pfad)}});
    if (a && nicht_gefunden(*a)) return std::nullopt;
    auto j = json_antwort(std::move(a));
    if (!j) return std::unexpected(std::move(j.error()));
    if (json_text(*j, ".tag") == "deleted") return std::nullopt;
    return dropbox_meta(*j);
  }

  std::expected<bool, std::string> ablegen(std::string_view pfad, const Anfragekoerper& koerper,
                                           bool nur_neu) override {
    return hochladen_als(pfad, koerper, nur_neu);
  }

  // Mode "add" without renaming: the service refuses (path/conflict) where
  // an item is at the path.
  bool bedingt_schreibbar() const override { return true; }

  std::expected<void, std::string> laden(std::string_view pfad, Dateiziel& ziel) override {
    return erledigt(inhalt("files/download", {{"path", pfad_von(pfad)}}, Anfragekoerper{}, &ziel));
  }

  std::expected<void, std::string> ordner_erstellen(std::string_view pfad) override {
    // Dropbox creates the missing levels above; a conflict with a folder means it exists.
    if (pfad_von(pfad).empty()) return {};
    auto a = rpc("files/create_folder_v2", {{"path", pfad_von(pfad)}, {"autorename", false}});
    if (a && a->status == 409) {
      const auto j = nlohmann::json::parse(a->koerper, nullptr, false);
      if (json_text(j, "error_summary").starts_with("path/conflict/folder")) return {};
    }
    return erledigt(std::move(a));
  }

  // list_folder, then list_folder/continue with the cursor while has_more.
  std::expected<std::vector<Ferneintrag>, std::string> liste_lesen(std::string_view pfad) override {
    return seitenweise([&](const std::string& cursor) -> std::expected<std::optional<Seite>, std::string> {
      auto a = cursor.empty() ? rpc("files/list_folder", {{"path", pfad_von(pfad)}, {"include_deleted", false}})
                              : rpc("files/list_folder/continue", {{"cursor", cursor}});
      if (a && cursor.empty() && nicht_gefunden(*a)) return std::nullopt;
      auto j = json_antwort(std::move(a));
      if (!j) return std::unexpected(std::move(j.error()));
      Seite seite;
      if (const auto liste = j->find("entries"); liste != j->end() && liste->is_array()) {
        for (const auto& e : *liste) {
          const std::string art = json_text(e, ".tag");
          const std::string name = json_text(e, "name");
          if ((art == "file" || art == "folder") && fernname_zulaessig(name))
            seite.eintraege.push_back(als_eintrag(name, dropbox_meta(e)));
        }
      }
      if (const auto mehr = j->find("has_more"); mehr != j->end() && mehr->is_boolean() && mehr->get<bool>())
        seite.weiter = json_text(*j, "cursor");
      return seite;
    }, listengrenzen(g_));
  }

  Httpklient& httpklient() override { return klient_.http(); }

  std::expected<void, std::string> entfernen(std::string_view pfad, bool) override {
    if (pfad_von(pfad).empty()) return std::unexpected(std::string("the base folder is not deleted"));
    return erledigt(rpc("files/delete_v2", {{"path", pfad_von(pfad)}}));
  }

 private:
  // "/root/a/b", or "" for the root itself (never "/", never a trailing "/").
  std::string pfad_von(std::string_view pfad) const {
    const std::string voll = unter_wurzel(wurzel_, pfad);
    return voll.empty() ? voll : fmt::format("/{}", voll);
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

  nlohmann::json auftrag(std::string_view pfad, bool nur_neu) const {
    return {{"path", pfad_von(pfad)}, {"mode", nur_neu ? "add" : "overwrite"}, {"autorename", false}, {"mute", true}};
  }

  // The upload, in one request or a session by size. An item at the path is
  // replaced, or with `nur_neu` left alone: false when the service refused
  // for it (a file or folder there; a file above is an error).
  std::expected<bool, std::string> hochladen_als(std::string_view pfad, const Anfragekoerper& koerper, bool nur_neu) {
    if (pfad_von(pfad).empty()) return std::unexpected(std::string("a file cannot take the place of the base folder"));
    auto a = koerper.groesse() <= g_.dropbox_einzel_max ? inhalt("files/upload", auftrag(pfad, nur_neu), koerper)
                                                        : in_sitzung(pfad, koerper, nur_neu);
    if (nur_neu && a && a->status == 409) {
      const std::string s = json_text(nlohmann::json::parse(a->koerper, nullptr, false), "error_summary");
      if (s.starts_with("path/conflict/file/") || s.starts_with("path/conflict/folder/")) return false;
    }
    if (auto r = erledigt(std::move(a)); !r) return std::unexpected(std::move(r.error()));
    return true;
  }

  // start with the first chunk, append the middle ones, finish with the last
  // one and the commit; the answer to the finish, or the failing one.
  std::expected<Antwort, std::string> in_sitzung(std::string_view pfad, const Anfragekoerper& koerper, bool nur_neu) {
    const std::uint64_t gesamt = koerper.groesse();
    std::uint64_t ab = std::min(teil_, gesamt);
    auto j = json_antwort(inhalt("files/upload_session/start", {{"close", false}}, teilkoerper(koerper, 0, ab)));
    if (!j) return std::unexpected(std::move(j.error()));
    const std::string sitzung = json_text(*j, "session_id");
    if (sitzung.empty()) return std::unexpected(std::string("the service's upload session holds no id"));
    while (gesamt - ab > teil_) {
      auto a = inhalt("files/upload_session/append_v2",
                      {{"cursor", {{"session_id", sitzung}, {"offset", ab}}}, {"close", false}},
                      teilkoerper(koerper, ab, teil_));
      if (!a || !a->erfolg()) return a;
      ab += teil_;
    }
    return inhalt("files/upload_session/finish",
                  {{"cursor", {{"session_id", sitzung}, {"offset", ab}}}, {"commit", auftrag(pfad, nur_neu)}},
                  teilkoerper(koerper, ab, gesamt - ab));
  }

  Cloudklient klient_;
  Dienstgrenzen g_;
  std::string api_;
  std::string inhalt_;
  std::string wurzel_;
  std::uint64_t teil_;
};

}  // namespace

Fernspeicher_ptr dropbox_speicher(Oauthzugang zugang, const Dienstgrenzen& g, const Dienstendpunkte& e,
                                  std::string wurzel) {
  return std::make_shared<Dropboxspeicher>(std::move(zugang), g, e, std::move(wurzel));
}

}  // namespace korvane::dienste
