/*
 * Exports one session-bus method that checks the caller's Unix user through the bus daemon, then
 * asks the page and returns its JSON as a string. A call runs from on_method_call to
 * GetConnectionUnixUser, then on_caller_uid, then answer, and ends in the page's callback.
 * `pending` counts calls from admission until they are replied to. The State is shared by the
 * registration, every lookup in flight and every page callback, so it outlives the DiagnosticsBus.
 * The destructor sets `closed` so later lookups refuse rather than ask the page.
 */
#include "shell/linux/diagnostics_bus.hpp"

#include <unistd.h>

#include <cstddef>
#include <utility>

namespace zelkin::shell {

namespace {

// More questions at once than a person asks: the rest are turned away, so a caller in a loop
// cannot pile up work in the page.
constexpr int kMaxPending = 4;

// One interface with one method that takes no arguments and returns one string.
std::string introspection_xml() {
  return "<node><interface name='" + diagnostics::kInterface + "'><method name='" + diagnostics::kBrowserAddresses +
         "'><arg name='answer' type='s' direction='out'/></method></interface></node>";
}

}  // namespace

// `pending` counts admitted calls not yet replied to, and each reply path lowers it exactly once.
struct DiagnosticsBus::State {
  diagnostics::AskPage ask_page;
  GDBusConnection* connection = nullptr;
  int pending = 0;
  bool closed = false;
};

namespace {

using State = DiagnosticsBus::State;

// The literal form keeps a '%' in the page's error text from being read as a format.
void reply_error(GDBusMethodInvocation* invocation, GDBusError code, const std::string& message) {
  g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, code, message.c_str());
}

// The caller is known to be this user: the page is asked, and its answer goes back to the caller.
void answer(const std::shared_ptr<State>& state, GDBusMethodInvocation* invocation) {
  // The callback holds its own copy of the shared_ptr, so State stays alive until the page
  // answers.
  state->ask_page([state, invocation](diagnostics::PageAnswer page) {
    --state->pending;
    if (!page.error.empty()) reply_error(invocation, G_DBUS_ERROR_FAILED, page.error);
    else g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", page.json.c_str()));
  });
}

// Carries the call across the asynchronous lookup. on_caller_uid takes ownership of it.
struct UidCheck {
  std::shared_ptr<State> state;
  GDBusMethodInvocation* invocation;
};

void on_caller_uid(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<UidCheck> check(static_cast<UidCheck*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  guint32 uid = 0;
  // A failed lookup leaves uid at 0. `known` keeps that case apart, or a program running as root
  // would accept callers whose lookup failed.
  const bool known = reply != nullptr;
  if (reply) {
    g_variant_get(reply, "(u)", &uid);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  auto& state = check->state;
  // Checked first: once the bus object is destroyed, the page is no longer asked.
  if (state->closed) {
    --state->pending;
    reply_error(check->invocation, G_DBUS_ERROR_FAILED, "the program is ending");
  } else if (!known || uid != static_cast<guint32>(::getuid())) {
    --state->pending;
    reply_error(check->invocation, G_DBUS_ERROR_ACCESS_DENIED, "only this user's own programs may ask");
  } else {
    // If ask_page throws, for example std::bad_function_call when it is empty, the call is still
    // answered and counted down.
    try {
      answer(state, check->invocation);
    } catch (...) {
      --state->pending;
      reply_error(check->invocation, G_DBUS_ERROR_FAILED, "the question could not be passed on");
    }
  }
}

void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  // data is the heap shared_ptr handed over at registration.
  const auto& state = *static_cast<std::shared_ptr<State>*>(data);
  // GDBus checks calls against the introspection data already; these checks keep that promise here.
  if (g_strcmp0(method, diagnostics::kBrowserAddresses) != 0 ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE_UNIT)) {
    reply_error(invocation, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown question");
    return;
  }
  // On a connection without a message bus there is no sender name to look up, so the call is
  // refused.
  if (!sender) {
    reply_error(invocation, G_DBUS_ERROR_ACCESS_DENIED, "the caller is not known");
    return;
  }
  // With kMaxPending at 4, a fifth call arriving while four await a lookup or the page is turned
  // away. pending rises only after this check.
  if (state->pending >= kMaxPending) {
    reply_error(invocation, G_DBUS_ERROR_LIMITS_EXCEEDED, "too many questions at once");
    return;
  }
  ++state->pending;
  // The reply type "(u)" makes GDBus report a reply of any other shape as an error. The 5000 ms
  // timeout bounds the lookup.
  g_dbus_connection_call(state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_caller_uid, new UidCheck{state, invocation});
}

}  // namespace

std::unique_ptr<DiagnosticsBus> DiagnosticsBus::export_on(GDBusConnection* connection, const std::string& object_path,
                                                          diagnostics::AskPage ask_page, std::string& error) {
  GError* failure = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml().c_str(), &failure);
  if (!node) {
    error = failure ? failure->message : "the interface could not be described";
    g_clear_error(&failure);
    return nullptr;
  }
  std::unique_ptr<DiagnosticsBus> bus(new DiagnosticsBus());
  bus->state_ = std::make_shared<State>();
  bus->state_->ask_page = std::move(ask_page);
  bus->state_->connection = connection;
  // Static, because GDBus keeps the pointer for as long as the object stays registered. Only
  // method calls are handled.
  static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
  // The user data is a separate heap shared_ptr, deleted by the destroy notify.
  bus->registration_ = g_dbus_connection_register_object(
      connection, object_path.c_str(), node->interfaces[0], &vtable, new std::shared_ptr<State>(bus->state_),
      [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }, &failure);
  // The registration holds its own reference to the interface info, so the node can go here.
  g_dbus_node_info_unref(node);
  if (bus->registration_ == 0) {
    error = failure ? failure->message : "the object could not be exported";
    g_clear_error(&failure);
    return nullptr;
  }
  // The reference is taken only on success, so the destructor releases exactly what it holds.
  bus->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  return bus;
}

DiagnosticsBus::~DiagnosticsBus() {
  // Lookups still in flight see this flag and reply with an error.
  if (state_) state_->closed = true;
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  if (connection_) g_object_unref(connection_);
}

}  // namespace zelkin::shell
