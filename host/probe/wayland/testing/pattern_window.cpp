// A native window of known colours for the picture tests: `zelkin-test-pattern TITLE APP_ID` fills
// its window with a magenta band 10 pixels high at the top, red below it down to two fifths of the
// height, and green (left half) and blue (right half) under that. SIGUSR1 turns the green yellow;
// SIGUSR2 swaps it between green and yellow (a change every time, for the benchmarks).
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

namespace {

bool yellow = false;

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  const int band = static_cast<int>(height * 2 / 5);
  cairo_set_source_rgb(cr, 1, 0, 1);
  cairo_rectangle(cr, 0, 0, width, 10);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_rectangle(cr, 0, 10, width, band - 10);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, yellow ? 1 : 0, 1, 0);
  cairo_rectangle(cr, 0, band, static_cast<int>(width / 2), height - band);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_rectangle(cr, static_cast<int>(width / 2), band, width - static_cast<int>(width / 2), height - band);
  cairo_fill(cr);
  return TRUE;
}

gboolean turn_yellow(gpointer area) {
  yellow = true;
  gtk_widget_queue_draw(static_cast<GtkWidget*>(area));
  return G_SOURCE_CONTINUE;
}

gboolean swap_yellow(gpointer area) {
  yellow = !yellow;
  gtk_widget_queue_draw(static_cast<GtkWidget*>(area));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zelkin-test-pattern TITLE APP_ID\n");
    return 1;
  }
  g_set_prgname(argv[2]);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGUSR1, turn_yellow, area);
  g_unix_signal_add(SIGUSR2, swap_yellow, area);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
