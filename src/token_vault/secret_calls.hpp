#pragma once
// Bounded libsecret calls for the keychain (private to the token vault).
//
// One keychain operation runs on a main context of its own, pushed on its blocking thread
// for the operation's length. Each libsecret call is started asynchronously on it, and the
// context is iterated until the call answers or its time is up. A call past its time is
// cancelled, given a moment to wind down, and otherwise left behind (an unlock prompt is
// left behind at once, still open): once the operation ends its context is never iterated
// again. So a Secret Service that stalls cannot hold a thread for longer than the limits.
#include <libsecret/secret.h>

#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "platform/glib_ptr.hpp"
#include "platform/result.hpp"

namespace brenzo::token_vault::secret {

using Millis = std::chrono::milliseconds;

// Whose answer is awaited: the Secret Service's, or the person's at an unlock prompt.
enum class Wait { Service, Prompt };

class Operation {
 public:
  Operation();
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Calls start(cancellable, callback, user_data) and answers the GAsyncResult its
  // callback got, or the text of the time running out.
  using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
  Result<GObjectPtr<GAsyncResult>> run(const Start& start, Millis limit, Wait wait);

 private:
  struct Pending {
    bool finished = false;
    GObjectPtr<GAsyncResult> result;
  };
  static void done(GObject* source, GAsyncResult* result, gpointer pending);
  bool iterate_until_finished(const Pending& p, Millis limit);

  GMainContext* context_;
  std::list<Pending> pending_;  // stable addresses: callbacks hold them
};

// A connection to the Secret Service for one operation, with its encrypted session, which
// is closed when the connection goes.
class Service {
 public:
  static Result<Service> open(Operation& op, Millis limit);
  Service(Service&&) noexcept = default;
  Service& operator=(Service&&) = delete;
  ~Service();

  SecretService* get() const { return service_.get(); }

 private:
  Service(Operation& op, GObjectPtr<SecretService> s, Millis limit) : op_(&op), service_(std::move(s)), limit_(limit) {}
  Operation* op_;
  GObjectPtr<SecretService> service_;
  Millis limit_;
};

using Items = std::vector<GObjectPtr<SecretItem>>;

// Failure texts are libsecret's own, or that of the time running out.
Result<Items> search_all(Operation& op, const Service& s, GHashTable* attributes, Millis limit);
// How many of the objects are unlocked afterwards (a refused prompt leaves them locked).
Result<size_t> unlock(Operation& op, const Service& s, const std::vector<GDBusProxy*>& objects, Millis limit);
// The collection behind the alias "default"; none when the alias is not set.
Result<GObjectPtr<SecretCollection>> default_collection(Operation& op, const Service& s, Millis limit);
// `wait` is Prompt where the service may ask the person first (to make a collection).
Result<void> store(Operation& op, const Service& s, GHashTable* attributes, const char* collection,
                   const char* label, SecretValue* value, Millis limit, Wait wait);
Result<void> delete_item(Operation& op, SecretItem* item, Millis limit);
// The item's secret, loaded afresh; fails when there is none to load.
Result<std::string> load_secret(Operation& op, SecretItem* item, Millis limit);

}  // namespace brenzo::token_vault::secret
