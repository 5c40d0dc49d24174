// The session's D-Bus path (to close it) is in libsecret's path-based API, marked unstable
// but unchanged for years.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include "token_vault/secret_calls.hpp"

namespace brenzo::token_vault::secret {
namespace {

// After its time is up a cancelled call gets this long to wind down (its D-Bus calls to
// return as cancelled) before it is left behind.
constexpr Millis kWindDown{2'000};
// Ready work handled when an operation ends: finished calls hand back what they hold.
constexpr int kDrainIterations = 1'000;

std::string within(Millis limit) {
  auto s = (limit.count() + 999) / 1000;
  return "within " + std::to_string(s) + (s == 1 ? " second" : " seconds");
}

std::string time_up(Millis limit, Wait wait) {
  if (wait == Wait::Prompt) return "the unlock prompt was not answered " + within(limit);
  return "the Secret Service did not answer " + within(limit);
}

// Runs a _finish function (given where to put its GError), owns what it made and turns
// its error into the failure text.
template <class T, class Finish>
Result<GObjectPtr<T>> made_by(Finish finish) {
  GError* raw = nullptr;
  T* made = finish(&raw);
  GErrorPtr err(raw);
  if (err) {
    if (made) g_object_unref(made);
    return fail(error_text(err.get()));
  }
  return GObjectPtr<T>::adopt(made);
}

template <class Finish>
Result<void> done_by(Finish finish) {
  GError* raw = nullptr;
  gboolean ok = finish(&raw);
  GErrorPtr err(raw);
  if (err || !ok) return fail(error_text(err.get()));
  return {};
}

void close_session(Operation& op, SecretService* service, Millis limit) {
  const gchar* path = secret_service_get_session_dbus_path(service);
  if (!path) return;
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
  std::string name = g_dbus_proxy_get_name(proxy) ? g_dbus_proxy_get_name(proxy) : "";
  std::string session = path;
  auto closed = op.run(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_dbus_connection_call(bus, name.c_str(), session.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, c, cb, d);
      },
      limit, Wait::Service);
  if (!closed) return;  // the service keeps it until the agent leaves the bus; nothing else depends on it
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(bus, closed->get(), &raw));
  GErrorPtr ignored(raw);
}

}  // namespace

// ---- Operation ----

Operation::Operation() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }

Operation::~Operation() {
  // Work that is ready (a finished call's last callbacks) runs now, while the Pending
  // slots still exist; nothing runs on this context afterwards.
  for (int i = 0; i < kDrainIterations && g_main_context_iteration(context_, FALSE); ++i) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void Operation::done(GObject*, GAsyncResult* result, gpointer pending) {
  auto* p = static_cast<Pending*>(pending);
  p->result = GObjectPtr<GAsyncResult>::retain(result);
  p->finished = true;
}

bool Operation::iterate_until_finished(const Pending& p, Millis limit) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, context_);
  while (!p.finished && !expired) g_main_context_iteration(context_, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return p.finished;
}

Result<GObjectPtr<GAsyncResult>> Operation::run(const Start& start, Millis limit, Wait wait) {
  Pending& p = pending_.emplace_back();
  auto cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  start(cancellable.get(), &Operation::done, &p);
  if (iterate_until_finished(p, limit)) return std::move(p.result);
  if (wait == Wait::Prompt) {
    // Left open rather than dismissed: gnome-keyring 42 drops off the bus when a client
    // dismisses an unlock prompt that is still on screen. The person can still answer it,
    // and the unlocked keyring then serves the next operation.
    return fail(time_up(limit, wait));
  }
  g_cancellable_cancel(cancellable.get());
  iterate_until_finished(p, kWindDown);
  return fail(time_up(limit, wait));
}

// ---- Service ----

Result<Service> Service::open(Operation& op, Millis limit) {
  // A proxy of its own (not libsecret's process-wide one). Opening the encrypted session
  // right away is what shows that a Secret Service answers at all.
  auto opened = op.run(
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb, d);
      },
      limit, Wait::Service);
  if (!opened) return fail(opened.error());
  auto service = made_by<SecretService>([&](GError** e) { return secret_service_open_finish(opened->get(), e); });
  if (!service) return fail(service.error());
  return Service(op, std::move(*service), limit);
}

Service::~Service() {
  if (service_) close_session(*op_, service_.get(), limit_);
}

// ---- Calls ----

Result<Items> search_all(Operation& op, const Service& s, GHashTable* attributes, Millis limit) {
  auto searched = op.run(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        // Locked items too, and without unlocking them: the caller decides about a prompt.
        secret_service_search(s.get(), nullptr, attributes, SECRET_SEARCH_ALL, c, cb, d);
      },
      limit, Wait::Service);
  if (!searched) return fail(searched.error());
  GError* raw = nullptr;
  GList* found = secret_service_search_finish(s.get(), searched->get(), &raw);
  GErrorPtr err(raw);
  Items items;
  for (GList* l = found; l; l = l->next) items.push_back(GObjectPtr<SecretItem>::adopt(static_cast<SecretItem*>(l->data)));
  g_list_free(found);
  if (err) return fail(error_text(err.get()));
  return items;
}

Result<size_t> unlock(Operation& op, const Service& s, const std::vector<GDBusProxy*>& objects, Millis limit) {
  GList* list = nullptr;
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) list = g_list_prepend(list, *it);
  auto unlocked = op.run(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_service_unlock(s.get(), list, c, cb, d); },
      limit, Wait::Prompt);
  g_list_free(list);
  if (!unlocked) return fail(unlocked.error());
  GError* raw = nullptr;
  GList* which = nullptr;
  gint count = secret_service_unlock_finish(s.get(), unlocked->get(), &which, &raw);
  g_list_free_full(which, g_object_unref);
  GErrorPtr err(raw);
  if (err) return fail(error_text(err.get()));
  return count > 0 ? static_cast<size_t>(count) : 0;
}

Result<GObjectPtr<SecretCollection>> default_collection(Operation& op, const Service& s, Millis limit) {
  auto found = op.run(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_collection_for_alias(s.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
      },
      limit, Wait::Service);
  if (!found) return fail(found.error());
  return made_by<SecretCollection>([&](GError** e) { return secret_collection_for_alias_finish(found->get(), e); });
}

Result<void> store(Operation& op, const Service& s, GHashTable* attributes, const char* collection, const char* label,
                   SecretValue* value, Millis limit, Wait wait) {
  auto stored = op.run(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_store(s.get(), nullptr, attributes, collection, label, value, c, cb, d);
      },
      limit, wait);
  if (!stored) return fail(stored.error());
  return done_by([&](GError** e) { return secret_service_store_finish(s.get(), stored->get(), e); });
}

Result<void> delete_item(Operation& op, SecretItem* item, Millis limit) {
  auto deleted = op.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_delete(item, c, cb, d); },
                        limit, Wait::Service);
  if (!deleted) return fail(deleted.error());
  return done_by([&](GError** e) { return secret_item_delete_finish(item, deleted->get(), e); });
}

Result<std::string> load_secret(Operation& op, SecretItem* item, Millis limit) {
  auto loaded = op.run(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_load_secret(item, c, cb, d); }, limit,
      Wait::Service);
  if (!loaded) return fail(loaded.error());
  auto ok = done_by([&](GError** e) { return secret_item_load_secret_finish(item, loaded->get(), e); });
  if (!ok) return fail(ok.error());
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return fail("the entry's secret could not be loaded");
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  std::string text(data, len);
  secret_value_unref(value);
  return text;
}

}  // namespace brenzo::token_vault::secret
