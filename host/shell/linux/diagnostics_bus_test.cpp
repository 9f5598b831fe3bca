// The diagnostics on a private session bus: zelkin-probe's own client asks, a stand-in page
// answers. The client blocks, so it runs on a thread while this one serves the bus.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "probe/tool/running_program.hpp"
#include "shell/diagnostics.hpp"
#include "shell/linux/diagnostics_bus.hpp"

namespace {

using namespace zelkin::shell;
using zelkin::probe::tool::ProgramAnswer;

// Started in main before any test and stopped after all of them. It is not started when tests are
// only listed.
GTestDBus* g_test_bus = nullptr;

// Serves the main context until the client on its own thread has its answer.
ProgramAnswer ask_while_serving() {
  // The client blocks on its own thread. This thread keeps iterating the default main context
  // without blocking, so the exported object can answer it.
  auto asked = std::async(std::launch::async, [] { return zelkin::probe::tool::ask_running_program(std::chrono::seconds(5)); });
  while (asked.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  return asked.get();
}

class DiagnosticsBusTest : public ::testing::Test {
 protected:
  // g_test_dbus_up points the session bus address at the private bus, so this connects to it.
  void SetUp() override {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus_, nullptr) << (error ? error->message : "");
  }
  // The export is dropped first, so its destructor unregisters while the connection is still
  // referenced.
  void TearDown() override {
    exported_.reset();
    if (owner_) g_bus_unown_name(owner_);
    g_object_unref(bus_);
  }

  // The object is exported before the name is owned, so a client can only find the program once it
  // can answer. Passing false leaves the name unowned, which the client reads as not running.
  void start(diagnostics::AskPage ask, bool own_name = true) {
    std::string error;
    exported_ = DiagnosticsBus::export_on(bus_, diagnostics::object_path(), std::move(ask), error);
    ASSERT_TRUE(exported_) << error;
    if (!own_name) return;
    bool owned = false;
    // The unary + turns the captureless lambda into the plain function pointer GDBus expects. The
    // test spins until the acquired callback sets `owned`.
    owner_ = g_bus_own_name_on_connection(bus_, zelkin::settings::kAppId, G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
                                          nullptr, &owned, nullptr);
    while (!owned) g_main_context_iteration(nullptr, TRUE);
  }

  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  std::unique_ptr<DiagnosticsBus> exported_;
};

TEST_F(DiagnosticsBusTest, TheCallerGetsThePagesAnswer) {
  int asked = 0;
  start([&](auto done) {
    ++asked;
    // The page answers later, through the main loop, as the web view does.
    g_idle_add_once([](gpointer data) {
      (*static_cast<std::function<void(diagnostics::PageAnswer)>*>(data))({R"({"reading":false})", ""});
      delete static_cast<std::function<void(diagnostics::PageAnswer)>*>(data);
    }, new std::function<void(diagnostics::PageAnswer)>(done));
  });
  const auto answer = ask_while_serving();
  EXPECT_EQ(answer.kind, ProgramAnswer::Kind::answered);
  EXPECT_EQ(answer.text, R"({"reading":false})");
  // One question gives exactly one lookup that passes and one question to the page.
  EXPECT_EQ(asked, 1);
}

TEST_F(DiagnosticsBusTest, APageWithoutAnAnswerIsNoAnswerWithItsReason) {
  // The page's error text becomes the D-Bus error message, which the client reports as no_answer
  // with that text.
  start([](auto done) { done({"", "the page did not answer in time"}); });
  const auto answer = ask_while_serving();
  EXPECT_EQ(answer.kind, ProgramAnswer::Kind::no_answer);
  EXPECT_EQ(answer.text, "the page did not answer in time");
}

TEST_F(DiagnosticsBusTest, NoProgramOnTheBusIsNotRunning) {
  start([](auto) { FAIL() << "nobody should ask the page"; }, false);
  EXPECT_EQ(ask_while_serving().kind, ProgramAnswer::Kind::not_running);
}

TEST_F(DiagnosticsBusTest, QuestionsBeyondAFewAtOnceAreTurnedAway) {
  std::vector<std::function<void(diagnostics::PageAnswer)>> held;
  // Never answering keeps every admitted call pending, so the limit of 4 fills up.
  start([&](auto done) { held.push_back(std::move(done)); });
  std::vector<std::future<ProgramAnswer>> asked;
  for (int i = 0; i < 6; ++i)
    asked.push_back(std::async(std::launch::async, [] { return zelkin::probe::tool::ask_running_program(std::chrono::seconds(5)); }));
  int refused = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Loops until four calls are held and two refused, or 5 s pass. Before anything is answered,
  // only refused clients can be ready, so counting ready futures counts refusals.
  while (std::chrono::steady_clock::now() < end && held.size() + refused < 6) {
    g_main_context_iteration(nullptr, FALSE);
    refused = 0;
    for (auto& a : asked)
      if (a.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) ++refused;
  }
  EXPECT_EQ(held.size(), 4u);
  // Answering the held four lets their clients finish as answered.
  for (auto& done : held) done({"{}", ""});
  int answered = 0;
  for (auto& a : asked) {
    while (a.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    const auto answer = a.get();
    if (answer.kind == ProgramAnswer::Kind::answered) ++answered;
    else EXPECT_EQ(answer.text, "too many questions at once");
  }
  EXPECT_EQ(answered, 4);
}

TEST_F(DiagnosticsBusTest, OtherMethodsAndArgumentsAreRefused) {
  start([](auto done) { done({"{}", ""}); });
  struct Case {
    const char* method;
    GVariant* parameters;
  };
  // One case sends the right method with an extra string argument, the other an unknown method
  // with no arguments. Each must come back as an error, whether GDBus or on_method_call refuses
  // it.
  for (const auto& c : {Case{"BrowserAddresses", g_variant_new("(s)", "extra")}, Case{"Other", nullptr}}) {
    bool done = false;
    std::string error;
    g_dbus_connection_call(
        bus_, g_dbus_connection_get_unique_name(bus_), diagnostics::object_path().c_str(), diagnostics::kInterface.c_str(),
        c.method, c.parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Points at the loop's locals, which stay valid because the loop waits below until
          // `done` is set.
          auto* out = static_cast<std::pair<bool*, std::string*>*>(data);
          GError* e = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
          if (reply) g_variant_unref(reply);
          *out->second = e ? e->message : "";
          g_clear_error(&e);
          *out->first = true;
          delete out;
        },
        new std::pair<bool*, std::string*>(&done, &error));
    while (!done) g_main_context_iteration(nullptr, TRUE);
    EXPECT_NE(error, "") << c.method;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private session bus for this process, so the tests never touch the desktop's own.
  const bool listing = GTEST_FLAG_GET(list_tests);
  // When gtest only lists tests, no bus is started or stopped.
  if (!listing) {
    g_test_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(g_test_bus);
  }
  const int result = RUN_ALL_TESTS();
  if (!listing) g_test_dbus_stop(g_test_bus);
  return result;
}
