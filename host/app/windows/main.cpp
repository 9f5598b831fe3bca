// zelkin-laptop.exe: the program with its WebView2 browser.
#include "app/windows/app.hpp"
#include "webview2_engine.hpp"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return zelkin::app::windows::run(zelkin::shell::windows::create_webview2_engine);
}
