#pragma once
// RAII owners for GLib/GObject resources, so module code never frees by hand.
#include <glib-object.h>
#include <glib.h>
#include <memory>
#include <string>

namespace brenzo {

struct GErrorFree {
  void operator()(GError* e) const { if (e) g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GVariantUnref {
  void operator()(GVariant* v) const { if (v) g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GBytesUnref {
  void operator()(GBytes* b) const { if (b) g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Ref-counted GObject holder. adopt() takes an owned reference; retain() adds one.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* p) { GObjectPtr r; r.p_ = p; return r; }
  static GObjectPtr retain(T* p) { GObjectPtr r; r.p_ = p ? static_cast<T*>(g_object_ref(p)) : nullptr; return r; }
  GObjectPtr(const GObjectPtr& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GObjectPtr(GObjectPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  GObjectPtr& operator=(GObjectPtr o) noexcept { std::swap(p_, o.p_); return *this; }
  ~GObjectPtr() { if (p_) g_object_unref(p_); }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

inline std::string error_text(const GError* e) { return e && e->message ? e->message : "unknown error"; }

}  // namespace brenzo
