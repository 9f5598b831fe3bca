#include "wayland/gnome_logic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelkin::probe::wayland {
namespace {

std::string window_json(const std::string& fields) {
  return R"({"id":"17","title":"T","app_id":"","gtk_app_id":"","wm_class":"c","pid":5,"focus":false,)"
         R"("minimized":false,"shown":true,"frame":{"x":1,"y":2,"width":3,"height":4},)" +
         fields + R"("buffer":{"x":0,"y":0,"width":5,"height":6}})";
}

TEST(GnomeWindows, ParsesTheExtensionsList) {
  const auto windows = parse_gnome_windows(
      "[" + window_json(R"("title":"Ünï – x","focus":true,"pid":-1,)") + "," +
      window_json(R"("id":"18","title":"","minimized":true,"shown":false,"pid":4242,)") + "]");
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0].title, "Ünï – x");
  EXPECT_TRUE((*windows)[0].focus);
  EXPECT_EQ((*windows)[0].pid, 0);  // mutter's "unknown"
  EXPECT_EQ((*windows)[0].frame, (GnomeRect{1, 2, 3, 4}));
  EXPECT_EQ((*windows)[1].id, "18");
  EXPECT_EQ((*windows)[1].title, "");
  EXPECT_TRUE((*windows)[1].minimized);
  EXPECT_FALSE((*windows)[1].shown);
  EXPECT_EQ((*windows)[1].pid, 4242);
}

TEST(GnomeWindows, RefusesWhatIsNotItsList) {
  const std::string deep = std::string(50, '[') + std::string(50, ']');
  const std::string cases[] = {
      "", "{}", "[1]", "not json", deep,
      "[" + window_json(R"("id":"",)") + "]",                                       // no id
      "[" + window_json(R"("frame":{"x":1,"y":2,"width":-3,"height":4},)") + "]",  // a negative size
      "[" + window_json(R"("frame":{"x":1,"y":2,"width":3},)") + "]",              // a missing height
      "[" + window_json(R"("frame":{"x":1e30,"y":2,"width":3,"height":4},)") + "]",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_gnome_windows(text)) << text;
  EXPECT_EQ(parse_gnome_windows("[]")->size(), 0u);
}

TEST(GnomeWindows, AppIdAndListing) {
  struct Case {
    const char* app_id;
    const char* gtk_app_id;
    const char* wm_class;
    const char* expected;
  };
  const Case cases[] = {
      {"org.gnome.TextEditor.desktop", "org.gnome.TextEditor", "gnome-text-editor", "org.gnome.TextEditor"},
      {"firefox-esr.desktop", "", "firefox-esr", "firefox-esr"},
      {"window:3", "org.example.Chat", "chat", "org.example.Chat"},  // the shell found no desktop file
      {"window:3", "", "org.example.Pattern", "org.example.Pattern"},
      {"", "", "", ""},
      {".desktop", "", "c", "c"},
  };
  for (const auto& c : cases) {
    GnomeWindow window;
    window.app_id = c.app_id, window.gtk_app_id = c.gtk_app_id, window.wm_class = c.wm_class;
    EXPECT_EQ(gnome_app_id(window), c.expected) << c.app_id;
  }

  // Ids stay the same from one listing to the next; new windows get new ones.
  std::map<std::string, std::uint32_t> ids;
  GnomeWindow a, b;
  a.id = "100", a.title = "A", a.focus = true, a.shown = true, a.pid = 7, a.wm_class = "a";
  b.id = "200", b.title = "B";
  const auto first = as_listed_windows({a, b}, ids);
  const auto second = as_listed_windows({b, a}, ids);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, second[1].id);
  EXPECT_EQ(first[1].id, second[0].id);
  EXPECT_NE(first[0].id, first[1].id);
  EXPECT_TRUE(first[0].active && first[0].shown);
  EXPECT_EQ(first[0].pid, 7);
  EXPECT_EQ(first[0].app_id, "a");
  EXPECT_FALSE(first[1].active || first[1].shown);
}

TEST(GnomeExtension, FormatByShellVersion) {
  struct Case {
    const char* version;
    std::optional<int> major;
    std::optional<ExtensionFormat> format;
  };
  const Case cases[] = {
      {"43.9", 43, ExtensionFormat::legacy},
      {"GNOME Shell 44.2\n", 44, ExtensionFormat::legacy},
      {"45.beta", 45, ExtensionFormat::module},
      {"48.1", 48, ExtensionFormat::module},
      {"42.9", 42, std::nullopt},  // older than the extension supports
      {"", std::nullopt, std::nullopt},
      {"GNOME Shell", std::nullopt, std::nullopt},
      {"4x3", std::nullopt, std::nullopt},
      {"-45", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto major = gnome_shell_major(c.version);
    EXPECT_EQ(major, c.major) << c.version;
    EXPECT_EQ(major ? extension_format(*major) : std::nullopt, c.format) << c.version;
  }
  EXPECT_STREQ(extension_folder(ExtensionFormat::legacy), "legacy");
  EXPECT_STREQ(extension_folder(ExtensionFormat::module), "module");
}

TEST(GnomeExtension, StateAndAdvice) {
  struct Case {
    std::optional<double> shell_state;
    bool installed;
    bool off;
    ExtensionState expected;
    const char* advice;  // a part of what the user is told
  };
  const Case cases[] = {
      {1, true, false, ExtensionState::running, "GNOME Shell extension com.vantorel.zelkin.laptop@vantorel.com"},
      {2, true, false, ExtensionState::disabled, "gnome-extensions enable com.vantorel.zelkin.laptop@vantorel.com"},
      {6, true, false, ExtensionState::disabled, "gnome-extensions enable"},
      {std::nullopt, true, false, ExtensionState::not_loaded, "log out and in once"},
      {99, true, false, ExtensionState::not_loaded, "log out and in once"},
      {3, true, false, ExtensionState::failed, "could not run"},
      {4, true, false, ExtensionState::failed, "GNOME Shell 43 and later"},
      {1, false, false, ExtensionState::not_installed, "zelkin-probe gnome-extension"},
      {1, true, true, ExtensionState::off_for_user, "disable-user-extensions false"},
  };
  for (const auto& c : cases) {
    const auto state = extension_state(c.shell_state, c.installed, c.off);
    EXPECT_EQ(state, c.expected) << c.shell_state.value_or(-1);
    EXPECT_NE(describe_extension_state(state, "").find(c.advice), std::string::npos) << c.advice;
  }
}

TEST(GnomePictures, Layouts) {
  const std::uint64_t limit = 1000;
  struct Case {
    const char* json;
    std::optional<GnomePicture> expected;
  };
  const Case cases[] = {
      {R"({"width":10,"height":5,"stride":40,"channels":4,"format":"rgba"})", GnomePicture{10, 5, 40, false}},
      {R"({"width":10,"height":5,"stride":48,"channels":4,"format":"rgba"})", GnomePicture{10, 5, 48, false}},
      {R"({"width":1280,"height":800,"format":"png"})", GnomePicture{1280, 800, 0, true}},
      {R"({"width":10,"height":5,"stride":36,"channels":4,"format":"rgba"})", std::nullopt},  // rows overlap
      {R"({"width":10,"height":5,"stride":40,"channels":3,"format":"rgba"})", std::nullopt},
      {R"({"width":10,"height":30,"stride":40,"channels":4,"format":"rgba"})", std::nullopt},  // over the limit
      {R"({"width":0,"height":5,"format":"png"})", std::nullopt},
      {R"({"width":10,"height":5,"format":"bmp"})", std::nullopt},
      {R"([10,5])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_gnome_picture(c.json, limit);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.json;
    if (!got) continue;
    EXPECT_EQ(got->width, c.expected->width);
    EXPECT_EQ(got->height, c.expected->height);
    EXPECT_EQ(got->stride, c.expected->stride);
    EXPECT_EQ(got->png, c.expected->png);
  }
  const auto monitors = parse_gnome_monitors(
      R"([{"x":0,"y":0,"width":1280,"height":800,"frames":7},{"x":1280,"y":0,"width":640,"height":480}])");
  ASSERT_TRUE(monitors);
  EXPECT_EQ(*monitors, (std::vector<GnomeMonitor>{{{0, 0, 1280, 800}, 7}, {{1280, 0, 640, 480}, 0}}));
  EXPECT_EQ(parse_gnome_picture(R"({"width":1,"height":1,"format":"png","frames":9})", limit)->frames, 9u);
  EXPECT_FALSE(parse_gnome_monitors(R"([{"x":0,"y":0,"width":0,"height":800}])"));
  EXPECT_FALSE(parse_gnome_monitors("{}"));
}

TEST(GnomePictures, ChangedMonitorsByFrames) {
  const std::vector<GnomeMonitor> now{{{0, 0, 10, 10}, 5}, {{10, 0, 10, 10}, 9}, {{20, 0, 10, 10}, 0}};
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint64_t>> pictured;
    std::optional<std::vector<bool>> expected;
  };
  const Case cases[] = {
      {"no frame drawn since any picture", {5, 9, 0}, std::vector<bool>{false, false, false}},
      {"frames drawn on the second", {5, 8, 0}, std::vector<bool>{false, true, false}},
      {"never pictured", {std::nullopt, 9, std::nullopt}, std::vector<bool>{true, false, true}},
      {"other monitors than pictured", {5, 9}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gnome_changed_monitors(now, c.pictured), c.expected) << c.name;
}

}  // namespace
}  // namespace zelkin::probe::wayland
