#pragma once
// The command table between the page and the host: argument checking, dispatch to the main
// thread or a worker, and the shape of replies. Free of GTK and WebKit so it can be tested alone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkin::bridge {

// Ordered, so replies keep their keys in the order the commands put them.
using Json = nlohmann::ordered_json;

struct Bytes {
  std::vector<std::uint8_t> data;
  // `data` holds the reply deflated (in the form the dispatcher's ReplyTransfer names); the page
  // inflates it before use, to `inflated_size` bytes.
  bool deflated = false;
  // Takes `data` back once the reply is done with it, for a command that keeps its buffers between
  // calls (empty: `data` is simply freed). Called at most once, on any thread; must not throw.
  std::function<void(std::vector<std::uint8_t>&&)> give_back;
  // The size before deflating; 0 when not deflated.
  std::size_t inflated_size = 0;
};

// Deflates large raw replies for the trip to the page. WebKit hands a reply to the page in 8 KiB
// pieces, each an IPC message with a shared-memory segment of its own, so a screen picture costs
// far more to move than to compress: most screens shrink to a few percent. A reply that does not
// shrink to half (a photograph or a video filling the screen) is sent as it is, and the next
// few replies are not tried, since the screen most likely still shows it. Safe on any thread.
class TransferDeflater {
 public:
  static constexpr std::size_t kFrom = 64 * 1024;
  static constexpr int kSkipAfterMiss = 10;

  // `segments`: flushed raw deflate segments in place of the zlib format.
  explicit TransferDeflater(bool segments = false) : segments_(segments) {}

  Bytes operator()(Bytes bytes);

 private:
  bool segments_;
  std::atomic<int> skip_{0};
};

// A command's own error, or one of the bridge's refusals; the page's call is rejected with `text`.
struct Failure {
  enum class Kind { CommandError, InvalidArguments, UnknownCommand, NotAllowed };
  Kind kind = Kind::CommandError;
  std::string text;
};

// JSON text already written by the command (kept as written, numbers included).
struct JsonText {
  std::string text;
};

// No reply at all: the call stays open because the program is about to end (an installed update).
struct NoReply {};

// A command's value: JSON (null included), JSON text, raw bytes, a failure, or none.
using Reply = std::variant<Json, JsonText, Bytes, Failure, NoReply>;

// Called at most once per call (never for NoReply), always on the main thread.
using Respond = std::function<void(Reply)>;

enum class Runs { MainThread, Worker };

// Generation: a whole number from 0 to 4294967295 (a JSON number without a fraction).
enum class ArgType { Boolean, Text, Generation };

struct ArgSpec {
  std::string name;
  ArgType type;
  // Optional arguments treat absent and null alike; the command sees std::nullopt.
  bool required = true;
};

// Arguments after checking: every declared argument that was given, by name.
class Args {
 public:
  void set(const std::string& name, Json value) { values_[name] = std::move(value); }
  std::optional<bool> boolean(const std::string& name) const;
  std::optional<std::string> text(const std::string& name) const;
  std::optional<std::uint32_t> generation(const std::string& name) const;

 private:
  std::map<std::string, Json> values_;
};

struct Command {
  std::string name;
  Runs runs;
  std::vector<ArgSpec> args;
  std::function<Reply(const Args&)> run;
};

// Where asynchronous commands run, and how their replies get back to the main thread.
struct Executor {
  virtual ~Executor() = default;
  virtual void run_on_worker(std::function<void()> task) = 0;
  virtual void run_on_main(std::function<void()> task) = 0;
};

// Reads and checks a command's arguments; a failure names the argument, the command and the reason.
std::variant<Args, Failure> read_args(const Command& command, const Json& body);

// How large raw replies travel to the page (see TransferDeflater): deflated in the zlib format,
// each reply a stream of its own; as flushed raw deflate segments, which the page inflates with
// one stream for its whole life (WebKitGTK's DecompressionStream never frees its inflater, about
// 40 KB a stream); or as they are.
enum class ReplyTransfer { Deflated, FlushedSegments, AsIs };

class Dispatcher {
 public:
  Dispatcher(std::vector<Command> commands, Executor& executor, std::string version,
             ReplyTransfer transfer = ReplyTransfer::Deflated);

  // Handles one call from the page. Main-thread commands reply before this returns;
  // worker commands reply later through the executor's main-thread hop.
  void dispatch(std::string_view name, std::string_view body, Respond respond) const;

 private:
  const Command* find(std::string_view name) const;
  void answer_builtin(std::string_view name, Respond& respond) const;

  std::vector<Command> commands_;
  Executor& executor_;
  std::string version_;
  ReplyTransfer transfer_;
  mutable TransferDeflater deflate_;
};

// Built-in shell commands begin with this prefix; only those in the page's permission set answer.
inline constexpr std::string_view kBuiltinPrefix = "plugin:";

}  // namespace zelkin::bridge
