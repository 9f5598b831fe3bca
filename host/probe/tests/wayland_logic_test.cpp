#include "wayland/desktop_logic.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zelkin::probe::wayland {
namespace {

TEST(WaylandSession, DisplayServerFromEnvironment) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    DisplayServer expected;
  };
  const Case cases[] = {
      {"wayland", "wayland-0", DisplayServer::wayland},
      {"wayland", nullptr, DisplayServer::wayland},  // the default socket is tried
      {"x11", "wayland-1", DisplayServer::x11},      // a nested compositor's socket does not decide
      {nullptr, "wayland-1", DisplayServer::wayland},
      {"", "wayland-1", DisplayServer::wayland},
      {"tty", "", DisplayServer::x11},
      {nullptr, nullptr, DisplayServer::x11},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_display_server(c.session_type, c.wayland_display), c.expected)
        << (c.session_type ? c.session_type : "(unset)") << " / " << (c.wayland_display ? c.wayland_display : "(unset)");
}

TEST(WaylandIdle, LastInputFromNotifications) {
  // Timeout 1000 ms, made at 10'000.
  struct Event {
    char kind;  // 'i' idle, 'r' resumed
    std::uint64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::uint64_t now;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"within the first timeout nothing is known", {}, 10'500, std::nullopt},
      {"a whole timeout without idle: input came within it", {}, 11'200, 11'200},
      {"idle: the input was one timeout before", {{'i', 11'000}}, 15'000, 10'000},
      {"resumed: input now", {{'i', 11'000}, {'r', 14'000}}, 14'300, 14'300},
      {"idle again after resuming", {{'i', 11'000}, {'r', 14'000}, {'i', 15'500}}, 20'000, 14'500},
      {"resumed within the first timeout is known at once", {{'r', 10'200}}, 10'300, 10'300},
  };
  for (const auto& c : cases) {
    IdleNotifications idle(1000);
    EXPECT_FALSE(idle.last_input(c.now)) << "before start: " << c.name;
    idle.started(10'000);
    for (const auto& event : c.events) {
      if (event.kind == 'i') idle.idled(event.at);
      else idle.resumed(event.at);
    }
    EXPECT_EQ(idle.last_input(c.now), c.expected) << c.name;
  }
  IdleNotifications idle(1000);
  idle.started(200);
  idle.idled(700);  // told early (a compositor's clock): never before the epoch
  EXPECT_EQ(idle.last_input(5'000), 0u);
  EXPECT_EQ(idle.known_from(), 1'200u);
}

constexpr const char* sway_tree = R"({
  "id": 1, "type": "root", "name": "root", "nodes": [
    {"id": 2, "type": "output", "name": "__i3", "nodes": [
      {"id": 3, "type": "workspace", "name": "__i3_scratch", "nodes": [],
       "floating_nodes": [{"id": 20, "type": "floating_con", "name": "Scratch", "app_id": "notes", "pid": 900,
                           "focused": false, "rect": {"x": 0, "y": 0, "width": 10, "height": 10}}]}]},
    {"id": 4, "type": "output", "name": "HEADLESS-1", "current_workspace": "1", "nodes": [
      {"id": 5, "type": "workspace", "name": "1", "nodes": [
        {"id": 6, "type": "con", "name": null, "layout": "splitv", "nodes": [
          {"id": 7, "type": "con", "name": "Alpha Notes", "app_id": "org.example.Alpha", "pid": 101, "focused": true,
           "rect": {"x": 0, "y": 0, "width": 640, "height": 800}, "nodes": []},
          {"id": 8, "type": "con", "name": "xterm", "app_id": null, "pid": 102, "focused": false,
           "window_properties": {"class": "XTerm"}, "rect": {"x": 640, "y": 0, "width": 640, "height": 800}}]}],
       "floating_nodes": []},
      {"id": 9, "type": "workspace", "name": "2", "nodes": [
        {"id": 10, "type": "con", "name": "Beta Chat", "app_id": "beta", "pid": 103, "focused": false}]}]}]})";

TEST(SwayTree, ViewsWithProcessFocusAndSight) {
  const auto views = parse_sway_tree(sway_tree);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 4u);
  EXPECT_EQ((*views)[0].title, "Scratch");
  EXPECT_FALSE((*views)[0].shown);  // the scratchpad is out of sight
  EXPECT_EQ((*views)[1].app_id, "org.example.Alpha");
  EXPECT_EQ((*views)[1].pid, 101);
  EXPECT_TRUE((*views)[1].focused);
  EXPECT_TRUE((*views)[1].shown);
  EXPECT_EQ((*views)[1].width, 640);
  EXPECT_EQ((*views)[2].app_id, "XTerm");  // an Xwayland window's class
  EXPECT_EQ((*views)[3].title, "Beta Chat");
  EXPECT_FALSE((*views)[3].shown);  // on a workspace its output does not show
}

TEST(SwayTree, RefusesWhatIsNotATree) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += R"({"type":"con","nodes":[)";
  deep += "{}";
  for (int i = 0; i < 300; ++i) deep += "]}";
  const char* refused[] = {"", "[]", "{\"nodes\": 3}", "{\"nodes\": [1]}", "{\"type\": \"root\", \"nodes\": [", deep.c_str()};
  for (const char* text : refused) EXPECT_FALSE(parse_sway_tree(text)) << text;
  // Brackets inside strings are not nesting.
  EXPECT_TRUE(parse_sway_tree(R"({"name": ")" + std::string(1000, '[') + R"(", "nodes": []})"));
}

TEST(WaylandWindows, DescribedFromToplevelsAndSwayViews) {
  const std::map<std::int64_t, std::string> executables = {{101, "alpha-editor"}, {102, "xterm"}, {103, "beta"},
                                                           {900, "notes"}};
  const auto executable_of = [&](std::int64_t pid) -> std::optional<std::string> {
    const auto found = executables.find(pid);
    if (found == executables.end()) return std::nullopt;
    return found->second;
  };
  const std::vector<Toplevel> toplevels = {
      {1, "xterm", "XTerm", false},
      {2, "Alpha Notes", "org.example.Alpha", true},
      {3, "Beta Chat", "beta", false},       // on a workspace out of sight
      {4, "New Window", "org.gnome.TextEditor", false},  // not in the tree yet
  };
  const auto described = describe_toplevels(toplevels, parse_sway_tree(sway_tree),
                                            {"gnome-text-editor", "texteditor", "xterm"}, executable_of);
  ASSERT_EQ(described.size(), 3u);
  EXPECT_EQ(described[0].id, 2u);  // the window in front first
  EXPECT_EQ(described[0].executable, "alpha-editor");
  EXPECT_EQ(described[0].pid, 101);
  EXPECT_EQ(described[1].id, 1u);
  EXPECT_EQ(described[1].executable, "xterm");
  EXPECT_EQ(described[2].id, 4u);
  EXPECT_EQ(described[2].executable, "texteditor");  // from the app id
  EXPECT_EQ(described[2].pid, 0);

  // Without sway's IPC every window stays, named from its app id.
  const auto alone = describe_toplevels(toplevels, std::nullopt, {"XTerm"}, executable_of);
  ASSERT_EQ(alone.size(), 4u);
  EXPECT_EQ(alone[1].executable, "XTerm");
  EXPECT_EQ(alone[2].executable, "beta");
}

TEST(WaylandWindows, DescribedFromKwinScript) {
  const auto executable_of = [](std::int64_t pid) -> std::optional<std::string> {
    if (pid == 201) return std::string("kate");
    return std::nullopt;  // gone, or another user's
  };
  const std::vector<KwinWindow> windows = {
      {1, "notes.txt — Kate", "org.kde.kate", 201, false, true, {}, false, 0},
      {2, "Dolphin", "org.kde.dolphin", 202, true, true, {}, false, 0},      // no executable read: guessed from the app id
      {3, "Elsewhere", "org.kde.konsole", 203, false, false, {}, false, 0},  // on another virtual desktop
  };
  const auto described = describe_kwin_windows(windows, {"dolphin", "kate"}, executable_of);
  ASSERT_EQ(described.size(), 2u);
  EXPECT_EQ(described[0].id, 2u);
  EXPECT_EQ(described[0].executable, "dolphin");
  EXPECT_EQ(described[0].pid, 202);
  EXPECT_EQ(described[1].executable, "kate");
  EXPECT_EQ(described[1].title, "notes.txt — Kate");
}

TEST(WaylandWindows, SameTitlesClaimViewsInTurn) {
  const std::vector<SwayView> views = {{"foot", "~", 11, false, true}, {"foot", "~", 12, true, true}};
  const std::vector<Toplevel> toplevels = {{1, "~", "foot", false}, {2, "~", "foot", true}, {3, "~", "foot", false}};
  const auto matched = match_views(toplevels, views);
  ASSERT_EQ(matched.size(), 3u);
  EXPECT_EQ(matched[0], 0u);
  EXPECT_EQ(matched[1], 1u);
  EXPECT_FALSE(matched[2]);
}

TEST(WaylandWindows, ExecutableForAppId) {
  const std::vector<std::string> running = {"firefox-esr", "Nautilus", "foot", "gnome-text-editor"};
  struct Case {
    const char* app_id;
    const char* expected;
  };
  const Case cases[] = {
      {"foot", "foot"},
      {"org.gnome.Nautilus", "Nautilus"},              // the last part names a running program
      {"firefox-esr", "firefox-esr"},
      {"org.gnome.TextEditor", "TextEditor"},          // no such program runs: the last part as it is
      {"", ""},
      {"org.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(executable_for_app_id(c.app_id, running), c.expected) << c.app_id;
}

}  // namespace
}  // namespace zelkin::probe::wayland
