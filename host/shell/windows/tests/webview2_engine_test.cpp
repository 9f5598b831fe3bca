// The web view's engine where no WebView2 Runtime is installed (Wine has none): creating it in a
// window ends in on_failed, from the message loop, naming what to install. Its working path needs
// the runtime and is not run here.
#include "webview2_engine.hpp"

#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

namespace zelkin::shell::windows {
namespace {

class Window {
 public:
  Window() {
    WNDCLASSW type{};
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"ZelkinEngineTestWindow";
    RegisterClassW(&type);
    handle = CreateWindowExW(0, type.lpszClassName, L"engine test", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             520, 760, nullptr, nullptr, type.hInstance, nullptr);
  }
  ~Window() {
    if (handle) DestroyWindow(handle);
  }
  HWND handle = nullptr;
};

// Runs the thread's messages until `done` holds, or gives up after a fixed number of short waits
// (about half a minute); the caller's assertion then says what never came.
template <typename Done>
bool pump_until(Done done) {
  for (int round = 0; round < 3000 && !done(); ++round) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return done();
}

TEST(WebView2Engine, WithoutTheRuntimeItFailsNamingWhatToInstall) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    Window window;
    ASSERT_TRUE(window.handle);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);

    std::optional<std::string> failure;
    bool ready = false;
    bool asked = false;
    WebEngineOptions options;
    options.parent = window.handle;
    options.user_data_folder = std::wstring(temp) + L"zelkin-engine-test";
    options.entry_url = "https://zelkin-app.localhost/index.html";
    options.served_prefixes = {"https://zelkin-app.localhost/*"};
    options.start_script = "window.started = true;";
    options.on_request = [&](const WebRequest&, RespondToWeb) { asked = true; };
    options.on_ready = [&] { ready = true; };
    options.on_failed = [&](const std::string& reason) { failure = reason; };

    auto engine = create_webview2_engine(std::move(options));
    ASSERT_TRUE(engine);
    // Not from inside the factory: the caller holds the engine before it hears of the failure.
    EXPECT_FALSE(failure);
    ASSERT_TRUE(pump_until([&] { return failure.has_value(); })) << "on_failed was never called";
    // The loader beside the program was found and asked: it is the runtime that is missing.
    EXPECT_EQ(failure->rfind("no WebView2 Runtime is installed", 0), 0u) << *failure;
    EXPECT_NE(failure->find("Microsoft's Evergreen WebView2 Runtime"), std::string::npos) << *failure;
    EXPECT_FALSE(ready);
    EXPECT_FALSE(asked);

    // The engine stays usable after failing: its calls answer instead of waiting for a browser.
    std::optional<std::string> page_error;
    engine->call_page("return 1;", [&](std::optional<std::string> json, std::string error) {
      EXPECT_FALSE(json);
      page_error = error;
    });
    bool left = false;
    engine->leave_page([&] { left = true; });
    engine->set_bounds(RECT{0, 0, 100, 100});
    engine->set_visible(false);
    EXPECT_TRUE(pump_until([&] { return page_error.has_value() && left; }));
  }
  CoUninitialize();
}

}  // namespace
}  // namespace zelkin::shell::windows
