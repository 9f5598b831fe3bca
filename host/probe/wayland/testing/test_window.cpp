// A native window for the Wayland tests: `zelkin-test-window TITLE APP_ID` shows one window with
// that title and app id until it is closed or the process is ended. Copies of it under other file
// names stand for different programs.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zelkin-test-window TITLE APP_ID\n");
    return 1;
  }
  // The app id a Wayland compositor sees is GTK's program name.
  g_set_prgname(argv[2]);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
