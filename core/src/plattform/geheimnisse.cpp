#include "korvane/plattform/geheimnisse.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

// A Secret Service proxy that never shows a prompt. Unlocking a locked
// collection or creating the default one would ask the user through the
// desktop's prompter; a command-line program must not wait for that (there
// may be nobody to answer), so such an operation fails at once instead.
struct KorvaneStillerDienst {
  SecretService parent;
};
struct KorvaneStillerDienstClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(KorvaneStillerDienst, korvane_stiller_dienst, SECRET_TYPE_SERVICE)

namespace {

constexpr const char* OHNE_RUECKFRAGE =
    "The keyring is locked and unlocking it would need an interactive prompt";

GVariant* rueckfrage_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                          GError** fehler) {
  g_set_error_literal(fehler, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, OHNE_RUECKFRAGE);
  return nullptr;
}

void rueckfrage_async(SecretService* selbst, SecretPrompt*, const GVariantType*, GCancellable*,
                      GAsyncReadyCallback fertig, gpointer daten) {
  GTask* aufgabe = g_task_new(selbst, nullptr, fertig, daten);
  g_task_return_new_error(aufgabe, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s", OHNE_RUECKFRAGE);
  g_object_unref(aufgabe);
}

GVariant* rueckfrage_ende(SecretService*, GAsyncResult* ergebnis, GError** fehler) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(ergebnis), fehler));
}

}  // namespace

static void korvane_stiller_dienst_init(KorvaneStillerDienst*) {}

static void korvane_stiller_dienst_class_init(KorvaneStillerDienstClass* klasse) {
  klasse->parent_class.prompt_sync = rueckfrage_sync;
  klasse->parent_class.prompt_async = rueckfrage_async;
  klasse->parent_class.prompt_finish = rueckfrage_ende;
}

namespace korvane::plattform {
namespace {

// The longest any one operation may take (connecting, activating the
// daemon, the call itself). Without prompts nothing legitimate comes close.
constexpr auto FRIST = std::chrono::seconds(10);
constexpr const char* FRIST_TEXT = "The Secret Service did not answer within 10 seconds";

struct GObjektFrei {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct TabelleFrei {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ListeFrei {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct WertFrei {
  void operator()(SecretValue* w) const { secret_value_unref(w); }
};
using Dienst = std::unique_ptr<SecretService, GObjektFrei>;

// Cancels the running operation when it takes longer than FRIST.
class Frist {
 public:
  Frist() : abbruch_(g_cancellable_new()), waechter_([this] { wachen(); }) {}
  ~Frist() {
    {
      std::lock_guard<std::mutex> l(sperre_);
      fertig_ = true;
    }
    signal_.notify_all();
    waechter_.join();
    g_object_unref(abbruch_);
  }
  Frist(const Frist&) = delete;
  Frist& operator=(const Frist&) = delete;

  GCancellable* abbruch() const { return abbruch_; }
  bool abgelaufen() const { return g_cancellable_is_cancelled(abbruch_); }

 private:
  void wachen() {
    std::unique_lock<std::mutex> l(sperre_);
    if (!signal_.wait_for(l, FRIST, [this] { return fertig_; })) g_cancellable_cancel(abbruch_);
  }

  GCancellable* abbruch_;
  std::mutex sperre_;
  std::condition_variable signal_;
  bool fertig_ = false;
  std::thread waechter_;  // last: starts after the members above exist
};

// Errors that mean: there is no usable Secret Service here.
bool unerreichbar(const GError* e) {
  if (e->domain == SECRET_ERROR)
    return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
  if (e->domain == G_DBUS_ERROR) {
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
  if (e->domain == G_IO_ERROR) {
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
GeheimnisFehler fehler_aus(GError* e, bool beim_verbinden, const Frist& frist) {
  GeheimnisFehler f;
  if (frist.abgelaufen() && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    f.nicht_erreichbar = true;
    f.text = FRIST_TEXT;
  } else {
    g_dbus_error_strip_remote_error(e);
    f.nicht_erreichbar = beim_verbinden || unerreichbar(e);
    f.text = e->message ? e->message : "";
  }
  g_error_free(e);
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

void vergessen() {
  if (dienst_gemerkt) g_object_unref(dienst_gemerkt);
  if (bus_gemerkt) g_object_unref(bus_gemerkt);
  dienst_gemerkt = nullptr;
  bus_gemerkt = nullptr;
}

std::expected<Dienst, GeheimnisFehler> dienst_holen(const Frist& frist) {
  std::lock_guard<std::mutex> l(dienst_sperre);
  if (dienst_gemerkt) {
    if (!g_dbus_connection_is_closed(bus_gemerkt))
      return Dienst(static_cast<SecretService*>(g_object_ref(dienst_gemerkt)));
    vergessen();
  }
  if (auto b = bus_vorhanden(); !b) return std::unexpected(std::move(b.error()));

  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, frist.abbruch(), &e);
  if (!bus) return std::unexpected(fehler_aus(e, true, frist));
  // GLib ends the process when the shared session bus goes away; a backup
  // must not die with the keyring daemon.
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  SecretService* dienst = secret_service_open_sync(korvane_stiller_dienst_get_type(), nullptr,
                                                   SECRET_SERVICE_NONE, frist.abbruch(), &e);
  if (!dienst) {
    g_object_unref(bus);
    return std::unexpected(fehler_aus(e, true, frist));
  }
  bus_gemerkt = bus;
  dienst_gemerkt = dienst;
  return Dienst(static_cast<SecretService*>(g_object_ref(dienst)));
}

// D-Bus carries attributes as UTF-8 strings without NUL characters.
bool als_attribut_gueltig(std::string_view text) {
  return g_utf8_validate(text.empty() ? "" : text.data(), static_cast<gssize>(text.size()),
                         nullptr);
}

std::expected<std::unique_ptr<GHashTable, TabelleFrei>, GeheimnisFehler> merkmale(
    std::string_view dienst, std::string_view konto) {
  if (!als_attribut_gueltig(dienst) || !als_attribut_gueltig(konto))
    return std::unexpected(
        GeheimnisFehler{false, "The account is not valid UTF-8 text without NUL characters"});
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strndup(dienst.data(), dienst.size()));
  g_hash_table_insert(t, g_strdup("account"), g_strndup(konto.data(), konto.size()));
  return std::unique_ptr<GHashTable, TabelleFrei>(t);
}

}  // namespace

std::expected<std::optional<std::string>, GeheimnisFehler> geheimnis_lesen(std::string_view dienst,
                                                                           std::string_view konto) {
  auto m = merkmale(dienst, konto);
  if (!m) return std::unexpected(std::move(m.error()));
  Frist frist;
  auto d = dienst_holen(frist);
  if (!d) return std::unexpected(std::move(d.error()));
  GError* e = nullptr;
  std::unique_ptr<SecretValue, WertFrei> wert(
      secret_service_lookup_sync(d->get(), nullptr, m->get(), frist.abbruch(), &e));
  if (e) return std::unexpected(fehler_aus(e, false, frist));
  if (!wert) return std::optional<std::string>();
  gsize laenge = 0;
  const gchar* bytes = secret_value_get(wert.get(), &laenge);
  return std::optional<std::string>(std::string(bytes, laenge));
}

std::expected<void, GeheimnisFehler> geheimnis_speichern(std::string_view dienst,
                                                         std::string_view konto,
                                                         std::string_view bezeichnung,
                                                         std::string_view geheimnis) {
  auto m = merkmale(dienst, konto);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!als_attribut_gueltig(bezeichnung))
    return std::unexpected(GeheimnisFehler{false, "The label is not valid UTF-8 text"});
  const std::string label(bezeichnung);
  Frist frist;
  auto d = dienst_holen(frist);
  if (!d) return std::unexpected(std::move(d.error()));
  std::unique_ptr<SecretValue, WertFrei> wert(
      secret_value_new(geheimnis.data(), static_cast<gssize>(geheimnis.size()), "text/plain"));
  GError* e = nullptr;
  if (!secret_service_store_sync(d->get(), nullptr, m->get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), wert.get(), frist.abbruch(), &e)) {
    if (!e) return std::unexpected(GeheimnisFehler{false, "The item could not be stored"});
    return std::unexpected(fehler_aus(e, false, frist));
  }
  return {};
}

std::expected<void, GeheimnisFehler> geheimnis_loeschen(std::string_view dienst,
                                                        std::string_view konto) {
  auto m = merkmale(dienst, konto);
  if (!m) return std::unexpected(std::move(m.error()));
  Frist frist;
  auto d = dienst_holen(frist);
  if (!d) return std::unexpected(std::move(d.error()));
  // Every matching item, locked ones included: a locked item cannot be
  // deleted without unlocking it, and reporting success while it stays
  // would be wrong.
  GError* e = nullptr;
  GList* gefunden = secret_service_search_sync(d->get(), nullptr, m->get(), SECRET_SEARCH_ALL,
                                               frist.abbruch(), &e);
  if (e) return std::unexpected(fehler_aus(e, false, frist));
  std::unique_ptr<GList, ListeFrei> eintraege(gefunden);
  for (GList* i = gefunden; i; i = i->next) {
    if (secret_item_get_locked(SECRET_ITEM(i->data)))
      return std::unexpected(GeheimnisFehler{true, OHNE_RUECKFRAGE});
  }
  for (GList* i = gefunden; i; i = i->next) {
    if (!secret_item_delete_sync(SECRET_ITEM(i->data), frist.abbruch(), &e) && e)
      return std::unexpected(fehler_aus(e, false, frist));
  }
  return {};
}

}  // namespace korvane::plattform
