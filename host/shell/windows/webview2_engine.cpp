/*
 * Hosts a WebView2 browser in the parent window and maps the WebEngine calls onto it. Creation
 * runs asynchronously in three steps: load WebView2Loader.dll from the program's folder, create
 * the environment, then create the controller. configure then registers the request, navigation,
 * permission, download and crash handlers and puts the start script in place; only after that does
 * it navigate to the entry page. All state lives in a shared Core that every browser callback
 * holds weakly, doing nothing once the engine is gone. Deferred work, including failure reports,
 * runs from thread timers on the creating thread's message loop.
 */
#include "webview2_engine.hpp"

#include <objbase.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/page_policy.hpp"
#include "page_server.hpp"
#include "wide_text.hpp"

namespace zelkin::shell::windows {

namespace {

using win32::to_utf8;
using win32::to_wide;

// Appended to the failure texts about a missing or broken runtime.
constexpr const char* kInstallRuntime = "install Microsoft's Evergreen WebView2 Runtime "
                                        "(https://developer.microsoft.com/microsoft-edge/webview2/)";
// One byte more than the command channel takes, so that a longer body is seen as such and refused.
constexpr std::size_t kMaxReadBody = kMaxCallBody + 1;
// At most this many headers are taken from one request; the rest are dropped.
constexpr std::size_t kMaxHeaders = 256;
// How long leaving the page may take, and the moment after it for the page's last keep-alive
// request to leave the browser.
constexpr UINT kLeaveLimitMs = 2000;
constexpr UINT kAfterLeaveMs = 300;
// call_page answers with a time-out after 10 s if the page has not answered by then.
constexpr UINT kPageCallLimitMs = 10000;
// Page answers over 16 MiB (16 << 20 bytes) of UTF-8 are refused before parsing.
constexpr std::size_t kMaxPageAnswer = 16u << 20;

// Owns one reference of a COM interface; copies add one.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  // With add_ref false, the pointer's existing reference is adopted, as for a new Handler whose
  // count starts at 1. Otherwise one is added, as for a pointer borrowed in a callback.
  explicit ComRef(T* p, bool add_ref = true) : p_(p) {
    if (p_ && add_ref) p_->AddRef();
  }
  ComRef(const ComRef& other) : ComRef(other.p_) {}
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // Taken by value and swapped, which covers copy and move assignment alike; self-assignment keeps
  // the count right, and the old pointer is released when `other` goes.
  ComRef& operator=(ComRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComRef() {
    if (p_) p_->Release();
  }
  // For out-parameters: any held reference is released first, so filling a ComRef that is already
  // in use leaks nothing.
  T** out() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // Gives the reference up without releasing it.
  T* leak() { return std::exchange(p_, nullptr); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  template <typename U>
  ComRef<U> query(const IID& iid) const {
    ComRef<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.out()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// A text the browser allocated (CoTaskMemAlloc), as UTF-8, freed.
std::string take_text(LPWSTR text) {
  // A null text gives an empty string, which is also what callers see when the browser gave
  // nothing.
  if (!text) return {};
  std::string out = to_utf8(text);
  CoTaskMemFree(text);
  return out;
}

std::string hresult_text(HRESULT result) {
  char buffer[16];
  // Eight upper-case hex digits after "0x", such as "0x80004005" for E_FAIL. The 11 characters,
  // counting the null, fit the 16-byte buffer.
  std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(result));
  return buffer;
}

// One completion or event handler, written out by hand (mingw has no WRL): reference counted,
// answering for IUnknown and its own interface, and never letting an exception out into the
// browser's code.
template <typename Interface, typename Method = decltype(&Interface::Invoke)>
class Handler;
// Takes the argument types from the type of Interface::Invoke, so each Handler's Invoke has
// exactly its interface's signature and passes the same arguments to the function.
template <typename Interface, typename Class, typename... Args>
class Handler<Interface, HRESULT (Class::*)(Args...)> final : public Interface {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> function) : iid_(iid), function_(std::move(function)) {}

  // The count starts at 1, the reference that handler() adopts. The atomic counter lets AddRef and
  // Release come from any thread.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    // Answers only for IUnknown and the one interface given at construction. For any other it
    // clears `object`, as COM requires.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // An exception from the function becomes E_FAIL instead of unwinding through the browser's
  // frames.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return function_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  // Private, so only Release deletes: a Handler can live only on the heap and dies with its last
  // reference.
  ~Handler() = default;
  const IID iid_;
  std::function<HRESULT(Args...)> function_;
  std::atomic<ULONG> references_{1};
};

template <typename Interface, typename Function>
ComRef<Interface> handler(const IID& iid, Function function) {
  // false adopts the initial count of 1, so the returned ComRef is the sole owner until the
  // browser adds its own reference.
  return ComRef<Interface>(new Handler<Interface>(iid, std::move(function)), false);
}
// Pairs an interface with its IID_ constant by name, so ICoreWebView2DownloadStartingEventHandler
// goes with IID_ICoreWebView2DownloadStartingEventHandler.
#define ZELKIN_HANDLER(Interface, ...) handler<Interface>(IID_##Interface, __VA_ARGS__)

// Runs `task` from this thread's message loop after `ms` (a thread timer: no window needed).
std::map<UINT_PTR, std::function<void()>>& timer_tasks() {
  // Keyed by timer id, and thread-local because a thread timer fires only on the thread that set
  // it.
  thread_local std::map<UINT_PTR, std::function<void()>> tasks;
  return tasks;
}

void CALLBACK run_timer_task(HWND, UINT, UINT_PTR id, DWORD) {
  // Killed first, so each timer fires only once, as a one-shot delay.
  KillTimer(nullptr, id);
  auto& tasks = timer_tasks();
  auto found = tasks.find(id);
  if (found == tasks.end()) return;
  // The task is moved out and its entry erased before it runs, so a task that sets new timers, and
  // so adds to this map, cannot disturb its own entry. An id with no task is ignored.
  auto task = std::move(found->second);
  tasks.erase(found);
  try {
    task();
  } catch (...) {
    // A window procedure's caller: nothing may cross it.
  }
}

void after(UINT ms, std::function<void()> task) {
  // With no window, SetTimer makes a new id each time. An id of 0 means no timer was made, and the
  // task is not stored. With `ms` 0 the task runs from a later pass of the message loop, never
  // inside `after`.
  const UINT_PTR id = SetTimer(nullptr, 0, ms, &run_timer_task);
  if (id != 0) timer_tasks()[id] = std::move(task);
}

// One request of the browser waiting for its answer. The answer is put as the request's response
// and the deferral completed; an answer never given (a call that ends the program) is a refusal,
// so the request never goes on to the network with the channel's token in its address.
class PendingRequest {
 public:
  // Records the creating thread, because the browser's objects are used only there.
  PendingRequest(ComRef<ICoreWebView2Environment> environment, ComRef<ICoreWebView2WebResourceRequestedEventArgs> args,
                 ComRef<ICoreWebView2Deferral> deferral)
      : thread_(GetCurrentThreadId()),
        environment_(std::move(environment)),
        args_(std::move(args)),
        deferral_(std::move(deferral)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    if (GetCurrentThreadId() != thread_) {
      // Dropped on a worker (the program is ending): the browser's objects belong to the main
      // thread, so their references are left to the process's end.
      environment_.leak();
      args_.leak();
      deferral_.leak();
      return;
    }
    // An unanswered request, such as one whose responder was dropped without being called, is
    // answered 503 here, so the deferral is always completed.
    if (!answered_) {
      WebResponse refusal;
      refusal.status = 503;
      refusal.reason = "Service Unavailable";
      answer(std::move(refusal));
    }
  }

  void answer(WebResponse response) {
    // Only the first answer counts; later calls do nothing.
    if (answered_) return;
    answered_ = true;
    std::wstring headers;
    // Headers are joined as "Name: value" lines separated by CRLF, so two headers give "A: 1\r\nB:
    // 2".
    for (const auto& [name, value] : response.headers) {
      if (!headers.empty()) headers += L"\r\n";
      headers += to_wide(name) + L": " + to_wide(value);
    }
    ComRef<IStream> body;
    // An empty body leaves a null stream, giving a response with no content.
    if (!response.body.empty())
      body = ComRef<IStream>(SHCreateMemStream(response.body.data(), static_cast<UINT>(response.body.size())), false);
    ComRef<ICoreWebView2WebResourceResponse> made;
    // If the response cannot be made, none is put, yet the deferral is still completed so the
    // browser is not left waiting.
    if (environment_ && SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), response.status,
                                                                          to_wide(response.reason).c_str(),
                                                                          headers.c_str(), made.out())))
      args_->put_Response(made.get());
    deferral_->Complete();
  }

 private:
  DWORD thread_;
  bool answered_ = false;
  ComRef<ICoreWebView2Environment> environment_;
  ComRef<ICoreWebView2WebResourceRequestedEventArgs> args_;
  ComRef<ICoreWebView2Deferral> deferral_;
};

// The request as the page server takes it: headers bounded in count, the body read up to one byte
// past the channel's limit.
WebRequest read_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
  // With no request object, an empty WebRequest is returned: no method, address, headers or body.
  WebRequest out;
  ComRef<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.out())) || !request) return out;
  LPWSTR text = nullptr;
  if (SUCCEEDED(request->get_Uri(&text))) out.url = take_text(text);
  text = nullptr;
  if (SUCCEEDED(request->get_Method(&text))) out.method = take_text(text);
  ComRef<ICoreWebView2HttpRequestHeaders> headers;
  ComRef<ICoreWebView2HttpHeadersCollectionIterator> iterator;
  if (SUCCEEDED(request->get_Headers(headers.out())) && headers && SUCCEEDED(headers->GetIterator(iterator.out())) &&
      iterator) {
    BOOL has = FALSE;
    // Stops at kMaxHeaders, when the iterator has nothing more, or on any failed call.
    while (out.headers.size() < kMaxHeaders && SUCCEEDED(iterator->get_HasCurrentHeader(&has)) && has) {
      LPWSTR name = nullptr;
      LPWSTR value = nullptr;
      if (SUCCEEDED(iterator->GetCurrentHeader(&name, &value))) out.headers.emplace_back(take_text(name), take_text(value));
      BOOL next = FALSE;
      if (FAILED(iterator->MoveNext(&next)) || !next) break;
    }
  }
  ComRef<IStream> content;
  if (SUCCEEDED(request->get_Content(content.out())) && content) {
    std::uint8_t chunk[64 * 1024];
    // The body is read only up to kMaxReadBody. For a channel limit of N, a body of N + 10 bytes
    // arrives as exactly N + 1, which the page server can tell is too long without reading all of
    // it.
    while (out.body.size() < kMaxReadBody) {
      ULONG got = 0;
      // Each read asks for at most one chunk, or for what is left under the cap if that is less.
      const ULONG want = static_cast<ULONG>(std::min(sizeof chunk, kMaxReadBody - out.body.size()));
      const HRESULT result = content->Read(chunk, want, &got);
      if (FAILED(result) || got == 0) break;
      out.body.insert(out.body.end(), chunk, chunk + got);
      // S_FALSE means the stream gave fewer bytes than asked for and has ended.
      if (result == S_FALSE) break;
    }
  }
  // Workers' requests are told apart from documents' where the browser says so; the browser does
  // not say which frame of a document asked, so the token, given to the top frame only, decides.
  auto with_kind = ComRef<ICoreWebView2WebResourceRequestedEventArgs>(args).query<ICoreWebView2WebResourceRequestedEventArgs2>(
      IID_ICoreWebView2WebResourceRequestedEventArgs2);
  // Starts as a document request, so when the browser cannot tell the kind, from_top_frame stays
  // true.
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kind = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  if (with_kind && SUCCEEDED(with_kind->get_RequestedSourceKind(&kind)))
    out.from_top_frame = kind == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  return out;
}

// The page's origin ("https://host") of an address.
std::string origin_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

bool may_show(const std::string& uri, const std::string& page_origin) {
  // about:blank is what leave_page loads, and about:srcdoc is a frame with inline content.
  // Anything else must pass the page policy for the page's origin.
  return app::navigation_allowed(uri, page_origin) || uri == "about:blank" || uri == "about:srcdoc";
}

// Everything of one engine. The browser's handlers hold it weakly: once the engine is gone they do
// nothing.
struct Core : std::enable_shared_from_this<Core> {
  WebEngineOptions options;
  std::string page_origin;
  // Bounds given by set_bounds before the controller exists. bounds_set says they are to be used
  // instead of the parent's client area.
  RECT bounds{};
  bool bounds_set = false;
  bool visible = true;
  // Set once by fail; creation steps that arrive afterwards see it and stop.
  bool failed = false;
  ComRef<ICoreWebView2Environment> environment;
  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2> view;
  // Leaving the page: called once the blank page is shown or the time is up.
  std::shared_ptr<std::function<void()>> leaving;

  // Closing the controller ends the browser view it hosts when the engine goes.
  ~Core() {
    if (controller) controller->Close();
  }

  // Only the first failure releases the browser objects and is reported; later calls return at
  // once.
  void fail(const std::string& reason) {
    if (failed) return;
    failed = true;
    view.reset();
    if (controller) controller->Close();
    controller.reset();
    environment.reset();
    // Later, from the message loop: the caller may be inside the factory or a browser callback,
    // and may end the engine in its handler.
    std::weak_ptr<Core> weak = weak_from_this();
    after(0, [weak, reason] {
      if (auto core = weak.lock(); core && core->options.on_failed) core->options.on_failed(reason);
    });
  }

  void start();
  void environment_created(HRESULT result, ICoreWebView2Environment* created);
  void controller_created(HRESULT result, ICoreWebView2Controller* created);
  void configure();
  void finish_leaving();
};

void Core::start() {
  // The loader beside the program, never one found elsewhere on the search path.
  wchar_t exe[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // The program's path cut after its last separator: "C:\A\p.exe" gives "C:\A\".
  std::wstring folder(exe, length < MAX_PATH ? length : 0);
  folder.resize(folder.find_last_of(L"\\/") == std::wstring::npos ? 0 : folder.find_last_of(L"\\/") + 1);
  // LOAD_WITH_ALTERED_SEARCH_PATH with a full path makes the loader's own dependencies resolve
  // from its folder first.
  HMODULE loader = LoadLibraryExW((folder + L"WebView2Loader.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader) {
    fail("WebView2Loader.dll could not be loaded from the program's folder (error " + std::to_string(GetLastError()) +
         "); install Zelk In for laptop again");
    return;
  }
  // The loader stays loaded for the process's life: the browser's objects come through it.
  using VersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  using CreateFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  auto version_of = reinterpret_cast<VersionFunction>(
      reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  auto create = reinterpret_cast<CreateFunction>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!version_of || !create) {
    fail("WebView2Loader.dll lacks the functions the program needs; install Zelk In for laptop again");
    return;
  }
  LPWSTR version = nullptr;
  // A null browser folder asks about the installed runtime. A failure or an empty version means no
  // runtime is installed.
  const HRESULT found = version_of(nullptr, &version);
  const std::string installed = take_text(version);
  if (FAILED(found) || installed.empty()) {
    fail("no WebView2 Runtime is installed: " + std::string(kInstallRuntime));
    return;
  }
  std::weak_ptr<Core> weak = weak_from_this();
  // The handler holds Core weakly: if the engine is gone when the environment arrives, nothing
  // happens.
  auto completed = ZELKIN_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                  [weak](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
                                    if (auto core = weak.lock()) core->environment_created(result, created);
                                    return S_OK;
                                  });
  // No browser folder and no options mean the installed runtime with default settings, keeping the
  // page's data under user_data_folder. `completed` is released when this function ends, and the
  // browser keeps its own reference while it works.
  const HRESULT started = create(nullptr, options.user_data_folder.c_str(), nullptr, completed.get());
  if (FAILED(started))
    fail("the WebView2 Runtime " + installed + " could not be started (" + hresult_text(started) + "); " +
         kInstallRuntime + " again");
}

void Core::environment_created(HRESULT result, ICoreWebView2Environment* created) {
  // A completion that arrives after fail is ignored.
  if (failed) return;
  if (FAILED(result) || !created) {
    fail("the WebView2 Runtime could not be started (" + hresult_text(result) + "); " + kInstallRuntime + " again");
    return;
  }
  // The pointer is borrowed from the callback, so ComRef adds a reference of its own.
  environment = ComRef<ICoreWebView2Environment>(created);
  std::weak_ptr<Core> weak = weak_from_this();
  auto completed = ZELKIN_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  [weak](HRESULT result, ICoreWebView2Controller* made) -> HRESULT {
                                    if (auto core = weak.lock()) core->controller_created(result, made);
                                    return S_OK;
                                  });
  // The controller is made inside the parent window, and its completion continues in
  // controller_created.
  const HRESULT started = environment->CreateCoreWebView2Controller(options.parent, completed.get());
  if (FAILED(started)) fail("the web view could not be created (" + hresult_text(started) + ")");
}

void Core::controller_created(HRESULT result, ICoreWebView2Controller* created) {
  if (failed) return;
  if (FAILED(result) || !created) {
    fail("the web view could not be created (" + hresult_text(result) + ")");
    return;
  }
  controller = ComRef<ICoreWebView2Controller>(created);
  // The controller's browser view is what configure and the public calls work through.
  if (FAILED(controller->get_CoreWebView2(view.out())) || !view) {
    fail("the web view could not be created (no browser in its controller)");
    return;
  }
  configure();
}

void Core::configure() {
  // Uses the bounds from set_bounds if any came before the controller; otherwise, the parent's
  // whole client area.
  if (!bounds_set) GetClientRect(options.parent, &bounds);
  controller->put_Bounds(bounds);
  controller->put_IsVisible(visible ? TRUE : FALSE);

  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.out())) && settings) {
    // Developer tools, the default context menus and, where supported, the browser's accelerator
    // keys all follow the developer_tools option together.
    const BOOL developer = options.developer_tools ? TRUE : FALSE;
    settings->put_AreDevToolsEnabled(developer);
    settings->put_AreDefaultContextMenusEnabled(developer);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(FALSE);
    // The page asks with confirmation prompts (the video prompt); they stay the browser's own.
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    // ICoreWebView2Settings3 is optional: an older runtime keeps its default accelerator keys.
    if (auto keys = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
      keys->put_AreBrowserAcceleratorKeysEnabled(developer);
  }

  std::weak_ptr<Core> weak = weak_from_this();
  // Each registration below overwrites this one token, so none of them is kept for removal.
  EventRegistrationToken token{};

  // Every request for the program's own addresses, from documents and workers alike, goes to the
  // page server; a browser without source kinds hands over the documents' requests.
  auto with_kinds = view.query<ICoreWebView2_22>(IID_ICoreWebView2_22);
  for (const auto& prefix : options.served_prefixes) {
    const std::wstring wide = to_wide(prefix);
    // Source kinds ALL also routes workers' requests, and COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
    // covers every resource type.
    if (with_kinds)
      with_kinds->AddWebResourceRequestedFilterWithRequestSourceKinds(wide.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                                                       COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
    else
      view->AddWebResourceRequestedFilter(wide.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  }
  view->add_WebResourceRequested(
      ZELKIN_HANDLER(ICoreWebView2WebResourceRequestedEventHandler,
                     [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                       auto core = weak.lock();
                       if (!core || !core->environment || !args) return S_OK;
                       ComRef<ICoreWebView2Deferral> deferral;
                       // Taking the deferral makes the browser wait for Complete, which
                       // PendingRequest calls on answer or on destruction.
                       if (FAILED(args->GetDeferral(deferral.out())) || !deferral) return S_OK;
                       // Made before on_request is checked. With no handler, `pending` goes at the
                       // end of this lambda and its destructor answers 503. The responder shares
                       // `pending`, so a responder dropped uncalled also ends in that refusal.
                       auto pending = std::make_shared<PendingRequest>(
                           core->environment, ComRef<ICoreWebView2WebResourceRequestedEventArgs>(args), deferral);
                       // Read while the event runs, so on_request gets its own copy and may answer
                       // later.
                       WebRequest request = read_request(args);
                       if (!core->options.on_request) return S_OK;  // the pending request refuses itself
                       core->options.on_request(request, [pending](WebResponse response) {
                         pending->answer(std::move(response));
                       });
                       return S_OK;
                     })
          .get(),
      &token);

  // Only the program's own pages are shown, in the top frame and in frames alike; links open
  // through the open_link command.
  auto refuse_elsewhere = [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
    auto core = weak.lock();
    if (!core || !args) return S_OK;
    LPWSTR uri = nullptr;
    const std::string target = SUCCEEDED(args->get_Uri(&uri)) ? take_text(uri) : std::string();
    // The same check serves both top-frame and frame navigations, registered twice below.
    if (!may_show(target, core->page_origin)) args->put_Cancel(TRUE);
    return S_OK;
  };
  view->add_NavigationStarting(ZELKIN_HANDLER(ICoreWebView2NavigationStartingEventHandler, refuse_elsewhere).get(),
                               &token);
  view->add_FrameNavigationStarting(ZELKIN_HANDLER(ICoreWebView2NavigationStartingEventHandler, refuse_elsewhere).get(),
                                    &token);
  view->add_NewWindowRequested(
      ZELKIN_HANDLER(ICoreWebView2NewWindowRequestedEventHandler,
                     [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                       if (args) args->put_Handled(TRUE);  // handled without a window: nothing opens
                       return S_OK;
                     })
          .get(),
      &token);
  view->add_PermissionRequested(
      ZELKIN_HANDLER(ICoreWebView2PermissionRequestedEventHandler,
                     [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
                       // Every permission the page asks for is denied.
                       if (args) args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                       return S_OK;
                     })
          .get(),
      &token);
  // Runtimes without ICoreWebView2_4 get no download handler.
  if (auto with_downloads = view.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    with_downloads->add_DownloadStarting(
        ZELKIN_HANDLER(ICoreWebView2DownloadStartingEventHandler,
                       [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
                         if (args) {
                           // Cancelled, so nothing is saved, and marked as handled.
                           args->put_Cancel(TRUE);
                           args->put_Handled(TRUE);
                         }
                         return S_OK;
                       })
            .get(),
        &token);
  }
  view->add_NavigationCompleted(
      ZELKIN_HANDLER(ICoreWebView2NavigationCompletedEventHandler,
                     [weak](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
                       auto core = weak.lock();
                       // This only matters while leaving: reaching about:blank ends the wait
                       // before kLeaveLimitMs.
                       if (!core || !core->leaving || !sender) return S_OK;
                       LPWSTR uri = nullptr;
                       if (SUCCEEDED(sender->get_Source(&uri)) && take_text(uri) == "about:blank") core->finish_leaving();
                       return S_OK;
                     })
          .get(),
      &token);
  // The page must keep running: a page process that ends is replaced by loading the page again.
  view->add_ProcessFailed(
      ZELKIN_HANDLER(ICoreWebView2ProcessFailedEventHandler,
                     [weak](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                       auto core = weak.lock();
                       COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                       if (!core || !args || !sender || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
                       // Only the render process exiting or hanging brings a reload; other kinds
                       // of failure are left alone.
                       if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                           kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
                         std::fprintf(stderr, "Zelk In for laptop: the page's process ended; loading the page again\n");
                         // Not while leaving, so a crash during leave_page does not bring the page
                         // back.
                         if (!core->leaving) sender->Navigate(to_wide(core->options.entry_url).c_str());
                       }
                       return S_OK;
                     })
          .get(),
      &token);

  // The page's entry point is in place before the page's first script: navigation starts only once
  // the browser has taken it.
  const HRESULT added = view->AddScriptToExecuteOnDocumentCreated(
      to_wide(options.start_script).c_str(),
      ZELKIN_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                     [weak](HRESULT result, LPCWSTR) -> HRESULT {
                       auto core = weak.lock();
                       if (!core || core->failed) return S_OK;
                       if (FAILED(result)) {
                         core->fail("the page's entry point could not be put into the web view (" +
                                    hresult_text(result) + ")");
                         return S_OK;
                       }
                       // Navigation starts only here, after the script is registered, so the first
                       // document already runs it. on_ready follows once the navigation has
                       // started.
                       const HRESULT navigated = core->view->Navigate(to_wide(core->options.entry_url).c_str());
                       if (FAILED(navigated)) {
                         core->fail("the page could not be loaded (" + hresult_text(navigated) + ")");
                         return S_OK;
                       }
                       if (core->options.on_ready) core->options.on_ready();
                       return S_OK;
                     })
          .get());
  // A failure of the call itself is reported here; failures after it come through the completion
  // above.
  if (FAILED(added)) fail("the page's entry point could not be put into the web view (" + hresult_text(added) + ")");
}

void Core::finish_leaving() {
  // Moved out first, so whichever of the completion and the time limit comes second finds nothing
  // and does nothing.
  auto done = std::move(leaving);
  if (!done) return;
  after(kAfterLeaveMs, [done] { (*done)(); });
}

class WebView2Engine final : public WebEngine {
 public:
  // Creation starts in the constructor. A failure is reported later from the message loop by fail,
  // never inside the factory call.
  explicit WebView2Engine(WebEngineOptions options) : core_(std::make_shared<Core>()) {
    core_->options = std::move(options);
    // Worked out before start, so the navigation checks have it from the very first navigation.
    core_->page_origin = origin_of(core_->options.entry_url);
    core_->start();
  }

  void set_bounds(RECT bounds) override {
    // Stored even before the controller exists, so that configure can apply it.
    core_->bounds = bounds;
    core_->bounds_set = true;
    if (core_->controller) core_->controller->put_Bounds(bounds);
  }

  void set_visible(bool visible) override {
    // Kept for configure when the controller arrives later.
    core_->visible = visible;
    if (core_->controller) core_->controller->put_IsVisible(visible ? TRUE : FALSE);
  }

  void call_page(const std::string& body,
                 std::function<void(std::optional<std::string> json, std::string error)> done) override {
    // Whichever comes first answers: the browser or the time limit.
    // Nothing is answered once the engine is gone.
    auto once = std::make_shared<decltype(done)>(std::move(done));
    std::weak_ptr<Core> weak = core_;
    auto finish = [once, weak](std::optional<std::string> json, std::string error) {
      // Does nothing once answered or once the engine is gone. The callback is moved out before it
      // runs, so a second arrival, such as the time limit after the browser's answer, finds
      // nothing.
      if (!*once || weak.expired()) return;
      auto callback = std::move(*once);
      *once = nullptr;
      callback(std::move(json), std::move(error));
    };
    if (!core_->view) {
      // Answered from the loop, never inside call_page itself.
      after(0, [finish] { finish(std::nullopt, "the page is not loaded"); });
      return;
    }
    // The browser's plain script call does not wait for a promise; the protocol's evaluation does.
    nlohmann::json parameters = {{"expression", "(async () => {\n" + body + "\n})()"},
                                 {"awaitPromise", true},
                                 {"returnByValue", true}};
    // The replace handler turns invalid UTF-8 in `body` into replacement characters instead of
    // throwing.
    const std::wstring text = to_wide(parameters.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // Set before the call, so a page call whose completion never arrives still gets an answer
    // after 10 s.
    after(kPageCallLimitMs, [finish] { finish(std::nullopt, "the page did not answer in time"); });
    const HRESULT started = core_->view->CallDevToolsProtocolMethod(
        L"Runtime.evaluate", text.c_str(),
        ZELKIN_HANDLER(ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
                       [finish](HRESULT result, LPCWSTR answer) -> HRESULT {
                         if (FAILED(result) || !answer) {
                           finish(std::nullopt, "the page failed to answer (" + hresult_text(result) + ")");
                           return S_OK;
                         }
                         const std::string reply = to_utf8(answer);
                         if (reply.size() > kMaxPageAnswer) {
                           finish(std::nullopt, "the page's answer is too long");
                           return S_OK;
                         }
                         // Parsed without exceptions: text that is not JSON gives a discarded
                         // value, which is not an object.
                         const auto parsed = nlohmann::json::parse(reply, nullptr, false);
                         if (!parsed.is_object()) {
                           finish(std::nullopt, "the page's answer could not be read");
                           return S_OK;
                         }
                         // A script that throws or rejects. Its description is added to the error
                         // when present and non-empty.
                         if (parsed.contains("exceptionDetails")) {
                           const auto& details = parsed["exceptionDetails"];
                           std::string why = "the page failed to answer";
                           if (details.is_object() && details.contains("exception") && details["exception"].is_object() &&
                               details["exception"].value("description", "") != "")
                             why += ": " + details["exception"].value("description", "");
                           finish(std::nullopt, why);
                           return S_OK;
                         }
                         const auto result_value = parsed.find("result");
                         if (result_value == parsed.end() || !result_value->is_object()) {
                           finish(std::nullopt, "the page's answer could not be read");
                           return S_OK;
                         }
                         // A result without `value` gives the JSON text null; otherwise the value
                         // is written out again as compact JSON.
                         const auto value = result_value->find("value");
                         finish(value == result_value->end() ? std::string("null")
                                                             : value->dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace),
                                "");
                         return S_OK;
                       })
            .get());
    // Reported from the loop; the time-limit timer that is still pending then finds the callback
    // gone.
    if (FAILED(started)) after(0, [finish, started] { finish(std::nullopt, "the page could not be asked (" + hresult_text(started) + ")"); });
  }

  void leave_page(std::function<void()> done) override {
    // Wraps `done` so it runs at most once, whichever of the time limit, the blank page or a
    // failed navigation gets there first.
    auto once = std::make_shared<std::function<void()>>([done = std::move(done), called = false]() mutable {
      if (called) return;
      called = true;
      done();
    });
    // With no page, or while a leave is already under way, this caller's `done` runs from the loop
    // at once rather than waiting for the earlier leave.
    if (!core_->view || core_->leaving) {
      after(0, [once] { (*once)(); });
      return;
    }
    core_->leaving = once;
    std::weak_ptr<Core> weak = core_;
    after(kLeaveLimitMs, [weak, once] {
      auto core = weak.lock();
      // Only the leave that set this timer is finished: a timer from an earlier leave finds a
      // different `leaving` and does nothing.
      if (core && core->leaving == once) core->finish_leaving();
    });
    // If about:blank cannot even be requested, leaving ends at once, though `done` still comes
    // after kAfterLeaveMs.
    if (FAILED(core_->view->Navigate(L"about:blank"))) core_->finish_leaving();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

// Returns at once; the engine reports readiness or failure later through the options' callbacks.
std::unique_ptr<WebEngine> create_webview2_engine(WebEngineOptions options) {
  return std::make_unique<WebView2Engine>(std::move(options));
}

}  // namespace zelkin::shell::windows
