// The main window: a GTK window hosting the WebKit view, the asset scheme, the bridge,
// navigation rules and the automation hook for WebDriver.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>

#include "platform/data_folder.hpp"
#include "platform/glib_ptr.hpp"
#include "shell/address_rule.hpp"
#include "shell/application_impl.hpp"
#include "shell/lean_runtime.hpp"
#include "runtime/runtime.hpp"

namespace brenzo::shell {
namespace {

using bridge::Json;

// The agent's data folder, where the store and the queue live too; not GLib's idea of it, which
// takes a relative XDG_DATA_HOME as it is.
std::string data_dir() { return agent_data_folder().string(); }

// ---- asset scheme -------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  const std::string key = normalize_asset_path(webkit_uri_scheme_request_get_path(request));
  const AssetEntry* entry = impl->ctx.assets ? find_asset(*impl->ctx.assets, key) : nullptr;
  std::optional<std::string> plain;
  if (entry) plain = decode_asset(*entry);

  int status = 200;
  const char* type = "text/plain";
  std::string body;
  if (entry && plain) {
    body = std::move(*plain);
    type = entry->content_type;
  } else {
    status = entry ? 500 : 404;
    body = entry ? "damaged asset" : "not found";
    if (entry) std::fprintf(stderr, "[shell] asset %s could not be decoded\n", key.c_str());
  }

  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : status == 404 ? "Not Found" : "Error");
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  if (status == 200 && std::string(type) == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy(impl->ctx).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- navigation ---------------------------------------------------------

// "scheme://host[:port]" of an absolute address.
std::string origin_of(const std::string& url) { return url.substr(0, url.find('/', url.find("://") + 3)); }

bool under_origin(const std::string& uri, const std::string& start_url) {
  if (uri.rfind(std::string(kOrigin) + "/", 0) == 0) return true;
  // A development build shows the page from the dev server.
  if (start_url.rfind("http", 0) != 0) return false;
  return uri.rfind(origin_of(start_url) + "/", 0) == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && under_origin(uri, impl->start_url)) return FALSE;
  // Our view never leaves our page; a link to the outside opens in the system browser.
  webkit_policy_decision_ignore(decision);
  if (openable_address(uri) && webkit_navigation_action_is_user_gesture(action)) {
    GError* err = nullptr;
    auto context = GObjectPtr<GAppLaunchContext>::adopt(launch_context_for_user_programs());
    if (!g_app_info_launch_default_for_uri(uri.c_str(), context.get(), &err)) {
      std::fprintf(stderr, "[shell] could not open a link in the browser: %s\n", err ? err->message : "?");
      if (err) g_error_free(err);
    }
  }
  return TRUE;
}

// ---- window -------------------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  WindowEvent ev{WindowEventKind::CloseRequested, "main"};
  impl->fire_window_event(ev);
  // A close that goes ahead ends the agent, through the way out rather than at once.
  if (!ev.close_prevented) impl->quit(0);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  WindowEvent ev{WindowEventKind::Destroyed, "main"};
  impl->fire_window_event(ev);
  // The last window is gone, and the page with it: the application ends with the code asked
  // for (0 unless set).
  impl->end_loop();
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  WindowEvent ev{event->in ? WindowEventKind::Focused : WindowEventKind::Unfocused, "main"};
  impl->fire_window_event(ev);
  return FALSE;
}

// The page's window.close() and the web driver's end of session both arrive here: they are
// close requests like any other, so the window-event listeners may keep the window open.
void on_view_close(WebKitWebView*, gpointer data) {
  static_cast<Application::Impl*>(data)->self->request_close("main");
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Application::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->ctx.product_name.c_str());
  webkit_application_info_set_version(info, 0, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

void disable_feature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string(webkit_feature_get_identifier(feature)) == identifier) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

WebKitSettings* lean_settings() {
  // The agent sits beside the user's work all day: switch off what this page never uses.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-page-cache", FALSE, "enable-webgl", FALSE, "enable-media", FALSE, "enable-webaudio", FALSE,
      "enable-media-stream", FALSE, "enable-mediasource", FALSE, "enable-encrypted-media", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-developer-extras", FALSE,
      "enable-dns-prefetching", FALSE, "javascript-can-open-windows-automatically", FALSE, nullptr);
  // The page changes a few small spots a second (the clocks, the pulsing dot). Kept apart, each
  // is repainted alone; merged into one rectangle, the view repaints everything between them.
  disable_feature(settings, "UnifyDamagedRegions");
  // Hidden in the tray the page still keeps the session's clocks and takes the samples. WebKit
  // runs a hidden page's timers less often, and the one-second clock then counted about 20 s
  // of every 33: tracked time was lost for as long as the window stayed in the tray.
  disable_feature(settings, "HiddenPageDOMTimerThrottling");
  return settings;
}

}  // namespace

bool Application::Impl::is_own_content(WebKitWebView* v) const {
  if (!v) return false;
  const char* uri = webkit_web_view_get_uri(v);
  return uri && under_origin(uri, start_url);
}

Result<void> Application::Impl::create_main_window(const WindowSettings& w) {
  // Normally done at start-up, before GTK opens the display; again here for a shell started
  // another way, so the web context never starts without it.
  apply_lean_environment();
  const std::string dir = data_dir();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", (dir + "/webview").c_str(), "base-cache-directory",
      (std::string(g_get_user_cache_dir()) + "/" + ctx.identifier).c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context, kScheme, serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

#ifdef BRENZO_DEV_SERVER
  start_url = ctx.dev_url + "/";
#else
  start_url = std::string(kOrigin) + "/" + w.url;
#endif
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (auto bridge = install_bridge(ucm, origin_of(start_url)); !bridge) {
    g_object_unref(ucm);
    return bridge;
  }

  WebKitSettings* settings = lean_settings();
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", ucm,
                                      "settings", settings, "is-controlled-by-automation",
                                      options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  watch_page();

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, w.title.c_str());
  gtk_window_set_default_size(win, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (w.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, w.resizable);
  gtk_window_set_decorated(win, w.decorations);
  gtk_window_set_deletable(win, w.closable);
  if (ctx.default_icon) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx.default_icon, GDK_COLORSPACE_RGB, TRUE, 8, kDefaultIconSize,
                                               kDefaultIconSize, kDefaultIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_change), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_change), this);

  webkit_web_view_load_uri(view, start_url.c_str());
  if (w.visible) gtk_widget_show_all(window);
  if (w.focus) gtk_window_present(win);
  return {};
}

}  // namespace brenzo::shell
