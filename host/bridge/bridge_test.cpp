/*
 * Exercises the bridge's Dispatcher and TransferDeflater from outside, through their public calls.
 * A Harness builds a small command table over a ManualExecutor whose queues run only when drained,
 * so a test can tell whether a reply came during dispatch, after the worker step, or only after
 * the main-thread hop. Refusal and acceptance checks are table-driven, with a fresh Harness per
 * case so `ran` holds only that call's trace. Deflater checks feed flat and random pictures and
 * verify them through zlib: one-shot inflation for the zlib format, and one long-lived raw stream
 * for flushed segments.
 */
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <deque>
#include <random>
#include <stdexcept>

namespace zelkin::bridge {
namespace {

// Runs worker tasks and main-thread hops only when the test says so, to show what waits for what.
struct ManualExecutor : Executor {
  // Plain FIFO queues: a task waits until drain() runs it or a test pops it by hand.
  std::deque<std::function<void()>> workers, main;
  void run_on_worker(std::function<void()> t) override { workers.push_back(std::move(t)); }
  void run_on_main(std::function<void()> t) override { main.push_back(std::move(t)); }
  // Loops until both queues are empty, because a worker task queues its main-thread hop as it
  // finishes, and a main task may in turn queue more work.
  void drain() {
    while (!workers.empty() || !main.empty()) {
      // Each task is moved out and popped before it runs, so a task that queues more work never
      // runs from an element the deque has since moved or dropped.
      while (!workers.empty()) { auto t = std::move(workers.front()); workers.pop_front(); t(); }
      while (!main.empty()) { auto t = std::move(main.front()); main.pop_front(); t(); }
    }
  }
};

struct Harness {
  ManualExecutor executor;
  std::vector<std::string> ran;
  // Declared after `executor` and `ran`, so both exist when the dispatcher takes the executor by
  // reference and the command bodies capture `this`. The version string is what the version query
  // must echo.
  Dispatcher dispatcher{table(), executor, "0.1.1"};

  std::vector<Command> table() {
    // Makes a command body that only records `what` and returns JSON null; `what` is captured by
    // value, so each command keeps its own name.
    auto note = [this](std::string what) { return [this, what](const Args&) -> Reply { ran.push_back(what); return Json(nullptr); }; };
    return {
        {"on_top", Runs::MainThread, {{"on", ArgType::Boolean}}, [this](const Args& a) -> Reply {
           // Dereferenced unchecked: `on` is required, so a call without a boolean is refused
           // before this body runs.
           ran.push_back(*a.boolean("on") ? "on_top:true" : "on_top:false");
           return Json(nullptr);
         }},
        {"autostart", Runs::MainThread, {{"set", ArgType::Boolean, false}}, [this](const Args& a) -> Reply {
           // Absent and null alike come back as nullopt, which records "autostart:read".
           auto set = a.boolean("set");
           ran.push_back(set ? (*set ? "autostart:set-true" : "autostart:set-false") : "autostart:read");
           return Json(true);
         }},
        {"permissions", Runs::MainThread, {}, note("permissions")},
        {"ask_permission", Runs::MainThread, {{"which", ArgType::Text}}, note("ask_permission")},
        {"open_link", Runs::MainThread, {{"url", ArgType::Text}}, note("open_link")},
        {"window_top", Runs::Worker, {{"title", ArgType::Text}}, [this](const Args& a) -> Reply {
           ran.push_back("window_top:" + *a.text("title"));
           // Four bytes, far below kFrom, so this reply is never deflated.
           return Bytes{{1, 0, 0, 0}};
         }},
        {"screens", Runs::Worker, {{"since", ArgType::Generation, false}}, [this](const Args& a) -> Reply {
           auto since = a.generation("since");
           ran.push_back(since ? "screens:" + std::to_string(*since) : "screens");
           return Bytes{{0, 0, 0, 0}};
         }},
        {"computer", Runs::Worker, {}, [this](const Args&) -> Reply {
           ran.push_back("computer");
           // Pre-written JSON text, expected back unchanged in the worker-hop check.
           return JsonText{R"({"apps":[]})"};
         }},
    };
  }

  // Dispatches, then drains both queues so worker commands finish too. If respond was never
  // called, the expectation fails and a default Failure (CommandError, empty text) is returned so
  // the caller can go on.
  Reply call(std::string_view name, std::string_view body) {
    std::optional<Reply> got;
    // Capturing `got` by reference holds up only because drain() finishes every hop before call()
    // returns.
    dispatcher.dispatch(name, body, [&](Reply r) { got = std::move(r); });
    executor.drain();
    EXPECT_TRUE(got.has_value()) << name;
    return got.value_or(Reply{Failure{}});
  }
};

struct RefusalCase {
  const char* name;
  const char* body;
  Failure::Kind kind;
  // Checked as substrings, so the wording may change as long as each word stays.
  std::vector<std::string> mentions;  // the argument, the command and the reason
};

TEST(Dispatch, RefusesBadArgumentsBeforeRunning) {
  // Null counts as missing only for optional arguments, so a required one refuses it. 4294967296
  // is one past the Generation range and 1e300 far past it. Names are case-sensitive ("On_top" is
  // unknown), and a "plugin:" name outside the permission set is NotAllowed, not UnknownCommand.
  const RefusalCase cases[] = {
      {"on_top", "{}", Failure::Kind::InvalidArguments, {"on", "on_top", "missing"}},
      {"on_top", R"({"on":"yes"})", Failure::Kind::InvalidArguments, {"on", "on_top", "boolean"}},
      {"on_top", R"({"on":null})", Failure::Kind::InvalidArguments, {"on", "on_top", "boolean"}},
      {"on_top", R"({"on":1})", Failure::Kind::InvalidArguments, {"on", "on_top", "number"}},
      {"autostart", R"({"set":"true"})", Failure::Kind::InvalidArguments, {"set", "autostart", "boolean"}},
      {"ask_permission", "{}", Failure::Kind::InvalidArguments, {"which", "ask_permission", "missing"}},
      {"ask_permission", R"({"which":7})", Failure::Kind::InvalidArguments, {"which", "ask_permission", "text"}},
      {"ask_permission", R"({"which":null})", Failure::Kind::InvalidArguments, {"which", "ask_permission"}},
      {"open_link", "{}", Failure::Kind::InvalidArguments, {"url", "open_link", "missing"}},
      {"open_link", R"({"url":["https://a"]})", Failure::Kind::InvalidArguments, {"url", "open_link", "array"}},
      {"open_link", R"({"url":null})", Failure::Kind::InvalidArguments, {"url", "open_link"}},
      {"window_top", "{}", Failure::Kind::InvalidArguments, {"title", "window_top", "missing"}},
      {"window_top", R"({"title":false})", Failure::Kind::InvalidArguments, {"title", "window_top", "boolean"}},
      {"window_top", R"({"title":null})", Failure::Kind::InvalidArguments, {"title", "window_top"}},
      {"screens", R"({"since":-1})", Failure::Kind::InvalidArguments, {"since", "screens", "whole number"}},
      {"screens", R"({"since":1.5})", Failure::Kind::InvalidArguments, {"since", "screens", "whole number"}},
      {"screens", R"({"since":4294967296})", Failure::Kind::InvalidArguments, {"since", "screens"}},
      {"screens", R"({"since":1e300})", Failure::Kind::InvalidArguments, {"since", "screens"}},
      {"screens", R"({"since":"7"})", Failure::Kind::InvalidArguments, {"since", "screens", "text"}},
      {"screens", R"({"since":true})", Failure::Kind::InvalidArguments, {"since", "screens", "boolean"}},
      {"on_top", "[true]", Failure::Kind::InvalidArguments, {"on_top", "object"}},
      {"on_top", "{not json", Failure::Kind::InvalidArguments, {"on_top", "JSON"}},
      {"update", "{}", Failure::Kind::UnknownCommand, {"update"}},
      {"On_top", R"({"on":true})", Failure::Kind::UnknownCommand, {"On_top"}},
      {"plugin:window|show", "{}", Failure::Kind::NotAllowed, {"plugin:window|show", "not allowed"}},
      {"plugin:opener|open_url", "{}", Failure::Kind::NotAllowed, {"not allowed"}},
  };
  // A new Harness per case keeps `ran` empty unless this very call ran its command.
  for (const auto& c : cases) {
    Harness h;
    Reply reply = h.call(c.name, c.body);
    auto* failure = std::get_if<Failure>(&reply);
    ASSERT_NE(failure, nullptr) << c.name << " " << c.body;
    EXPECT_EQ(failure->kind, c.kind) << c.name << " " << c.body;
    for (const auto& word : c.mentions) EXPECT_NE(failure->text.find(word), std::string::npos) << failure->text;
    // Refusal must come before the body runs: any recorded entry means a refused call still
    // executed.
    EXPECT_TRUE(h.ran.empty()) << c.name << " ran although refused";
  }
}

TEST(Dispatch, AcceptedCallsRunWithTheirArguments) {
  struct Case { const char* name; const char* body; const char* ran; };
  // Extra keys are ignored, an empty body is accepted for a command with no arguments, and 12.0
  // passes as a whole number while 1.5 does not; 0 and 4294967295 are the Generation bounds.
  const Case cases[] = {
      {"on_top", R"({"on":true})", "on_top:true"},
      {"on_top", R"({"on":false,"extra":"ignored"})", "on_top:false"},
      {"autostart", "{}", "autostart:read"},
      {"autostart", R"({"set":null})", "autostart:read"},
      {"autostart", R"({"set":false})", "autostart:set-false"},
      {"permissions", "", "permissions"},
      {"ask_permission", R"({"which":"anything at all"})", "ask_permission"},
      {"window_top", R"({"title":"Ünïcode — title"})", "window_top:Ünïcode — title"},
      {"screens", "{}", "screens"},
      {"screens", R"({"since":null})", "screens"},
      {"screens", R"({"since":0})", "screens:0"},
      {"screens", R"({"since":4294967295})", "screens:4294967295"},
      {"screens", R"({"since":12.0})", "screens:12"},
  };
  for (const auto& c : cases) {
    Harness h;
    Reply reply = h.call(c.name, c.body);
    EXPECT_FALSE(std::holds_alternative<Failure>(reply)) << c.name;
    ASSERT_EQ(h.ran.size(), 1u) << c.name;
    EXPECT_EQ(h.ran[0], c.ran);
  }
}

// Answered by the dispatcher from its version string; no table command runs.
TEST(Dispatch, VersionQueryAnswersFromTheShell) {
  Harness h;
  Reply reply = h.call("plugin:app|version", "");
  ASSERT_TRUE(std::holds_alternative<Json>(reply));
  EXPECT_EQ(std::get<Json>(reply), Json("0.1.1"));
  EXPECT_TRUE(h.ran.empty());
}

// No drain here: the reply must already have arrived when dispatch returns, and nothing went to
// the worker queue.
TEST(Dispatch, MainThreadCommandsReplyBeforeDispatchReturns) {
  Harness h;
  bool replied = false;
  h.dispatcher.dispatch("on_top", R"({"on":true})", [&](Reply) { replied = true; });
  EXPECT_TRUE(replied);
  EXPECT_TRUE(h.executor.workers.empty());
}

// Two overlapping calls to one worker command, each with its own respond.
TEST(Dispatch, WorkerCommandsReplyOnlyThroughTheMainThreadHop) {
  Harness h;
  int replies = 0;
  std::vector<Reply> got;
  h.dispatcher.dispatch("computer", "{}", [&](Reply r) { ++replies; got.push_back(std::move(r)); });
  h.dispatcher.dispatch("computer", "{}", [&](Reply r) { ++replies; got.push_back(std::move(r)); });
  EXPECT_EQ(replies, 0);  // dispatch returned without waiting
  ASSERT_EQ(h.executor.workers.size(), 2u);
  // Runs only the first worker task by hand: its reply is queued on the main queue rather than
  // delivered.
  h.executor.workers.front()();
  h.executor.workers.pop_front();
  EXPECT_EQ(replies, 0);  // the worker finished, but the reply waits for the main thread
  h.executor.drain();
  ASSERT_EQ(replies, 2);  // two calls at once both get complete replies
  for (auto& r : got) EXPECT_EQ(std::get<JsonText>(r).text, R"({"apps":[]})");
}

// Both kinds of command are covered, since a worker's exception must be caught on the worker and
// carried back through the main hop.
TEST(Dispatch, ACommandThatThrowsFailsItsCallInstead) {
  // Dispatch runs inside the web view's C callbacks: nothing may unwind out of it.
  const struct {
    const char* name;
    Runs runs;
  } cases[] = {{"main_thread", Runs::MainThread}, {"worker", Runs::Worker}};
  for (const auto& c : cases) {
    ManualExecutor executor;
    // A one-command table whose body always throws; its message must reach the Failure text.
    Dispatcher dispatcher({{c.name, c.runs, {}, [](const Args&) -> Reply { throw std::runtime_error("out of luck"); }}},
                          executor, "0.1.1");
    std::optional<Reply> got;
    EXPECT_NO_THROW(dispatcher.dispatch(c.name, "{}", [&](Reply r) { got = std::move(r); }));
    EXPECT_NO_THROW(executor.drain());
    ASSERT_TRUE(got.has_value()) << c.name;
    auto* failure = std::get_if<Failure>(&*got);
    ASSERT_NE(failure, nullptr) << c.name;
    EXPECT_EQ(failure->kind, Failure::Kind::CommandError);
    EXPECT_NE(failure->text.find("out of luck"), std::string::npos) << failure->text;
  }
}

// Inflated by zlib, which checks the zlib format's header and checksum as the page's
// DecompressionStream("deflate") does, whichever compressor the platform uses.
std::vector<std::uint8_t> inflated(const Bytes& b, std::size_t size) {
  // Sized to the expected length; uncompress sets `got` to what it actually wrote, and the resize
  // makes a short output show up as a mismatch.
  std::vector<std::uint8_t> out(size);
  uLongf got = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(out.data(), &got, b.data.data(), static_cast<uLong>(b.data.size())), Z_OK);
  out.resize(got);
  return out;
}

// Inflated one after another by a single raw zlib stream, as the page's one long-lived
// DecompressionStream("deflate-raw") does: each segment's bytes must come out whole before the next.
std::vector<std::vector<std::uint8_t>> inflated_segments(const std::vector<Bytes>& segments) {
  z_stream z{};
  // Window bits of -15 select raw deflate with no zlib header or checksum, matching the segments.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<std::vector<std::uint8_t>> out;
  for (const Bytes& b : segments) {
    // Sized to inflated_size, so each segment must fill it exactly and leave no input behind.
    std::vector<std::uint8_t> bytes(b.inflated_size);
    z.next_in = const_cast<Bytef*>(b.data.data());
    z.avail_in = static_cast<uInt>(b.data.size());
    z.next_out = bytes.data();
    z.avail_out = static_cast<uInt>(bytes.size());
    // Z_SYNC_FLUSH yields Z_OK, not Z_STREAM_END: segments carry no final block, so the stream
    // stays open for the next.
    EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
    EXPECT_EQ(z.avail_in, 0u) << "a segment's bytes left over";
    EXPECT_EQ(z.avail_out, 0u) << "a segment inflated short of its size";
    out.push_back(std::move(bytes));
  }
  inflateEnd(&z);
  return out;
}

// A screen-like picture: flat areas with a few edges, as RGBA.
std::vector<std::uint8_t> flat_picture(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  // Every fourth byte is alpha 255; the rest take (i / 4096) * 37 truncated to a byte, so each
  // 4096-byte run is one colour: bytes 4096 to 8191 hold 37, 8192 to 12287 hold 74, and run 7
  // wraps 259 to 3.
  for (std::size_t i = 0; i < size; ++i) data[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>((i / 4096) * 37);
  return data;
}

std::vector<std::uint8_t> noise(std::size_t size, unsigned seed) {
  // A fixed seed keeps the bytes the same on every run; only the low byte of each draw is kept,
  // which does not shrink.
  std::mt19937 random(seed);
  std::vector<std::uint8_t> data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  return data;
}

TEST(TransferDeflater, ALargeCompressibleReplyIsDeflatedAndInflatesToTheSameBytes) {
  TransferDeflater deflate;
  // 640 * 360 * 4 + 12 = 921612 bytes, well above kFrom; flat runs must shrink below a tenth.
  auto original = flat_picture(640 * 360 * 4 + 12);
  Bytes out = deflate(Bytes{original});
  ASSERT_TRUE(out.deflated);
  EXPECT_LT(out.data.size(), original.size() / 10);
  EXPECT_EQ(inflated(out, original.size()), original);
}

TEST(TransferDeflater, SmallOrUnshrinkableRepliesStayAsTheyAre) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> data;
  } cases[] = {
      {"empty pack", {0, 0, 0, 0}},
      {"just below the size worth deflating", flat_picture(TransferDeflater::kFrom - 1)},
      {"noise", noise(300 * 1024, 1)},
  };
  for (const auto& c : cases) {
    TransferDeflater deflate;
    Bytes out = deflate(Bytes{c.data});
    EXPECT_FALSE(out.deflated) << c.what;
    EXPECT_EQ(out.data, c.data) << c.what;
  }
}

TEST(TransferDeflater, AfterAReplyThatWouldNotShrinkTheNextFewAreNotTried) {
  TransferDeflater deflate;
  // The miss arms the skip count.
  EXPECT_FALSE(deflate(Bytes{noise(200 * 1024, 2)}).deflated);
  auto flat = flat_picture(200 * 1024);
  // With kSkipAfterMiss = 10, calls 0 to 9 go as they are even though the picture would shrink;
  // the eleventh is tried again and deflated.
  for (int i = 0; i < TransferDeflater::kSkipAfterMiss; ++i) EXPECT_FALSE(deflate(Bytes{flat}).deflated) << i;
  Bytes again = deflate(Bytes{flat});
  ASSERT_TRUE(again.deflated);
  EXPECT_EQ(inflated(again, flat.size()), flat);
}

// A command that keeps its reply buffers gets one back as soon as the reply no longer needs it:
// at once when a deflated copy goes instead; otherwise the buffer travels on with the way back.
TEST(TransferDeflater, AKeptBufferGoesBackOnlyWhenTheReplyNoLongerNeedsIt) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> data;
    bool deflated;
  } cases[] = {
      {"deflated", flat_picture(640 * 360 * 4 + 12), true},
      {"would not shrink", noise(300 * 1024, 3), false},
      {"too small to try", {0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    TransferDeflater deflate;
    std::vector<std::vector<std::uint8_t>> given_back;
    // Aggregate order: data, deflated = false, then give_back, which records what it is handed.
    Bytes out = deflate(Bytes{c.data, false, [&](std::vector<std::uint8_t>&& b) { given_back.push_back(std::move(b)); }});
    EXPECT_EQ(out.deflated, c.deflated) << c.what;
    // Deflated: the original buffer comes back at once, and the reply carries no give_back of its
    // own. Otherwise nothing comes back yet, and give_back stays on the reply for the way back.
    if (c.deflated) {
      ASSERT_EQ(given_back.size(), 1u) << c.what;
      EXPECT_EQ(given_back[0], c.data) << c.what;
      EXPECT_FALSE(out.give_back) << c.what;
      EXPECT_EQ(inflated(out, c.data.size()), c.data) << c.what;
    } else {
      EXPECT_TRUE(given_back.empty()) << c.what;
      EXPECT_EQ(out.data, c.data) << c.what;
      ASSERT_TRUE(out.give_back) << c.what;
    }
  }
}

TEST(Dispatch, LargeWorkerRepliesReachTheMainThreadDeflatedOnlyWhereTheyTravelSo) {
  const struct {
    const char* what;
    std::optional<ReplyTransfer> transfer;
    bool deflated;
  } cases[] = {
      {"by default", std::nullopt, true},
      {"deflated", ReplyTransfer::Deflated, true},
      {"as flushed segments", ReplyTransfer::FlushedSegments, true},
      {"as they are", ReplyTransfer::AsIs, false},
  };
  for (const auto& c : cases) {
    ManualExecutor executor;
    // 512 KiB of flat picture, enough to be deflated under every mode but AsIs.
    auto picture = flat_picture(512 * 1024);
    // The body returns a copy of `picture`, which outlives the dispatch within this iteration.
    std::vector<Command> commands{{"screens", Runs::Worker, {}, [&](const Args&) -> Reply { return Bytes{picture}; }}};
    // Two constructions so the default ReplyTransfer (Deflated) is checked through the
    // three-argument constructor.
    Dispatcher dispatcher = c.transfer ? Dispatcher(std::move(commands), executor, "0.1.1", *c.transfer)
                                       : Dispatcher(std::move(commands), executor, "0.1.1");
    std::optional<Reply> got;
    dispatcher.dispatch("screens", "{}", [&](Reply r) { got = std::move(r); });
    executor.drain();
    ASSERT_TRUE(got.has_value()) << c.what;
    auto& bytes = std::get<Bytes>(*got);
    ASSERT_EQ(bytes.deflated, c.deflated) << c.what;
    // Flushed segments are raw deflate, so they go through the raw stream; the zlib-format path
    // would reject them.
    if (c.transfer == ReplyTransfer::FlushedSegments) {
      EXPECT_EQ(bytes.inflated_size, picture.size());
      EXPECT_EQ(inflated_segments({bytes}).at(0), picture);
    } else {
      EXPECT_EQ(c.deflated ? inflated(bytes, picture.size()) : bytes.data, picture) << c.what;
    }
  }
}

// Replies of any size and content, deflated one by one, inflate through one stream in turn, as
// the page inflates them; a reply that would not shrink goes as it is, outside the stream.
TEST(TransferDeflater, FlushedSegmentsOfManyRepliesInflateThroughOneStream) {
  // `true` selects flushed raw segments on one stream.
  TransferDeflater deflate(true);
  // Sizes include exactly kFrom (65536), showing the threshold is inclusive, and over 3 MiB to
  // cross many deflate blocks.
  const std::vector<std::vector<std::uint8_t>> replies{
      flat_picture(640 * 360 * 4 + 12), flat_picture(TransferDeflater::kFrom), flat_picture(3 * 1024 * 1024 + 5),
      flat_picture(640 * 360 * 4 + 12)};
  std::vector<Bytes> segments;
  for (const auto& r : replies) {
    Bytes out = deflate(Bytes{r});
    ASSERT_TRUE(out.deflated);
    ASSERT_EQ(out.inflated_size, r.size());
    segments.push_back(std::move(out));
  }
  EXPECT_EQ(inflated_segments(segments), replies);
  // Random bytes go as they are and stay outside the stream, so they are not added to `segments`.
  EXPECT_FALSE(deflate(Bytes{noise(200 * 1024, 3)}).deflated);
}

}  // namespace
}  // namespace zelkin::bridge
