// The program with a control socket for the end-to-end tests; never shipped.
// ZELKIN_TEST_UPDATE_ENDPOINT, ZELKIN_TEST_UPDATE_PUBKEY and ZELKIN_TEST_UPDATE_CA point updates at
// the tests' own server, key and certificate; a file test-version one folder above the executable
// gives it another version number.
// ZELKIN_TEST_SOCKET names a Unix socket; each line sent is a JSON request, each answer a JSON line:
//   {"id": 1, "eval": "<async function body>"}  -> {"id": 1, "ok": true, "value": <JSON of the result>}
//   {"id": 2, "snapshot": "/path/file.png"}      -> {"id": 2, "ok": true}
// ZELKIN_TEST_READING_DELAY_MS makes the computer and window_top readings that much slower.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/linux/app.hpp"
#include "shell/linux/main_window.hpp"

namespace {

using json = nlohmann::ordered_json;

struct Connection {
  GSocketConnection* socket;
  GDataInputStream* in;
  GOutputStream* out;
  WebKitWebView* view;
};

void send(Connection* c, const json& answer) {
  std::string line = answer.dump() + "\n";
  g_output_stream_write_all(c->out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

void read_next(Connection* c);

struct Call {
  Connection* c;
  json id;
  std::string path;
};

void on_eval(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  json answer = {{"id", call->id}};
  if (!value) {
    answer["ok"] = false;
    answer["error"] = error ? error->message : "evaluation failed";
    g_clear_error(&error);
  } else {
    answer["ok"] = true;
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    answer["value"] = text ? json::parse(text, nullptr, false) : json(nullptr);
    g_free(text);
    g_object_unref(value);
  }
  send(call->c, answer);
  delete call;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  json answer = {{"id", call->id}};
  if (!surface) {
    answer["ok"] = false;
    answer["error"] = error ? error->message : "snapshot failed";
    g_clear_error(&error);
  } else {
    answer["ok"] = cairo_surface_write_to_png(surface, call->path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
  }
  send(call->c, answer);
  delete call;
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  if (!line) {
    g_object_unref(c->in);
    g_object_unref(c->socket);
    delete c;
    return;
  }
  json request = json::parse(line, nullptr, false);
  g_free(line);
  json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
  if (request.is_object() && request.contains("eval") && request["eval"].is_string()) {
    std::string body = request["eval"];
    webkit_web_view_call_async_javascript_function(c->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_eval, new Call{c, id, {}});
  } else if (request.is_object() && request.contains("snapshot") && request["snapshot"].is_string()) {
    webkit_web_view_get_snapshot(c->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, new Call{c, id, request["snapshot"].get<std::string>()});
  } else {
    send(c, {{"id", id}, {"ok", false}, {"error", "unknown request"}});
  }
  read_next(c);
}

void read_next(Connection* c) {
  g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, c);
}

gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer view) {
  auto* c = new Connection{G_SOCKET_CONNECTION(g_object_ref(socket)), nullptr, nullptr, static_cast<WebKitWebView*>(view)};
  c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket)));
  c->out = g_io_stream_get_output_stream(G_IO_STREAM(socket));
  read_next(c);
  return TRUE;
}

void start_control_socket(zelkin::shell::MainWindow& window) {
  // The page's console lines go to stdout, where the tests keep them for failure messages.
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(window.web_view()), TRUE);
  const char* path = g_getenv("ZELKIN_TEST_SOCKET");
  if (!path || !*path) return;
  g_unlink(path);
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "test control socket: %s\n", error->message);
    g_clear_error(&error);
  }
  g_object_unref(address);
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), window.web_view());
  g_socket_service_start(service);
}

}  // namespace

std::string env_or_empty(const char* name) {
  const char* value = g_getenv(name);
  return value ? value : "";
}

// A copy of this program "built" with another version: a file test-version one folder above it.
std::string version_beside_executable() {
  gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
  if (!executable) return "";
  gchar* bin = g_path_get_dirname(executable);
  gchar* folder = g_path_get_dirname(bin);
  gchar* file = g_build_filename(folder, "test-version", nullptr);
  gchar* text = nullptr;
  std::string version;
  if (g_file_get_contents(file, &text, nullptr, nullptr)) version = g_strstrip(text);
  g_free(text);
  g_free(file);
  g_free(folder);
  g_free(bin);
  g_free(executable);
  return version;
}

int main(int argc, char** argv) {
  zelkin::app::StartupExtras extras;
  extras.after_window = start_control_socket;
  if (const char* delay = g_getenv("ZELKIN_TEST_READING_DELAY_MS"))
    extras.reading_delay = std::chrono::milliseconds(std::strtol(delay, nullptr, 10));
  extras.autostart_from_build_tree = true;
  // Updates against the tests' own HTTPS server, signing key and certificate.
  extras.update_endpoint = env_or_empty("ZELKIN_TEST_UPDATE_ENDPOINT");
  extras.update_public_key = env_or_empty("ZELKIN_TEST_UPDATE_PUBKEY");
  extras.update_ca_file = env_or_empty("ZELKIN_TEST_UPDATE_CA");
  extras.version = version_beside_executable();
  return zelkin::app::run(argc, argv, extras);
}
