// The connect of the SFTP backend: SSH connection under a deadline, the
// server pinned by its key fingerprint before anything of the login is sent,
// login by key file or password, and the "sftp" subsystem.

#include <openssl/evp.h>

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "korvane/plattform/abbruch.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/speicher/laufzeit.hpp"
#include "korvane/text.hpp"
#include "sftp/sftp_intern.hpp"

namespace korvane {

namespace {

// Every key type libssh can sign with, "ssh-rsa" (SHA-1) included for servers
// that name no signature algorithms; libssh picks rsa-sha2-512, then
// rsa-sha2-256 when the server's "server-sig-algs" lists them.
constexpr const char* SCHLUESSELARTEN =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa";

constexpr const char* SCHLUESSELARTEN_OHNE_SHA512 =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-256,ssh-rsa";
constexpr const char* SCHLUESSELARTEN_NUR_SHA1 =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ssh-rsa";

// AES-GCM first: OpenSSL runs it on the processor's AES instructions, several
// times faster than libssh's ChaCha20-Poly1305 on large transfers.
constexpr const char* CHIFFREN =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

// The wire blob of a public key (libssh 0.10 exports it only as Base64).
std::optional<std::string> schluesselblob(ssh_key schluessel) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(schluessel, &b64) != SSH_OK || !b64) return std::nullopt;
  const std::string text(b64);
  ssh_string_free_char(b64);
  std::string blob(3 * (text.size() / 4) + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t laenge = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the fill characters as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && laenge > 0; ++it) --laenge;
  blob.resize(laenge);
  return blob;
}

struct SitzungHalter {
  ssh_session s = nullptr;
  ~SitzungHalter() {
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
  }
  ssh_session loslassen() { return std::exchange(s, nullptr); }
};

struct SchluesselHalter {
  ssh_key k = nullptr;
  ~SchluesselHalter() { ssh_key_free(k); }
};

// libssh asks here for a passphrase it was not given: refused, and noted,
// so an encrypted key without its secret never reaches a terminal prompt.
int passphrase_verweigern(const char*, char*, std::size_t, int, int, void* merker) {
  *static_cast<bool*>(merker) = true;
  return SSH_ERROR;
}

void frist_setzen(ssh_session s, std::chrono::milliseconds frist) {
  long sekunden = static_cast<long>(frist.count() / 1000);
  long mikro = static_cast<long>(frist.count() % 1000) * 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sekunden);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &mikro);
}

// The private key of the key file, decoded with the passphrase when one is
// given; never prompts.
std::expected<ssh_key, Meldung> schluessel_laden(const std::string& pfad, const std::optional<std::string>& passwort) {
  auto inhalt = plattform::datei_lesen(plattform::Pfad(pfad));
  if (!inhalt) return std::unexpected(schluesseldatei_fehler(pfad, inhalt.error().anzeige()));
  if (!text::ist_utf8(*inhalt) || inhalt->find('\0') != std::string::npos)
    return std::unexpected(schluesseldatei_fehler(pfad, "the file is not UTF-8 text"));
  if (inhalt->find("PuTTY-User-Key-File") != std::string::npos)
    return std::unexpected(schluesseldatei_fehler(pfad, "PuTTY key files (.ppk) are not read"));

  const char* passphrase = passwort && !passwort->empty() ? passwort->c_str() : nullptr;
  bool gefragt = false;
  ssh_key schluessel = nullptr;
  const int rc = ssh_pki_import_privkey_base64(inhalt->c_str(), passphrase, passphrase_verweigern, &gefragt, &schluessel);
  if (rc != SSH_OK || !schluessel) {
    ssh_key_free(schluessel);
    std::string details = gefragt ? "the key is protected by a passphrase, and none was given"
                          : passphrase ? "the key cannot be decrypted (wrong passphrase or unknown format)"
                                       : "the key cannot be read (unknown or damaged format)";
    return std::unexpected(schluesseldatei_fehler(pfad, std::move(details)));
  }
  switch (ssh_key_type(schluessel)) {
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_ED25519:
      return schluessel;
    default: {
      const char* art = ssh_key_type_to_char(ssh_key_type(schluessel));
      ssh_key_free(schluessel);
      return std::unexpected(schluesseldatei_fehler(
          pfad, std::string("keys of the type \"") + (art ? art : "?") + "\" cannot be used"));
    }
  }
}

// libssh's own error text. A wait that ran out of time leaves none: then
// the details say so, never an empty text.
Meldung ssh_fehler(ssh_session s, std::chrono::milliseconds frist) {
  const std::string text = ssh_get_error(s);
  return ziel_nicht_erreichbar(text.empty() ? sftp::zeitueberschreitung(frist) : text);
}

// The session's options: nothing of the user's SSH set-up is read, the
// server is reached at the target's address as the target's user.
std::expected<void, Meldung> optionen_setzen(ssh_session s, const SftpZugang& z, const SftpEinstellungen& einstellungen) {
  // No ~/.ssh/config, no known_hosts (the pin is the profile's fingerprint).
  const int nein = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &nein);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // Requests are small packets sent while replies are still coming: without
  // this, Nagle's algorithm holds each one back until the server has
  // acknowledged the previous one.
  const int ja = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &ja);
  const unsigned int port = z.port;
  if (ssh_options_set(s, SSH_OPTIONS_HOST, z.adresse.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, z.benutzer.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, SCHLUESSELARTEN) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, CHIFFREN) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, CHIFFREN) != SSH_OK)
    return std::unexpected(ssh_fehler(s, einstellungen.verbindung));
  return {};
}

// Connect phase (TCP, identification and first key exchange, all under one
// deadline), then the key check, before anything of the login goes out.
// The fingerprint the server showed, or none.
std::expected<std::optional<std::string>, Meldung> verbinden_und_pruefen(ssh_session s, const SftpZugang& z,
                                                                        const SftpEinstellungen& einstellungen) {
  Schluesselpruefer pruefer{z.fingerabdruck, std::make_shared<Fingerabdruckfach>()};
  frist_setzen(s, einstellungen.verbindung);
  const auto beginn = std::chrono::steady_clock::now();
  if (ssh_connect(s) != SSH_OK) {
    const bool abgelaufen = std::chrono::steady_clock::now() - beginn >= einstellungen.verbindung ||
                            std::string_view(ssh_get_error(s)).starts_with("Timeout");
    if (abgelaufen) return std::unexpected(ziel_nicht_erreichbar(sftp::zeitueberschreitung(einstellungen.verbindung)));
    return std::unexpected(ssh_fehler(s, einstellungen.verbindung));
  }

  bool angenommen = false;
  {
    SchluesselHalter schluessel;
    if (ssh_get_server_publickey(s, &schluessel.k) != SSH_OK) return std::unexpected(ssh_fehler(s, einstellungen.verbindung));
    angenommen = serverschluessel_pruefen(pruefer, schluessel.k);
  }
  std::optional<std::string> beobachtet;
  {
    std::lock_guard l(pruefer.fach->sperre);
    beobachtet = pruefer.fach->wert;
  }
  if (!angenommen) {
    if (z.fingerabdruck && beobachtet && *beobachtet != *z.fingerabdruck)
      return std::unexpected(Meldung::neu("fehler.serverschluessel_geaendert")
                                 .mit("fingerabdruck", *beobachtet)
                                 .mit("rechner", z.adresse));
    return std::unexpected(ziel_nicht_erreichbar("the server's key cannot be checked"));
  }
  return beobachtet;
}

// The login by key file or password; it waits at most as long as the
// connect phase could.
std::expected<void, Meldung> anmelden(ssh_session s, const SftpZugang& z, const SftpEinstellungen& einstellungen) {
  int auth = SSH_AUTH_ERROR;
  if (z.schluesseldatei && !text::ist_leer_oder_leerraum(*z.schluesseldatei)) {
    const std::string pfad(text::trimmen(*z.schluesseldatei));
    auto schluessel = schluessel_laden(pfad, z.passwort);
    if (!schluessel) return std::unexpected(schluessel.error());
    SchluesselHalter halter{*schluessel};
    auth = ssh_userauth_publickey(s, nullptr, halter.k);
    // libssh signs an RSA key with the best hash the server's
    // "server-sig-algs" names. OpenSSH names every hash it knows there, also
    // when its PubkeyAcceptedAlgorithms allows fewer: after a refusal the
    // next weaker hash gets its turn.
    if (ssh_key_type(halter.k) == SSH_KEYTYPE_RSA) {
      for (const char* arten : {SCHLUESSELARTEN_OHNE_SHA512, SCHLUESSELARTEN_NUR_SHA1}) {
        if (auth != SSH_AUTH_DENIED) break;
        if (ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, arten) != SSH_OK) break;
        auth = ssh_userauth_publickey(s, nullptr, halter.k);
      }
    }
  } else {
    auth = ssh_userauth_password(s, nullptr, z.passwort ? z.passwort->c_str() : "");
  }
  // A sign-in the server never answers comes back as "again", without an
  // error text of libssh's.
  if (auth == SSH_AUTH_AGAIN)
    return std::unexpected(ziel_nicht_erreichbar(sftp::zeitueberschreitung(einstellungen.verbindung)));
  if (auth == SSH_AUTH_ERROR) return std::unexpected(ssh_fehler(s, einstellungen.verbindung));
  if (auth != SSH_AUTH_SUCCESS)
    return std::unexpected(Meldung::neu("fehler.anmeldung_abgelehnt").mit("benutzer", z.benutzer));
  return {};
}

// The meeting point of a stop and libssh's socket, which libssh makes
// inside the connect: whichever of the two comes second shuts the socket
// down, so a stop at any moment ends the connect's waits.
struct Aufgabefach {
  explicit Aufgabefach(ssh_session sitzung) : s(sitzung) {}
  ssh_session s;
  std::mutex sperre;
  bool aufgegeben = false;

  void herunterfahren() {
    if (const socket_t fd = ssh_get_fd(s); fd != SSH_INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
  }
  // From the stop's thread.
  void aufgeben() {
    std::lock_guard l(sperre);
    aufgegeben = true;
    herunterfahren();
  }
  // From the connect's thread, at each step libssh reports.
  void pruefen() {
    std::lock_guard l(sperre);
    if (aufgegeben) herunterfahren();
  }
};

// Callbacks with nothing set, for a session whose connect is over.
ssh_callbacks ohne_rueckrufe() {
  static ssh_callbacks_struct leer = [] {
    ssh_callbacks_struct c{};
    c.size = sizeof c;
    return c;
  }();
  return &leer;
}

// Takes the connect's callbacks off the session, at the latest when the
// connect's function returns.
class RueckrufeLoesen {
 public:
  explicit RueckrufeLoesen(ssh_session s) : s_(s) {}
  ~RueckrufeLoesen() { jetzt(); }
  RueckrufeLoesen(const RueckrufeLoesen&) = delete;
  RueckrufeLoesen& operator=(const RueckrufeLoesen&) = delete;
  void jetzt() {
    if (s_) ssh_set_callbacks(std::exchange(s_, nullptr), ohne_rueckrufe());
  }

 private:
  ssh_session s_;
};

std::expected<std::shared_ptr<SftpSpeicher>, Meldung> aufbauen(SftpZugang z, const SftpEinstellungen& einstellungen,
                                                               std::stop_token abbruch) {
  SitzungHalter sitzung{ssh_new()};
  ssh_session s = sitzung.s;
  if (!s) return std::unexpected(ziel_nicht_erreichbar("no SSH session can be created"));
  if (auto r = optionen_setzen(s, z, einstellungen); !r) return std::unexpected(std::move(r.error()));
  // An abandoned connect: its socket is shut down, so whatever step waits
  // on the server fails at once. A stop that comes before libssh has made
  // its socket finds none to shut down; libssh reports the step right after
  // making it, before its first wait, and the socket is shut down there.
  if (abbruch.stop_requested()) return std::unexpected(ziel_nicht_erreichbar("the connect was abandoned"));
  Aufgabefach fach(s);
  ssh_callbacks_struct rueckrufe{};
  rueckrufe.size = sizeof rueckrufe;
  rueckrufe.userdata = &fach;
  rueckrufe.connect_status_function = [](void* f, float) { static_cast<Aufgabefach*>(f)->pruefen(); };
  ssh_set_callbacks(s, &rueckrufe);
  // The session outlives this call: it leaves with no pointer to here.
  RueckrufeLoesen loesen(s);
  std::stop_callback abbrechen(abbruch, [&fach] { fach.aufgeben(); });
  auto beobachtet = verbinden_und_pruefen(s, z, einstellungen);
  if (!beobachtet) return std::unexpected(std::move(beobachtet.error()));
  if (auto r = anmelden(s, z, einstellungen); !r) return std::unexpected(std::move(r.error()));

  // The channel and the SFTP handshake: each step waits at most as long as
  // the connect phase could.
  ssh_channel kanal = ssh_channel_new(s);
  if (!kanal) return std::unexpected(ssh_fehler(s, einstellungen.verbindung));
  auto kanal_weg = [&] { ssh_channel_free(kanal); };
  // A request the server never answers comes back as SSH_AGAIN.
  auto schritt_fehler = [&](int rc) {
    auto m = rc == SSH_AGAIN ? ziel_nicht_erreichbar(sftp::zeitueberschreitung(einstellungen.verbindung))
                             : ssh_fehler(s, einstellungen.verbindung);
    kanal_weg();
    return std::unexpected(std::move(m));
  };
  if (const int rc = ssh_channel_open_session(kanal); rc != SSH_OK) return schritt_fehler(rc);
  if (const int rc = ssh_channel_request_subsystem(kanal, "sftp"); rc != SSH_OK) return schritt_fehler(rc);
  auto klient = sftp::Klient::starten(s, kanal, einstellungen.verbindung);
  if (!klient) {
    kanal_weg();
    return std::unexpected(ziel_nicht_erreichbar(klient.error().text));
  }
  // From here on every SFTP request, and every wait of libssh for room to
  // send, ends after the reply limit.
  klient->antwortfrist_setzen(einstellungen.antwort);
  klient->listengrenzen_setzen(einstellungen.liste_eintraege_max, einstellungen.liste_namensbytes_max);
  frist_setzen(s, einstellungen.antwort);
  loesen.jetzt();
  auto verbindung = std::make_shared<SftpVerbindung>(sitzung.loslassen(), kanal, std::move(*klient),
                                                     beobachtet->value_or(""), z.absolut);
  verbindung->wach_halten(einstellungen.wachhalten);
  // Further connections of a run go to the very server seen here.
  z.fingerabdruck = verbindung->beobachteter_fingerabdruck();
  verbindung->zweitzugang_setzen(std::move(z), einstellungen);
  return verbindung;
}

}  // namespace

std::string fingerabdruck_text(std::string_view schluesselblob) {
  return "SHA256:" + text::base64_ohne_fuellung(text::sha256(schluesselblob));
}

bool serverschluessel_pruefen(const Schluesselpruefer& pruefer, ssh_key schluessel) {
  const auto blob = schluesselblob(schluessel);
  if (!blob) return false;
  std::string text = fingerabdruck_text(*blob);
  const bool annehmen = !pruefer.erwartet || *pruefer.erwartet == text;
  std::lock_guard l(pruefer.fach->sperre);
  pruefer.fach->wert = std::move(text);
  return annehmen;
}

Meldung schluesseldatei_fehler(std::string_view pfad, std::string details) {
  return Meldung::neu("fehler.schluesseldatei").mit("pfad", std::string(pfad)).mit("details", std::move(details));
}

std::expected<std::shared_ptr<SftpSpeicher>, Meldung> sftp_verbindung_aufbauen(SftpZugang zugang,
                                                                               const SftpEinstellungen& einstellungen,
                                                                               std::stop_token abbruch) {
  // Without a token of its own the connect answers to the caller's run.
  if (!abbruch.stop_possible()) abbruch = plattform::abbruch_hier();
  return netzwerk_laufzeit().blockierend([&] { return aufbauen(std::move(zugang), einstellungen, abbruch); });
}

Fernspeicher_ptr SftpVerbindung::zweitverbindung(std::stop_token abbruch) {
  if (!zweitzugang_ || beobachteter_fingerabdruck_.empty()) return nullptr;
  auto zweite = sftp_verbindung_aufbauen(*zweitzugang_, zweiteinstellungen_, std::move(abbruch));
  if (!zweite) return nullptr;
  return *zweite;
}

}  // namespace korvane
