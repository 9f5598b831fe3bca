/*
 * Dispatches a named call from the page. Names with the built-in prefix are answered from a fixed
 * grant list. Any other name is looked up among the Commands, its JSON body is checked against the
 * command's ArgSpecs by read_args, and it runs either at once on the calling thread or on a worker
 * through the Executor. A worker's reply returns to the main thread via run_on_main. On the way, a
 * Bytes reply may be compressed by TransferDeflater, and exceptions become CommandError failures.
 */
#include "bridge.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>

#include "bridge/zlib_compress.hpp"

namespace zelkin::bridge {

namespace {

const char* type_name(ArgType t) {
  switch (t) {
    case ArgType::Boolean: return "a boolean";
    case ArgType::Text: return "a text";
    // The range matches the one as_generation accepts.
    case ArgType::Generation: return "a whole number from 0 to 4294967295";
  }
  return "?";
}

// A whole number that fits 32 bits; JSON may spell it 7, 7.0 or 7e0.
std::optional<std::uint32_t> as_generation(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFF) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range is tested before casting, because converting a double outside the uint32 range is
    // undefined behaviour.
    if (d >= 0 && d <= 4294967295.0 && d == static_cast<double>(static_cast<std::uint32_t>(d)))
      return static_cast<std::uint32_t>(d);
  }
  return std::nullopt;
}

bool has_type(const Json& v, ArgType t) {
  switch (t) {
    case ArgType::Boolean: return v.is_boolean();
    case ArgType::Text: return v.is_string();
    case ArgType::Generation: return as_generation(v).has_value();
  }
  return false;
}

const char* json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a text";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    // The default arm takes the numeric kinds and any remaining value type.
    default: return "a number";
  }
}

Failure invalid(const std::string& text) { return Failure{Failure::Kind::InvalidArguments, text}; }

// The built-in queries the page's permission set grants and this host implements.
constexpr std::array<std::string_view, 3> kGrantedBuiltins = {"plugin:app|version", "plugin:app|name",
                                                              "plugin:app|identifier"};

// A command that throws fails its call instead: the exception must not reach the web view's or
// GLib's C frames that called the dispatcher.
Reply run_command(const Command& command, const Args& args) {
  try {
    return command.run(args);
  } catch (const std::exception& error) {
    return Failure{Failure::Kind::CommandError, command.name + " failed: " + error.what()};
  } catch (...) {
    return Failure{Failure::Kind::CommandError, command.name + " failed"};
  }
}

}  // namespace

Bytes TransferDeflater::operator()(Bytes bytes) {
  // Replies that are already deflated or shorter than kFrom pass through unchanged.
  if (bytes.deflated || bytes.data.size() < kFrom) return bytes;
  // After a miss, the next kSkipAfterMiss calls send their bytes uncompressed. The counter is
  // relaxed, because it only paces the attempts.
  if (skip_.load(std::memory_order_relaxed) > 0) {
    skip_.fetch_sub(1, std::memory_order_relaxed);
    return bytes;
  }
  // The fastest level: the runs that make a screen small are found by any level.
  try {
    // Kept between calls, uninitialised: a fresh megabyte a second would be mapped and unmapped
    // each time, and only the pages the output reaches become resident.
    thread_local std::unique_ptr<std::uint8_t[]> scratch;
    thread_local std::size_t capacity = 0;
    // The output must be at most half the input, and a result of 0 counts as a miss. For example,
    // a 1,000,000-byte reply gets a 500,000-byte limit, so shrinking it only to 600,000 is a miss.
    std::size_t limit = bytes.data.size() / 2;
    // Scratch space belongs to each thread and only grows.
    if (capacity < limit) {
      scratch.reset(new std::uint8_t[limit]);
      capacity = limit;
    }
    std::size_t size = segments_ ? flushed_deflate_within(bytes.data.data(), bytes.data.size(), scratch.get(), limit)
                                 : zlib_compress_within(bytes.data.data(), bytes.data.size(), scratch.get(), limit);
    if (size == 0) {
      skip_.store(kSkipAfterMiss, std::memory_order_relaxed);
      return bytes;
    }
    // Only size bytes are copied out, so scratch stays for reuse. The last field keeps the
    // uncompressed length.
    Bytes deflated{std::vector<std::uint8_t>(scratch.get(), scratch.get() + size), true, {}, bytes.data.size()};
    if (bytes.give_back) bytes.give_back(std::move(bytes.data));
    return deflated;
  } catch (const std::bad_alloc&) {
    return bytes;
  }
}

std::optional<bool> Args::boolean(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

std::optional<std::string> Args::text(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// Unlike boolean and text, this accepts a float such as 7.0 as 7.
std::optional<std::uint32_t> Args::generation(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return as_generation(it->second);
}

// Only declared args are copied into Args, and extra keys in the body are ignored. An optional arg
// given as null counts as absent. A required null passes the absence test and fails the type test
// with "got null".
std::variant<Args, Failure> read_args(const Command& command, const Json& body) {
  if (!body.is_object()) {
    return invalid("invalid args for command `" + command.name + "`: the arguments must be an object, not " +
                   json_kind(body));
  }
  Args args;
  for (const ArgSpec& spec : command.args) {
    auto it = body.find(spec.name);
    bool absent = it == body.end() || (!spec.required && it->is_null());
    if (absent) {
      if (spec.required) {
        return invalid("invalid args `" + spec.name + "` for command `" + command.name +
                       "`: command " + command.name + " missing required key " + spec.name);
      }
      continue;
    }
    if (!has_type(*it, spec.type)) {
      return invalid("invalid args `" + spec.name + "` for command `" + command.name + "`: expected " +
                     type_name(spec.type) + ", got " + json_kind(*it));
    }
    args.set(spec.name, *it);
  }
  return args;
}

Dispatcher::Dispatcher(std::vector<Command> commands, Executor& executor, std::string version, ReplyTransfer transfer)
    : commands_(std::move(commands)),
      executor_(executor),
      version_(std::move(version)),
      transfer_(transfer),
      deflate_(transfer == ReplyTransfer::FlushedSegments) {}

const Command* Dispatcher::find(std::string_view name) const {
  auto it = std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.name == name; });
  return it == commands_.end() ? nullptr : &*it;
}

void Dispatcher::answer_builtin(std::string_view name, Respond& respond) const {
  // Any prefixed name outside the list fails as NotAllowed, not as UnknownCommand.
  bool granted = std::find(kGrantedBuiltins.begin(), kGrantedBuiltins.end(), name) != kGrantedBuiltins.end();
  if (!granted) {
    respond(Failure{Failure::Kind::NotAllowed, std::string(name) + " not allowed: it is outside the page's permissions"});
  } else if (name == "plugin:app|version") {
    respond(Json(version_));
  } else if (name == "plugin:app|name") {
    respond(Json("Zelk In for laptop"));
  } else {
    respond(Json("com.vantorel.zelkin.laptop"));
  }
}

void Dispatcher::dispatch(std::string_view name, std::string_view body, Respond respond) const {
  // The built-in check comes before the lookup, so no command can take a built-in name.
  if (name.substr(0, kBuiltinPrefix.size()) == kBuiltinPrefix) {
    answer_builtin(name, respond);
    return;
  }
  const Command* command = find(name);
  if (!command) {
    respond(Failure{Failure::Kind::UnknownCommand, "command " + std::string(name) + " not found"});
    return;
  }
  // An empty body becomes {}, so commands whose args are all optional need none. With exceptions
  // off, bad JSON comes back as a discarded value.
  Json parsed = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    respond(invalid("invalid args for command `" + command->name + "`: the arguments are not JSON"));
    return;
  }
  auto checked = read_args(*command, parsed);
  if (auto* failure = std::get_if<Failure>(&checked)) {
    respond(std::move(*failure));
    return;
  }
  Args args = std::get<Args>(std::move(checked));
  if (command->runs == Runs::MainThread) {
    Reply reply = run_command(*command, args);
    // A main-thread reply is delivered inside dispatch itself. On NoReply, respond is not called
    // here.
    if (!std::holds_alternative<NoReply>(reply)) respond(std::move(reply));
    return;
  }
  // The command object outlives every call: the dispatcher lives as long as the process.
  executor_.run_on_worker([this, command, args = std::move(args), respond = std::move(respond)]() mutable {
    Reply reply = run_command(*command, args);
    if (std::holds_alternative<NoReply>(reply)) return;
    // Compressed here, off the main thread.
    if (auto* bytes = std::get_if<Bytes>(&reply); bytes && transfer_ != ReplyTransfer::AsIs) {
      reply = deflate_(std::move(*bytes));
    }
    // respond is moved through both lambdas, so it is called on the main thread, never on the
    // worker.
    executor_.run_on_main([respond = std::move(respond), reply = std::move(reply)]() mutable {
      respond(std::move(reply));
    });
  });
}

}  // namespace zelkin::bridge
