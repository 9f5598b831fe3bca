// A native window for the Wayland tests: `zelkin-test-window TITLE APP_ID [--image PNG | --changing]`
// shows one window with that title and app id until it is closed or the process is ended. Copies of
// it under other file names stand for different programs. With --image it shows that picture at its
// top left (an address bar's picture for the OCR tests); with --changing it plays a rising grey
// ramp, 10 levels every 200 ms and wrapping at 250, so that looks a second or more apart differ.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

GdkPixbuf* image = nullptr;
int grey = 0;

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  if (image) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    gdk_cairo_set_source_pixbuf(cr, image, 0, 0);
    cairo_paint(cr);
    return TRUE;
  }
  cairo_set_source_rgb(cr, grey / 255.0, grey / 255.0, grey / 255.0);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  cairo_fill(cr);
  return TRUE;
}

gboolean step(gpointer area) {
  grey = (grey + 10) % 250;
  gtk_widget_queue_draw(static_cast<GtkWidget*>(area));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_image = argc == 5 && std::strcmp(argv[3], "--image") == 0;
  const bool changing = argc == 4 && std::strcmp(argv[3], "--changing") == 0;
  if (argc != 3 && !with_image && !changing) {
    std::fprintf(stderr, "usage: zelkin-test-window TITLE APP_ID [--image PNG | --changing]\n");
    return 1;
  }
  // The app id a Wayland compositor sees is GTK's program name.
  g_set_prgname(argv[2]);
  gtk_init(&argc, &argv);
  if (with_image) {
    GError* error = nullptr;
    image = gdk_pixbuf_new_from_file(argv[4], &error);
    if (!image) {
      std::fprintf(stderr, "zelkin-test-window: %s\n", error->message);
      g_error_free(error);
      return 1;
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
  if (with_image || changing) {
    GtkWidget* area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
    gtk_container_add(GTK_CONTAINER(window), area);
    if (changing) g_timeout_add(200, step, area);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
