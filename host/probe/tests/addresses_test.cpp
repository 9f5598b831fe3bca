#include "addresses.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace zelkin::probe {
namespace {

const char* const kAnswer = R"({"reading":true,"browserApps":["chromium","firefox"],"windows":[
  {"app":"chromium","title":"Timeline - Chromium","url":"twitter.com/home","source":"ocr","why":"","readAgoMs":2400},
  {"app":"firefox","title":"News","url":"news.example/today","source":"browser","why":"","readAgoMs":null},
  {"app":"chromium","title":"Blank","url":"","source":"none","why":"no address in the text","readAgoMs":900}]})";

TEST(ProgramAnswer, ReadsEveryWindow) {
  std::string error;
  const auto view = parse_program_answer(kAnswer, error);
  ASSERT_TRUE(view) << error;
  EXPECT_EQ(view->origin, ViewOrigin::program);
  EXPECT_TRUE(view->reading);
  EXPECT_EQ(view->browser_apps, (std::vector<std::string>{"chromium", "firefox"}));
  ASSERT_EQ(view->windows.size(), 3u);
  EXPECT_EQ(view->windows[0].url, "twitter.com/home");
  EXPECT_EQ(view->windows[0].source, "ocr");
  EXPECT_EQ(view->windows[0].read_ago_ms, 2400);
  EXPECT_FALSE(view->windows[1].read_ago_ms);
  EXPECT_EQ(view->windows[2].why, "no address in the text");
}

struct BadAnswer {
  const char* name;
  std::string text;
};

class BadAnswers : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(BadAnswers, AreRefusedWithAReason) {
  std::string error;
  EXPECT_FALSE(parse_program_answer(GetParam().text, error));
  EXPECT_FALSE(error.empty());
}

const std::string kWindow = R"({"app":"a","title":"t","url":"","source":"none","why":"","readAgoMs":null})";
INSTANTIATE_TEST_SUITE_P(
    Table, BadAnswers,
    ::testing::Values(
        BadAnswer{"not_json", "{"}, BadAnswer{"not_an_object", "[]"},
        BadAnswer{"no_reading", R"({"browserApps":[],"windows":[]})"},
        BadAnswer{"reading_not_boolean", R"({"reading":1,"browserApps":[],"windows":[]})"},
        BadAnswer{"windows_not_array", R"({"reading":true,"browserApps":[],"windows":{}})"},
        BadAnswer{"window_not_object", R"({"reading":true,"browserApps":[],"windows":[1]})"},
        BadAnswer{"unknown_source", R"({"reading":true,"browserApps":[],"windows":[)" +
                                        std::string(R"({"app":"a","title":"t","url":"","source":"guess","why":""})") + "]}"},
        BadAnswer{"title_not_text", R"({"reading":true,"browserApps":[],"windows":[)" +
                                        std::string(R"({"app":"a","title":5,"url":"","source":"none","why":""})") + "]}"},
        BadAnswer{"negative_age", R"({"reading":true,"browserApps":[],"windows":[)" +
                                      std::string(R"({"app":"a","title":"t","url":"","source":"ocr","why":"","readAgoMs":-1})") + "]}"},
        BadAnswer{"long_title", R"({"reading":true,"browserApps":[],"windows":[)" +
                                    std::string(R"({"app":"a","title":")") + std::string(20000, 'x') +
                                    R"(","url":"","source":"none","why":""}]})"},
        BadAnswer{"deep", R"({"reading":true,"browserApps":[],"windows":[[[[[[]]]]]]})"},
        BadAnswer{"very_deep", std::string(100000, '[') + std::string(100000, ']')},
        BadAnswer{"too_long", R"({"reading":true,"browserApps":[],"windows":[)" + [] {
                                std::string many = kWindow;
                                while (many.size() < (1u << 20)) many += "," + kWindow;
                                return many;
                              }() + "]}"},
        BadAnswer{"app_name_not_text", R"({"reading":true,"browserApps":[1],"windows":[]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramAnswer, BracketsInsideStringsDoNotCountAsNesting) {
  std::string error;
  const std::string title = std::string(50, '[') + "\\\"{";
  const auto view = parse_program_answer(
      R"({"reading":true,"browserApps":[],"windows":[{"app":"a","title":")" + title +
          R"(","url":"","source":"none","why":"not read yet"}]})",
      error);
  ASSERT_TRUE(view) << error;
  EXPECT_EQ(view->windows[0].title, std::string(50, '[') + "\"{");
}

TEST(AddressesFromReading, ListsBrowserWindowsWithTheBusAddress) {
  const std::string reading = R"({"apps":[],"windows":[
    {"app":"chromium","title":"A","url":"a.example","front":true},
    {"app":"chromium","title":"B","url":"","front":false},
    {"app":"gedit","title":"notes","url":"","front":false},
    {"app":"netsurf","title":"C","url":"c.example","front":false}],"idle":{},"me":"zelkin-probe"})";
  const auto view = addresses_from_reading(reading, [](const std::string& app) { return app == "chromium"; },
                                           ViewOrigin::not_running);
  EXPECT_EQ(view.origin, ViewOrigin::not_running);
  ASSERT_EQ(view.windows.size(), 3u);
  EXPECT_EQ(view.windows[0].source, "browser");
  EXPECT_EQ(view.windows[1].source, "none");
  EXPECT_EQ(view.windows[1].why, kNotOnTheBus);
  EXPECT_EQ(view.windows[2].app, "netsurf");
}

TEST(AddressesTable, TellsWhereEachAddressCameFrom) {
  std::string error;
  auto view = parse_program_answer(kAnswer, error);
  ASSERT_TRUE(view);
  const std::string table = addresses_table(*view);
  EXPECT_NE(table.find("is running. Browser windows in its latest reading"), std::string::npos) << table;
  EXPECT_NE(table.find("Timeline - Chromium  chromium  twitter.com/home    OCR, read 2 s ago"), std::string::npos)
      << table;
  EXPECT_NE(table.find("news.example/today  accessibility bus"), std::string::npos) << table;
  EXPECT_NE(table.find("-                   none: OCR found no address in the window's top strip"), std::string::npos)
      << table;
  EXPECT_NE(table.find("\n  chromium, firefox\n"), std::string::npos) << table;
  view->browser_apps.assign(30, "browser");
  const std::string wrapped = addresses_table(*view);
  const auto list = wrapped.substr(wrapped.find("without an address:\n") + 20);
  // At most 96 columns a line.
  const std::string row = "  browser, browser, browser, browser, browser, browser, browser, browser, browser, browser";
  EXPECT_EQ(list, row + ",\n" + row + ",\n" + row + "\n");
}

TEST(AddressesTable, SaysWhyTheProgramHadNothingToTell) {
  struct Case {
    ViewOrigin origin;
    bool reading;
    const char* says;
  };
  for (const auto& c : {Case{ViewOrigin::program, false, "only while a zelk in runs"},
                        Case{ViewOrigin::not_running, false, "is not running"},
                        Case{ViewOrigin::no_answer, false, "did not answer (a reason)"},
                        Case{ViewOrigin::cannot_ask, false, "cannot ask the running program here (a reason)"}}) {
    AddressesView view;
    view.origin = c.origin;
    view.reading = c.reading;
    view.no_answer_reason = "a reason";
    const std::string table = addresses_table(view);
    EXPECT_NE(table.find(c.says), std::string::npos) << table;
    EXPECT_NE(table.find("No browser windows."), std::string::npos) << table;
  }
}

TEST(AddressesTable, LongTitlesAreCutAtACharacterWithAMark) {
  AddressesView view;
  view.origin = ViewOrigin::program;
  view.reading = true;
  std::string title;
  for (int i = 0; i < 30; ++i) title += "é—";  // two characters, five bytes
  view.windows.push_back({"chromium", title, "", "none", "not read yet", std::nullopt});
  const std::string table = addresses_table(view);
  std::string cut;
  for (int i = 0; i < 19; ++i) cut += "é—";
  EXPECT_NE(table.find("  " + cut + "é…  chromium"), std::string::npos) << table;
}

TEST(AddressesJson, KeepsEveryField) {
  std::string error;
  auto view = parse_program_answer(kAnswer, error);
  ASSERT_TRUE(view);
  const auto json = addresses_json(*view);
  EXPECT_EQ(json["program"], "running");
  EXPECT_EQ(json["windows"][0], nlohmann::json::parse(R"({"app":"chromium","title":"Timeline - Chromium",
    "url":"twitter.com/home","source":"ocr","why":"","readAgoMs":2400.0})"));
  EXPECT_TRUE(json["windows"][1]["readAgoMs"].is_null());
  AddressesView none;
  none.origin = ViewOrigin::no_answer;
  none.no_answer_reason = "timed out";
  EXPECT_EQ(addresses_json(none)["reason"], "timed out");
}

}  // namespace
}  // namespace zelkin::probe
