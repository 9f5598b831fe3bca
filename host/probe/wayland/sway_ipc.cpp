// Sway's IPC on its Unix socket (each message: "i3-ipc", then the payload's length and the message
// type, both 32-bit in the machine's order): GET_TREE for the views, and a subscription to window
// and workspace events that tells when the kept views may be out of date.
#include "wayland_platform.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace zelkin::probe::wayland {

namespace {

constexpr char magic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t subscribe = 2;
constexpr std::uint32_t get_tree = 4;
constexpr std::uint32_t get_version = 7;
constexpr std::uint32_t event_bit = 0x80000000u;
// An event carries the changed window's node: well under this.
constexpr std::uint32_t max_event = 4u << 20;
constexpr auto answer_limit = std::chrono::milliseconds(1000);
// A desktop's tree is some kilobytes per window; far more is not an answer to use.
constexpr std::uint32_t max_reply = 16u << 20;

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool receive_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<std::string> sway_socket() {
  const char* path = std::getenv("SWAYSOCK");
  if (!path || !*path) return std::nullopt;
  return std::string(path);
}

namespace {

int connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_message(int fd, std::uint32_t type, std::string_view payload) {
  std::string message(magic, sizeof magic);
  const std::uint32_t fields[2] = {static_cast<std::uint32_t>(payload.size()), type};
  message.append(reinterpret_cast<const char*>(fields), sizeof fields);
  message.append(payload);
  return send_all(fd, message.data(), message.size());
}

// One message's type, its payload read into `payload` (or skipped when null); nothing on a broken
// or oversized message.
std::optional<std::uint32_t> receive_message(int fd, std::uint32_t limit, std::string* payload) {
  char header[sizeof magic + 8];
  if (!receive_all(fd, header, sizeof header) || std::memcmp(header, magic, sizeof magic) != 0) return std::nullopt;
  std::uint32_t length = 0, type = 0;
  std::memcpy(&length, header + sizeof magic, 4);
  std::memcpy(&type, header + sizeof magic + 4, 4);
  if (length > limit) return std::nullopt;
  std::string skipped;
  std::string& into = payload ? *payload : skipped;
  into.assign(length, '\0');
  if (!receive_all(fd, into.data(), into.size())) return std::nullopt;
  return type;
}

}  // namespace

std::optional<std::string> sway_tree_json() {
  const auto path = sway_socket();
  if (!path) return std::nullopt;
  const int fd = connect_to(*path);
  if (fd < 0) return std::nullopt;
  // A compositor that hangs must not hold the reading.
  const timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::optional<std::string> reply;
  std::string payload;
  if (send_message(fd, get_tree, {}) && receive_message(fd, max_reply, &payload) == get_tree) reply = std::move(payload);
  close(fd);
  return reply;
}

// Counts sway's window and workspace events on a subscription of its own; a reading asks it for the
// count as of now (a question on the same socket, whose answer comes after every earlier event).
class SwayEvents {
 public:
  static std::shared_ptr<SwayEvents> start(const std::string& path);
  ~SwayEvents();
  bool alive() {
    std::lock_guard lock(mutex_);
    return !dead_;
  }
  // The number of events sway sent before this call; nothing when it does not answer.
  std::optional<std::uint64_t> events_now();

 private:
  SwayEvents() = default;
  void run();

  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable answered_;
  bool dead_ = false;
  std::uint64_t events_ = 0, asked_ = 0, answers_ = 0;
};

std::shared_ptr<SwayEvents> SwayEvents::start(const std::string& path) {
  std::shared_ptr<SwayEvents> events(new SwayEvents);
  events->fd_ = connect_to(path);
  if (events->fd_ < 0) return nullptr;
  const timeval limit{1, 0};
  setsockopt(events->fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(events->fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (!send_message(events->fd_, subscribe, R"(["window","workspace"])") ||
      receive_message(events->fd_, max_event, &reply) != subscribe || reply.find("true") == std::string::npos)
    return nullptr;
  // From here the thread waits for events as long as they take.
  const timeval forever{0, 0};
  setsockopt(events->fd_, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
  try {
    events->thread_ = std::thread([raw = events.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return events;
}

SwayEvents::~SwayEvents() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void SwayEvents::run() {
  for (;;) {
    const auto type = receive_message(fd_, max_event, nullptr);
    std::lock_guard lock(mutex_);
    if (!type) break;
    if (*type & event_bit) {
      ++events_;
    } else if (*type == get_version) {
      ++answers_;
      answered_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  dead_ = true;
  answered_.notify_all();
}

std::optional<std::uint64_t> SwayEvents::events_now() {
  std::unique_lock lock(mutex_);
  if (dead_) return std::nullopt;
  const std::uint64_t target = ++asked_;
  if (!send_message(fd_, get_version, {})) return std::nullopt;
  if (!answered_.wait_for(lock, answer_limit, [&] { return dead_ || answers_ >= target; }) || dead_)
    return std::nullopt;
  return events_;
}

std::optional<std::vector<SwayView>> sway_views(std::uint64_t toplevel_changes) {
  const auto path = sway_socket();
  if (!path) return std::nullopt;
  struct Kept {
    std::mutex mutex;
    std::string path;
    std::shared_ptr<SwayEvents> events;
    std::optional<std::vector<SwayView>> views;
    std::uint64_t toplevel_changes = 0, events_seen = 0;
  };
  static Kept& kept = *new Kept;  // its thread may run until the process ends
  std::lock_guard lock(kept.mutex);
  if (!kept.events || !kept.events->alive() || kept.path != *path) {
    kept.views.reset();
    kept.events.reset();
    kept.events = SwayEvents::start(*path);
    kept.path = *path;
  }
  // Counted before the tree is asked: an event during the request makes the next reading ask again.
  const auto events = kept.events ? kept.events->events_now() : std::nullopt;
  const bool counted = events.has_value();
  const std::uint64_t seen = events.value_or(0);
  if (counted && kept.views && kept.toplevel_changes == toplevel_changes && kept.events_seen == seen) return kept.views;
  kept.views.reset();
  const auto tree = sway_tree_json();
  if (!tree) return std::nullopt;
  auto views = parse_sway_tree(*tree);
  if (counted && views) {
    kept.views = views;
    kept.toplevel_changes = toplevel_changes;
    kept.events_seen = seen;
  }
  return views;
}

}  // namespace zelkin::probe::wayland
