// The lasting Wayland connection: one thread dispatches the compositor's events for the life of
// the connection; readings ask it for a round trip and copy the state it keeps.
#include "wayland_platform.hpp"

#include "../unicode.hpp"

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace zelkin::probe::wayland {

namespace {

// One idle notification: the time of the last input is known within this much.
constexpr std::uint32_t idle_timeout_ms = 1000;
constexpr auto round_trip_limit = std::chrono::milliseconds(1000);

// A compositor callback must not let an exception (an allocation failure) unwind into libwayland.
template <typename Body>
void guarded(Body body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace

class Connection {
 public:
  static std::shared_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool alive() {
    std::lock_guard lock(mutex_);
    return !dead_;
  }
  DesktopState read();

 private:
  struct Handle {
    Connection* connection;
    zwlr_foreign_toplevel_handle_v1* proxy;
    Toplevel current;   // as of the last "done"
    Toplevel pending;   // changes told since
    bool announced = false;
  };

  Connection() = default;
  bool start();
  void run();
  void request_round_trip();

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version);
  static void global_remove(void*, wl_registry*, std::uint32_t) {}
  static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle);
  static void finished(void* data, zwlr_foreign_toplevel_manager_v1*);
  static void title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* text);
  static void app_id(void* data, zwlr_foreign_toplevel_handle_v1*, const char* text);
  static void output_enter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void output_leave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states);
  static void done(void* data, zwlr_foreign_toplevel_handle_v1*);
  static void closed(void* data, zwlr_foreign_toplevel_handle_v1*);
  static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
  static void idled(void* data);
  static void resumed(void* data);
  static void round_trip_done(void* data, wl_callback* callback, std::uint32_t);

  static constexpr wl_registry_listener registry_listener{global, global_remove};
  static constexpr zwlr_foreign_toplevel_manager_v1_listener manager_listener{toplevel, finished};
  static constexpr zwlr_foreign_toplevel_handle_v1_listener handle_listener{title, app_id, output_enter, output_leave,
                                                                            state, done, closed, parent};
  static constexpr org_kde_kwin_idle_timeout_listener kde_idle_listener{
      [](void* data, org_kde_kwin_idle_timeout*) { idled(data); },
      [](void* data, org_kde_kwin_idle_timeout*) { resumed(data); }};
  static constexpr ext_idle_notification_v1_listener ext_idle_listener{
      [](void* data, ext_idle_notification_v1*) { idled(data); },
      [](void* data, ext_idle_notification_v1*) { resumed(data); }};
  static constexpr wl_callback_listener round_trip_listener{round_trip_done};

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  org_kde_kwin_idle* kde_idle_ = nullptr;
  ext_idle_notifier_v1* ext_idle_ = nullptr;
  org_kde_kwin_idle_timeout* kde_timeout_ = nullptr;
  ext_idle_notification_v1* ext_notification_ = nullptr;
  int wake_ = -1;  // eventfd: a reading wants a round trip
  std::thread thread_;

  // Guards everything below; the dispatch thread writes, readings copy.
  std::mutex mutex_;
  std::condition_variable answered_;
  bool dead_ = false;
  bool stopping_ = false;
  std::uint64_t trips_asked_ = 0, trips_done_ = 0;
  Sources sources_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::uint32_t next_id_ = 1;
  std::uint64_t toplevel_changes_ = 0;
  IdleNotifications idle_{idle_timeout_ms};
  bool idle_started_ = false;
};

std::shared_ptr<Connection> Connection::open() {
  std::shared_ptr<Connection> connection(new Connection);
  if (!connection->start()) return nullptr;
  return connection;
}

bool Connection::start() {
  display_ = wl_display_connect(nullptr);
  if (!display_) return false;
  const char* name = std::getenv("WAYLAND_DISPLAY");
  sources_.display = name && *name ? name : "wayland-0";
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &registry_listener, this);
  if (wl_display_roundtrip(display_) < 0) return false;
  sources_.seat = seat_ != nullptr;
  if (manager_) zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &manager_listener, this);
  if (seat_ && ext_idle_) {
    ext_notification_ = ext_idle_notifier_v1_get_idle_notification(ext_idle_, idle_timeout_ms, seat_);
    ext_idle_notification_v1_add_listener(ext_notification_, &ext_idle_listener, this);
    sources_.idle_protocol = "ext_idle_notifier_v1";
  } else if (seat_ && kde_idle_) {
    kde_timeout_ = org_kde_kwin_idle_get_idle_timeout(kde_idle_, seat_, idle_timeout_ms);
    org_kde_kwin_idle_timeout_add_listener(kde_timeout_, &kde_idle_listener, this);
    sources_.idle_protocol = "org_kde_kwin_idle";
  }
  if (!sources_.idle_protocol.empty()) {
    idle_.started(linux_x11::monotonic_ms());
    idle_started_ = true;
  }
  // The windows that exist now, each with its first "done".
  if (wl_display_roundtrip(display_) < 0) return false;
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

Connection::~Connection() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) close(wake_);
  for (auto& handle : handles_) zwlr_foreign_toplevel_handle_v1_destroy(handle->proxy);
  if (kde_timeout_) org_kde_kwin_idle_timeout_release(kde_timeout_);
  if (ext_notification_) ext_idle_notification_v1_destroy(ext_notification_);
  if (ext_idle_) ext_idle_notifier_v1_destroy(ext_idle_);
  if (kde_idle_) org_kde_kwin_idle_destroy(kde_idle_);
  if (manager_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

void Connection::global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version) {
  auto& self = *static_cast<Connection*>(data);
  guarded([&] {
    const std::string_view which = interface;
    if (which == zwlr_foreign_toplevel_manager_v1_interface.name && !self.manager_) {
      const std::uint32_t bound = std::min<std::uint32_t>(version, 3);
      self.manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, bound));
      self.sources_.toplevel_version = bound;
    } else if (which == wl_seat_interface.name && !self.seat_) {
      self.seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (which == ext_idle_notifier_v1_interface.name && !self.ext_idle_) {
      self.ext_idle_ = static_cast<ext_idle_notifier_v1*>(wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
    } else if (which == org_kde_kwin_idle_interface.name && !self.kde_idle_) {
      self.kde_idle_ = static_cast<org_kde_kwin_idle*>(wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
    } else if (which.starts_with("org_kde_plasma")) {
      self.sources_.kde = true;
    } else if (which == "gtk_shell1") {
      self.sources_.gnome = true;
    }
  });
}

void Connection::toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* proxy) {
  auto& self = *static_cast<Connection*>(data);
  guarded([&] {
    auto handle = std::make_unique<Handle>(Handle{&self, proxy, {}, {}, false});
    handle->pending.id = handle->current.id = self.next_id_++;
    zwlr_foreign_toplevel_handle_v1_add_listener(proxy, &handle_listener, handle.get());
    std::lock_guard lock(self.mutex_);
    self.handles_.push_back(std::move(handle));
    ++self.toplevel_changes_;
  });
}

void Connection::finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
  auto& self = *static_cast<Connection*>(data);
  std::lock_guard lock(self.mutex_);
  self.sources_.toplevels_stopped = true;
}

void Connection::title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* text) {
  guarded([&] { static_cast<Handle*>(data)->pending.title = valid_utf8(text ? text : ""); });
}

void Connection::app_id(void* data, zwlr_foreign_toplevel_handle_v1*, const char* text) {
  guarded([&] { static_cast<Handle*>(data)->pending.app_id = valid_utf8(text ? text : ""); });
}

void Connection::state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
  auto& handle = *static_cast<Handle*>(data);
  bool activated = false;
  const auto* values = static_cast<const std::uint32_t*>(states->data);
  for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
    activated = activated || values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
  handle.pending.activated = activated;
}

void Connection::done(void* data, zwlr_foreign_toplevel_handle_v1*) {
  auto& handle = *static_cast<Handle*>(data);
  guarded([&] {
    std::lock_guard lock(handle.connection->mutex_);
    handle.current = handle.pending;
    handle.announced = true;
    ++handle.connection->toplevel_changes_;
  });
}

void Connection::closed(void* data, zwlr_foreign_toplevel_handle_v1* proxy) {
  auto* handle = static_cast<Handle*>(data);
  Connection& self = *handle->connection;
  std::unique_ptr<Handle> gone;
  {
    std::lock_guard lock(self.mutex_);
    const auto found = std::find_if(self.handles_.begin(), self.handles_.end(),
                                    [handle](const auto& kept) { return kept.get() == handle; });
    if (found != self.handles_.end()) {
      gone = std::move(*found);
      self.handles_.erase(found);
    }
    ++self.toplevel_changes_;
  }
  zwlr_foreign_toplevel_handle_v1_destroy(proxy);
}

void Connection::idled(void* data) {
  auto& self = *static_cast<Connection*>(data);
  std::lock_guard lock(self.mutex_);
  self.idle_.idled(linux_x11::monotonic_ms());
}

void Connection::resumed(void* data) {
  auto& self = *static_cast<Connection*>(data);
  std::lock_guard lock(self.mutex_);
  self.idle_.resumed(linux_x11::monotonic_ms());
}

void Connection::round_trip_done(void* data, wl_callback* callback, std::uint32_t) {
  auto& self = *static_cast<Connection*>(data);
  wl_callback_destroy(callback);
  {
    std::lock_guard lock(self.mutex_);
    ++self.trips_done_;
  }
  self.answered_.notify_all();
}

void Connection::request_round_trip() {
  // On the dispatch thread, so that the answer's listener is set before it can be dispatched; the
  // answer comes after every event the compositor sent before it.
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &round_trip_listener, this);
}

void Connection::run() {
  std::uint64_t trips_sent = 0;
  for (;;) {
    bool failed = false;
    while (!failed && wl_display_prepare_read(display_) != 0) failed = wl_display_dispatch_pending(display_) < 0;
    if (failed) break;
    wl_display_flush(display_);
    pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      if (wl_display_read_events(display_) < 0) break;
    } else {
      wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    std::uint64_t asked = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      asked = trips_asked_;
    }
    if (asked > trips_sent) {
      request_round_trip();
      trips_sent = asked;
    }
  }
  {
    std::lock_guard lock(mutex_);
    dead_ = true;
  }
  answered_.notify_all();
}

DesktopState Connection::read() {
  std::unique_lock lock(mutex_);
  // Right after connecting the idle time is not known until the first timeout has passed.
  if (idle_started_) {
    if (const auto from = idle_.known_from()) {
      const std::uint64_t now = linux_x11::monotonic_ms();
      if (now < *from + 100) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(*from + 100 - now));
        lock.lock();
      }
    }
  }
  if (!dead_) {
    const std::uint64_t target = ++trips_asked_;
    lock.unlock();
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    lock.lock();
    answered_.wait_for(lock, round_trip_limit, [&] { return dead_ || trips_done_ >= target; });
  }
  DesktopState state;
  state.sources = sources_;
  for (const auto& handle : handles_)
    if (handle->announced) state.toplevels.push_back(handle->current);
  if (idle_started_) state.idle = idle_;
  state.toplevel_changes = toplevel_changes_;
  return state;
}

std::shared_ptr<Connection> session_connection() {
  static std::mutex mutex;
  static std::shared_ptr<Connection> kept;
  std::lock_guard lock(mutex);
  if (kept && kept->alive()) return kept;
  kept = Connection::open();
  return kept;
}

DesktopState read_state(Connection& connection) { return connection.read(); }

}  // namespace zelkin::probe::wayland
