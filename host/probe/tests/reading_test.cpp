#include "reading.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace zelkin::probe {
namespace {

class FakeProcesses : public ProcessLister {
 public:
  std::optional<std::vector<std::string>> names;
  std::optional<std::string> own_path;
  std::optional<std::vector<std::string>> executable_names() override { return names; }
  std::optional<std::string> own_executable_path() override { return own_path; }
};

class FakeWindows : public WindowEnumerator {
 public:
  std::optional<std::uint32_t> front;
  std::optional<std::vector<WindowDescription>> windows;
  // Answers by executable name; a missing name fails.
  std::map<std::string, std::string> addresses;
  std::vector<std::string> asked;
  std::optional<std::uint32_t> foreground_window() override { return front; }
  std::optional<std::vector<WindowDescription>> open_windows() override { return windows; }
  std::optional<std::string> browser_address(const WindowDescription& window) override {
    asked.push_back(window.executable);
    auto found = addresses.find(window.executable);
    if (found == addresses.end()) return std::nullopt;
    return found->second;
  }
};

class FakeClock : public InputClock {
 public:
  std::uint64_t now_ms() override { return 20'000; }
  std::optional<SystemInputTicks> system_input() override { return SystemInputTicks{0x100, 0xFFFFFF00u}; }
};

TEST(JsonNumber, ShortestRoundTrip) {
  EXPECT_EQ(json_number(0.512), "0.512");
  EXPECT_EQ(json_number(3.0), "3");
  EXPECT_EQ(json_number(0.0), "0");
  EXPECT_EQ(json_number(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(json_number(4294967.295), "4294967.295");
}

TEST(Reading, FullReadingInKeyOrder) {
  FakeProcesses processes;
  processes.names = std::vector<std::string>{"Zoom.exe", "chromium", "chromium", "bash"};
  processes.own_path = "/opt/zelkin/Zelkin-Laptop";
  FakeWindows windows;
  windows.front = 7;
  windows.windows = std::vector<WindowDescription>{
      {7, "Zelk In", "Zelkin-Laptop", 1}, {9, "News – Chromium", "chromium", 2}, {11, "", "gedit", 3}};
  windows.addresses = {{"chromium", "https://news.example/a?b"}, {"gedit", ""}, {"Zelkin-Laptop", ""}};
  FakeClock clock;
  InputCells cells;
  cells.listener_running = true;
  cells.last_key_tick = 19'500;
  const std::string json = to_json(read_computer(processes, windows, clock, cells));
  EXPECT_EQ(json,
            R"({"apps":["bash","chromium","zoom"],"windows":[)"
            R"({"app":"zelkin-laptop","title":"Zelk In","url":"","front":true},)"
            R"({"app":"chromium","title":"News – Chromium","url":"https://news.example/a?b","front":false},)"
            R"({"app":"gedit","title":"","url":"","front":false}],)"
            R"("idle":{"key":0.5,"mouse":null,"any":0.512,"separate":true},"me":"zelkin-laptop"})");
  EXPECT_TRUE(nlohmann::json::accept(json));
}

TEST(Reading, FailuresLeaveEmptyValues) {
  FakeProcesses processes;  // no snapshot, no own path
  FakeWindows windows;      // no foreground, no list
  FakeClock clock;
  InputCells cells;  // listener never started
  const auto reading = read_computer(processes, windows, clock, cells);
  EXPECT_TRUE(reading.apps.empty());
  EXPECT_TRUE(reading.windows.empty());
  EXPECT_EQ(reading.me, "");
  EXPECT_FALSE(reading.idle.separate);
  EXPECT_FALSE(reading.idle.key.has_value());
  EXPECT_FALSE(reading.idle.mouse.has_value());
  EXPECT_EQ(reading.idle.any, 0.512);

  // The window list fails while the rest is read.
  processes.names = std::vector<std::string>{"a"};
  processes.own_path = "/bin/probe";
  windows.front = 1;
  const auto partial = read_computer(processes, windows, clock, cells);
  EXPECT_EQ(partial.apps, std::vector<std::string>{"a"});
  EXPECT_TRUE(partial.windows.empty());
  EXPECT_EQ(partial.me, "probe");
}

TEST(Reading, FrontNeedsAForegroundWindow) {
  FakeWindows windows;
  windows.windows = std::vector<WindowDescription>{{1, "a", "x", 0}, {2, "b", "x", 0}};
  for (const auto& info : list_windows(windows)) EXPECT_FALSE(info.front);
  windows.front = 99;  // a window the enumerator leaves out
  for (const auto& info : list_windows(windows)) EXPECT_FALSE(info.front);
}

TEST(WindowAddress, EdgeRetriedAsChrome) {
  const struct {
    const char* name;
    std::string executable;
    std::map<std::string, std::string> answers;
    std::string expected;
    std::vector<std::string> asked;
  } cases[] = {
      {"edge read first time", "msedge", {{"msedge", "a.example"}}, "a.example", {"msedge"}},
      {"edge empty, chrome answers", "msedge", {{"msedge", ""}, {"chrome", "b.example"}}, "b.example", {"msedge", "chrome"}},
      {"edge fails twice", "MSEdge", {}, "", {"MSEdge", "chrome"}},
      {"chrome empty: not read again", "chrome", {{"chrome", ""}}, "", {"chrome"}},
      {"text editor", "gedit", {{"gedit", ""}}, "", {"gedit"}},
  };
  for (const auto& c : cases) {
    FakeWindows windows;
    windows.addresses = c.answers;
    EXPECT_EQ(window_address(windows, {1, "t", c.executable, 5}), c.expected) << c.name;
    EXPECT_EQ(windows.asked, c.asked) << c.name;
  }
}

TEST(Reading, InvalidUtf8TitlesStayValidJson) {
  ComputerReading reading;
  reading.windows.push_back({"app", "bad \xFF title \"quoted\"", "", false});
  const std::string json = to_json(reading);
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["windows"][0]["title"], "bad \xEF\xBF\xBD title \"quoted\"");
}

}  // namespace
}  // namespace zelkin::probe
