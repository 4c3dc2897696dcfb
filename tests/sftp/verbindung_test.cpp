// Connect, server-key check and login against a real OpenSSH sshd.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "korvane/sftp/sftp.hpp"
#include "korvane/speicher/laufzeit.hpp"
#include "stillstand.hpp"
#include "testserver.hpp"

using namespace korvane;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

// A port on 127.0.0.1 that takes TCP connections (the kernel does) and never
// says a word; 0 when it could not be opened.
class StummerServer {
 public:
  StummerServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t laenge = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &laenge) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~StummerServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  StummerServer(const StummerServer&) = delete;
  StummerServer& operator=(const StummerServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

SftpZugang zugang(const Testserver& s) {
  SftpZugang z;
  z.adresse = "127.0.0.1";
  z.port = s.port();
  z.benutzer = testbenutzer();
  z.absolut = true;
  return z;
}

// A login that no silent or stalling test server ever gets to check.
SftpZugang stiller_zugang(std::uint16_t port) {
  SftpZugang z;
  z.adresse = "127.0.0.1";
  z.port = port;
  z.benutzer = "niemand";
  z.passwort = "geheim";
  return z;
}

std::string schluessel_von(const std::expected<std::shared_ptr<SftpSpeicher>, Meldung>& e) {
  return e ? std::string("(verbunden)") : e.error().schluessel;
}

TEST(SftpVerbindung, FingerabdruckWieSshKeygenUndNurExaktGepinnt) {
  SSHD_NOETIG();
  Testserver server("sftp");
  auto z = zugang(server);
  z.passwort = testpasswort();
  auto offen = sftp_verbindung_aufbauen(z);
  ASSERT_TRUE(offen) << meldung_als_json(offen.error()).dump();
  const std::string fp = (*offen)->beobachteter_fingerabdruck();
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_TRUE(fp == server.fingerabdruck("ed25519") || fp == server.fingerabdruck("rsa")) << fp;
  offen->reset();

  // Pinned exactly: accepted.
  z.fingerabdruck = fp;
  EXPECT_TRUE(sftp_verbindung_aufbauen(z));

  // Anything else: refused as a changed key, naming the key seen. The other
  // host key stands for a server set up again.
  std::string klein = fp;
  for (std::size_t i = 7; i < klein.size(); ++i) klein[i] = static_cast<char>(std::tolower(klein[i]));
  const std::string anderer = fp == server.fingerabdruck("rsa") ? server.fingerabdruck("ed25519")
                                                                 : server.fingerabdruck("rsa");
  for (const std::string& falsch : {klein, fp + "=", "sha256:" + fp.substr(7), fp.substr(7), anderer}) {
    SCOPED_TRACE(falsch);
    ASSERT_NE(falsch, fp);
    z.fingerabdruck = falsch;
    auto r = sftp_verbindung_aufbauen(z);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Meldung::neu("fehler.serverschluessel_geaendert")
                             .mit("fingerabdruck", fp)
                             .mit("rechner", "127.0.0.1"));
  }
}

TEST(SftpVerbindung, BeiFalschemSchluesselGehtKeineAnmeldungHinaus) {
  SSHD_NOETIG();
  TempOrdner t;
  const auto schluessel = schluessel_erzeugen(t.pfad(), "id", "ed25519", "");
  Testserver server("sftp", Serveroptionen{}.mit_schluessel(schluessel.string() + ".pub"));
  auto z = zugang(server);
  z.fingerabdruck = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  z.passwort = testpasswort();
  EXPECT_EQ(schluessel_von(sftp_verbindung_aufbauen(z)), "fehler.serverschluessel_geaendert");
  z.schluesseldatei = schluessel.string();
  z.passwort.reset();
  EXPECT_EQ(schluessel_von(sftp_verbindung_aufbauen(z)), "fehler.serverschluessel_geaendert");

  // Only now a login that counts: sshd logs each sign-in request.
  z.fingerabdruck.reset();
  ASSERT_TRUE(sftp_verbindung_aufbauen(z));
  const auto log = server.protokoll();
  EXPECT_EQ(vorkommen(log, "userauth-request for user"), 1u) << log;
  EXPECT_EQ(vorkommen(log, "method password"), 0u) << log;
}

TEST(SftpVerbindung, Schluesseldateien) {
  SSHD_NOETIG();
  TempOrdner t;
  struct Fall {
    std::string name, art, passphrase, format;
  };
  const std::vector<Fall> faelle = {
      {"ed25519", "ed25519", "", ""},          {"ed25519_geheim", "ed25519", "Pass wort", ""},
      {"ecdsa", "ecdsa", "", ""},              {"ecdsa_geheim", "ecdsa", "Pass5", ""},
      {"rsa", "rsa", "", ""},                  {"rsa_pem", "rsa", "", "PEM"},
      {"rsa_pem_geheim", "rsa", "Pass5", "PEM"},  {"rsa_pkcs8", "rsa", "", "PKCS8"},
      {"rsa_pkcs8_geheim", "rsa", "Pass5", "PKCS8"},
  };
  Serveroptionen o;
  std::vector<std::filesystem::path> pfade;
  for (const auto& f : faelle) {
    pfade.push_back(schluessel_erzeugen(t.pfad(), f.name, f.art, f.passphrase, f.format));
    o.schluessel.push_back(pfade.back().string() + ".pub");
  }
  Testserver server("sftp", o);
  for (std::size_t i = 0; i < faelle.size(); ++i) {
    const auto& f = faelle[i];
    SCOPED_TRACE(f.name);
    auto z = zugang(server);
    z.schluesseldatei = "  " + pfade[i].string() + " ";
    if (!f.passphrase.empty()) z.passwort = f.passphrase;
    auto r = sftp_verbindung_aufbauen(z);
    ASSERT_TRUE(r) << r.error().schluessel << " " << meldung_als_json(r.error()).dump();
    EXPECT_TRUE((*r)->verbindung_pruefen());
    if (f.passphrase.empty()) continue;

    // Without its secret, or with a wrong one: the key file's message, and
    // no password is tried in its place.
    const std::vector<std::pair<std::optional<std::string>, std::string>> ohne_richtiges = {
        {std::nullopt, "the key is protected by a passphrase, and none was given"},
        {"falsch", "the key cannot be decrypted (wrong passphrase or unknown format)"}};
    for (const auto& [geheimnis, details] : ohne_richtiges) {
      z.passwort = geheimnis;
      auto falsch = sftp_verbindung_aufbauen(z);
      ASSERT_FALSE(falsch);
      EXPECT_EQ(falsch.error(), schluesseldatei_fehler(pfade[i].string(), details));
    }
  }
  EXPECT_EQ(vorkommen(server.protokoll(), "method password"), 0u);

  // A missing file, a file that is not a key, a PuTTY file.
  auto z = zugang(server);
  datei_schreiben(t / "kein_schluessel", "hallo\n");
  datei_schreiben(t / "putty.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n");
  const std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> unbrauchbar = {
      {t / "fehlt", std::nullopt},  // the file system's own text
      {t / "kein_schluessel", "the key cannot be read (unknown or damaged format)"},
      {t / "putty.ppk", "PuTTY key files (.ppk) are not read"}};
  for (const auto& [pfad, details] : unbrauchbar) {
    z.schluesseldatei = pfad.string();
    auto r = sftp_verbindung_aufbauen(z);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().schluessel, "fehler.schluesseldatei");
    EXPECT_EQ(r.error().werte.at("pfad"), pfad.string());
    if (details) {
      EXPECT_EQ(r.error().werte.at("details"), *details);
    }
  }
}

TEST(SftpVerbindung, RsaMitSha256WennDerServerNurDasNimmt) {
  SSHD_NOETIG();
  TempOrdner t;
  const auto schluessel = schluessel_erzeugen(t.pfad(), "id", "rsa", "");
  Testserver server("sftp", Serveroptionen{}.mit_extra("PubkeyAcceptedAlgorithms rsa-sha2-256").mit_schluessel(schluessel.string() + ".pub"));
  auto z = zugang(server);
  z.schluesseldatei = schluessel.string();
  auto r = sftp_verbindung_aufbauen(z);
  ASSERT_TRUE(r) << meldung_als_json(r.error()).dump() << server.protokoll();
  EXPECT_NE(server.protokoll().find("rsa-sha2-256"), std::string::npos) << server.protokoll();
}

TEST(SftpVerbindung, PasswortUndTeilerfolg) {
  SSHD_NOETIG();
  TempOrdner t;
  const auto schluessel = schluessel_erzeugen(t.pfad(), "id", "ed25519", "");
  {
    Testserver server("sftp", Serveroptionen{}.mit_schluessel(schluessel.string() + ".pub"));
    auto z = zugang(server);
    z.passwort = testpasswort();
    EXPECT_TRUE(sftp_verbindung_aufbauen(z));
    for (const std::optional<std::string>& falsch : {std::optional<std::string>{"falsch"}, std::optional<std::string>{}}) {
      z.passwort = falsch;
      auto r = sftp_verbindung_aufbauen(z);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Meldung::neu("fehler.anmeldung_abgelehnt").mit("benutzer", testbenutzer()));
    }
  }
  // The server wants a second method after the key: not a full login.
  Testserver server("sftp", Serveroptionen{}.mit_extra("AuthenticationMethods publickey,password").mit_schluessel(schluessel.string() + ".pub"));
  auto z = zugang(server);
  z.schluesseldatei = schluessel.string();
  z.passwort = testpasswort();
  auto r = sftp_verbindung_aufbauen(z);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().schluessel, "fehler.anmeldung_abgelehnt");
}

TEST(SftpVerbindung, KeepAliveImLeerlauf) {
  // An idle connection sends keep-alives at its interval (20 s by default,
  // shortened here); sshd logs each global request it gets. The server's
  // replies, answered while idle, leave the SFTP client in step.
  SSHD_NOETIG();
  Testserver server("sftp");
  auto z = zugang(server);
  z.passwort = testpasswort();
  auto r = sftp_verbindung_aufbauen(z, {.wachhalten = 200ms});
  ASSERT_TRUE(r) << meldung_als_json(r.error()).dump();
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(vorkommen(server.protokoll(), "rtype keepalive@openssh.com"), 3u) << server.protokoll();
  EXPECT_TRUE((*r)->verbindung_pruefen());
}

TEST(SftpVerbindung, OhneSftpSubsystem) {
  SSHD_NOETIG();
  Testserver server("sftp", Serveroptionen{}.mit_subsystem(""));
  auto z = zugang(server);
  z.passwort = testpasswort();
  auto r = sftp_verbindung_aufbauen(z);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().schluessel, "fehler.ziel_nicht_erreichbar");
}

TEST(SftpVerbindung, StummerServerLaeuftInDieFrist) {
  const StummerServer stumm;
  ASSERT_NE(stumm.port(), 0);

  SftpZugang z;
  z.adresse = "127.0.0.1";
  z.port = stumm.port();
  z.benutzer = "niemand";
  const auto beginn = std::chrono::steady_clock::now();
  auto r = sftp_verbindung_aufbauen(z, {.verbindung = 700ms, .antwort = 700ms});
  const auto dauer = std::chrono::steady_clock::now() - beginn;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ziel_nicht_erreichbar("timed out after 0.7 s waiting for the server"));
  EXPECT_GE(dauer, 600ms);
  EXPECT_LT(dauer, 10s);
}

TEST(SftpVerbindung, VerstummterServerNachDerSchluesselpruefung) {
  // After the key exchange the server falls silent at each later step of the
  // connect: every one ends at the time limit, and the details say so.
  for (const Halt halt : {Halt::anmeldung, Halt::kanal, Halt::subsystem, Halt::sftp}) {
    SCOPED_TRACE(static_cast<int>(halt));
    Stillstand server(halt);
    const SftpZugang z = stiller_zugang(server.port());
    const auto beginn = std::chrono::steady_clock::now();
    auto r = sftp_verbindung_aufbauen(z, {.verbindung = 1s, .antwort = 1s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ziel_nicht_erreichbar("timed out after 1 s waiting for the server"));
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, 10s);
  }
}

TEST(SftpVerbindung, AufgegebenerVerbindungsaufbauEndetSofort) {
  // A connect that waits on a silent server (at any step) ends at once when
  // it is abandoned, long before its time limit.
  const StummerServer stumm;
  ASSERT_NE(stumm.port(), 0);
  for (const std::optional<Halt> halt :
       {std::optional<Halt>(), std::optional(Halt::anmeldung), std::optional(Halt::kanal), std::optional(Halt::sftp)}) {
    SCOPED_TRACE(halt ? static_cast<int>(*halt) : -1);
    std::optional<Stillstand> server;
    if (halt) server.emplace(*halt);
    const SftpZugang z = stiller_zugang(server ? server->port() : stumm.port());
    std::stop_source abbruch;
    const auto beginn = std::chrono::steady_clock::now();
    std::jthread aufgeben([&] {
      std::this_thread::sleep_for(300ms);
      abbruch.request_stop();
    });
    auto r = sftp_verbindung_aufbauen(z, {.verbindung = 120s, .antwort = 120s}, abbruch.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().schluessel, "fehler.ziel_nicht_erreichbar");
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, 60s);
  }
}

TEST(SftpVerbindung, AbbruchVorDemSocketEndetSofort) {
  // The stop arrives inside the connect, after the check before it and
  // before libssh has made its socket: libssh's first log line of the
  // connect requests it. libssh's log settings belong to a thread, so the
  // connect runs in place on a thread of the runtime, which is set up here.
  const StummerServer stumm;
  ASSERT_NE(stumm.port(), 0);
  static std::stop_source* abbruch = nullptr;
  std::stop_source quelle;
  abbruch = &quelle;
  const SftpZugang z = stiller_zugang(stumm.port());
  const auto beginn = std::chrono::steady_clock::now();
  auto r = netzwerk_laufzeit().blockierend([&] {
    ssh_set_log_callback([](int, const char* funktion, const char*, void*) {
      if (abbruch && std::string_view(funktion) == "ssh_connect") abbruch->request_stop();
    });
    const int stufe_vorher = ssh_get_log_level();
    ssh_set_log_level(SSH_LOG_PROTOCOL);
    auto ergebnis = sftp_verbindung_aufbauen(z, {.verbindung = 20s, .antwort = 20s}, quelle.get_token());
    ssh_set_log_level(stufe_vorher);
    ssh_set_log_callback(nullptr);
    return ergebnis;
  });
  const auto dauer = std::chrono::steady_clock::now() - beginn;
  abbruch = nullptr;
  EXPECT_TRUE(quelle.stop_requested());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().schluessel, "fehler.ziel_nicht_erreichbar");
  EXPECT_LT(dauer, 10s);
}

TEST(SftpVerbindung, NiemandAmPort) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t laenge = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &laenge);
  ::close(s);  // the port was free a moment ago and nobody listens there
  SftpZugang z;
  z.adresse = "127.0.0.1";
  z.port = ntohs(a.sin_port);
  z.benutzer = "niemand";
  z.fingerabdruck = "SHA256:x";
  auto r = sftp_verbindung_aufbauen(z, {.verbindung = 5s, .antwort = 5s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().schluessel, "fehler.ziel_nicht_erreichbar");
  EXPECT_FALSE(r.error().werte.at("details").get<std::string>().starts_with("timed out"));
}

}  // namespace
