#include "korvane/plattform/geheimnisse.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

// Types and constants only: every function of libsecret, GIO, GObject and
// GLib is taken from the library loaded at run time (see Bibliothek below),
// so that a run that needs no secret never maps them.
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace korvane::plattform {
namespace {

// libsecret with GIO, GObject and GLib, which it links: loading them is a
// large part of a process's start, so they are loaded by the first operation
// that needs a secret, never at start.
constexpr const char* BIBLIOTHEK = "libsecret-1.so.0";

// Every function used below, taken from the loaded library by name and typed
// by its declaration in the headers.
#define KORVANE_GEHEIMNIS_FUNKTIONEN(X)   \
  X(g_free)                               \
  X(g_strdup)                             \
  X(g_strndup)                            \
  X(g_str_hash)                           \
  X(g_str_equal)                          \
  X(g_utf8_validate)                      \
  X(g_hash_table_new_full)                \
  X(g_hash_table_insert)                  \
  X(g_hash_table_unref)                   \
  X(g_list_free_full)                     \
  X(g_set_error_literal)                  \
  X(g_error_free)                         \
  X(g_io_error_quark)                     \
  X(g_dbus_error_quark)                   \
  X(g_dbus_error_strip_remote_error)      \
  X(g_type_from_name)                     \
  X(g_type_register_static_simple)        \
  X(g_object_ref)                         \
  X(g_object_unref)                       \
  X(g_cancellable_new)                    \
  X(g_cancellable_cancel)                 \
  X(g_cancellable_is_cancelled)           \
  X(g_task_new)                           \
  X(g_task_return_new_error)              \
  X(g_task_propagate_pointer)             \
  X(g_bus_get_sync)                       \
  X(g_dbus_connection_is_closed)          \
  X(g_dbus_connection_set_exit_on_close)  \
  X(secret_error_get_quark)               \
  X(secret_service_get_type)              \
  X(secret_service_open_sync)             \
  X(secret_service_lookup_sync)           \
  X(secret_service_store_sync)            \
  X(secret_service_search_sync)           \
  X(secret_item_get_locked)               \
  X(secret_item_delete_sync)              \
  X(secret_value_new)                     \
  X(secret_value_get)                     \
  X(secret_value_unref)

// Members carry a trailing '_': some of these names are also macros of the
// headers, which would otherwise expand at a call.
struct Bibliothek {
#define KORVANE_ZEIGER(name) decltype(&::name) name##_ = nullptr;
  KORVANE_GEHEIMNIS_FUNKTIONEN(KORVANE_ZEIGER)
#undef KORVANE_ZEIGER
  GType stiller_dienst = 0;
};

// The loaded table, for the callbacks the library calls back into.
std::atomic<const Bibliothek*> aktiv{nullptr};

constexpr const char* OHNE_RUECKFRAGE =
    "The keyring is locked and unlocking it would need an interactive prompt";

// A Secret Service proxy that never shows a prompt. Unlocking a locked
// collection or creating the default one would ask the user through the
// desktop's prompter; a command-line program must not wait for that (there
// may be nobody to answer), so such an operation fails at once instead.
GVariant* rueckfrage_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                          GError** fehler) {
  const Bibliothek& b = *aktiv.load();
  b.g_set_error_literal_(fehler, b.secret_error_get_quark_(), SECRET_ERROR_IS_LOCKED,
                         OHNE_RUECKFRAGE);
  return nullptr;
}

void rueckfrage_async(SecretService* selbst, SecretPrompt*, const GVariantType*, GCancellable*,
                      GAsyncReadyCallback fertig, gpointer daten) {
  const Bibliothek& b = *aktiv.load();
  GTask* aufgabe = b.g_task_new_(selbst, nullptr, fertig, daten);
  b.g_task_return_new_error_(aufgabe, b.secret_error_get_quark_(), SECRET_ERROR_IS_LOCKED, "%s",
                             OHNE_RUECKFRAGE);
  b.g_object_unref_(aufgabe);
}

GVariant* rueckfrage_ende(SecretService*, GAsyncResult* ergebnis, GError** fehler) {
  const Bibliothek& b = *aktiv.load();
  return static_cast<GVariant*>(
      b.g_task_propagate_pointer_(reinterpret_cast<GTask*>(ergebnis), fehler));
}

void stiller_dienst_klasse(gpointer klasse, gpointer) {
  auto* k = static_cast<SecretServiceClass*>(klasse);
  k->prompt_sync = rueckfrage_sync;
  k->prompt_async = rueckfrage_async;
  k->prompt_finish = rueckfrage_ende;
}

struct KorvaneStillerDienst {
  SecretService parent;
};

constexpr const char* STILLER_DIENST = "KorvaneStillerDienst";

// The library is loaded once per process; a failure stays the answer for the
// rest of the process (the library does not appear later).
struct Ladezustand {
  std::mutex sperre;
  std::string datei = BIBLIOTHEK;
  bool versucht = false;
  std::optional<std::string> fehler;  // none: loaded
  Bibliothek bibliothek;
};
Ladezustand& ladezustand() {
  static Ladezustand z;
  return z;
}

std::string dl_fehler(const char* sonst) {
  const char* e = ::dlerror();
  return e ? e : sonst;
}

std::expected<Bibliothek, std::string> laden(const std::string& datei) {
  // Never closed: GObject types cannot be unregistered, and the objects
  // kept below live as long as the process.
  void* h = ::dlopen(datei.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) return std::unexpected(dl_fehler("The library could not be loaded"));
  Bibliothek b;
  (void)::dlerror();
#define KORVANE_AUFLOESEN(name)                                             \
  if (void* p = ::dlsym(h, #name); p)                                       \
    b.name##_ = reinterpret_cast<decltype(b.name##_)>(p);                   \
  else                                                                      \
    return std::unexpected(dl_fehler(#name ": symbol not found"));
  KORVANE_GEHEIMNIS_FUNKTIONEN(KORVANE_AUFLOESEN)
#undef KORVANE_AUFLOESEN

  // The proxy type without prompts; a second load in one process (only
  // tests do that) finds it registered already.
  b.stiller_dienst = b.g_type_from_name_(STILLER_DIENST);
  if (!b.stiller_dienst)
    b.stiller_dienst = b.g_type_register_static_simple_(
        b.secret_service_get_type_(), STILLER_DIENST, sizeof(SecretServiceClass),
        stiller_dienst_klasse, sizeof(KorvaneStillerDienst), nullptr, GTypeFlags{});
  if (!b.stiller_dienst) return std::unexpected(std::string("The proxy type could not be registered"));
  return b;
}

std::expected<const Bibliothek*, GeheimnisFehler> bibliothek() {
  Ladezustand& z = ladezustand();
  std::lock_guard<std::mutex> l(z.sperre);
  if (!z.versucht) {
    z.versucht = true;
    auto b = laden(z.datei);
    if (b) {
      z.bibliothek = *b;
      z.fehler.reset();
      aktiv.store(&z.bibliothek);
    } else {
      z.fehler = std::move(b.error());
    }
  }
  if (z.fehler) return std::unexpected(GeheimnisFehler{true, *z.fehler});
  return &z.bibliothek;
}

// The longest any one operation may take (connecting, activating the
// daemon, the call itself). Without prompts nothing legitimate comes close.
constexpr auto FRIST = std::chrono::seconds(10);
constexpr const char* FRIST_TEXT = "The Secret Service did not answer within 10 seconds";

struct GObjektFrei {
  void operator()(gpointer o) const { aktiv.load()->g_object_unref_(o); }
};
struct TabelleFrei {
  void operator()(GHashTable* t) const { aktiv.load()->g_hash_table_unref_(t); }
};
struct ListeFrei {
  void operator()(GList* l) const {
    const Bibliothek& b = *aktiv.load();
    b.g_list_free_full_(l, b.g_object_unref_);
  }
};
struct WertFrei {
  void operator()(SecretValue* w) const { aktiv.load()->secret_value_unref_(w); }
};
using Dienst = std::unique_ptr<SecretService, GObjektFrei>;

// Cancels the running operation when it takes longer than FRIST.
class Frist {
 public:
  explicit Frist(const Bibliothek& b)
      : b_(b), abbruch_(b.g_cancellable_new_()), waechter_([this] { wachen(); }) {}
  ~Frist() {
    {
      std::lock_guard<std::mutex> l(sperre_);
      fertig_ = true;
    }
    signal_.notify_all();
    waechter_.join();
    b_.g_object_unref_(abbruch_);
  }
  Frist(const Frist&) = delete;
  Frist& operator=(const Frist&) = delete;

  GCancellable* abbruch() const { return abbruch_; }
  bool abgelaufen() const { return b_.g_cancellable_is_cancelled_(abbruch_); }

 private:
  void wachen() {
    std::unique_lock<std::mutex> l(sperre_);
    if (!signal_.wait_for(l, FRIST, [this] { return fertig_; })) b_.g_cancellable_cancel_(abbruch_);
  }

  const Bibliothek& b_;
  GCancellable* abbruch_;
  std::mutex sperre_;
  std::condition_variable signal_;
  bool fertig_ = false;
  std::thread waechter_;  // last: starts after the members above exist
};

// Errors that mean: there is no usable Secret Service here.
bool unerreichbar(const Bibliothek& b, const GError* e) {
  if (e->domain == b.secret_error_get_quark_())
    return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
  if (e->domain == b.g_dbus_error_quark_()) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_IO_ERROR:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        return true;
      default:
        return e->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && e->code <= G_DBUS_ERROR_SPAWN_FAILED;
    }
  }
  if (e->domain == b.g_io_error_quark_()) {
    switch (e->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_CANCELLED:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Consumes `e`.
GeheimnisFehler fehler_aus(const Bibliothek& b, GError* e, bool beim_verbinden, const Frist& frist) {
  GeheimnisFehler f;
  if (frist.abgelaufen() && e->domain == b.g_io_error_quark_() && e->code == G_IO_ERROR_CANCELLED) {
    f.nicht_erreichbar = true;
    f.text = FRIST_TEXT;
  } else {
    b.g_dbus_error_strip_remote_error_(e);
    f.nicht_erreichbar = beim_verbinden || unerreichbar(b, e);
    f.text = e->message ? e->message : "";
  }
  b.g_error_free_(e);
  return f;
}

std::unexpected<GeheimnisFehler> nicht_erreichbar(std::string text) {
  return std::unexpected(GeheimnisFehler{true, std::move(text)});
}

// Whether a session bus can be found without autolaunch: a
// DBUS_SESSION_BUS_ADDRESS that does not ask for it, else the socket "bus"
// in XDG_RUNTIME_DIR (which GLib then finds the same way). Autolaunch would
// start a bus daemon, and through it a keyring daemon wanting a password,
// behind the user's back.
std::expected<void, GeheimnisFehler> bus_vorhanden() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
    if (std::string_view(a).find("autolaunch:") != std::string_view::npos)
      return nicht_erreichbar("D-Bus autolaunch is not used; no session bus");
    return {};
  }
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    const std::string bus = std::string(r) + "/bus";
    struct stat st;
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
      return {};
  }
  return nicht_erreichbar("No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

// The bus connection and the service proxy are set up once per process and
// kept; a connection that was closed meanwhile is replaced.
std::mutex dienst_sperre;
GDBusConnection* bus_gemerkt = nullptr;
SecretService* dienst_gemerkt = nullptr;

void vergessen(const Bibliothek& b) {
  if (dienst_gemerkt) b.g_object_unref_(dienst_gemerkt);
  if (bus_gemerkt) b.g_object_unref_(bus_gemerkt);
  dienst_gemerkt = nullptr;
  bus_gemerkt = nullptr;
}

std::expected<Dienst, GeheimnisFehler> dienst_holen(const Bibliothek& b, const Frist& frist) {
  std::lock_guard<std::mutex> l(dienst_sperre);
  if (dienst_gemerkt) {
    if (!b.g_dbus_connection_is_closed_(bus_gemerkt))
      return Dienst(static_cast<SecretService*>(b.g_object_ref_(dienst_gemerkt)));
    vergessen(b);
  }
  if (auto v = bus_vorhanden(); !v) return std::unexpected(std::move(v.error()));

  GError* e = nullptr;
  GDBusConnection* bus = b.g_bus_get_sync_(G_BUS_TYPE_SESSION, frist.abbruch(), &e);
  if (!bus) return std::unexpected(fehler_aus(b, e, true, frist));
  // GLib ends the process when the shared session bus goes away; a backup
  // must not die with the keyring daemon.
  b.g_dbus_connection_set_exit_on_close_(bus, FALSE);

  SecretService* dienst = b.secret_service_open_sync_(b.stiller_dienst, nullptr, SECRET_SERVICE_NONE,
                                                      frist.abbruch(), &e);
  if (!dienst) {
    b.g_object_unref_(bus);
    return std::unexpected(fehler_aus(b, e, true, frist));
  }
  bus_gemerkt = bus;
  dienst_gemerkt = dienst;
  return Dienst(static_cast<SecretService*>(b.g_object_ref_(dienst)));
}

// D-Bus carries attributes as UTF-8 strings without NUL characters.
bool als_attribut_gueltig(const Bibliothek& b, std::string_view text) {
  return b.g_utf8_validate_(text.empty() ? "" : text.data(), static_cast<gssize>(text.size()),
                            nullptr);
}

std::expected<std::unique_ptr<GHashTable, TabelleFrei>, GeheimnisFehler> merkmale(
    const Bibliothek& b, std::string_view dienst, std::string_view konto) {
  if (!als_attribut_gueltig(b, dienst) || !als_attribut_gueltig(b, konto))
    return std::unexpected(
        GeheimnisFehler{false, "The account is not valid UTF-8 text without NUL characters"});
  GHashTable* t = b.g_hash_table_new_full_(b.g_str_hash_, b.g_str_equal_, b.g_free_, b.g_free_);
  b.g_hash_table_insert_(t, b.g_strdup_("service"), b.g_strndup_(dienst.data(), dienst.size()));
  b.g_hash_table_insert_(t, b.g_strdup_("account"), b.g_strndup_(konto.data(), konto.size()));
  return std::unique_ptr<GHashTable, TabelleFrei>(t);
}

// What every operation on an item starts with: the library, the item's
// attributes, the deadline and the service proxy; then `tun(b, merkmale,
// dienst, frist)`. `vorab(b)` checks the operation's own input once the
// attributes are known, before anything is connected.
template <typename T, typename Vorab, typename Tun>
std::expected<T, GeheimnisFehler> mit_dienst(std::string_view dienst, std::string_view konto, Vorab&& vorab,
                                             Tun&& tun) {
  auto geladen = bibliothek();
  if (!geladen) return std::unexpected(std::move(geladen.error()));
  const Bibliothek& b = **geladen;
  auto m = merkmale(b, dienst, konto);
  if (!m) return std::unexpected(std::move(m.error()));
  if (auto v = vorab(b); !v) return std::unexpected(std::move(v.error()));
  Frist frist(b);
  auto d = dienst_holen(b, frist);
  if (!d) return std::unexpected(std::move(d.error()));
  return tun(b, m->get(), d->get(), frist);
}

std::expected<void, GeheimnisFehler> nichts_vorab(const Bibliothek&) { return {}; }

}  // namespace

std::expected<std::optional<std::string>, GeheimnisFehler> geheimnis_lesen(std::string_view dienst,
                                                                           std::string_view konto) {
  return mit_dienst<std::optional<std::string>>(
      dienst, konto, nichts_vorab,
      [](const Bibliothek& b, GHashTable* m, SecretService* d,
         const Frist& frist) -> std::expected<std::optional<std::string>, GeheimnisFehler> {
        GError* e = nullptr;
        std::unique_ptr<SecretValue, WertFrei> wert(b.secret_service_lookup_sync_(d, nullptr, m, frist.abbruch(), &e));
        if (e) return std::unexpected(fehler_aus(b, e, false, frist));
        if (!wert) return std::optional<std::string>();
        gsize laenge = 0;
        const gchar* bytes = b.secret_value_get_(wert.get(), &laenge);
        return std::optional<std::string>(std::string(bytes, laenge));
      });
}

std::expected<void, GeheimnisFehler> geheimnis_speichern(std::string_view dienst,
                                                         std::string_view konto,
                                                         std::string_view bezeichnung,
                                                         std::string_view geheimnis) {
  const auto label_pruefen = [bezeichnung](const Bibliothek& b) -> std::expected<void, GeheimnisFehler> {
    if (!als_attribut_gueltig(b, bezeichnung))
      return std::unexpected(GeheimnisFehler{false, "The label is not valid UTF-8 text"});
    return {};
  };
  return mit_dienst<void>(
      dienst, konto, label_pruefen,
      [&](const Bibliothek& b, GHashTable* m, SecretService* d,
          const Frist& frist) -> std::expected<void, GeheimnisFehler> {
        const std::string label(bezeichnung);
        std::unique_ptr<SecretValue, WertFrei> wert(
            b.secret_value_new_(geheimnis.data(), static_cast<gssize>(geheimnis.size()), "text/plain"));
        GError* e = nullptr;
        if (!b.secret_service_store_sync_(d, nullptr, m, SECRET_COLLECTION_DEFAULT, label.c_str(), wert.get(),
                                          frist.abbruch(), &e)) {
          if (!e) return std::unexpected(GeheimnisFehler{false, "The item could not be stored"});
          return std::unexpected(fehler_aus(b, e, false, frist));
        }
        return {};
      });
}

std::expected<void, GeheimnisFehler> geheimnis_loeschen(std::string_view dienst,
                                                        std::string_view konto) {
  return mit_dienst<void>(
      dienst, konto, nichts_vorab,
      [](const Bibliothek& b, GHashTable* m, SecretService* d,
         const Frist& frist) -> std::expected<void, GeheimnisFehler> {
        // Every matching item, locked ones included: a locked item cannot be
        // deleted without unlocking it, and reporting success while it stays
        // would be wrong.
        GError* e = nullptr;
        GList* gefunden = b.secret_service_search_sync_(d, nullptr, m, SECRET_SEARCH_ALL, frist.abbruch(), &e);
        if (e) return std::unexpected(fehler_aus(b, e, false, frist));
        std::unique_ptr<GList, ListeFrei> eintraege(gefunden);
        for (GList* i = gefunden; i; i = i->next) {
          if (b.secret_item_get_locked_(static_cast<SecretItem*>(i->data)))
            return std::unexpected(GeheimnisFehler{true, OHNE_RUECKFRAGE});
        }
        for (GList* i = gefunden; i; i = i->next) {
          if (!b.secret_item_delete_sync_(static_cast<SecretItem*>(i->data), frist.abbruch(), &e) && e)
            return std::unexpected(fehler_aus(b, e, false, frist));
        }
        return {};
      });
}

void geheimnisbibliothek_fuer_tests(std::string datei) {
  Ladezustand& z = ladezustand();
  std::lock_guard<std::mutex> l(z.sperre);
  z.datei = std::move(datei);
  z.versucht = false;
}

}  // namespace korvane::plattform
