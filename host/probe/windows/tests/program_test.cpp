// What every Windows program of ours carries: the application manifest, as the system reads it
// when it starts the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring manifest_setting(const wchar_t* schema, const wchar_t* name) {
  wchar_t value[256] = {};
  SIZE_T written = 0;
  if (!QueryActCtxSettingsW(0, nullptr, schema, name, value, std::size(value), &written)) return L"";
  return value;
}

TEST(Program, CarriesItsManifest) {
  EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_MANIFEST), nullptr);
  // Per-monitor v2 where the system knows it, the older per-monitor value before that.
  EXPECT_EQ(manifest_setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
            L"PerMonitorV2, PerMonitor");
  EXPECT_EQ(manifest_setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"), L"true/pm");
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
  // Common Controls 6 (LoadIconMetric) comes from the side-by-side store, not the system folder's
  // older copy.
  HMODULE controls = LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(controls, nullptr);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(controls, path, MAX_PATH);
  EXPECT_NE(std::wstring(path).find(L"common-controls_6595b64144ccf1df_6."), std::wstring::npos);
  FreeLibrary(controls);
}

}  // namespace
