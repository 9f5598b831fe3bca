#include "app/windows/app.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/executor.hpp"
#include "app/settings.hpp"
#include "app/startup.hpp"
#include "app/windows/log_file.hpp"
#include "app/config.hpp"
#include "app/page_policy.hpp"
#include "app/restart.hpp"
#include "app/windows/message_window_hop.hpp"
#include "autostart.hpp"
#include "bridge/bridge.hpp"
#include "diagnostics_server.hpp"
#include "link_opener.hpp"
#include "main_window.hpp"
#include "page_server.hpp"
#include "probe.hpp"
#include "shell/autostart.hpp"
#include "shell/tray.hpp"
#include "shell/update.hpp"
#include "shell/window.hpp"
#include "single_instance.hpp"
#ifdef ZELKIN_WINDOWS_UPDATES
#include "updater.hpp"
#endif
#include "wide_text.hpp"

namespace zelkin::app::windows {

namespace {

namespace shellw = shell::windows;

// What the program builds before anything else: fixed settings and the places it keeps its files.
struct ProgramSettings {
  shellw::MainWindowSettings window;
  std::wstring application_id;
  std::wstring executable;
  // The program's folder in the user's roaming application data; nothing when the system does not
  // say where that is (the program then runs without its log file and with the browser's default
  // storage).
  std::optional<std::filesystem::path> data_folder;
};

ProgramSettings build_settings() {
  ProgramSettings built;
  built.window = {win32::to_wide(settings::kWindowTitle), settings::kInnerWidth, settings::kInnerHeight,
                  settings::kMinWidth, settings::kMinHeight};
  built.application_id = win32::to_wide(settings::kAppId);
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) break;
    if (length < path.size()) {
      built.executable.assign(path.data(), length);
      break;
    }
    if (path.size() >= 32768) break;
    path.resize(path.size() * 2);
  }
  if (auto folder = shellw::roaming_program_folder(built.application_id)) built.data_folder = *folder;
  return built;
}

// Builds the settings on a short-lived thread with a deep stack, the main thread waiting for it.
std::optional<ProgramSettings> build_settings_on_startup_thread(std::string& error) {
  struct Work {
    std::optional<ProgramSettings> built;
    std::string error;
  } work;
  HANDLE thread = CreateThread(
      nullptr, 8 * 1024 * 1024,
      [](void* data) -> DWORD {
        auto& work = *static_cast<Work*>(data);
        try {
          work.built = build_settings();
        } catch (const std::exception& failure) {
          work.error = std::string("the program's settings could not be built: ") + failure.what();
        } catch (...) {
          work.error = "the program's settings could not be built";
        }
        return 0;
      },
      &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) {
    error = "unable to create thread with 8MiB stack";
    return std::nullopt;
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  if (!work.built) error = work.error;
  return std::move(work.built);
}

std::string fatal_text(const std::string& reason) {
  return std::string(settings::kProductName) + " could not start: " + reason;
}

struct Program;
void quit(Program& program);

// What restarting into an installed update needs: the page, a timer of the main thread, the window.
class WindowsRestartHost final : public RestartHost {
 public:
  explicit WindowsRestartHost(Program& program) : program_(program) {}
  ~WindowsRestartHost() override { stop_timer(); }
  bool ask_page(std::function<void(std::optional<std::string>)> answer) override;
  void start_timer(std::chrono::seconds delay, std::function<void()> fire) override;
  void stop_timer() override;
  bool window_shown() override;
  void quit() override;

 private:
  static void CALLBACK timer_fired(HWND, UINT, UINT_PTR id, DWORD);

  Program& program_;
  UINT_PTR timer_ = 0;
  std::function<void()> fire_;
  // The one host whose timer runs (a thread timer's procedure gets no context of its own).
  static inline WindowsRestartHost* timed_ = nullptr;
};

// Everything the running program holds; lives until the message loop ends.
struct Program {
  ProgramSettings settings;
  std::unique_ptr<shellw::SingleInstanceGuard> guard;
  std::unique_ptr<MessageWindowHop> hop;
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<shellw::RegistryAutostart> autostart;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
  std::unique_ptr<shellw::PageServer> page_server;
  std::unique_ptr<shellw::MainWindow> window;
  std::unique_ptr<shellw::DiagnosticsServer> diagnostics;
  std::vector<std::string> arguments;
#ifdef ZELKIN_WINDOWS_UPDATES
  shellw::UpdateSettings update_settings;
  // The verified installer of an update, started once the page says no zelk in runs.
  std::shared_ptr<shellw::VerifiedInstaller> installer;
#endif
  shell::UpdateControl update_control;
  WindowsRestartHost restart_host{*this};
  RestartWhenFree restart{restart_host};
  bool started = false;
  bool quitting = false;
  // Set by a failure after the loop started; the loop ends and the program with it.
  std::optional<std::string> fatal;

  // After the loop: readings still running must finish before what they reply to goes, and their
  // replies can no longer be delivered. So: no new work, join the workers, drop the replies, then
  // the window, the tray and the command table.
  void end() {
    // A download would otherwise hold the join for as long as it runs.
    update_control.cancel();
    restart.stop();
    // Before the hop goes: its thread posts the page's questions through it.
    diagnostics.reset();
    if (workers) workers->shut_down();
    if (hop) hop->drop_pending();
    shell::stop_tray();
    window.reset();
    page_server.reset();
    dispatcher.reset();
    workers.reset();
    hop.reset();
  }
  ~Program() { end(); }
};

template <typename Body>
void guarded(Body body) {
  try {
    body();
  } catch (const std::exception& error) {
    log_line(std::string(settings::kProductName) + ": " + error.what());
  } catch (...) {
    log_line(std::string(settings::kProductName) + ": unknown error");
  }
}

void fail(Program& program, std::string reason) {
  if (program.fatal) return;
  program.fatal = std::move(reason);
  PostQuitMessage(1);
}

// Every way out: the page first leaves, so its page-closed report goes out.
void quit(Program& program) {
  if (program.quitting) return;
  program.quitting = true;
  // A download stops now; an installer not yet started stays unstarted.
  program.update_control.cancel();
  program.restart.stop();
  shellw::WebEngine* engine = program.window ? program.window->engine() : nullptr;
  if (!engine) {
    PostQuitMessage(0);
    return;
  }
  try {
    engine->leave_page([] { PostQuitMessage(0); });
  } catch (...) {
    // Should leaving the page fail, the program still ends.
    PostQuitMessage(0);
  }
}

bool WindowsRestartHost::ask_page(std::function<void(std::optional<std::string>)> answer) {
  shellw::WebEngine* engine = program_.window ? program_.window->engine() : nullptr;
  if (program_.quitting || !engine) return false;
  // The engine answers once, within its own time limit; a longer answer than any the page gives is
  // no answer.
  engine->call_page(kMayRestartQuery, [answer = std::move(answer)](std::optional<std::string> json, std::string) {
    if (json && json->size() > kMayRestartAnswerBytes) json.reset();
    answer(std::move(json));
  });
  return true;
}

void WindowsRestartHost::start_timer(std::chrono::seconds delay, std::function<void()> fire) {
  stop_timer();
  fire_ = std::move(fire);
  timer_ = SetTimer(nullptr, 0, static_cast<UINT>(std::chrono::milliseconds(delay).count()), &timer_fired);
  if (timer_) timed_ = this;
}

void WindowsRestartHost::stop_timer() {
  if (timer_) KillTimer(nullptr, timer_);
  timer_ = 0;
  if (timed_ == this) timed_ = nullptr;
}

void CALLBACK WindowsRestartHost::timer_fired(HWND, UINT, UINT_PTR id, DWORD) {
  WindowsRestartHost* host = timed_;
  if (!host || host->timer_ != id) {
    KillTimer(nullptr, id);
    return;
  }
  auto fire = std::move(host->fire_);
  host->stop_timer();
  guarded([&] {
    if (fire) fire();
  });
}

bool WindowsRestartHost::window_shown() {
  return program_.window && IsWindowVisible(program_.window->handle());
}

void WindowsRestartHost::quit() { windows::quit(program_); }

// One `update_now`: a verified installer waits on the main thread for the page's word.
shell::UpdateOutcome update_now(Program& program) {
#ifdef ZELKIN_WINDOWS_UPDATES
  // A failure leaves this version running; the page shows it, the log keeps it.
  auto outcome = shellw::update_now(program.update_settings, program.update_control,
                                    [&program](std::shared_ptr<shellw::VerifiedInstaller> installer) {
                                      program.hop->post([&program, installer = std::move(installer)] {
                                        guarded([&] {
                                          if (program.quitting) return;
                                          program.installer = installer;
                                          program.restart.update_installed();
                                        });
                                      });
                                    });
  if (outcome.kind == shell::UpdateOutcome::Kind::Failed)
    log_line(std::string(settings::kProductName) + ": the update failed (" + outcome.error + ")");
  // An older version offered as the latest points at a fault, or a tampering, on the update server.
  if (outcome.kind == shell::UpdateOutcome::Kind::NoUpdate && !outcome.older_offer.empty())
    log_line(std::string(settings::kProductName) + ": the update server offers " + outcome.older_offer +
             ", older than this version " + settings::kVersion + "; it is not installed");
  return outcome;
#else
  (void)program;
  return shell::UpdateOutcome::failed("updates are not configured in this build");
#endif
}

// Once the loop has ended for an update the page allowed: the installer, told to start the
// program again, waits for this process to end before it replaces anything.
void start_update_installer(Program& program) {
#ifdef ZELKIN_WINDOWS_UPDATES
  if (!program.restart.restart_wanted() || !program.installer) return;
  if (auto why = shellw::start_installer(*program.installer, program.restart.restart_hidden()))
    log_line(std::string(settings::kProductName) + ": the update's installer did not start (" + *why + ")");
#else
  (void)program;
#endif
}

std::vector<bridge::Command> commands(Program& program) {
  return make_commands({
      .main_window = [&program]() -> shell::WindowRequests* { return program.window.get(); },
      .open_link = [](const std::string& url) { return shellw::open_link(url); },
      .computer = [] { return probe::computer_json(); },
      .screens = [](std::optional<std::uint32_t> since) {
        return since ? probe::screens_reply(*since) : probe::screens_pack();
      },
      .window_top = [](const std::string& title) { return probe::window_top_pack(title); },
      .autostart = program.autostart.get(),
      .update_now = [&program] { return update_now(program); },
  });
}

// Steps 5 to 8, once the browser is up: the input listener, the tray icon and the first look at
// the window.
void start_up_hook(Program& program) {
  if (program.started || program.fatal) return;
  program.started = true;
  const StartUpOutcome outcome = run_start_up_hook(
      {
          .start_input_listener = [] { return probe::start_input_listener(); },
          .create_tray =
              [&program] {
                return shell::start_tray({
                    [&program] { guarded([&] { shell::show_main_window(program.window.get()); }); },
                    [&program] { quit(program); },
                });
              },
          // Once per user, recorded in the data folder; every failure is ignored.
          .apply_first_run_default =
              [&program] {
                guarded([&] {
                  if (program.autostart) shell::apply_first_run_default(program.settings.data_folder, *program.autostart);
                });
              },
          .show_main_window = [&program] { shell::show_main_window(program.window.get()); },
      },
      program.arguments);
  if (outcome.fatal) fail(program, *outcome.fatal);
}

// The command line's arguments without the program's own name.
std::vector<std::string> command_line_arguments() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> texts;
  for (int i = 1; arguments && i < count; ++i) texts.push_back(win32::to_utf8(arguments[i]));
  LocalFree(arguments);
  return texts;
}

int run_loop() {
  MSG message;
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
    if (got == -1) return 1;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

// `log` outlives the program, so that whatever ends it is logged.
// The page's answer to "why isn't my browser seen?" for the user's own zelkin-probe. Without the
// pipe the program runs on, and says so in its log.
void serve_diagnostics(Program& program) {
  std::string error;
  program.diagnostics = shellw::DiagnosticsServer::start(
      program.settings.application_id, [hop = program.hop.get()](std::function<void()> task) { hop->post(std::move(task)); },
      [&program](std::function<void(shell::diagnostics::PageAnswer)> done) {
        shellw::WebEngine* engine = program.window ? program.window->engine() : nullptr;
        if (program.quitting) {
          done({"", "the program is ending"});
          return;
        }
        if (!engine) {
          done({"", "its page is not loaded yet"});
          return;
        }
        engine->call_page(shell::diagnostics::kBrowserAddressesQuery,
                          [done = std::move(done)](std::optional<std::string> json, std::string error) {
                            done(json ? shell::diagnostics::PageAnswer{std::move(*json), ""}
                                      : shell::diagnostics::PageAnswer{"", std::move(error)});
                          });
      },
      error);
  if (!program.diagnostics)
    log_line(std::string(settings::kProductName) + ": diagnostics for zelkin-probe are not available (" + error + ")");
}

// A later start's hand-over: "--quit" (from the installer and the uninstaller) ends the program as
// the tray's "Quit" does; any other brings the window forward.
void take_hand_over(Program& program, const shellw::HandOver& hand_over) {
  for (const auto& argument : hand_over.arguments)
    if (argument == L"--quit") {
      quit(program);
      return;
    }
  guarded([&] { shell::show_main_window(program.window.get()); });
}

int run_program(const shellw::WebEngineFactory& make_engine, const TestSettings& test_settings,
                std::unique_ptr<LogFile>& log) {
  // Before any window: the system neither stretches the program's windows nor scales its
  // coordinates (the manifest says the same; this covers a start without it).
  shellw::become_per_monitor_dpi_aware();
  // The browser and the shell's dialogs want the main thread in a single-threaded apartment.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  std::string error;
  auto settings = build_settings_on_startup_thread(error);
  if (!settings) {
    log_line(fatal_text(error));
    return 1;
  }
  auto program = std::make_unique<Program>();
  program->settings = std::move(*settings);
  log = std::make_unique<LogFile>(
      program->settings.data_folder ? *program->settings.data_folder / "zelkin-laptop.log" : std::filesystem::path());
  set_program_log(log.get());

  // A second start hands over to the running copy and ends with 0, before any window or icon.
  auto claim = shellw::claim_single_instance(program->settings.application_id, shellw::this_start(),
                                             [&program = *program](const shellw::HandOver& hand_over) {
                                               guarded([&] { take_hand_over(program, hand_over); });
                                             });
  if (!claim.guard) {
    if (!claim.diagnostic.empty())
      log_line(std::string(settings::kProductName) + ": the running copy did not take the hand-over (" +
               claim.diagnostic + ")");
    return 0;
  }
  program->guard = std::move(claim.guard);
  program->arguments = command_line_arguments();

  // The worker pool, whose results come back through a message window of the main thread.
  program->hop = MessageWindowHop::create(error);
  if (!program->hop) {
    log_line(fatal_text(error));
    return 1;
  }
  program->workers = std::make_unique<WorkerPool>(4, *program->hop);
  serve_diagnostics(*program);

#ifdef ZELKIN_WINDOWS_UPDATES
  program->update_settings = {
      .endpoint = test_settings.update_endpoint.empty() ? config::kUpdateEndpoint : test_settings.update_endpoint,
      .public_key =
          test_settings.update_public_key.empty() ? config::kUpdatePublicKey : test_settings.update_public_key,
      .running_version = settings::kVersion,
      .download_folder = shellw::default_download_folder(program->settings.application_id),
      .extra_ca_file = test_settings.update_ca_file,
  };
#else
  (void)test_settings;
#endif

  // The command table. Auto-start registers this executable, started hidden.
  program->autostart = std::make_unique<shellw::RegistryAutostart>(
      win32::to_wide(settings::kProductName), shellw::hidden_start_command(program->settings.executable));
  program->dispatcher =
      std::make_unique<bridge::Dispatcher>(commands(*program), *program->workers, settings::kVersion);

  // The page's files and the command channel, on the program's own addresses.
  const std::string token = shellw::random_channel_token();
  if (token.empty()) {
    log_line(fatal_text("the system gave no random numbers for the command channel"));
    return 1;
  }
  program->page_server = std::make_unique<shellw::PageServer>(
      shellw::PageServerOptions{
          .page_origin = settings::kWindowsPageOrigin,
          .ipc_origin = settings::kWindowsIpcOrigin,
          .content_security_policy = content_security_policy(settings::kWindowsCommandSources, config::kBackendUrl,
                                                             config::kErrorReportDsn),
          .token = token,
      },
      *program->dispatcher);

  // The one window, hidden, with the page loading at once.
  shellw::WebEngineOptions options;
  options.entry_url = program->page_server->entry_url();
  options.served_prefixes = program->page_server->served_prefixes();
  options.start_script = program->page_server->start_script();
  options.developer_tools = config::kDeveloperTools;
  options.on_request = [server = program->page_server.get()](const shellw::WebRequest& request,
                                                             shellw::RespondToWeb respond) {
    server->handle(request, std::move(respond));
  };
  if (program->settings.data_folder)
    options.user_data_folder = (*program->settings.data_folder / "WebView2").wstring();
  // Steps 5 to 8 wait for the browser: without one the program shows nothing of its own.
  options.on_ready = [&program = *program] { guarded([&] { start_up_hook(program); }); };
  // The engine's reason already says what to install.
  options.on_failed = [&program = *program](const std::string& reason) { fail(program, reason); };
  program->window = shellw::MainWindow::create(program->settings.window, std::move(options), make_engine, error);
  if (!program->window && !program->fatal) program->fatal = error;

  int status = program->fatal ? 1 : run_loop();
  if (program->fatal) {
    log_line(fatal_text(*program->fatal));
    status = 1;
  }
  program->end();
  start_update_installer(*program);
  program.reset();
  if (SUCCEEDED(com)) CoUninitialize();
  return status;
}

}  // namespace

int run(const shellw::WebEngineFactory& make_engine, const TestSettings& test_settings) {
  std::unique_ptr<LogFile> log;
  int status = 1;
  try {
    status = run_program(make_engine, test_settings, log);
  } catch (const std::exception& error) {
    log_line(fatal_text(error.what()));
  } catch (...) {
    log_line(fatal_text("unknown error"));
  }
  set_program_log(nullptr);
  return status;
}

}  // namespace zelkin::app::windows
