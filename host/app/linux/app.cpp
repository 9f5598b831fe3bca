#include "app/linux/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <unistd.h>
#include <vector>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/executor.hpp"
#include "app/linux/glib_hop.hpp"
#include "app/page_policy.hpp"
#include "app/restart.hpp"
#include "app/settings.hpp"
#include "app/startup.hpp"
#include "bridge/bridge.hpp"
#include "shell/linux/diagnostics_bus.hpp"
#include "shell/linux/heap_scavenger.hpp"
#include "shell/linux/main_window.hpp"
#include "shell/window.hpp"
#include "probe.hpp"
#include "shell/tray.hpp"
#include "shell/autostart.hpp"
#include "shell/linux/autostart_xdg.hpp"
#include "shell/linux/updater.hpp"

namespace zelkin::app {

namespace {

constexpr guint kHeapTrimSeconds = 60;

[[noreturn]] void fail_start(const std::string& reason) {
  std::fprintf(stderr, "%s could not start: %s\n", settings::kProductName, reason.c_str());
  std::exit(1);
}

std::string no_display_reason() {
  if (probe::wayland_session()) {
    const char* socket = g_getenv("WAYLAND_DISPLAY");
    return std::string("cannot connect to the Wayland compositor") +
           (socket && *socket ? std::string(" '") + socket + "'" : std::string(" (WAYLAND_DISPLAY is not set)")) +
           "; start it inside the desktop session, with WAYLAND_DISPLAY and XDG_RUNTIME_DIR as the session set them";
  }
  const char* display = g_getenv("DISPLAY");
  if (!display || !*display) {
    return "no X display (DISPLAY is not set); start it inside a desktop session, or under Xvfb "
           "(for example: xvfb-run build/bin/zelkin-laptop)";
  }
  return std::string("cannot open the X display ") + display + "; check that the X server runs and allows you";
}

// Runs the body of a GLib or GTK callback: an exception must not unwind through their C frames.
template <typename Body, typename OnError>
void guarded(Body body, OnError on_error) {
  try {
    body();
  } catch (const std::exception& error) {
    on_error(error.what());
  } catch (...) {
    on_error("unknown error");
  }
}

struct Program;
void quit(GApplication* application, Program& program);

// What restarting into an installed update needs: the page, a GLib timer, the GTK window.
class GtkRestartHost final : public RestartHost {
 public:
  explicit GtkRestartHost(Program& program) : program_(program) {}
  ~GtkRestartHost() override { stop_timer(); }
  bool ask_page(std::function<void(std::optional<std::string>)> answer) override;
  void start_timer(std::chrono::seconds delay, std::function<void()> fire) override;
  void stop_timer() override;
  bool window_shown() override;
  void quit() override;

 private:
  Program& program_;
  guint timer_ = 0;
};

// Everything the running program holds; lives until the event loop ends.
struct Program {
  GApplication* application = nullptr;
  StartupExtras extras;
  // Declared before the workers: the pool hands its replies to it until the pool has shut down.
  GlibMainThreadHop hop;
  WorkerPool workers{4, hop};
  std::unique_ptr<shell::AutostartRegistrar> autostart;
  bool autostart_registers = false;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
  std::unique_ptr<shell::MainWindow> window;
  std::unique_ptr<shell::DiagnosticsBus> diagnostics;
  shell::Installation installation;
  shell::UpdateSettings update_settings;
  shell::UpdateControl update_control;
  // An installed update waits for the page to say that no zelk in runs; once it has, the new
  // version starts in place of this process once the loop ends.
  GtkRestartHost restart_host{*this};
  RestartWhenFree restart{restart_host};
  bool started = false;
  bool quitting = false;

  // After the event loop: readings still running must finish before what they reply to goes, and
  // their replies can no longer be delivered. So: no new work, join the workers, drop the replies,
  // then the window and the command table.
  void end() {
    // A download would otherwise hold the join for as long as it runs.
    update_control.cancel();
    workers.shut_down();
    diagnostics.reset();
    window.reset();
    dispatcher.reset();
  }
  ~Program() { end(); }
};

// Every way out of the running program: the page first leaves, so its page-closed report goes out.
void quit(GApplication* application, Program& program) {
  if (program.quitting) return;
  program.quitting = true;
  // A download stops now, and an install not yet switched to stays uninstalled.
  program.update_control.cancel();
  program.restart.stop();
  if (!program.window) {
    g_application_quit(application);
    return;
  }
  // Should leaving the page fail, the program still ends.
  guarded([&] { program.window->leave_page([application] { g_application_quit(application); }); },
          [application](const char*) { g_application_quit(application); });
}

bool GtkRestartHost::ask_page(std::function<void(std::optional<std::string>)> answer) {
  if (program_.quitting || !program_.window) return false;
  program_.window->call_page(kMayRestartQuery, shell::diagnostics::kPageAnswerMs, kMayRestartAnswerBytes,
                             [answer = std::move(answer)](shell::diagnostics::PageAnswer reply) {
                               answer(reply.error.empty() ? std::optional<std::string>(reply.json) : std::nullopt);
                             });
  return true;
}

void GtkRestartHost::start_timer(std::chrono::seconds delay, std::function<void()> fire) {
  stop_timer();
  struct Timer {
    GtkRestartHost* host;
    std::function<void()> fire;
  };
  timer_ = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      +[](gpointer data) -> gboolean {
        auto* timer = static_cast<Timer*>(data);
        timer->host->timer_ = 0;
        guarded([&] { timer->fire(); }, [](const char*) {});
        return G_SOURCE_REMOVE;
      },
      new Timer{this, std::move(fire)}, +[](gpointer data) { delete static_cast<Timer*>(data); });
}

void GtkRestartHost::stop_timer() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

bool GtkRestartHost::window_shown() {
  return program_.window && gtk_widget_get_visible(GTK_WIDGET(program_.window->gtk_window()));
}

void GtkRestartHost::quit() { app::quit(program_.application, program_); }

// The test build's delay of the slow readings (none in the shipped program).
void test_delay(const Program& program) {
  if (program.extras.reading_delay.count() > 0) std::this_thread::sleep_for(program.extras.reading_delay);
}

std::string data_dir(const char* base) {
  return std::string(base) + "/" + settings::kAppId;
}

std::string own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

std::unique_ptr<shell::AutostartRegistrar> make_autostart(const StartupExtras& extras,
                                                          const shell::Installation& installation, bool& registers) {
  // A per-user install registers the path through `current`, which stays right across updates.
  const std::string executable = installation.executable.string();
  registers = false;
  if (executable.empty()) return std::make_unique<shell::NoAutostart>();
  if (installation.kind == shell::Installation::Kind::BuildTree && !extras.autostart_from_build_tree) {
    std::fprintf(stderr, "%s: run from its build folder, so it does not register to start with the computer\n",
                 settings::kProductName);
    return std::make_unique<shell::NoAutostart>();
  }
  registers = true;
  return std::make_unique<shell::XdgAutostart>(shell::xdg_places_from_environment(),
                                               std::string(settings::kAppId) + ".desktop", settings::kProductName,
                                               executable, settings::kAppId);
}

// The page's answer to "why isn't my browser seen?" for the user's own zelkin-probe. Without a
// session bus there is no one to ask, and the program runs on without it.
void export_diagnostics(GApplication* application, Program& program) {
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  const char* path = g_application_get_dbus_object_path(application);
  if (!bus || !path) return;
  std::string error;
  program.diagnostics = shell::DiagnosticsBus::export_on(
      bus, path,
      [&program](std::function<void(shell::diagnostics::PageAnswer)> done) {
        if (!program.window || program.quitting) {
          done({"", "the program is ending"});
          return;
        }
        program.window->call_page(
            shell::diagnostics::kBrowserAddressesQuery,
            shell::diagnostics::kPageAnswerMs, shell::diagnostics::kMaxAnswerBytes, std::move(done));
      },
      error);
  if (!program.diagnostics)
    std::fprintf(stderr, "%s: diagnostics for zelkin-probe are not available (%s)\n", settings::kProductName,
                 error.c_str());
}

void start_up(GApplication* application, Program& program, GApplicationCommandLine* command_line) {
  program.installation = shell::find_installation(own_executable());
  program.autostart = make_autostart(program.extras, program.installation, program.autostart_registers);
  program.update_settings = {
      .endpoint = program.extras.update_endpoint.empty() ? config::kUpdateEndpoint : program.extras.update_endpoint,
      .public_key =
          program.extras.update_public_key.empty() ? config::kUpdatePublicKey : program.extras.update_public_key,
      .running_version = program.extras.version.empty() ? settings::kVersion : program.extras.version,
      .extra_ca_file = program.extras.update_ca_file,
  };
  // Step 4: the one window, hidden, with the page loading at once.
  program.dispatcher = std::make_unique<bridge::Dispatcher>(
      make_commands({
          .main_window = [&program]() -> shell::WindowRequests* { return program.window.get(); },
          .open_link = [](const std::string& url) -> std::optional<std::string> {
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
            std::string text = error ? error->message : "the address could not be opened";
            g_clear_error(&error);
            return text;
          },
          .computer = [&program] {
            test_delay(program);
            return probe::computer_json();
          },
          .screens = [](std::optional<std::uint32_t> since) {
            std::vector<std::uint8_t> reply = probe::take_reply_buffer();
            probe::screens_reply_into(since, reply);
            return reply;
          },
          .give_back_screens = [](std::vector<std::uint8_t>&& reply) { probe::give_back_reply_buffer(std::move(reply)); },
          .window_top = [&program](const std::string& title) {
            test_delay(program);
            return probe::window_top_pack(title);
          },
          .autostart = program.autostart.get(),
          .update_now =
              [&program] {
                return shell::update_now(program.update_settings, program.installation, program.update_control,
                                         [&program](const std::filesystem::path&) {
                                           program.hop.post([&program] {
                                             guarded([&] { program.restart.update_installed(); }, [](const char*) {});
                                           });
                                         });
              },
      }),
      // Flushed segments of one stream: WebKitGTK's DecompressionStream never frees its inflater
      // (about 40 KB a stream), so a stream a changed screen grew the web process by about 140 MB
      // an hour at one changed screen a second.
      program.workers, program.update_settings.running_version, bridge::ReplyTransfer::FlushedSegments);

  shell::MainWindowOptions options;
  options.data_dir = data_dir(g_get_user_data_dir()) + "/webview";
  options.cache_dir = data_dir(g_get_user_cache_dir()) + "/webview";
  options.csp = content_security_policy(settings::kLinuxCommandSources, config::kBackendUrl, config::kErrorReportDsn);
  // bin/<program> → lib/…: the same layout in the build tree and in both kinds of install.
  if (const auto executable = std::filesystem::path(own_executable()); !executable.empty())
    options.web_extensions_dir = (executable.parent_path().parent_path() / ZELKIN_WEB_EXTENSIONS_DIR).string();
  options.developer_tools = config::kDeveloperTools;
  options.on_page_failed = [](const std::string& reason) { fail_start(reason); };
  // The program icon, compiled in with the tray's: the window shows the same picture.
  const std::string icon_path = std::string(shell::kProgramIconResourcePrefix) + "icon-256.png";
  options.icon = gdk_pixbuf_new_from_resource(icon_path.c_str(), nullptr);
  std::string error;
  program.window = shell::MainWindow::create(options, *program.dispatcher, error);
  if (options.icon) g_object_unref(options.icon);
  if (!program.window) fail_start(error);
  g_application_hold(application);
  export_diagnostics(application, program);

  if (program.extras.after_window) program.extras.after_window(*program.window);

  // The readings' picture buffers are freed on worker threads, whose heaps otherwise keep the
  // freed pages for the whole day: hand free pages back to the system now and then.
  g_timeout_add_seconds(kHeapTrimSeconds, +[](gpointer) -> gboolean {
    malloc_trim(0);
    return G_SOURCE_CONTINUE;
  }, nullptr);

  // A session ending or `kill` stops the program as "Quit" does.
  struct QuitOnSignal {
    GApplication* application;
    Program* program;
  };
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal_number, +[](gpointer data) -> gboolean {
      auto* q = static_cast<QuitOnSignal*>(data);
      quit(q->application, *q->program);
      return G_SOURCE_CONTINUE;
    }, new QuitOnSignal{application, &program});
  }

  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  g_strfreev(argv);
  // Steps 5 to 8: the input listener, the tray icon, the first-run default, the window shown
  // unless started with "--hidden".
  const StartUpOutcome outcome = run_start_up_hook(
      {
          .start_input_listener =
              [] {
                probe::install_desktop_extension();
                return probe::start_input_listener();
              },
          .create_tray =
              [application, &program] {
                return shell::start_tray({
                    [&program] { guarded([&] { shell::show_main_window(program.window.get()); }, [](const char*) {}); },
                    [application, &program] { quit(application, program); },
                });
              },
          // Skipped entirely where nothing registers, so a build folder's run leaves no marker
          // behind that would keep an installed copy from applying the default later.
          .apply_first_run_default =
              [&program] {
                auto places = shell::xdg_places_from_environment();
                if (program.autostart_registers && !places.config_home.empty())
                  shell::apply_first_run_default(places.config_home / settings::kAppId, *program.autostart);
              },
          .show_main_window = [&program] { shell::show_main_window(program.window.get()); },
      },
      arguments);
  if (outcome.fatal) fail_start(*outcome.fatal);
}

gint on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  if (!program.started) {
    program.started = true;
    guarded([&] { start_up(application, program, command_line); },
            [](const char* reason) { fail_start(reason); });
  } else {
    // A second start handed over: bring the window forward whatever its arguments were. A window
    // request that fails is ignored.
    guarded([&] { shell::show_main_window(program.window.get()); }, [](const char*) {});
  }
  return 0;
}

// The second start: a copy already runs. Sends it this copy's working directory and arguments in
// one message, waiting at most until `deadline`, and ends with 0 whatever came of it.
int hand_over(GApplication* application, int argc, char** argv, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  const char* path = g_application_get_dbus_object_path(application);
  GError* error = nullptr;
  if (bus && path && left.count() > 0) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("aay"));
    for (int i = 0; i < argc; ++i) g_variant_builder_add_value(&arguments, g_variant_new_bytestring(argv[i]));
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
    gchar* cwd = g_get_current_dir();
    g_variant_builder_add(&platform, "{sv}", "cwd", g_variant_new_bytestring(cwd));
    g_free(cwd);
    // Lets the running copy bring its window to the front for this start.
    if (const char* startup_id = g_getenv("DESKTOP_STARTUP_ID"))
      g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, settings::kAppId, path, "org.gtk.Application", "CommandLine",
        g_variant_new("(oaaya{sv})", path, &arguments, &platform), G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(left.count()), nullptr, &error);
    if (reply) g_variant_unref(reply);
  }
  if (error || !bus || !path || left.count() <= 0) {
    std::fprintf(stderr, "%s: the running copy did not take the hand-over in time (%s)\n", settings::kProductName,
                 error ? error->message : "no answer");
  }
  g_clear_error(&error);
  return 0;
}

// Registers the single-instance guard within `deadline`: a running copy that hangs must not hold
// a second start for longer. Nothing (with the reason) when the guard could not be had.
bool register_within(GApplication* application, std::chrono::steady_clock::time_point deadline, GError** error) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_changed.wait_until(lock, deadline, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  const bool registered = g_application_register(application, cancellable, error);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  watchdog.join();
  g_object_unref(cancellable);
  return registered;
}

// Starts the newly installed version in place of this process (or, should it not start, the one
// that ran), with the same arguments and the window as it was. The single-instance name is released
// first, so the new process does not hand over to this one.
void restart(const shell::Installation& installation, bool hidden, int argc, char** argv) {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", settings::kAppId), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  const std::vector<std::string> started_with(argv + std::min(argc, 1), argv + argc);
  const std::string why = shell::exec_installed(installation, shell::restart_arguments(started_with, hidden));
  std::fprintf(stderr, "%s: %s\n", settings::kProductName, why.c_str());
}

}  // namespace

int run(int argc, char** argv, const StartupExtras& extras) {
  // The single-instance guard comes first: a second start hands over without needing a display.
  const auto hand_over_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10000);
  // GTK names the window after the program name: its Wayland app id (and X11 class) then match the
  // desktop entry, whatever the executable is called.
  g_set_prgname(settings::kAppId);
  Program program;
  program.extras = extras;
  GApplication* application = g_application_new(settings::kAppId, G_APPLICATION_HANDLES_COMMAND_LINE);
  program.application = application;
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &program);

  GError* error = nullptr;
  if (!register_within(application, hand_over_deadline, &error)) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
      // Another copy holds the name but does not answer: this start ends, as a hand-over would.
      std::fprintf(stderr, "%s: the running copy did not answer within 10 s (%s)\n", settings::kProductName,
                   error->message);
      g_clear_error(&error);
      g_object_unref(application);
      return 0;
    }
    // Without a session bus there is no single-instance guard; the program still runs.
    std::fprintf(stderr, "%s: single-instance check unavailable (%s)\n", settings::kProductName,
                 error ? error->message : "unknown error");
    g_clear_error(&error);
    g_object_unref(application);
    application = g_application_new(settings::kAppId, static_cast<GApplicationFlags>(
                                                          G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
    program.application = application;
    g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &program);
  } else if (g_application_get_is_remote(application)) {
    const int status = hand_over(application, argc, argv, hand_over_deadline);
    g_object_unref(application);
    return status;
  }

  probe::keep_reply_buffers();
  (void)shell::slow_heap_scavenger(shell::kHostHeapScavengerPeriodMs);
  // A Wayland session gets a native window (Xwayland may be absent); elsewhere X11 only, so that a
  // stray WAYLAND_DISPLAY in an X11 session does not move the window to another display server.
  gdk_set_allowed_backends(probe::wayland_session() ? "wayland,x11" : "x11");
  if (!gtk_init_check(&argc, &argv)) fail_start(no_display_reason());
  int status = g_application_run(application, argc, argv);
  // Program's end (workers joined, undelivered replies dropped, then the window) comes before the
  // application object goes.
  program.end();
  g_object_unref(application);
  if (program.restart.restart_wanted())
    restart(program.installation, program.restart.restart_hidden(), argc, argv);
  return status;
}

}  // namespace zelkin::app
