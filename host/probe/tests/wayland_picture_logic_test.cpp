#include "wayland/picture_logic.hpp"

#include <gtest/gtest.h>

namespace zelkin::probe::wayland {
namespace {

std::string view(const char* title, int pid, bool focused, bool visible, int x, int y, int w, int h,
                 const char* type = "con") {
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + title + "\",\"pid\":" + std::to_string(pid) +
         ",\"focused\":" + (focused ? "true" : "false") + ",\"visible\":" + (visible ? "true" : "false") +
         ",\"rect\":{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"width\":" + std::to_string(w) +
         ",\"height\":" + std::to_string(h) + "},\"nodes\":[],\"floating_nodes\":[]}";
}

TEST(SwayWindows, FrontMostFirstWithAreasAndSight) {
  // Two tiled windows (the second focused), a hidden tab, and two floating windows on top.
  const std::string tree =
      "{\"type\":\"root\",\"nodes\":[{\"type\":\"output\",\"nodes\":[{\"type\":\"workspace\",\"nodes\":[" +
      view("Left", 11, false, true, 0, 0, 640, 800) + "," + view("Right", 12, true, true, 640, 0, 640, 800) + "," +
      view("Hidden tab", 13, false, false, 640, 0, 640, 800) + "],\"floating_nodes\":[" +
      view("Lower float", 14, false, true, 100, 100, 300, 200, "floating_con") + "," +
      view("Upper float", 15, false, true, 120, 120, 300, 200, "floating_con") + "]}]}]}";
  const auto windows = parse_sway_windows(tree);
  ASSERT_TRUE(windows);
  std::vector<std::string> titles;
  for (const auto& w : *windows) titles.push_back(w.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Right", "Upper float", "Lower float", "Left", "Hidden tab"}));
  EXPECT_EQ((*windows)[0].area, (Area{640, 0, 640, 800}));
  EXPECT_EQ((*windows)[0].pid, 12);
  EXPECT_TRUE((*windows)[1].floating);
  EXPECT_FALSE((*windows)[4].visible);
}

TEST(SwayWindows, RefusesWhatIsNotATree) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  for (const std::string& text : {std::string("not json"), std::string("[]"), deep,
                                  std::string("{\"nodes\":{}}"),
                                  // a window without its rectangle is not sway's
                                  std::string("{\"nodes\":[{\"type\":\"con\",\"pid\":5,\"name\":\"x\"}]}"),
                                  std::string("{\"nodes\":[{\"type\":\"con\",\"pid\":5,\"rect\":{\"x\":0,\"y\":0,"
                                              "\"width\":-4,\"height\":3}}]}")})
    EXPECT_FALSE(parse_sway_windows(text)) << text.substr(0, 60);
}

TEST(SwayWindows, OutputHoldingMostOfAWindow) {
  const std::vector<Area> outputs{{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
  struct Case {
    Area window;
    std::optional<OutputPart> expected;
  };
  const Case cases[] = {
      {{100, 50, 320, 200}, OutputPart{0, {100, 50, 320, 200}}},
      {{1400, 100, 500, 300}, OutputPart{1, {120, 100, 500, 300}}},
      // Across both: the larger part, cut at the edge.
      {{1180, 0, 400, 300}, OutputPart{1, {0, 0, 300, 300}}},
      {{-50, 700, 200, 200}, OutputPart{0, {0, 700, 150, 100}}},
      {{5000, 0, 10, 10}, std::nullopt},
      {{10, 10, 0, 10}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(output_part(c.window, outputs), c.expected) << c.window.x << "," << c.window.y;
}

}  // namespace
}  // namespace zelkin::probe::wayland
