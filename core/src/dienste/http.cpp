#include "dienste/http.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <stop_token>

#include <curl/curl.h>
#include <fmt/format.h>

#include "korvane/dienste/dienstformate.hpp"
#include "korvane/plattform/abbruch.hpp"
#include "korvane/plattform/lesen_ab.hpp"
#include "korvane/speicher/laufzeit.hpp"
#include "korvane/text.hpp"

namespace korvane::dienste {

namespace {

// The body of a failed answer is kept only up to here: enough for the
// service's error code and message.
constexpr std::size_t FEHLERKOERPER_MAX = 64 * 1024;

constexpr std::uint64_t KLEINER_KOERPER = 1 << 20;

// What one error text carries of the server's own code and message: every
// file of a run may fail with one, and each goes to every output and log.
constexpr std::size_t SERVERCODE_MAX = 256;
constexpr std::size_t SERVERNACHRICHT_MAX = 2048;

constexpr const char* ABGEBROCHEN = "the run was cancelled";

std::string klein_ascii(std::string_view s) {
  std::string aus(s);
  for (auto& c : aus)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return aus;
}

std::string_view ascii_trimmen(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

const char* statusgrund(long status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

struct Transfer {
  CURL* curl = nullptr;
  const Anfrage* anfrage = nullptr;
  std::uint64_t koerper_max = 0;
  Antwort antwort;
  bool status_bekannt = false;
  bool an_ziel = false;
  std::uint64_t gesendet = 0;
  std::string fehler;  // of the body target or source; ends the transfer
  // A request that moves no file: its time limit.
  bool befristet = false;
  std::chrono::steady_clock::time_point beginn;
  long gesamt_sekunden = 0;
  std::uint64_t bytes_je_sekunde = 1;
  // The run's stop: the transfer ends at the next call of `fortschritt`.
  std::stop_token abbruch;
};

void curl_global() {
  static std::once_flag einmal;
  std::call_once(einmal, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t kopf_empfangen(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
  auto* t = static_cast<Transfer*>(nutzer);
  const std::string_view zeile(daten, groesse * anzahl);
  if (zeile.starts_with("HTTP/")) {
    // A new status line (after "100 Continue" or an interim answer): start over.
    t->antwort.koepfe.clear();
    return zeile.size();
  }
  const auto doppelpunkt = zeile.find(':');
  if (doppelpunkt == std::string_view::npos) return zeile.size();
  t->antwort.koepfe.emplace_back(klein_ascii(ascii_trimmen(zeile.substr(0, doppelpunkt))),
                                 std::string(ascii_trimmen(zeile.substr(doppelpunkt + 1))));
  return zeile.size();
}

size_t koerper_empfangen(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
  auto* t = static_cast<Transfer*>(nutzer);
  const std::string_view stueck(daten, groesse * anzahl);
  if (!t->status_bekannt) {
    // The status decides where the body goes, before its first byte goes anywhere.
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->antwort.status);
    t->status_bekannt = true;
    t->an_ziel = t->anfrage->ziel && t->antwort.erfolg() && t->anfrage->ziel->nimmt(t->antwort.status);
  }
  if (t->an_ziel) {
    if (auto r = t->anfrage->ziel->schreiben(stueck); !r) {
      t->fehler = std::move(r.error());
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    return stueck.size();
  }
  if (!t->antwort.erfolg()) {
    if (t->antwort.koerper.size() < FEHLERKOERPER_MAX) t->antwort.koerper.append(stueck);
    return stueck.size();
  }
  if (t->antwort.koerper.size() + stueck.size() > t->koerper_max) {
    t->fehler = fmt::format("the server's answer is larger than {} bytes, more than one answer may hold here",
                            t->koerper_max);
    return 0;
  }
  t->antwort.koerper.append(stueck);
  return stueck.size();
}

size_t koerper_senden(char* puffer, size_t groesse, size_t anzahl, void* nutzer) {
  auto* t = static_cast<Transfer*>(nutzer);
  const Anfragekoerper& k = *t->anfrage->koerper;
  const std::uint64_t rest = k.groesse() - t->gesendet;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, groesse * anzahl));
  if (n == 0) return 0;
  if (!k.datei) {
    std::memcpy(puffer, k.daten.data() + t->gesendet, n);
    t->gesendet += n;
    return n;
  }
  auto gelesen = plattform::lesen_ab(*k.datei, k.ab + t->gesendet, std::span<char>(puffer, n));
  if (!gelesen) {
    t->fehler = gelesen.error().anzeige();
    return CURL_READFUNC_ABORT;
  }
  if (*gelesen == 0) {
    t->fehler = "the local file became shorter during the upload";
    return CURL_READFUNC_ABORT;
  }
  t->gesendet += *gelesen;
  return *gelesen;
}

// curl calls this at least once a second while a request runs, connecting
// included: a cancelled run's request ends, and a request that moves no
// file ends at its time limit, however slowly the server keeps sending.
int fortschritt(void* nutzer, curl_off_t, curl_off_t empfangen, curl_off_t, curl_off_t gesendet) {
  auto* t = static_cast<Transfer*>(nutzer);
  if (t->abbruch.stop_requested()) {
    t->fehler = ABGEBROCHEN;
    return 1;
  }
  if (!t->befristet) return 0;
  const auto bewegt = static_cast<std::uint64_t>(std::max<curl_off_t>(0, empfangen) + std::max<curl_off_t>(0, gesendet));
  const auto erlaubt = std::chrono::seconds(t->gesamt_sekunden) +
                       std::chrono::milliseconds(bewegt * 1000 / t->bytes_je_sekunde);
  if (std::chrono::steady_clock::now() - t->beginn <= erlaubt) return 0;
  t->fehler = fmt::format("the server took longer than {} s (one more per {} bytes received) for a request "
                          "that moves no file; the request ends there",
                          t->gesamt_sekunden, t->bytes_je_sekunde);
  return 1;
}

// curl rewinds the body when it must send it again (a redirect or an
// authentication round).
int koerper_spulen(void* nutzer, curl_off_t versatz, int herkunft) {
  auto* t = static_cast<Transfer*>(nutzer);
  if (herkunft != SEEK_SET || versatz < 0 || static_cast<std::uint64_t>(versatz) > t->anfrage->koerper->groesse())
    return CURL_SEEKFUNC_CANTSEEK;
  t->gesendet = static_cast<std::uint64_t>(versatz);
  return CURL_SEEKFUNC_OK;
}

// Sleeps for `dauer`; false when `abbruch` stopped first.
bool abwarten(std::chrono::milliseconds dauer, const std::stop_token& abbruch) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  (void)cv.wait_for(l, abbruch, dauer, [] { return false; });
  return !abbruch.stop_requested();
}

}  // namespace

std::optional<std::string_view> Antwort::kopf(std::string_view name) const {
  const std::string gesucht = klein_ascii(name);
  for (const auto& [n, w] : koepfe)
    if (n == gesucht) return std::string_view(w);
  return std::nullopt;
}

std::string status_text(long status, std::string_view code, std::string_view nachricht) {
  std::string aus = fmt::format("HTTP {}", status);
  if (const char* grund = statusgrund(status); *grund) aus += fmt::format(" {}", grund);
  if (!code.empty()) aus += fmt::format(": {}", text::begrenzt(code, SERVERCODE_MAX));
  if (!nachricht.empty()) aus += fmt::format(": {}", text::begrenzt(nachricht, SERVERNACHRICHT_MAX));
  return aus;
}

std::optional<long> retry_after_sekunden(const Antwort& antwort) {
  const auto wert = antwort.kopf("retry-after");
  if (!wert) return std::nullopt;
  long sekunden = 0;
  auto [p, ec] = std::from_chars(wert->data(), wert->data() + wert->size(), sekunden);
  if (ec == std::errc() && p == wert->data() + wert->size()) return std::max(0L, sekunden);
  // More digits than a long holds: longer than any wait.
  if (ec == std::errc::result_out_of_range && p == wert->data() + wert->size() && !wert->starts_with('-'))
    return std::numeric_limits<long>::max();
  if (auto zeit = http_datum_lesen(*wert)) {
    const auto jetzt = std::chrono::system_clock::now().time_since_epoch();
    const auto jetzt_ticks = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(jetzt).count()) *
                                 static_cast<std::int64_t>(plattform::TICKS_PRO_SEKUNDE) +
                             static_cast<std::int64_t>(plattform::TICKS_1601_BIS_1970);
    const auto differenz = static_cast<std::int64_t>(*zeit) - jetzt_ticks;
    return differenz <= 0 ? 0L : static_cast<long>(differenz / static_cast<std::int64_t>(plattform::TICKS_PRO_SEKUNDE));
  }
  return std::nullopt;
}

std::expected<void, std::string> Dateiziel::schreiben(std::string_view stueck) {
  if (puffer_.size() + stueck.size() > PUFFER)
    if (auto r = leeren(); !r) return r;
  if (stueck.size() >= PUFFER) return in_datei(stueck);
  if (puffer_.capacity() < PUFFER) puffer_.reserve(PUFFER);
  puffer_.append(stueck);
  return {};
}

std::expected<void, std::string> Dateiziel::leeren() {
  if (puffer_.empty()) return {};
  auto r = in_datei(puffer_);
  puffer_.clear();
  return r;
}

std::expected<void, std::string> Dateiziel::in_datei(std::string_view daten) {
  if (auto r = datei_.schreiben(daten); !r) return std::unexpected(r.error().anzeige());
  geschrieben_ += daten.size();
  return {};
}

void Geheimnisse::merken(std::string_view geheimnis) {
  if (geheimnis.empty()) return;
  std::lock_guard sperre(mutex_);
  if (std::ranges::find(geheimnisse_, geheimnis) == geheimnisse_.end()) geheimnisse_.emplace_back(geheimnis);
}

void Geheimnisse::merken_basic(std::string_view benutzer, std::string_view passwort) {
  if (passwort.empty()) return;
  merken(passwort);
  merken(fmt::format("{}:{}", benutzer, passwort));
}

std::string Geheimnisse::schwaerzen(std::string text) const {
  std::lock_guard sperre(mutex_);
  return text::schwaerzen(text, geheimnisse_);
}

Httpklient::Httpklient(Httpzugang zugang, Httpgrenzen grenzen, std::shared_ptr<Geheimnisse> geheimnisse)
    : zugang_(std::move(zugang)),
      grenzen_(grenzen),
      geheimnisse_(geheimnisse ? std::move(geheimnisse) : std::make_shared<Geheimnisse>()) {
  curl_global();
  if (!grenzen_.drosselstand) grenzen_.drosselstand = std::make_shared<Drosselstand>();
  if (zugang_.art == Httpzugang::Art::basic) geheimnisse_->merken_basic(zugang_.benutzer, zugang_.passwort);
  if (zugang_.art == Httpzugang::Art::aws_sigv4) geheimnisse_->merken(zugang_.passwort);
}

Httpklient::~Httpklient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

void Httpklient::koerper_max_setzen(std::uint64_t bytes) {
  std::lock_guard sperre(mutex_);
  grenzen_.koerper_max = std::min(grenzen_.koerper_max, bytes);
}

bool Httpklient::drossel_abwarten(const std::stop_token& abbruch) {
  using namespace std::chrono;
  Drosselstand& stand = *grenzen_.drosselstand;
  for (;;) {
    steady_clock::time_point bis;
    {
      std::lock_guard l(stand.sperre);
      bis = stand.bis;
    }
    const auto jetzt = steady_clock::now();
    if (bis <= jetzt) return true;
    // A little later than the others, at random.
    thread_local std::minstd_rand zufall{std::random_device{}()};
    const auto spanne = std::min<milliseconds::rep>(1000, duration_cast<milliseconds>(bis - jetzt).count() / 4);
    const milliseconds streuung(spanne > 0 ? std::uniform_int_distribution<milliseconds::rep>(0, spanne)(zufall) : 0);
    // The wait is on the calling thread: the runtime's threads go on with
    // the other connections' requests meanwhile. Another busy answer
    // meanwhile moves the time on: waited for as well. A cancel ends it.
    if (!abwarten(duration_cast<milliseconds>(bis - jetzt) + streuung, abbruch)) return false;
  }
}

std::expected<Antwort, std::string> Httpklient::senden(const Anfrage& anfrage) {
  const Drosselregel& regel = grenzen_.drossel;
  const std::stop_token abbruch = plattform::abbruch_hier();
  std::chrono::milliseconds gewartet{0};
  for (int versuch = 0;; ++versuch) {
    if (!drossel_abwarten(abbruch)) return std::unexpected(std::string(ABGEBROCHEN));
    auto a = netzwerk_laufzeit().blockierend([&] { return ausfuehren(anfrage); });
    if (!a || (a->status != 429 && a->status != 503)) return a;
    if (versuch >= regel.wiederholungen) {
      a->drosselhinweis = fmt::format("the server stayed busy through {} retries", versuch);
      return a;
    }
    const auto verlangt = retry_after_sekunden(*a);
    std::chrono::milliseconds warten = regel.erste_pause * (1L << std::min(versuch, 5));
    if (verlangt) {
      if (*verlangt > regel.wartezeit_max.count()) {
        a->drosselhinweis =
            fmt::format("the server asks to wait {} s, longer than the {} s waited for", *verlangt, regel.wartezeit_max.count());
        return a;
      }
      warten = std::chrono::seconds(*verlangt);
    }
    if (gewartet + warten > regel.wartezeit_gesamt) {
      a->drosselhinweis = fmt::format("the server stayed busy through {} retries, and a request waits at most {} s",
                                      versuch, regel.wartezeit_gesamt.count());
      return a;
    }
    // Every connection of the backend waits with this one (before the next
    // request, drossel_abwarten).
    {
      Drosselstand& stand = *grenzen_.drosselstand;
      std::lock_guard l(stand.sperre);
      stand.bis = std::max(stand.bis, std::chrono::steady_clock::now() + warten);
    }
    gewartet += warten;
  }
}

namespace {

// What every request sets: the address, TLS always verified, time-outs, no
// redirects, and where the answer goes.
void grundeinstellungen(CURL* curl, const Anfrage& anfrage, const Httpgrenzen& grenzen, const std::string& ca_datei,
                        Transfer& t, char* fehlerpuffer) {
  curl_easy_setopt(curl, CURLOPT_URL, anfrage.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_datei.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_datei.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, grenzen.verbindungszeit_sekunden);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, grenzen.langsam_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, grenzen.langsam_sekunden);
  t.abbruch = plattform::abbruch_hier();
  // A file moves as long as it keeps moving; everything else is small and
  // has a time limit.
  t.befristet = (!anfrage.ziel || anfrage.ziel->befristet()) &&
                !(anfrage.koerper && (anfrage.koerper->datei || anfrage.koerper->groesse() >= KLEINER_KOERPER));
  t.beginn = std::chrono::steady_clock::now();
  t.gesamt_sekunden = grenzen.gesamt_sekunden;
  t.bytes_je_sekunde = std::max<std::uint64_t>(1, grenzen.gesamt_bytes_je_sekunde);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, fortschritt);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The path goes out as the storage path says: curl does not fold "." and
  // ".." pieces into a different item.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, fehlerpuffer);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 262144L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, kopf_empfangen);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, koerper_empfangen);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
}

// curl copies the strings it is given here.
void zugang_einstellen(CURL* curl, const Httpzugang& zugang) {
  switch (zugang.art) {
    case Httpzugang::Art::keiner: break;
    case Httpzugang::Art::basic:
      curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(curl, CURLOPT_USERNAME, zugang.benutzer.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, zugang.passwort.c_str());
      break;
    case Httpzugang::Art::aws_sigv4: {
      const std::string sigv4 = "aws:amz:" + zugang.region + ":s3";
      curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
      curl_easy_setopt(curl, CURLOPT_USERNAME, zugang.benutzer.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, zugang.passwort.c_str());
      break;
    }
  }
}

// A small body on a SigV4 request goes out as curl sends a POST body (with
// the request's own method): curl adds no "Expect" there below 1 MiB. The
// usual way to drop it, an empty "Expect:" header, would be signed by curl
// though not sent, and a server that checks the signed headers against
// those that arrived refuses the request.
bool klein_und_signiert(const Anfrage& anfrage, const Httpzugang& zugang) {
  return zugang.art == Httpzugang::Art::aws_sigv4 && anfrage.koerper && anfrage.koerper->groesse() < KLEINER_KOERPER;
}

// The method, and the body read piece by piece from the request.
void methode_einstellen(CURL* curl, const Anfrage& anfrage, const Httpzugang& zugang, Transfer& t) {
  if (anfrage.methode == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (anfrage.koerper && anfrage.methode == "PUT" && !klein_und_signiert(anfrage, zugang)) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(anfrage.koerper->groesse()));
  } else if (anfrage.koerper) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(anfrage.koerper->groesse()));
    if (anfrage.methode != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, anfrage.methode.c_str());
  } else if (anfrage.methode != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, anfrage.methode.c_str());
  }
  if (anfrage.koerper) {
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, koerper_senden);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, koerper_spulen);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
  }
}

// The request's headers as curl's list; the caller frees it.
curl_slist* kopfliste(const Anfrage& anfrage, const Httpzugang& zugang) {
  curl_slist* koepfe = nullptr;
  bool inhaltsart = false;
  for (const auto& k : anfrage.koepfe) {
    koepfe = curl_slist_append(koepfe, k.c_str());
    inhaltsart = inhaltsart || klein_ascii(k).starts_with("content-type:");
  }
  if (klein_und_signiert(anfrage, zugang)) {
    // In place of the form type curl gives a POST body.
    if (anfrage.methode == "PUT" && !inhaltsart) koepfe = curl_slist_append(koepfe, "Content-Type: application/octet-stream");
  } else if (anfrage.koerper && anfrage.koerper->groesse() < KLEINER_KOERPER) {
    // A small body goes out at once: waiting for "100 Continue" would cost a
    // round trip per file. A large one waits, so a refusal does not cost the upload.
    koepfe = curl_slist_append(koepfe, "Expect:");
  }
  return koepfe;
}

// Whether a request ended because the connection failed under it (reset,
// closed without an answer, cut in mid-answer, no answer in time, no
// connection made), not for anything the server answered or the local side
// did.
bool ist_transportfehler(CURLcode ergebnis) {
  switch (ergebnis) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

// The answer, or the failure of the transfer, of its body target or source.
std::expected<Antwort, std::string> transferergebnis(CURLcode ergebnis, const Anfrage& anfrage, Transfer& t,
                                                     const char* fehlerpuffer) {
  if (!t.fehler.empty()) return std::unexpected(std::move(t.fehler));
  if (ergebnis != CURLE_OK) {
    std::string text = curl_easy_strerror(ergebnis);
    if (fehlerpuffer[0] != '\0' && text != fehlerpuffer) text += fmt::format(" ({})", fehlerpuffer);
    return std::unexpected(text::verlustbehaftet(text));
  }
  if (anfrage.ziel && t.antwort.erfolg() && anfrage.ziel->nimmt(t.antwort.status))
    if (auto r = anfrage.ziel->abschliessen(); !r) return std::unexpected(std::move(r.error()));
  return std::move(t.antwort);
}

}  // namespace

std::expected<Antwort, std::string> Httpklient::ausfuehren(const Anfrage& anfrage) {
  std::lock_guard sperre(mutex_);
  if (!handle_) {
    handle_ = curl_easy_init();
    if (!handle_) return std::unexpected(std::string("curl: the HTTP client could not be set up"));
  }
  CURL* curl = static_cast<CURL*>(handle_);

  Transfer t;
  t.curl = curl;
  t.anfrage = &anfrage;
  t.koerper_max = grenzen_.koerper_max;
  char fehlerpuffer[CURL_ERROR_SIZE] = {};
  grundeinstellungen(curl, anfrage, grenzen_, ca_datei_, t, fehlerpuffer);
  zugang_einstellen(curl, zugang_);
  methode_einstellen(curl, anfrage, zugang_, t);
  curl_slist* koepfe = kopfliste(anfrage, zugang_);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, koepfe);
  if (neu_verbinden_.exchange(false)) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);

  const CURLcode ergebnis = curl_easy_perform(curl);
  if (t.fehler.empty() && ist_transportfehler(ergebnis)) ++transportfehler_;
  if (!t.status_bekannt) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.antwort.status);
  // Several options point into this frame (the transfer, the error buffer,
  // the header list): the reset drops them all before the frame goes. The
  // handle keeps its open connections for the next request.
  curl_easy_reset(curl);
  curl_slist_free_all(koepfe);
  return transferergebnis(ergebnis, anfrage, t, fehlerpuffer);
}

}  // namespace korvane::dienste
