#include "png_file.hpp"

#include <png.h>

#include <cstring>

namespace zelkin::probe::tool {

std::string write_png(const Picture& picture, const std::string& path) {
  if (picture.width == 0 || picture.height == 0) return "the picture is empty (0 pixels high or wide)";
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, path.c_str(), 0, picture.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return message.empty() ? "cannot write the file" : message;
  }
  return {};
}

}  // namespace zelkin::probe::tool
