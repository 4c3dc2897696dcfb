// The browser sign-in on a listener of its own port (the fixed port is used
// by the end-to-end test only): the address, the answers on the loopback
// connection, the state check and the token answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "korvane/anmeldung/anmeldung.hpp"
#include "korvane/dienste/endpunkte.hpp"
#include "korvane/plattform/lauscher.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

const std::string SEITE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>KOR_VANE</title></head><body style=\""
    "font-family:sans-serif;max-width:34rem;margin:4rem auto;padding:0 1rem\"><h1>KOR_VANE</h1>"
    "<p>Die Anmeldung ist abgeschlossen. Sie können dieses Fenster schließen und zu KOR_VANE zurückkehren.</p>"
    "<p>Sign-in is complete. You can close this window and return to KOR_VANE.</p></body></html>";
const std::string KOPF_200 =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 380\r\nConnection: close\r\n\r\n";
const std::string ANTWORT_404 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A client socket to 127.0.0.1:port; every wait has a time-out.
class Klient {
 public:
  explicit Klient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    verbunden_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Klient() { ::close(fd_); }
  bool verbunden() const { return verbunden_; }
  void senden(std::string_view d) { ASSERT_EQ(::send(fd_, d.data(), d.size(), MSG_NOSIGNAL), ssize_t(d.size())); }
  void schreibseite_schliessen() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes (at most 10 s).
  std::string bis_zum_ende() {
    std::string aus;
    const auto ende = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < ende) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) break;
      aus.append(b, static_cast<std::size_t>(n));
    }
    return aus;
  }

 private:
  int fd_ = -1;
  bool verbunden_ = false;
};

std::string anfrage(std::string_view ziel) {
  return "GET " + std::string(ziel) + " HTTP/1.1\r\nHost: localhost:53682\r\nUser-Agent: test\r\n\r\n";
}

std::string antwort_auf(std::uint16_t port, std::string_view bytes) {
  Klient k(port);
  EXPECT_TRUE(k.verbunden());
  k.senden(bytes);
  if (bytes.empty()) k.schreibseite_schliessen();
  return k.bis_zum_ende();
}

std::map<std::string, std::string> parameter_von(const std::string& adresse) {
  std::map<std::string, std::string> p;
  for (auto& [k, v] : anfrage_parameter("GET " + adresse.substr(adresse.find('?')) + " HTTP/1.1")) p[k] = v;
  return p;
}

class Anmeldetest : public ::testing::Test {
 protected:
  void SetUp() override {
    dienste::Endpunkte e;
    e.onedrive = {"https://od.test/common/oauth2/v2.0/authorize", "https://127.0.0.1:1/od-token", "", ""};
    e.google = {"https://konto.test/o/oauth2/v2/auth", "https://127.0.0.1:1/g-token", "", ""};
    e.dropbox = {"https://web.test/oauth2/authorize", "https://127.0.0.1:1/db-token", "", ""};
    e.google_scope = "https://api.test/auth/drive.file";
    dienste::endpunkte_ersetzen(e);
    cloud.onedrive_client_id = "od-app.1";
    cloud.google_client_id = "g-app";
    cloud.google_client_secret = "g-geheim";
    cloud.dropbox_client_id = "db-app";
    cloud.dropbox_client_secret = "db-geheim";
  }

  Anmeldung starten(std::string_view art = "onedrive") {
    auto a = anmeldung_starten_auf(art, cloud, 0);
    EXPECT_TRUE(a.has_value());
    return std::move(*a);
  }

  // Waits in a thread of its own, so the test can play the browser.
  std::future<std::expected<std::string, Meldung>> warten(Anmeldung a, std::chrono::milliseconds frist = 20s) {
    return std::async(std::launch::async, [a = std::move(a), frist, this]() mutable {
      return anmeldung_abwarten(std::move(a), frist, abbruch);
    });
  }

  Cloudzugang cloud;
  std::atomic<bool> abbruch{false};
};

TEST(Anmeldeformate, EncodingChallengeAndQueryPairs) {
  EXPECT_EQ(formular_kodieren("a-Z.9_~ /ä"), "a%2DZ%2E9%5F%7E%20%2F%C3%A4");
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  using Paare = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Paare>> faelle = {
      {"GET /?code=a%2Fb+c&state=x HTTP/1.1", {{"code", "a/b c"}, {"state", "x"}}},
      {"GET /?a&b=&=c&d=1=2 HTTP/1.1", {{"b", ""}, {"", "c"}, {"d", "1=2"}}},
      {"GET  \t/?k%41=%zz%4&e=%ff HTTP/1.1", {{"k%41", "%zz%4"}, {"e", "\xEF\xBF\xBD"}}},
      {"GET /ohne HTTP/1.1", {}},
      {"GET", {}},
      {"", {}},
      {"GET /?a=1?b=2&a=3", {{"a", "1?b=2"}, {"a", "3"}}},
  };
  for (const auto& [zeile, erwartet] : faelle) EXPECT_EQ(anfrage_parameter(zeile), erwartet) << zeile;
}

TEST_F(Anmeldetest, AddressPerServiceWithEncodedIdsStateAndChallenge) {
  struct Fall {
    std::string art, anfang, dienst, zusatz;
    std::optional<std::string> scope;
  };
  const std::vector<Fall> faelle = {
      {"onedrive", "https://od.test/common/oauth2/v2.0/authorize?", "OneDrive", "", "offline_access Files.ReadWrite"},
      {"googledrive", "https://konto.test/o/oauth2/v2/auth?", "Google Drive", "&access_type=offline&prompt=consent",
       "https://api.test/auth/drive.file"},
      {"dropbox", "https://web.test/oauth2/authorize?", "Dropbox", "&token_access_type=offline", std::nullopt},
  };
  for (const auto& f : faelle) {
    Anmeldung a = starten(f.art);
    const std::string& adr = a.adresse();
    EXPECT_TRUE(adr.starts_with(f.anfang)) << adr;
    EXPECT_EQ(a.dienst(), f.dienst);
    const std::regex form(
        "\\?response_type=code&client_id=[A-Za-z0-9%]+&redirect_uri=http%3A%2F%2Flocalhost%3A53682%2F"
        "&state=[0-9a-f]{64}&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256" +
        std::regex_replace(f.zusatz, std::regex("[?&]"), "\\$&") + "(&scope=[A-Za-z0-9%]+)?$");
    EXPECT_TRUE(std::regex_search(adr, form)) << adr;
    auto p = parameter_von(adr);
    EXPECT_EQ(p.count("scope"), f.scope ? 1U : 0U);
    if (f.scope) {
      EXPECT_EQ(p["scope"], *f.scope);
    }
    // Two version-4 UUIDs one after the other.
    const std::string& s = p["state"];
    EXPECT_EQ(s[12], '4');
    EXPECT_EQ(s[44], '4');
    EXPECT_NE(std::string("89ab").find(s[16]), std::string::npos);
    EXPECT_NE(std::string("89ab").find(s[48]), std::string::npos);
  }
  EXPECT_NE(starten().adresse(), starten().adresse());
  EXPECT_NE(starten().adresse().find("client_id=od%2Dapp%2E1&"), std::string::npos);
}

TEST_F(Anmeldetest, StartFailures) {
  auto unbekannt = anmeldung_starten_auf("OneDrive", cloud, 0);
  ASSERT_FALSE(unbekannt);
  EXPECT_EQ(unbekannt.error(), Meldung::neu("fehler.zielart_unbekannt").mit("art", "OneDrive"));
  cloud.dropbox_client_secret = "  ";
  auto ohne = anmeldung_starten_auf("dropbox", cloud, 0);
  ASSERT_FALSE(ohne);
  EXPECT_EQ(ohne.error(), Meldung::neu("fehler.cloud_nicht_eingerichtet").mit("dienst", "Dropbox"));

  // The port is taken by a listener of someone else.
  auto fremd = plattform::Lauscher::loopback(0);
  ASSERT_TRUE(fremd);
  auto belegt = anmeldung_starten_auf("onedrive", cloud, fremd->port());
  ASSERT_FALSE(belegt);
  EXPECT_EQ(belegt.error().schluessel, "fehler.anmeldung");
  EXPECT_EQ(belegt.error().werte.at("details"), "Address already in use (os error 98)");
}

// Requests that are no redirect of this sign-in never end the wait: a page
// icon, a state-only line, garbage, broken escapes, a foreign or missing
// state (answered with the page, then ignored). The redirect with the right
// state and an error ends it with the decoded description.
TEST_F(Anmeldetest, OnlyTheRedirectWithTheRightStateCounts) {
  Anmeldung a = starten();
  const std::uint16_t port = a.port();
  const std::string status = parameter_von(a.adresse())["state"];
  auto ergebnis = warten(std::move(a));

  EXPECT_EQ(antwort_auf(port, anfrage("/favicon.ico")), ANTWORT_404);
  EXPECT_EQ(antwort_auf(port, anfrage("/?state=" + status)), ANTWORT_404);
  EXPECT_EQ(antwort_auf(port, std::string("\x00\xff\xfe\r\n\r\n", 7)), ANTWORT_404);
  EXPECT_EQ(antwort_auf(port, "GET /?code=%&state=%zz%"), KOPF_200 + SEITE);
  EXPECT_EQ(antwort_auf(port, anfrage("/?code=fremd&state=" + std::string(64, 'a'))), KOPF_200 + SEITE);
  EXPECT_EQ(antwort_auf(port, anfrage("/?code=ohne-state")), KOPF_200 + SEITE);
  EXPECT_EQ(antwort_auf(port, anfrage("/?state=" + status.substr(1) + "&code=fast")), KOPF_200 + SEITE);
  // A client that closes without a word gets no answer.
  EXPECT_EQ(antwort_auf(port, ""), "");
  EXPECT_EQ(ergebnis.wait_for(300ms), std::future_status::timeout);

  EXPECT_EQ(antwort_auf(port, anfrage("/?error=access_denied&error_description=Zugriff+verweigert%21+%C3%A4&state=" +
                                      status)),
            KOPF_200 + SEITE);
  ASSERT_EQ(ergebnis.wait_for(5s), std::future_status::ready);
  auto r = ergebnis.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Meldung::neu("fehler.anmeldung").mit("dienst", "OneDrive").mit("details", "Zugriff verweigert! ä"));
}

TEST_F(Anmeldetest, ErrorCodeAloneIsTheDetail) {
  Anmeldung a = starten("googledrive");
  const std::uint16_t port = a.port();
  const std::string status = parameter_von(a.adresse())["state"];
  auto ergebnis = warten(std::move(a));
  antwort_auf(port, anfrage("/?state=" + status + "&error=consent_required"));
  auto r = ergebnis.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Meldung::neu("fehler.anmeldung").mit("dienst", "Google Drive").mit("details", "consent_required"));
}

// A foreign state is not the end: the wait runs to its deadline.
TEST_F(Anmeldetest, ForeignStateRunsIntoTheDeadline) {
  Anmeldung a = starten("dropbox");
  const std::uint16_t port = a.port();
  auto ergebnis = warten(std::move(a), 1s);
  antwort_auf(port, anfrage("/?code=x&state=" + std::string(64, '0')));
  ASSERT_EQ(ergebnis.wait_for(5s), std::future_status::ready);
  auto r = ergebnis.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Meldung::neu("fehler.anmeldung_zeit").mit("dienst", "Dropbox"));
}

// A client that connects and sends nothing holds the wait up for the
// receive time-out (5 s), not for ever; a redirect that waits behind it is
// served afterwards.
TEST_F(Anmeldetest, SilentClientDoesNotBlockTheWait) {
  Anmeldung a = starten();
  const std::uint16_t port = a.port();
  const std::string status = parameter_von(a.adresse())["state"];
  const auto beginn = std::chrono::steady_clock::now();
  auto ergebnis = warten(std::move(a), 20s);
  Klient stumm(port);
  ASSERT_TRUE(stumm.verbunden());
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(antwort_auf(port, anfrage("/?error=spaeter&state=" + status)), KOPF_200 + SEITE);
  ASSERT_EQ(ergebnis.wait_for(10s), std::future_status::ready);
  auto r = ergebnis.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().werte.at("details"), "spaeter");
  EXPECT_LT(std::chrono::steady_clock::now() - beginn, 9s);
  EXPECT_EQ(stumm.bis_zum_ende(), "");  // closed without an answer
}

TEST_F(Anmeldetest, CancelFlagEndsTheWait) {
  Anmeldung a = starten();
  auto ergebnis = warten(std::move(a), 20s);
  std::this_thread::sleep_for(200ms);
  abbruch = true;
  ASSERT_EQ(ergebnis.wait_for(3s), std::future_status::ready);
  auto r = ergebnis.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Meldung::neu("fehler.anmeldung_abgebrochen"));
}

// The code goes to the token endpoint; when that cannot be reached the
// message names the transport failure but never the code.
TEST_F(Anmeldetest, UnreachableTokenEndpoint) {
  Anmeldung a = starten();
  const std::uint16_t port = a.port();
  const std::string status = parameter_von(a.adresse())["state"];
  auto ergebnis = warten(std::move(a));
  EXPECT_EQ(antwort_auf(port, anfrage("/?code=GEHEIMER-CODE-123&state=" + status)), KOPF_200 + SEITE);
  ASSERT_EQ(ergebnis.wait_for(10s), std::future_status::ready);
  auto r = ergebnis.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().schluessel, "fehler.anmeldung");
  const std::string details = r.error().werte.at("details");
  EXPECT_FALSE(details.empty());
  EXPECT_EQ(details.find("GEHEIMER"), std::string::npos) << details;
  EXPECT_EQ(details.find("od-token"), std::string::npos) << details;
}

TEST(Tokenantwort, OnlyASuccessWithARefreshTokenCounts) {
  struct Fall {
    long status;
    std::string koerper;
    std::expected<std::string, std::string> erwartet;
  };
  const auto fehler = [](std::string d) { return std::unexpected(std::move(d)); };
  const std::vector<Fall> faelle = {
      {200, R"({"access_token":"a","refresh_token":"r-1","expires_in":3600})", "r-1"},
      {200, R"({"error":"invalid_grant"})", fehler("invalid_grant")},
      {200, R"({"error":"x","error_description":"Der Code ist abgelaufen."})", fehler("Der Code ist abgelaufen.")},
      {200, R"({"error":{"code":7,"text":"nein"}})", fehler(R"({"code":7,"text":"nein"})")},
      {200, R"({"access_token":"a"})", fehler("refresh_token")},
      {200, R"({"refresh_token":""})", fehler("refresh_token")},
      {200, R"({"refresh_token":42})", fehler("refresh_token")},
      {200, R"(["refresh_token"])", fehler("refresh_token")},
      {200, "<html>", fehler("the answer of the token endpoint is not valid JSON")},
      // An error status is never a token, whatever the body says.
      {400, R"({"refresh_token":"r-2","error":"invalid_request"})", fehler("invalid_request")},
      {500, R"({"refresh_token":"r-3"})", fehler("HTTP 500 Internal Server Error")},
      {502, "Bad gateway", fehler("HTTP 502 Bad Gateway")},
  };
  for (const auto& f : faelle) {
    auto t = dienste::tokenantwort_lesen(f.status, f.koerper, dienste::Tokenanlass::anmeldung);
    if (t) {
      EXPECT_EQ(f.erwartet, t->refresh_token) << f.koerper;
    } else {
      EXPECT_EQ(f.erwartet, std::unexpected(t.error())) << f.koerper;
    }
  }
}

// A refresh answer's expires_in in every form a service writes it: a JSON
// number of any kind or a string holding one; none at all is an hour, more
// than a day a day; what is no positive number makes the answer unusable.
TEST(Tokenantwort, ExpiresInInEveryForm) {
  struct Fall {
    std::string dauer;  // the member's JSON text; empty: none
    std::int64_t sekunden;  // 0: the answer is not valid
  };
  const std::vector<Fall> faelle = {
      {"3600", 3600}, {"3600.0", 3600}, {"3.6e3", 3600}, {"1e30", 86400},
      {"18446744073709551615", 86400}, {"\"3600\"", 3600}, {"\" 3600 \"", 3600}, {"\"1e30\"", 86400},
      {"0.5", 1}, {"", 3600}, {"null", 3600},
      {"0", 0}, {"-5", 0}, {"-0.0", 0}, {"\"-1\"", 0}, {"\"bald\"", 0}, {"\"3600s\"", 0}, {"\"\"", 0},
      {"\"nan\"", 0}, {"\"inf\"", 0}, {"true", 0}, {"[3600]", 0}, {"{}", 0},
      // Beyond double's range: more than a day, or not positive.
      {"1e400", 86400}, {"1E+400", 86400}, {"\"1e400\"", 86400}, {"-1e400", 0}, {"\"-1e400\"", 0},
  };
  for (const auto& f : faelle) {
    std::string koerper = R"({"access_token":"at-x","token_type":"Bearer")";
    if (!f.dauer.empty()) koerper += R"(,"expires_in":)" + f.dauer;
    koerper += "}";
    const auto t = dienste::tokenantwort_lesen(200, koerper, dienste::Tokenanlass::erneuerung);
    if (f.sekunden == 0) {
      ASSERT_FALSE(t) << koerper;
      EXPECT_NE(t.error().find("expires_in"), std::string::npos) << t.error();
    } else {
      ASSERT_TRUE(t) << koerper << ": " << t.error();
      EXPECT_EQ(t->sekunden, f.sekunden) << koerper;
    }
  }
}

// A number beyond double's range is read only where it stands as a number:
// the strings around it stay as they are.
TEST(Tokenantwort, ANumberBeyondRangeLeavesTheStringsAlone) {
  const auto t = dienste::tokenantwort_lesen(
      200, R"({"access_token":"at-1e400\"9e999","token_type":"Bearer","expires_in":1e400,"x":[-2e999]})",
      dienste::Tokenanlass::erneuerung);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->zugriff, "at-1e400\"9e999");
  EXPECT_EQ(t->sekunden, 86400);
}

// Token answers and tokens have a size bound with a message of their own;
// tokens within it are taken.
TEST(Tokenantwort, AnswersAndTokensAreBounded) {
  struct Fall {
    dienste::Tokenanlass anlass;
    std::string zugriff, refresh;
    std::string fehler;  // empty: taken
  };
  using enum dienste::Tokenanlass;
  const std::vector<Fall> faelle = {
      {erneuerung, std::string(1 << 20, 'a'), "", "larger than 256 KiB"},
      {anmeldung, "at", std::string(1 << 20, 'r'), "larger than 256 KiB"},
      {erneuerung, std::string(100 * 1024, 'a'), "", "access_token is longer than 64 KiB"},
      {erneuerung, "at", std::string(100 * 1024, 'r'), "refresh_token is longer than 64 KiB"},
      {anmeldung, "at", std::string(100 * 1024, 'r'), "refresh_token is longer than 64 KiB"},
      {erneuerung, std::string(60 * 1024, 'a'), std::string(60 * 1024, 'r'), ""},
      {anmeldung, "at", std::string(60 * 1024, 'r'), ""},
  };
  for (const Fall& f : faelle) {
    std::string koerper = R"({"access_token":")" + f.zugriff + R"(","token_type":"Bearer","expires_in":3600)";
    if (!f.refresh.empty()) koerper += R"(,"refresh_token":")" + f.refresh + "\"";
    koerper += "}";
    const auto t = dienste::tokenantwort_lesen(200, koerper, f.anlass);
    SCOPED_TRACE(f.fehler + " " + std::to_string(f.zugriff.size()) + "/" + std::to_string(f.refresh.size()));
    if (f.fehler.empty()) {
      ASSERT_TRUE(t) << t.error();
      EXPECT_EQ(t->refresh_token, f.refresh);
    } else {
      ASSERT_FALSE(t);
      EXPECT_NE(t.error().find(f.fehler), std::string::npos) << t.error();
    }
  }
}

// The listener: loopback only, and a port whose last connection is still
// winding down (TIME_WAIT after our close) can be bound again at once.
TEST(Lauscher, LoopbackAndReusableAfterAConnection) {
  auto l = plattform::Lauscher::loopback(0);
  ASSERT_TRUE(l) << l.error().anzeige();
  const std::uint16_t port = l->port();
  {
    Klient k(port);
    ASSERT_TRUE(k.verbunden());
    auto v = l->annehmen();
    ASSERT_TRUE(v && *v);
    ASSERT_TRUE((*v)->senden("hallo"));
    (*v)->schliessen();  // the server side closes first, as after an answer
    EXPECT_EQ(k.bis_zum_ende(), "hallo");
  }
  auto zweiter = plattform::Lauscher::loopback(port);
  EXPECT_FALSE(zweiter) << "a listening socket must keep its port";
  l->schliessen();
  auto wieder = plattform::Lauscher::loopback(port);
  EXPECT_TRUE(wieder) << wieder.error().anzeige();

  ASSERT_TRUE(wieder->nicht_blockierend_setzen());
  auto keine = wieder->annehmen();
  ASSERT_TRUE(keine);
  EXPECT_FALSE(keine->has_value());
}

}  // namespace
}  // namespace korvane
