// The probe's pictures as the program gets them, for the Wayland picture tests. Reads commands from
// standard input, one a line, and answers each with one JSON line:
//   screens SINCE   the screens reply after the reply named SINCE (0: none): its generation and per
//                   screen width, height and whether it came back unchanged; the pixels of each
//                   screen pictured go to DIR/screen-N.rgba
//   top TITLE       the window_top pack: its pictures' sizes; the first one's pixels to DIR/top.rgba
// Usage: zelkin-test-screens DIR
#include "picture.hpp"
#include "probe.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

void save(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelkin-test-screens DIR\n");
    return 1;
  }
  const std::string dir = argv[1];
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("screens ", 0) == 0) {
      const auto reply = zelkin::probe::screens_reply(static_cast<std::uint32_t>(std::stoul(line.substr(8))));
      std::string out = "{\"generation\":" + std::to_string(u32(reply, 0)) + ",\"screens\":[";
      const std::uint32_t count = u32(reply, 4);
      std::size_t at = 8;
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t width = u32(reply, at);
        const std::uint32_t height = u32(reply, at + 4);
        const bool unchanged = (width & zelkin::probe::unchanged_flag) != 0;
        width &= ~zelkin::probe::unchanged_flag;
        at += 8;
        if (!unchanged) {
          save(dir + "/screen-" + std::to_string(i + 1) + ".rgba", reply.data() + at, std::size_t{width} * height * 4);
          at += std::size_t{width} * height * 4;
        }
        out += std::string(i ? "," : "") + "{\"width\":" + std::to_string(width) + ",\"height\":" +
               std::to_string(height) + ",\"unchanged\":" + (unchanged ? "true" : "false") + "}";
      }
      std::cout << out << "]}" << std::endl;
    } else if (line.rfind("top ", 0) == 0) {
      const auto pictures = zelkin::probe::read_image_pack(zelkin::probe::window_top_pack(line.substr(4)));
      std::string out = "{\"pictures\":[";
      for (std::size_t i = 0; pictures && i < pictures->size(); ++i)
        out += std::string(i ? "," : "") + "[" + std::to_string((*pictures)[i].width) + "," +
               std::to_string((*pictures)[i].height) + "]";
      if (pictures && !pictures->empty()) save(dir + "/top.rgba", pictures->front().rgba.data(), pictures->front().rgba.size());
      std::cout << out << "]}" << std::endl;
    } else {
      std::cout << "{\"error\":\"unknown command\"}" << std::endl;
    }
  }
  return 0;
}
