#pragma once
// RAII owners for libdbus-1 connections, messages and errors.
#include <dbus/dbus.h>

#include <memory>
#include <string>

namespace brenzo::dbus {

struct ConnectionClose {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
// A private connection: closed and released together.
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

class Error {
 public:
  Error() { dbus_error_init(&e_); }
  ~Error() { dbus_error_free(&e_); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  DBusError* get() { return &e_; }
  bool set() const { return dbus_error_is_set(&e_); }
  bool is(const char* name) const { return dbus_error_has_name(&e_, name); }
  // "name: message", or empty when no error is set.
  std::string text() const { return set() ? std::string(e_.name) + ": " + (e_.message ? e_.message : "") : ""; }

 private:
  DBusError e_;
};

}  // namespace brenzo::dbus
