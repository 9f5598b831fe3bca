// Sway's IPC: one GET_TREE request on its Unix socket ("i3-ipc", then the payload's length and the
// message type, both 32-bit in the machine's order).
#include "wayland_platform.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace zelkin::probe::wayland {

namespace {

constexpr char magic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t get_tree = 4;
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

std::optional<std::string> sway_tree_json() {
  const auto path = sway_socket();
  if (!path) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path->size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path->data(), path->size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // A compositor that hangs must not hold the reading.
  const timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::optional<std::string> reply;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    char header[sizeof magic + 8];
    std::memcpy(header, magic, sizeof magic);
    const std::uint32_t fields[2] = {0, get_tree};
    std::memcpy(header + sizeof magic, fields, sizeof fields);
    char answer[sizeof header];
    if (send_all(fd, header, sizeof header) && receive_all(fd, answer, sizeof answer) &&
        std::memcmp(answer, magic, sizeof magic) == 0) {
      std::uint32_t length = 0, type = 0;
      std::memcpy(&length, answer + sizeof magic, 4);
      std::memcpy(&type, answer + sizeof magic + 4, 4);
      if (type == get_tree && length <= max_reply) {
        std::string payload(length, '\0');
        if (receive_all(fd, payload.data(), payload.size())) reply = std::move(payload);
      }
    }
  }
  close(fd);
  return reply;
}

}  // namespace zelkin::probe::wayland
