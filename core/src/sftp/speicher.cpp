// The storage operations of the SFTP backend.

#include <cstring>

#include <fmt/format.h>

#include <libssh/server.h>

#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/teildatei.hpp"
#include "korvane/speicher/laufzeit.hpp"
#include "sftp/sftp_intern.hpp"

namespace korvane {

namespace {

Meldung sftp_fehler(const sftp::Fehler& f) { return datei_fehler(f.text); }

// SFTP version 3 has no status for a full disk: a server that cannot write
// for lack of space (OpenSSH's for ENOSPC and EDQUOT) answers FAILURE, and
// most send no more than that word.
sftp::Fehler schreiben_verweigert(sftp::Fehler f) {
  if (f.ist(sftp::FX_FAILURE))
    f.text = fmt::format("the server refused the write and may be out of space ({})", f.text);
  return f;
}

sftp::Fehler lokal(const plattform::OsFehler& f) {
  return sftp::Fehler{sftp::Fehler::Art::lokal, sftp::FX_FAILURE, f.anzeige()};
}

// The part file beside a server path, named as local part files are: a name
// too long for the suffix is shortened and tagged with a checksum, so the
// part file never passes the server's limit of 255 bytes per name.
std::string teilpfad(std::string_view server) {
  const auto schnitt = server.rfind('/');
  const std::size_t anfang = schnitt == std::string_view::npos ? 0 : schnitt + 1;
  return std::string(server.substr(0, anfang)) + plattform::teildatei_name(server.substr(anfang));
}

template <class T>
void eintrag_fuellen(T& ziel, const sftp::Attribute& a) {
  ziel.groesse = a.groesse.value_or(0);
  if (a.mtime) ziel.geaendert = plattform::Dateizeit{*a.mtime} * plattform::TICKS_PRO_SEKUNDE + plattform::TICKS_1601_BIS_1970;
  ziel.ist_ordner = a.rechte && (*a.rechte & 0xF000) == 0x4000;
}

// What STAT of one path says, as `metadaten` reports it.
Metadatenergebnis metadaten_aus(const sftp::Ergebnis<sftp::Attribute>& attr) {
  if (!attr) {
    if (attr.error().ist(sftp::FX_NO_SUCH_FILE)) return std::nullopt;
    return std::unexpected(sftp_fehler(attr.error()));
  }
  Fernmetadaten m;
  eintrag_fuellen(m, *attr);
  return m;
}

}  // namespace

void bekannte_ordner_vergessen(std::unordered_set<std::string>& ordner, std::string_view pfad) {
  std::erase_if(ordner, [pfad](const std::string& e) {
    return e == pfad || (e.size() > pfad.size() && e.starts_with(pfad) && e[pfad.size()] == '/');
  });
}

SftpVerbindung::SftpVerbindung(ssh_session sitzung, ssh_channel kanal, sftp::Klient klient, std::string fingerabdruck,
                               bool absolut)
    : ssh_sitzung_(sitzung),
      kanal_(kanal),
      sftp_sitzung_(std::move(klient)),
      beobachteter_fingerabdruck_(std::move(fingerabdruck)),
      absolut_(absolut) {}

void SftpVerbindung::wach_halten(std::chrono::milliseconds intervall) {
  if (!wecker_) wecker_ = std::make_unique<Laufzeitwecker>();
  wecker_->stellen(intervall, [schwach = weak_from_this(), intervall] {
    auto selbst = schwach.lock();
    if (!selbst) return;
    {
      // Only while idle: an operation holds the session itself.
      std::unique_lock l(selbst->sitzung_sperre_, std::try_to_lock);
      if (l.owns_lock() && !selbst->sftp_sitzung_.unterbrochen()) {
        ssh_send_keepalive(selbst->ssh_sitzung_);
        ssh_channel_poll_timeout(selbst->kanal_, 0, 0);
      }
    }
    selbst->wach_halten(intervall);
  });
}

SftpVerbindung::~SftpVerbindung() {
  if (wecker_) wecker_->abbrechen();
  // A connection that broke (time-out, lost channel) is not talked to any
  // more: closing it politely could wait on a server that never answers.
  const bool still = sftp_sitzung_.unterbrochen();
  if (!still) {
    ssh_channel_close(kanal_);
  }
  ssh_channel_free(kanal_);
  if (still) ssh_silent_disconnect(ssh_sitzung_);
  else ssh_disconnect(ssh_sitzung_);
  ssh_free(ssh_sitzung_);
}

template <class F>
auto SftpVerbindung::im_netz(F&& arbeit) {
  return netzwerk_laufzeit().blockierend([this, &arbeit] {
    std::lock_guard l(sitzung_sperre_);
    return arbeit();
  });
}

std::string SftpVerbindung::sftp_pfad(std::string_view pfad) const {
  if (absolut_) {
    std::string server;
    server.reserve(pfad.size() + 1);
    server.push_back('/');
    server.append(pfad);
    return server;
  }
  if (pfad.empty()) return ".";
  return std::string(pfad);
}

std::expected<void, Meldung> SftpVerbindung::ordnerpfad_anlegen(std::string_view pfad) {
  std::string bisher;
  std::size_t pos = 0;
  while (pos <= pfad.size()) {
    std::size_t ende = pfad.find('/', pos);
    if (ende == std::string_view::npos) ende = pfad.size();
    const auto stueck = pfad.substr(pos, ende - pos);
    pos = ende + 1;
    if (stueck.empty()) continue;
    if (!bisher.empty()) bisher += '/';
    bisher += stueck;
    {
      std::lock_guard l(ordner_sperre_);
      if (bekannte_ordner_.contains(bisher)) continue;
    }
    const std::string server = sftp_pfad(bisher);
    const auto ist_ordner = [](const sftp::Attribute& a) { return a.rechte && (*a.rechte & 0xF000) == 0x4000; };
    if (auto attr = sftp_sitzung_.stat(server)) {
      if (!ist_ordner(*attr)) return std::unexpected(datei_fehler(server + ": not a folder"));
    } else if (auto neu = sftp_sitzung_.mkdir(server); !neu) {
      // A transfer side by side, on a connection of its own, may have made
      // it since: then it is there as wanted.
      const auto nachher = neu.error().art == sftp::Fehler::Art::status ? sftp_sitzung_.stat(server)
                                                                          : sftp::Ergebnis<sftp::Attribute>(
                                                                                std::unexpected(neu.error()));
      if (!nachher || !ist_ordner(*nachher)) return std::unexpected(sftp_fehler(neu.error()));
    }
    std::lock_guard l(ordner_sperre_);
    bekannte_ordner_.insert(bisher);
  }
  return {};
}

std::expected<void, Meldung> SftpVerbindung::elternordner_anlegen(std::string_view pfad) {
  const auto schnitt = pfad.rfind('/');
  if (schnitt == std::string_view::npos) return {};
  return ordnerpfad_anlegen(pfad.substr(0, schnitt));
}

std::expected<void, Meldung> SftpVerbindung::verbindung_pruefen() {
  return im_netz([&]() -> std::expected<void, Meldung> {
    if (auto r = sftp_sitzung_.realpath("."); !r) return std::unexpected(ziel_nicht_erreichbar(r.error().text));
    return {};
  });
}

// STAT, not LSTAT: a link stands for what it points to, as a local link
// does in the scan.
std::expected<std::optional<Fernmetadaten>, Meldung> SftpVerbindung::metadaten(std::string_view pfad) {
  return im_netz([&] { return metadaten_aus(sftp_sitzung_.stat(sftp_pfad(pfad))); });
}

std::vector<Metadatenergebnis> SftpVerbindung::metadaten_alle(std::span<const std::string> pfade) {
  return im_netz([&] {
    std::vector<std::string> server;
    server.reserve(pfade.size());
    for (const std::string& p : pfade) server.push_back(sftp_pfad(p));
    const auto attribute = sftp_sitzung_.stat_alle(server);
    std::vector<Metadatenergebnis> ergebnisse;
    ergebnisse.reserve(attribute.size());
    for (const auto& a : attribute) ergebnisse.push_back(metadaten_aus(a));
    return ergebnisse;
  });
}

std::expected<bool, Meldung> SftpVerbindung::hochladen_aus(std::string_view pfad, const sftp::Quelle& quelle,
                                                           Schreibart art) {
  if (auto r = elternordner_anlegen(pfad); !r) return std::unexpected(std::move(r.error()));
  const std::string ziel = sftp_pfad(pfad);
  const bool mit_teildatei = art != Schreibart::direkt;
  const std::string geschrieben = mit_teildatei ? teilpfad(ziel) : ziel;

  auto fehlschlag = [&](const sftp::Fehler& f) -> std::expected<bool, Meldung> {
    if (mit_teildatei) (void)sftp_sitzung_.remove(geschrieben);
    return std::unexpected(sftp_fehler(f));
  };

  auto handle = sftp_sitzung_.oeffnen(geschrieben, sftp::FXF_WRITE | sftp::FXF_CREAT | sftp::FXF_TRUNC);
  if (!handle) return fehlschlag(handle.error());
  if (auto r = sftp_sitzung_.hochladen(*handle, quelle); !r) {
    sftp_sitzung_.freigeben(*handle);
    return fehlschlag(schreiben_verweigert(r.error()));
  }
  if (auto r = sftp_sitzung_.schliessen(*handle); !r) return fehlschlag(schreiben_verweigert(r.error()));
  if (!mit_teildatei) return true;

  // Plain RENAME never replaces: refused, and an item is found at the path,
  // the upload did not take place; any other failure stays one.
  if (art == Schreibart::wenn_neu) {
    auto r = sftp_sitzung_.rename(geschrieben, ziel);
    if (r) return true;
    if (r.error().art == sftp::Fehler::Art::status && sftp_sitzung_.lstat(ziel)) {
      (void)sftp_sitzung_.remove(geschrieben);
      return false;
    }
    return fehlschlag(schreiben_verweigert(r.error()));
  }

  // Onto the final name. A server that offers it replaces the old copy in
  // one step; plain RENAME refuses an existing target (OpenSSH answers
  // FAILURE), and only then is the old copy removed first. Any other
  // failure (permission, missing folder, lost connection) keeps the old copy.
  if (sftp_sitzung_.posix_rename()) {
    auto r = sftp_sitzung_.rename_ersetzend(geschrieben, ziel);
    if (!r) return fehlschlag(schreiben_verweigert(r.error()));
    return true;
  }
  auto erst = sftp_sitzung_.rename(geschrieben, ziel);
  if (erst) return true;
  if (!erst.error().ist(sftp::FX_FAILURE)) return fehlschlag(erst.error());
  (void)sftp_sitzung_.remove(ziel);
  if (auto zweit = sftp_sitzung_.rename(geschrieben, ziel); !zweit) {
    // The old copy is gone now: the part file is the only one left, so it stays.
    return std::unexpected(sftp_fehler(schreiben_verweigert(zweit.error())));
  }
  return true;
}

std::expected<bool, Meldung> SftpVerbindung::datei_hochladen(std::string_view pfad, const plattform::Pfad& datei,
                                                            Schreibart art) {
  return im_netz([&]() -> std::expected<bool, Meldung> {
    auto lokal_datei = plattform::Datei::oeffnen(datei, plattform::Datei::Modus::lesen);
    if (!lokal_datei) {
      (void)sftp_sitzung_.remove(teilpfad(sftp_pfad(pfad)));
      return std::unexpected(datei_fehler(lokal_datei.error()));
    }
    const sftp::Quelle quelle = [&](std::span<char> puffer) -> sftp::Ergebnis<std::size_t> {
      auto n = lokal_datei->lesen(puffer);
      if (!n) return std::unexpected(lokal(n.error()));
      return *n;
    };
    return hochladen_aus(pfad, quelle, art);
  });
}

std::expected<void, Meldung> SftpVerbindung::hochladen(std::string_view pfad, const plattform::Pfad& datei) {
  if (auto r = datei_hochladen(pfad, datei, Schreibart::ersetzen); !r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<bool, Meldung> SftpVerbindung::hochladen_wenn_neu(std::string_view pfad, const plattform::Pfad& datei) {
  return datei_hochladen(pfad, datei, Schreibart::wenn_neu);
}

std::expected<void, Meldung> SftpVerbindung::schreiben(std::string_view pfad, std::span<const std::byte> daten) {
  return im_netz([&]() -> std::expected<void, Meldung> {
    std::size_t pos = 0;
    const sftp::Quelle quelle = [&](std::span<char> puffer) -> sftp::Ergebnis<std::size_t> {
      const std::size_t n = std::min(puffer.size(), daten.size() - pos);
      if (n > 0) std::memcpy(puffer.data(), daten.data() + pos, n);
      pos += n;
      return n;
    };
    if (auto r = hochladen_aus(pfad, quelle, Schreibart::direkt); !r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

std::expected<std::uint64_t, Meldung> SftpVerbindung::herunterladen(std::string_view pfad, plattform::Datei& datei) {
  return im_netz([&]() -> std::expected<std::uint64_t, Meldung> {
    auto handle = sftp_sitzung_.oeffnen(sftp_pfad(pfad), sftp::FXF_READ);
    if (!handle) return std::unexpected(sftp_fehler(handle.error()));
    std::uint64_t geschrieben = 0;
    const sftp::Senke senke = [&](std::string_view bytes) -> sftp::Ergebnis<void> {
      if (auto r = datei.schreiben(bytes); !r) return std::unexpected(lokal(r.error()));
      geschrieben += bytes.size();
      return {};
    };
    auto r = sftp_sitzung_.herunterladen(*handle, senke);
    sftp_sitzung_.freigeben(*handle);
    if (!r) return std::unexpected(sftp_fehler(r.error()));
    return geschrieben;
  });
}

std::expected<void, Meldung> SftpVerbindung::ordner_anlegen(std::string_view pfad) {
  return im_netz([&] { return ordnerpfad_anlegen(pfad); });
}

std::expected<std::vector<Ferneintrag>, Meldung> SftpVerbindung::auflisten(std::string_view pfad) {
  return im_netz([&]() -> std::expected<std::vector<Ferneintrag>, Meldung> {
    auto namen = sftp_sitzung_.ordner_lesen(sftp_pfad(pfad));
    if (!namen) {
      if (namen.error().ist(sftp::FX_NO_SUCH_FILE)) return std::vector<Ferneintrag>{};
      return std::unexpected(sftp_fehler(namen.error()));
    }
    std::vector<Ferneintrag> eintraege;
    eintraege.reserve(namen->size());
    for (auto& n : *namen) {
      // A name that cannot be one local name ("", ".", "..", "/" or NUL
      // inside) is never handed on: a restore must not leave its folder.
      if (!fernname_zulaessig(n.name)) continue;
      Ferneintrag e;
      // The name's bytes as they are: a name that is not UTF-8 comes back
      // as the very name it was stored under.
      e.name = std::move(n.name);
      eintrag_fuellen(e, n.attribute);
      eintraege.push_back(std::move(e));
    }
    if (auto r = ordner_bestaetigen(pfad, eintraege); !r) return std::unexpected(r.error());
    eintraege_sortieren(eintraege);
    return eintraege;
  });
}

std::expected<void, Meldung> SftpVerbindung::ordner_bestaetigen(std::string_view pfad,
                                                                std::vector<Ferneintrag>& eintraege) {
  // Some servers describe a link in READDIR by what it points to. A deletion
  // descends into what is listed as a folder, so each folder is confirmed by
  // LSTAT, which describes the link itself: anything LSTAT does not call a
  // folder is listed as what it is, and removed as a link, never followed.
  std::vector<std::size_t> ordner;
  std::vector<std::string> pfade;
  for (std::size_t i = 0; i < eintraege.size(); ++i) {
    if (!eintraege[i].ist_ordner) continue;
    ordner.push_back(i);
    pfade.push_back(sftp_pfad(pfad.empty() ? eintraege[i].name : std::string(pfad) + "/" + eintraege[i].name));
  }
  if (ordner.empty()) return {};
  auto attribute = sftp_sitzung_.lstat_alle(pfade);
  if (!attribute) return std::unexpected(sftp_fehler(attribute.error()));
  std::vector<bool> verschwunden(eintraege.size(), false);
  for (std::size_t j = 0; j < ordner.size(); ++j) {
    Ferneintrag& e = eintraege[ordner[j]];
    const auto& a = (*attribute)[j];
    if (a) {
      eintrag_fuellen(e, *a);
    } else if (a.error().ist(sftp::FX_NO_SUCH_FILE)) {
      verschwunden[ordner[j]] = true;  // gone since the listing
    } else {
      e.ist_ordner = false;  // not confirmed: never descended into
    }
  }
  std::size_t behalten = 0;
  for (std::size_t i = 0; i < eintraege.size(); ++i)
    if (!verschwunden[i]) {
      if (behalten != i) eintraege[behalten] = std::move(eintraege[i]);
      ++behalten;
    }
  eintraege.resize(behalten);
  return {};
}

std::expected<void, Meldung> SftpVerbindung::loeschen(std::string_view pfad, bool ist_ordner) {
  return im_netz([&]() -> std::expected<void, Meldung> {
    const std::string server = sftp_pfad(pfad);
    if (ist_ordner) {
      {
        std::lock_guard l(ordner_sperre_);
        bekannte_ordner_vergessen(bekannte_ordner_, pfad);
      }
      if (auto r = sftp_sitzung_.rmdir(server); !r) return std::unexpected(sftp_fehler(r.error()));
      return {};
    }
    if (auto r = sftp_sitzung_.remove(server); !r) return std::unexpected(sftp_fehler(r.error()));
    return {};
  });
}

}  // namespace korvane
