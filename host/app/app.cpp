#include "app/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>
#include <filesystem>
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/executor.hpp"
#include "app/page_policy.hpp"
#include "app/settings.hpp"
#include "bridge/bridge.hpp"
#include "shell/linux/main_window.hpp"
#include "shell/window.hpp"
#include "probe.hpp"
#include "shell/tray.hpp"
#include "shell/autostart.hpp"
#include "shell/linux/autostart_xdg.hpp"
#include "shell/linux/updater.hpp"

namespace zelkin::app {

namespace {

[[noreturn]] void fail_start(const std::string& reason) {
  std::fprintf(stderr, "%s could not start: %s\n", settings::kProductName, reason.c_str());
  std::exit(1);
}

std::string no_display_reason() {
  const char* display = g_getenv("DISPLAY");
  if (!display || !*display) {
    if (g_getenv("WAYLAND_DISPLAY")) {
      return "this is a Wayland session without an X11 display; the program needs X11 (start it in an X11 "
             "session, or with Xwayland so that DISPLAY is set)";
    }
    return "no X display (DISPLAY is not set); start it inside an X11 desktop session, or under Xvfb "
           "(for example: xvfb-run build/bin/zelkin-laptop)";
  }
  return std::string("cannot open the X display ") + display + "; check that the X server runs and allows you";
}

// Everything the running program holds; lives until the event loop ends.
struct Program {
  StartupExtras extras;
  WorkerPool workers{4};
  std::unique_ptr<shell::AutostartRegistrar> autostart;
  bool autostart_registers = false;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
  std::unique_ptr<shell::MainWindow> window;
  shell::Installation installation;
  shell::UpdateSettings update_settings;
  // Set when an update was installed: started in place of this process once the loop has ended.
  std::string restart_executable;
  bool started = false;
  bool quitting = false;
};

// Every way out of the running program: the page first leaves, so its page-closed report goes out.
void quit(GApplication* application, Program& program) {
  if (program.quitting) return;
  program.quitting = true;
  if (!program.window) {
    g_application_quit(application);
    return;
  }
  program.window->leave_page([application] { g_application_quit(application); });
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
          .computer = [] { return probe::computer_json(); },
          .screens = [] { return probe::screens_pack(); },
          .window_top = [](const std::string& title) { return probe::window_top_pack(title); },
          .autostart = program.autostart.get(),
          .update_now =
              [application, &program] {
                return shell::update_now(program.update_settings, program.installation,
                                         [application, &program](const std::filesystem::path& executable) {
                                           post_to_main([application, &program, executable] {
                                             program.restart_executable = executable.string();
                                             quit(application, program);
                                           });
                                         });
              },
      }),
      program.workers, program.update_settings.running_version);

  shell::MainWindowOptions options;
  options.data_dir = data_dir(g_get_user_data_dir()) + "/webview";
  options.cache_dir = data_dir(g_get_user_cache_dir()) + "/webview";
  options.csp = content_security_policy(config::kBackendUrl, config::kErrorReportDsn);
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

  // Step 5: the input listener. A failed registration only leaves "key" and "mouse" unknown.
  probe::start_input_listener();
  // Step 6: the tray icon (a failure here is fatal).
  if (auto tray_error = shell::start_tray({
          [&program] { shell::show_main_window(program.window.get()); },
          [application, &program] { quit(application, program); },
      }))
    fail_start("the tray icon could not be created: " + *tray_error);
  // Step 7: the first-run auto-start default (failures ignored).
  // Skipped entirely where nothing registers, so a build folder's run leaves no marker behind
  // that would keep an installed copy from applying the default later.
  auto places = shell::xdg_places_from_environment();
  if (program.autostart_registers && !places.config_home.empty()) {
    shell::apply_first_run_default(places.config_home / settings::kAppId, *program.autostart);
  }

  if (program.extras.after_window) program.extras.after_window(*program.window);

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

  // Step 8: only the exact argument "--hidden" keeps the window hidden.
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  bool hidden = false;
  for (gint i = 1; i < argc && !hidden; ++i) hidden = std::strcmp(argv[i], "--hidden") == 0;
  g_strfreev(argv);
  if (!hidden) shell::show_main_window(program.window.get());
}

gint on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  if (!program.started) {
    program.started = true;
    start_up(application, program, command_line);
  } else {
    // A second start handed over: bring the window forward whatever its arguments were.
    shell::show_main_window(program.window.get());
  }
  return 0;
}

// Starts the newly installed version in place of this process, with the same arguments. The
// single-instance name is released first, so the new process does not hand over to this one.
void restart(const std::string& executable, int argc, char** argv) {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", settings::kAppId), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  std::vector<char*> arguments;
  arguments.push_back(const_cast<char*>(executable.c_str()));
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  ::execv(executable.c_str(), arguments.data());
  std::fprintf(stderr, "%s: the updated program could not be started (%s): %s\n", settings::kProductName,
               executable.c_str(), std::strerror(errno));
}

}  // namespace

int run(int argc, char** argv, const StartupExtras& extras) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) fail_start(no_display_reason());

  Program program;
  program.extras = extras;
  GtkApplication* application =
      gtk_application_new(settings::kAppId, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &program);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    // Without a session bus there is no single-instance guard; the program still runs.
    std::fprintf(stderr, "%s: single-instance check unavailable (%s)\n", settings::kProductName,
                 error ? error->message : "unknown error");
    g_clear_error(&error);
    g_object_unref(application);
    application = gtk_application_new(settings::kAppId, static_cast<GApplicationFlags>(
                                                            G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
    g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &program);
  }
  // A second copy forwards its command line to the first here and returns 0 without a window.
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  program.window.reset();
  g_object_unref(application);
  if (!program.restart_executable.empty()) restart(program.restart_executable, argc, argv);
  return status;
}

}  // namespace zelkin::app
