// The browser-address reader's rules against a fake accessibility tree (UI Automation itself does
// not run under Wine).
#include "../../reading.hpp"
#include "../testing/desktop.hpp"
#include "../windows_platform.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zelkin::probe::windows {
namespace {

class FakeTree : public AccessibleTree {
 public:
  // Edit fields of each window, by class name or automation id.
  std::map<std::uint32_t, std::map<std::wstring, std::string>> fields;
  bool broken = false;
  int asked = 0;
  std::optional<std::string> edit_field_value(std::uint32_t window, const std::vector<EditFieldRule>& rules) override {
    ++asked;
    if (broken) return std::nullopt;
    const auto& known = fields[window];
    for (const auto& rule : rules) {
      auto found = known.find(rule.class_name.empty() ? rule.automation_id : rule.class_name);
      if (found != known.end()) return found->second;
    }
    return std::string();
  }
};

TEST(BrowserAddress, ReadsTheBrowsersOwnAddressField) {
  FakeTree tree;
  tree.fields[1] = {{L"OmniboxViewViews", "news.example/today"}};
  tree.fields[2] = {{L"urlbar-input", "https://video.example/watch?v=1"}};
  tree.fields[3] = {{L"urlbar-input", "wrong field for Chromium"}};
  tree.fields[4] = {{L"OmniboxViewViews", "should never be asked"}};
  const struct {
    WindowDescription window;
    std::optional<std::string> expected;
    int asks;
  } cases[] = {
      {{1, "News", "chrome", 10}, "news.example/today", 1},
      {{1, "News", "Chrome", 10}, "news.example/today", 1},  // names compare as app names
      {{1, "News", "msedge", 11}, "news.example/today", 1},
      {{1, "News", "brave", 12}, "news.example/today", 1},
      {{2, "Video", "firefox", 13}, "https://video.example/watch?v=1", 1},
      {{3, "Other", "chrome", 14}, "", 1},               // no omnibox: empty, not the other field
      {{4, "Notes", "notepad", 15}, "", 0},              // not a browser: the tree is not asked
  };
  for (const auto& c : cases) {
    tree.asked = 0;
    EXPECT_EQ(read_browser_address(tree, c.window), c.expected) << c.window.executable;
    EXPECT_EQ(tree.asked, c.asks) << c.window.executable;
  }
}

TEST(BrowserAddress, TreeFailureIsAFailedRead) {
  FakeTree tree;
  tree.broken = true;
  EXPECT_EQ(read_browser_address(tree, {1, "News", "chrome", 1}), std::nullopt);
  EXPECT_EQ(read_browser_address(tree, {1, "Notes", "notepad", 1}), std::string());
}

TEST(BrowserAddress, EnumeratorWithoutTreeAnswersOnlyForNonBrowsers) {
  Win32WindowEnumerator enumerator(nullptr);
  EXPECT_EQ(enumerator.browser_address({1, "Notes", "notepad", 1}), std::string());
  EXPECT_EQ(enumerator.browser_address({1, "News", "firefox", 1}), std::nullopt);

  FakeTree tree;
  tree.fields[5] = {{L"OmniboxViewViews", "https://edge.example/"}};
  Win32WindowEnumerator with_tree(&tree);
  EXPECT_EQ(window_address(with_tree, {5, "Edge", "msedge", 1}), "https://edge.example/");
}

// A browser that does not take its messages is not asked: its accessibility tree would keep the
// reading waiting. A responsive one is.
TEST(BrowserAddress, HungBrowserWindowIsNotAsked) {
  windows_testing::HungWindow hung(L"Zelk hung browser");
  ASSERT_TRUE(hung.seen_hung());
  HWND responsive = CreateWindowExW(0, L"STATIC", L"Zelk responsive browser", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200,
                                    nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(responsive, nullptr);
  const struct {
    HWND window;
    std::optional<std::string> expected;
    int asks;
  } cases[] = {
      {hung.handle, std::nullopt, 0},
      {responsive, "https://news.example/", 1},
  };
  for (const auto& c : cases) {
    FakeTree tree;
    tree.fields[window_id(c.window)] = {{L"OmniboxViewViews", "https://news.example/"}};
    Win32WindowEnumerator enumerator(&tree);
    EXPECT_EQ(enumerator.browser_address({window_id(c.window), "Zelk", "chrome", 1}), c.expected);
    EXPECT_EQ(tree.asked, c.asks);
  }
  EXPECT_TRUE(hung.hanging);
  DestroyWindow(responsive);
}

}  // namespace
}  // namespace zelkin::probe::windows
