// The whole screenshot pipeline once, as one process: the primary monitor captured, pixelated when
// asked, encoded as PNG, turned into Base64, and the text written to a file (the screenshot
// programs it is compared with write their PNG to a file too).
// Usage: capture_pipeline [--blur] [--stages] OUT_FILE
// Prints "png_bytes=N base64_chars=M" on stdout; with --stages the same work runs step by step
// through the public functions and each step's wall time is printed too, to see where a whole
// run's time goes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/capture.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

brenzo::Result<std::string> run_in_steps(bool blur) {
  namespace cap = brenzo::capture;
  const auto source = cap::system_screen_source();
  auto t = Clock::now();
  auto monitor = cap::choose_primary(source);
  if (!monitor) return brenzo::fail(monitor.error());
  const double t_list = ms_since(t);
  t = Clock::now();
  auto image = source.capture_monitor(*monitor);
  if (!image) return brenzo::fail(image.error());
  const double t_capture = ms_since(t);
  t = Clock::now();
  if (blur) *image = cap::pixelate(*image);
  const double t_pixelate = ms_since(t);
  t = Clock::now();
  auto png = cap::encode_png(*image);
  if (!png) return brenzo::fail(png.error());
  const double t_png = ms_since(t);
  t = Clock::now();
  std::string text = cap::base64_encode(*png);
  const double t_base64 = ms_since(t);
  std::printf("stages_ms monitors=%.1f capture=%.1f pixelate=%.1f png=%.1f base64=%.1f\n", t_list, t_capture,
              t_pixelate, t_png, t_base64);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool blur = false;
  bool stages = false;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--blur") == 0) {
      blur = true;
    } else if (std::strcmp(argv[i], "--stages") == 0) {
      stages = true;
    } else {
      out = argv[i];
    }
  }
  if (!out) {
    std::fprintf(stderr, "usage: %s [--blur] [--stages] OUT_FILE\n", argv[0]);
    return 2;
  }
  auto text = stages ? run_in_steps(blur) : brenzo::capture::capture_primary_monitor(blur);
  if (!text) {
    std::fprintf(stderr, "[bench] capture failed: %s\n", text.error().c_str());
    return 1;
  }
  std::FILE* f = std::fopen(out, "wb");
  if (!f || std::fwrite(text->data(), 1, text->size(), f) != text->size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "[bench] cannot write %s\n", out);
    return 1;
  }
  std::size_t pad = text->ends_with("==") ? 2 : text->ends_with("=") ? 1 : 0;
  std::printf("png_bytes=%zu base64_chars=%zu\n", text->size() / 4 * 3 - pad, text->size());
  return 0;
}
