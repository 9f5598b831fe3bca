#include "shell/linux/main_window.hpp"

#include <gdk/gdkx.h>
#include <sys/random.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "app/page_policy.hpp"
#include "app/settings.hpp"
#include "shell/page_content_type.hpp"

namespace zelkin::shell {

namespace {

constexpr gsize kMaxCallBody = 1 << 20;

// Memory limits (MB) of the page's web process and of the network process, against WebKit's own
// measure: the private memory of their anonymous mappings. Past half its limit a process releases
// its caches and collects garbage soon; past three quarters it also drops compiled code; checked
// every 30 s, and never ended for its size, as the page must keep running. The page's process
// holds about 66-75 MB early in a zelk in, and its script heap then creeps up by about 5 MB an
// hour, so the lighter release starts at 70 MB: that held the process at about 70 MB, where with
// the release at 150 MB the creep went on through a two-hour run. Dropping compiled code at every
// check (a limit of 80 MB) cost about a fifth of the process's CPU, so that step stays well above.
// The network process holds about 3 MB by this measure; its limit only bounds the unexpected.
constexpr unsigned kPageMemoryLimitMb = 140;
constexpr unsigned kNetworkMemoryLimitMb = 120;

WebKitMemoryPressureSettings* memory_settings(unsigned limit_mb) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mb);
  // The strict threshold first: the conservative one must stay below it.
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, 30);
  return settings;
}

std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

void finish(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* body,
            const std::string& csp, const char* allow_origin, std::size_t inflated_size = 0) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of its own the response takes its type from them; style sheets and fonts are
  // refused without it (nosniff).
  soup_message_headers_append(headers, "Content-Type", content_type);
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (allow_origin) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin);
  if (inflated_size > 0) {
    // A flushed raw deflate segment, for the page's entry to inflate; nothing else on the way
    // decodes a custom scheme's body.
    soup_message_headers_append(headers, "X-Deflated-Segment", std::to_string(inflated_size).c_str());
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "X-Deflated-Segment");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, int status, const std::string& text, const char* allow_origin) {
  GBytes* body = g_bytes_new(text.data(), text.size());
  finish(request, status, "text/plain; charset=utf-8", body, {}, allow_origin);
  g_bytes_unref(body);
}

int status_for(bridge::Failure::Kind kind) {
  switch (kind) {
    case bridge::Failure::Kind::UnknownCommand: return 404;
    case bridge::Failure::Kind::NotAllowed: return 403;
    case bridge::Failure::Kind::InvalidArguments: return 400;
    case bridge::Failure::Kind::CommandError: return 500;
  }
  return 500;
}

// The page's entry to the host, put into the top frame only; sub-frames never see the token.
std::string invoke_script(const std::string& token) {
  return R"JS((() => {
  const base = "ipc://localhost/)JS" + token + R"JS(/";
  // One inflater for the page's whole life: WebKitGTK's DecompressionStream never frees its zlib
  // state (about 40 KB a stream). Replies are flushed segments of one raw deflate stream, each
  // referring only to its own bytes, inflated one at a time in the order they arrive.
  let inflater = null;
  let turn = Promise.resolve();
  const inflateNow = async (bytes, size) => {
    if (!inflater) {
      const stream = new DecompressionStream("deflate-raw");
      inflater = { writer: stream.writable.getWriter(), reader: stream.readable.getReader() };
    }
    const { writer, reader } = inflater;
    const out = new Uint8Array(size);
    let at = 0;
    let timer;
    const late = new Promise((_, fail) => (timer = setTimeout(() => fail(new Error("a reply did not inflate")), 10000)));
    try {
      const written = writer.write(new Uint8Array(bytes));
      written.catch(() => {});
      while (at < size) {
        const { value, done } = await Promise.race([reader.read(), late]);
        if (done || value.length > size - at) throw new Error("a reply did not inflate to its size");
        out.set(value, at);
        at += value.length;
      }
      await Promise.race([written, late]);
    } catch (error) {
      inflater = null;  // a new stream for the next reply; this one is left as it is
      throw error;
    } finally {
      clearTimeout(timer);
    }
    return out.buffer;
  };
  const inflate = (bytes, size) => {
    const done = turn.then(() => inflateNow(bytes, size));
    turn = done.catch(() => {});
    return done;
  };
  const invoke = async (name, args) => {
    const response = await fetch(base + encodeURIComponent(String(name)), {
      method: "POST",
      body: JSON.stringify(args ?? {}),
      cache: "no-store",
    });
    if (!response.ok) throw await response.text();
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/octet-stream")) {
      const bytes = await response.arrayBuffer();
      const size = Number(response.headers.get("X-Deflated-Segment") ?? 0);
      return size > 0 ? inflate(bytes, size) : bytes;
    }
    return await response.json();
  };
  Object.defineProperty(window, "__zelkinInvoke", { value: invoke, writable: false, configurable: false });
})();)JS";
}

struct PendingBody {
  MainWindow* self;
  WebKitURISchemeRequest* request;
  std::string name;
  std::string body;
};

}  // namespace

std::unique_ptr<MainWindow> MainWindow::create(const MainWindowOptions& options, const bridge::Dispatcher& dispatcher,
                                               std::string& error) {
  std::unique_ptr<MainWindow> self(new MainWindow(dispatcher));
  self->csp_ = options.csp;
  self->token_ = random_token();

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options.data_dir.c_str(), "base-cache-directory", options.cache_dir.c_str(), nullptr);
  WebKitMemoryPressureSettings* page_memory = memory_settings(kPageMemoryLimitMb);
  WebKitMemoryPressureSettings* network_memory = memory_settings(kNetworkMemoryLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(network_memory);  // for processes started later
  webkit_memory_pressure_settings_free(network_memory);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", page_memory, nullptr));
  webkit_memory_pressure_settings_free(page_memory);
  g_object_unref(data);
  // The web process's allocator gets the host's scavenger setting through the page's extension;
  // without the folder (a sanitizer build) the page runs as well, only costlier.
  if (!options.web_extensions_dir.empty() && g_file_test(options.web_extensions_dir.c_str(), G_FILE_TEST_IS_DIR))
    webkit_web_context_set_web_extensions_directory(context, options.web_extensions_dir.c_str());
  // One page that never navigates elsewhere: the browser-sized memory caches only cost resident
  // memory for the whole day.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, settings::kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, settings::kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings::kIpcScheme);
  webkit_web_context_register_uri_scheme(context, settings::kPageScheme, &MainWindow::serve_page, self.get(), nullptr);
  webkit_web_context_register_uri_scheme(context, settings::kIpcScheme, &MainWindow::serve_ipc, self.get(), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = invoke_script(self->token_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  if (!view) {
    error = "the web view could not be created";
    return nullptr;
  }
  self->view_ = WEBKIT_WEB_VIEW(view);

  WebKitSettings* web_settings = webkit_web_view_get_settings(self->view_);
  webkit_settings_set_enable_developer_extras(web_settings, options.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
  // The page is a few boxes of text, mostly hidden: drawn by the processor it looks the same,
  // while GPU compositing kept GL buffers, tiles and the GL driver's working memory in the page's
  // process all day (about 26 MB by PSS), and its canvases (screen pictures, OCR strips) were read
  // back from the GPU.
  webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Only the program's own pages may be shown; links open through the open_link command.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     std::string_view target = uri ? uri : "";
                     bool own = app::navigation_allowed(target, settings::kPageOrigin);
                     bool blank = target == "about:blank" || target == "about:srcdoc";
                     if (own || blank) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window_ = GTK_WINDOW(window);
  gtk_window_set_title(self->window_, settings::kWindowTitle);
  gtk_window_set_default_size(self->window_, settings::kInnerWidth, settings::kInnerHeight);
  GdkGeometry hints{};
  hints.min_width = settings::kMinWidth;
  hints.min_height = settings::kMinHeight;
  gtk_window_set_geometry_hints(self->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(self->window_, TRUE);
  if (options.icon) gtk_window_set_icon(self->window_, options.icon);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);  // the window itself stays hidden until start-up or the page asks

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     on_close_requested(*static_cast<MainWindow*>(data));
                     return TRUE;
                   }),
                   self.get());

  self->on_page_failed_ = options.on_page_failed;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<MainWindow*>(data)->page_loaded_ = true;
                   }),
                   self.get());
  // The page must keep running: a web process that dies later is restarted with the page.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* web_view, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* self = static_cast<MainWindow*>(data);
                     const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                                              : "was ended";
                     if (!self->page_loaded_) {
                       if (self->on_page_failed_) self->on_page_failed_(std::string("the web view's page process ") + why);
                       return;
                     }
                     std::fprintf(stderr, "%s: the page's process %s; loading the page again\n", settings::kProductName, why);
                     webkit_web_view_load_uri(web_view, settings::kPageEntry);
                   }),
                   self.get());

  webkit_web_view_load_uri(self->view_, settings::kPageEntry);
  return self;
}

MainWindow::~MainWindow() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::unminimize() { gtk_window_deiconify(window_); }

void MainWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }

void MainWindow::focus() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  guint32 time = GDK_CURRENT_TIME;
  if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(window_, time);
}

void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void MainWindow::set_above(bool on) { gtk_window_set_keep_above(window_, on); }

namespace {

struct Leaving {
  std::function<void()> done;
  WebKitWebView* view = nullptr;
  gulong handler = 0;
  guint timeout = 0;
  bool finished = false;
};

void finish_leaving(Leaving* leaving) {
  if (leaving->finished) return;
  leaving->finished = true;
  g_signal_handler_disconnect(leaving->view, leaving->handler);
  if (leaving->timeout) g_source_remove(leaving->timeout);
  // A moment for the network process to send the keep-alive request before the process ends.
  g_timeout_add_once(300, [](gpointer data) {
    auto* leaving = static_cast<Leaving*>(data);
    auto done = std::move(leaving->done);
    delete leaving;
    done();
  }, leaving);
}

}  // namespace

void MainWindow::leave_page(std::function<void()> done) {
  auto* leaving = new Leaving{std::move(done), view_};
  leaving->handler = g_signal_connect(view_, "load-changed",
                                      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                        if (event == WEBKIT_LOAD_FINISHED) finish_leaving(static_cast<Leaving*>(data));
                                      }),
                                      leaving);
  leaving->timeout = g_timeout_add(2000, [](gpointer data) -> gboolean {
    auto* leaving = static_cast<Leaving*>(data);
    leaving->timeout = 0;
    finish_leaving(leaving);
    return G_SOURCE_REMOVE;
  }, leaving);
  webkit_web_view_load_uri(view_, "about:blank");
}

namespace {

// One question to the page. The timer and WebKit's completion each hold it; `done` is called by
// whichever comes first. WebKit does not end a call whose promise never settles when it is
// cancelled, so the timer answers without waiting for it.
struct PageCall {
  std::function<void(diagnostics::PageAnswer)> done;
  std::size_t max_bytes;
  GCancellable* cancellable = g_cancellable_new();
  guint timeout = 0;
  int holders = 2;
};

void release(PageCall* call) {
  if (--call->holders > 0) return;
  g_object_unref(call->cancellable);
  delete call;
}

void finish_call(PageCall& call, diagnostics::PageAnswer answer) {
  if (!call.done) return;
  auto done = std::move(call.done);
  call.done = nullptr;
  try {
    done(std::move(answer));
  } catch (...) {
    // The asker's failure stays with the asker; nothing crosses into GLib or WebKit.
  }
}

diagnostics::PageAnswer page_call_answer(const PageCall& call, JSCValue* value, GError* error) {
  if (!value) return {"", std::string("the page failed to answer: ") + (error ? error->message : "unknown error")};
  if (!jsc_value_is_string(value)) return {"", "the page has no answer (its checks are not set up)"};
  gchar* text = jsc_value_to_string(value);
  diagnostics::PageAnswer answer;
  const std::size_t length = text ? std::strlen(text) : 0;
  if (!text) answer.error = "the page's answer could not be read";
  else if (length > call.max_bytes) answer.error = "the page's answer is too long";
  else if (!g_utf8_validate(text, static_cast<gssize>(length), nullptr)) answer.error = "the page's answer is not UTF-8";
  else answer.json.assign(text, length);
  g_free(text);
  return answer;
}

}  // namespace

void MainWindow::call_page(const char* body, int timeout_ms, std::size_t max_bytes,
                           std::function<void(diagnostics::PageAnswer)> done) {
  auto* call = new PageCall{std::move(done), max_bytes};
  call->timeout = g_timeout_add(static_cast<guint>(timeout_ms), [](gpointer data) -> gboolean {
    auto* call = static_cast<PageCall*>(data);
    call->timeout = 0;
    finish_call(*call, {"", "the page did not answer in time"});
    g_cancellable_cancel(call->cancellable);
    release(call);
    return G_SOURCE_REMOVE;
  }, call);
  webkit_web_view_call_async_javascript_function(
      view_, body, -1, nullptr, nullptr, nullptr, call->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<PageCall*>(data);
        if (call->timeout) {
          g_source_remove(call->timeout);
          call->timeout = 0;
          release(call);
        }
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (call->done) {
          diagnostics::PageAnswer answer;
          try {
            answer = page_call_answer(*call, value, error);
          } catch (...) {
            answer = {"", "the page's answer could not be taken"};
          }
          finish_call(*call, std::move(answer));
        }
        if (value) g_object_unref(value);
        g_clear_error(&error);
        release(call);
      },
      call);
}

namespace {

// Scheme handlers are called from WebKit's C code: an exception there fails the one request.
template <typename Body>
void answer_guarded(WebKitURISchemeRequest* request, Body body) {
  try {
    body();
  } catch (...) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request could not be answered");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

}  // namespace

void MainWindow::serve_page(WebKitURISchemeRequest* request, gpointer data) {
  answer_guarded(request, [&] { static_cast<MainWindow*>(data)->answer_page(request); });
}

void MainWindow::serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  answer_guarded(request, [&] { static_cast<MainWindow*>(data)->answer_ipc(request); });
}

void MainWindow::answer_page(WebKitURISchemeRequest* request) {
  auto* self = this;
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto path = app::resource_path_for(raw_path ? raw_path : "");
  GBytes* bytes = nullptr;
  if (path) {
    std::string full = std::string(settings::kResourcePrefix) + *path;
    bytes = g_resources_lookup_data(full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (!bytes) {
    finish_text(request, 404, "not found", nullptr);
    return;
  }
  finish(request, 200, page_content_type(*path), bytes, self->csp_, nullptr);
  g_bytes_unref(bytes);
}

void MainWindow::answer_ipc(WebKitURISchemeRequest* request) {
  auto* self = this;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  bool own_view = webkit_uri_scheme_request_get_web_view(request) == self->view_;
  auto name = own_view && method && std::strcmp(method, "POST") == 0
                  ? app::authorized_command(path ? path : "", origin ? origin : "", settings::kPageOrigin, self->token_)
                  : std::nullopt;
  if (!name) {
    finish_text(request, 403, "not allowed: commands are answered only for the program's own page", nullptr);
    return;
  }
  // The body stream is handed over to us: the reader below releases it once it is read.
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) {
    self->answer_call(request, *name, {});
    return;
  }
  auto* pending = new PendingBody{self, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), *name, {}};
  // Read the body without blocking the main loop; the request finishes when it is complete.
  struct Reader {
    static void next(GInputStream* stream, PendingBody* p) {
      g_input_stream_read_bytes_async(stream, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, &Reader::done, p);
    }
    static void done(GObject* source, GAsyncResult* result, gpointer data) {
      auto* p = static_cast<PendingBody*>(data);
      auto* stream = G_INPUT_STREAM(source);
      GBytes* chunk = g_input_stream_read_bytes_finish(stream, result, nullptr);
      gsize size = chunk ? g_bytes_get_size(chunk) : 0;
      if (chunk && size > 0 && p->body.size() + size <= kMaxCallBody) {
        p->body.append(static_cast<const char*>(g_bytes_get_data(chunk, nullptr)), size);
        g_bytes_unref(chunk);
        next(stream, p);
        return;
      }
      if (chunk) g_bytes_unref(chunk);
      if (!chunk || size > 0) {
        finish_text(p->request, 413, "the call's arguments could not be read", settings::kPageOrigin);
      } else {
        // Called from GIO's C code: an exception fails this one call.
        try {
          p->self->answer_call(p->request, p->name, std::move(p->body));
        } catch (...) {
          finish_text(p->request, 500, "the call could not be answered", settings::kPageOrigin);
        }
      }
      g_object_unref(stream);
      g_object_unref(p->request);
      delete p;
    }
  };
  Reader::next(body, pending);
}

namespace {

// The reply's own buffer handed to the web view as it is: a screens reply is about a megabyte a
// second, not worth copying again.
template <typename Buffer>
GBytes* owning_bytes(Buffer&& buffer) {
  auto* owned = new std::decay_t<Buffer>(std::forward<Buffer>(buffer));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    +[](gpointer p) { delete static_cast<std::decay_t<Buffer>*>(p); }, owned);
}

// The same for a raw reply, whose buffer may go back to the command that keeps it.
GBytes* owning_bytes(bridge::Bytes&& bytes) {
  if (!bytes.give_back) return owning_bytes(std::move(bytes.data));
  auto* owned = new bridge::Bytes(std::move(bytes));
  return g_bytes_new_with_free_func(owned->data.data(), owned->data.size(), +[](gpointer p) {
    auto* owned = static_cast<bridge::Bytes*>(p);
    owned->give_back(std::move(owned->data));
    delete owned;
  }, owned);
}

}  // namespace

void MainWindow::answer_call(WebKitURISchemeRequest* raw_request, const std::string& name, std::string body) {
  // The reply holds the request; a reply dropped at the program's end lets it go unanswered.
  std::shared_ptr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(raw_request)),
                                               [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  dispatcher_.dispatch(name, body, [held = std::move(held)](bridge::Reply reply) {
    WebKitURISchemeRequest* request = held.get();
    std::visit(
        [request](auto&& value) {
          using T = std::decay_t<decltype(value)>;
          const char* origin = settings::kPageOrigin;
          if constexpr (std::is_same_v<T, bridge::Failure>) {
            finish_text(request, status_for(value.kind), value.text, origin);
          } else if constexpr (std::is_same_v<T, bridge::NoReply>) {
            // The dispatcher never answers with it.
          } else {
            const char* type = "application/json";
            GBytes* bytes;
            std::size_t inflated_size = 0;
            if constexpr (std::is_same_v<T, bridge::Bytes>) {
              // Deflated only as flushed segments here (see the app's dispatcher).
              type = "application/octet-stream";
              if (value.deflated) inflated_size = value.inflated_size;
              bytes = owning_bytes(std::move(value));
            } else if constexpr (std::is_same_v<T, bridge::JsonText>) {
              bytes = owning_bytes(std::move(value.text));
            } else {
              bytes = owning_bytes(value.dump(-1, ' ', false, bridge::Json::error_handler_t::replace));
            }
            finish(request, 200, type, bytes, {}, origin, inflated_size);
            g_bytes_unref(bytes);
          }
        },
        reply);
  });
}

}  // namespace zelkin::shell
