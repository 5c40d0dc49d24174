// A plain GTK window for the active-window tests: it takes the class and title it is
// given, and prints "focused" on stdout each time it gets the keyboard focus.
// Usage: tracker_window_client CLASS TITLE
#include <gtk/gtk.h>

#include <cstdio>

namespace {

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  std::puts("focused");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "[tracker-window-client] usage: %s CLASS TITLE\n", argv[0]);
    return 2;
  }
  // Both the X11 WM_CLASS and the Wayland app id come from these.
  g_set_prgname(argv[1]);
  gdk_set_program_class(argv[1]);
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[2]);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
