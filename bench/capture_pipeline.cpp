// The whole screenshot pipeline once, as one process: the primary monitor captured, pixelated when
// asked, encoded as PNG, turned into Base64, and the text written to a file (the screenshot
// programs it is compared with write their PNG to a file too).
// Usage: capture_pipeline [--blur] OUT_FILE
// Prints "png_bytes=N base64_chars=M" on stdout.
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/capture.hpp"

int main(int argc, char** argv) {
  bool blur = false;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--blur") == 0) {
      blur = true;
    } else {
      out = argv[i];
    }
  }
  if (!out) {
    std::fprintf(stderr, "usage: %s [--blur] OUT_FILE\n", argv[0]);
    return 2;
  }
  auto text = brenzo::capture::capture_primary_monitor(blur);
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
