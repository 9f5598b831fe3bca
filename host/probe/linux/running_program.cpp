// The running program's answer over the session bus (GDBus).
#include "../tool/running_program.hpp"

#include <gio/gio.h>

#include "shell/diagnostics.hpp"

namespace zelkin::probe::tool {

namespace {

std::string take_message(GError*& error, const char* otherwise) {
  std::string text = error ? error->message : otherwise;
  g_clear_error(&error);
  return text;
}

}  // namespace

ProgramAnswer ask_running_program(std::chrono::milliseconds timeout) {
  namespace diagnostics = shell::diagnostics;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return {ProgramAnswer::Kind::not_running, "no session bus: " + take_message(error, "unknown error")};

  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", g_variant_new("(s)", settings::kAppId), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, &error);
  if (!owner) {
    g_object_unref(bus);
    return {ProgramAnswer::Kind::no_answer, "the session bus did not answer: " + take_message(error, "unknown error")};
  }
  gboolean running = FALSE;
  g_variant_get(owner, "(b)", &running);
  g_variant_unref(owner);
  if (!running) {
    g_object_unref(bus);
    return {ProgramAnswer::Kind::not_running, "not running"};
  }

  const std::string path = diagnostics::object_path();
  GVariant* reply = g_dbus_connection_call_sync(
      bus, settings::kAppId, path.c_str(), diagnostics::kInterface.c_str(), diagnostics::kBrowserAddresses, nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()), nullptr, &error);
  ProgramAnswer answer;
  if (reply) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    answer = {ProgramAnswer::Kind::answered, text};
    g_variant_unref(reply);
  } else {
    // A copy too old to know the question answers with an unknown method or interface.
    if (error && g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    answer = {ProgramAnswer::Kind::no_answer, take_message(error, "no answer")};
  }
  g_object_unref(bus);
  return answer;
}

}  // namespace zelkin::probe::tool
