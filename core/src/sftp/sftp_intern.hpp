#pragma once
// The open SFTP backend: the SSH session, its "sftp" channel and the client
// on it. Built by the connect (verbindung.cpp), operated by speicher.cpp.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <libssh/libssh.h>

#include "korvane/sftp/sftp.hpp"
#include "korvane/speicher/laufzeit.hpp"
#include "sftp/sftp_klient.hpp"

namespace korvane {

// The server fingerprint an attempt observed, shared between the connect
// and its key check.
struct Fingerabdruckfach {
  std::mutex sperre;
  std::optional<std::string> wert;
};
using fingerabdruck_fach = std::shared_ptr<Fingerabdruckfach>;

struct Schluesselpruefer {
  std::optional<std::string> erwartet;  // the pinned fingerprint
  fingerabdruck_fach fach;
};

// Stores the presented key's fingerprint in the slot and says whether it may
// be accepted: nothing pinned, or byte for byte the pinned text.
bool serverschluessel_pruefen(const Schluesselpruefer& pruefer, ssh_key schluessel);

class SftpVerbindung final : public SftpSpeicher, public std::enable_shared_from_this<SftpVerbindung> {
 public:
  SftpVerbindung(ssh_session sitzung, ssh_channel kanal, sftp::Klient klient, std::string fingerabdruck, bool absolut);
  ~SftpVerbindung() override;
  SftpVerbindung(const SftpVerbindung&) = delete;
  SftpVerbindung& operator=(const SftpVerbindung&) = delete;

  const std::string& beobachteter_fingerabdruck() const override { return beobachteter_fingerabdruck_; }

  std::expected<void, Meldung> verbindung_pruefen() override;
  std::expected<std::optional<Fernmetadaten>, Meldung> metadaten(std::string_view pfad) override;
  // STAT of every path with several requests in flight on the one channel.
  std::vector<Metadatenergebnis> metadaten_alle(std::span<const std::string> pfade) override;
  std::expected<void, Meldung> hochladen(std::string_view pfad, const plattform::Pfad& datei) override;
  std::expected<std::uint64_t, Meldung> herunterladen(std::string_view pfad, plattform::Datei& datei) override;
  // Through a part file renamed by plain RENAME, which never replaces an
  // item that is there (SFTP version 3; OpenSSH refuses it with FAILURE).
  std::expected<bool, Meldung> hochladen_wenn_neu(std::string_view pfad, const plattform::Pfad& datei) override;
  bool bedingt_schreibbar() const override { return true; }
  std::expected<void, Meldung> schreiben(std::string_view pfad, std::span<const std::byte> daten) override;
  std::expected<void, Meldung> ordner_anlegen(std::string_view pfad) override;
  std::expected<std::vector<Ferneintrag>, Meldung> auflisten(std::string_view pfad) override;
  std::expected<void, Meldung> loeschen(std::string_view pfad, bool ist_ordner) override;
  // An SFTP name is a byte string: stored, listed and removed as given.
  bool namen_als_bytes() const override { return true; }
  // Where the target's path is absolute, with its leading '/'.
  std::string anzeigepfad(std::string_view pfad) const override {
    return absolut_ ? sftp_pfad(pfad) : std::string(pfad);
  }
  // A new connection with the same login, pinned to the key this one saw.
  Fernspeicher_ptr zweitverbindung(std::stop_token abbruch) override;
  void zweitzugang_setzen(SftpZugang zugang, const SftpEinstellungen& einstellungen) {
    zweitzugang_ = std::move(zugang);
    zweiteinstellungen_ = einstellungen;
  }

  // At the interval (20 s unless the settings say otherwise) while no
  // operation runs: a keep-alive to the server, and whatever the server sent
  // meanwhile (its own keep-alives) is answered.
  void wach_halten(std::chrono::milliseconds intervall);

  // The path the server sees for a path relative to the target's base.
  std::string sftp_pfad(std::string_view pfad) const;

 private:
  template <class F>
  auto im_netz(F&& arbeit);
  std::expected<void, Meldung> ordnerpfad_anlegen(std::string_view pfad);
  std::expected<void, Meldung> elternordner_anlegen(std::string_view pfad);
  // Lists as folders only the entries that LSTAT confirms as folders.
  std::expected<void, Meldung> ordner_bestaetigen(std::string_view pfad, std::vector<Ferneintrag>& eintraege);
  // How an upload reaches its path: written there directly, or through a
  // part file that then replaces what is there, or takes the path only
  // while nothing is there.
  enum class Schreibart : std::uint8_t { direkt, ersetzen, wenn_neu };
  // False when `wenn_neu` found an item at the path (and left it alone).
  std::expected<bool, Meldung> hochladen_aus(std::string_view pfad, const sftp::Quelle& quelle, Schreibart art);
  std::expected<bool, Meldung> datei_hochladen(std::string_view pfad, const plattform::Pfad& datei, Schreibart art);

  std::mutex sitzung_sperre_;  // one thread at a time on the libssh session
  ssh_session ssh_sitzung_;
  ssh_channel kanal_;
  sftp::Klient sftp_sitzung_;
  std::string beobachteter_fingerabdruck_;
  bool absolut_;
  std::optional<SftpZugang> zweitzugang_;
  SftpEinstellungen zweiteinstellungen_;
  std::unique_ptr<Laufzeitwecker> wecker_;  // the keep-alive, once asked for
  std::mutex ordner_sperre_;  // guards bekannte_ordner_ only
  std::unordered_set<std::string> bekannte_ordner_;
};

// Drops `pfad` and every entry below it.
void bekannte_ordner_vergessen(std::unordered_set<std::string>& ordner, std::string_view pfad);

}  // namespace korvane
