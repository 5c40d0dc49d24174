// PNG in memory through libpng. libpng reports errors by longjmp, so the code between setjmp and
// the end of the write holds no object with a destructor; C++ state lives in the caller's frame.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>

#include "capture/capture.hpp"

namespace brenzo::capture {
namespace {

struct WriteState {
  std::vector<uint8_t>* out;
  char error[200];
};

void on_error(png_structp png, png_const_charp msg) {
  auto* st = static_cast<WriteState*>(png_get_error_ptr(png));
  std::snprintf(st->error, sizeof st->error, "%s", msg ? msg : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t len) {
  auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    st->out->insert(st->out->end(), data, data + len);
  } catch (...) {
    ok = false;  // no exception may cross libpng's C frames
  }
  if (!ok) png_error(png, "out of memory");
}

void on_flush(png_structp) {}

// Returns false with st.error filled on failure. rows must hold img.height pointers.
bool write_png(const Image& img, png_bytep* rows, WriteState& st) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, on_error, on_warning);
  if (!png) {
    std::snprintf(st.error, sizeof st.error, "cannot start the PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(st.error, sizeof st.error, "cannot start the PNG encoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &st, on_write, on_flush);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Screens mix flat areas, text and photos. The Up filter with zlib's fastest level encodes such
  // a 1920x1080 screen about five times faster than libpng's defaults (adaptive filters, level 6)
  // for a file under a tenth larger; run-length matching or other single filters gave larger files.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const Image& img) {
  if (img.width == 0 || img.height == 0) return fail("cannot encode an empty image as PNG");
  if (img.rgba.size() != std::size_t(img.width) * img.height * 4) return fail("image buffer does not match its size");
  std::vector<uint8_t> out;
  std::vector<png_bytep> rows(img.height);
  for (uint32_t y = 0; y < img.height; ++y) rows[y] = const_cast<png_bytep>(img.pixel(0, y));
  try {
    out.reserve(std::size_t(img.width) * img.height + 1024);
  } catch (const std::bad_alloc&) {
    return fail("PNG encoding failed: out of memory");
  }
  WriteState st{&out, {}};
  if (!write_png(img, rows.data(), st)) return fail(std::string("PNG encoding failed: ") + st.error);
  return out;
}

Result<Image> decode_png(std::span<const uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return fail(std::string("cannot read the PNG image: ") + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  Image out = Image::blank(image.width, image.height);
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return fail("cannot read the PNG image: " + msg);
  }
  return out;
}

}  // namespace brenzo::capture
