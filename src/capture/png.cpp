// PNG in memory. The encoder is our own small writer over zlib: a screenshot is one whole
// buffer, so its rows are cut into a few strips that are filtered and compressed at the same time
// on their own threads, and the pieces joined into one zlib stream (each strip but the last ends
// on a byte boundary with a sync flush; the stream's Adler-32 is combined from the strips'). The
// reader (the files desktop screenshot services hand back) is libpng, which takes any PNG.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "capture/backends.hpp"

namespace brenzo::capture {
namespace {

// Screens mix flat areas, text and photos, and zlib's run-length strategy (matches one byte back
// only) codes runs quickly; the filters are there to turn a screen into runs of zero. A row equal
// to the one above becomes all zeros under Up (whole pixelated blocks, blank areas); every other
// row takes Sub (each byte minus the one four to its left), which zeroes flat stretches within the
// row. Measured on a 1920x1080 screen half photo, half text: as fast as libdeflate's fastest level
// and 2 % smaller than zlib's fastest level with the Up filter, and a pixelated screen a third
// smaller; the strategy also splits into strips without losing anything. Up alone made pixelated
// screens five times larger; no filter made files a quarter larger.
constexpr uint8_t kFilterSub = 1;
constexpr uint8_t kFilterUp = 2;
constexpr std::size_t kMaxChunk = 0x7FFFFFFF;  // a PNG chunk holds at most 2^31 - 1 bytes
constexpr std::size_t kBatchBytes = std::size_t(256) << 10;

struct Strip {
  uint32_t first_row = 0;
  uint32_t end_row = 0;
  bool last = false;
  PixelBuffer packed;  // raw deflate of the strip's filtered rows
  std::size_t packed_len = 0;
  std::size_t filtered_len = 0;
  uLong adler = 0;
  const char* error = nullptr;
};

void filter_rows(const Image& img, uint32_t first_row, uint32_t end_row, uint8_t* out) {
  const std::size_t row = std::size_t(img.width) * 4;
  for (uint32_t y = first_row; y < end_row; ++y, out += row + 1) {
    const uint8_t* s = img.pixel(0, y);
    if (y > 0 && std::memcmp(s, s - row, row) == 0) {
      out[0] = kFilterUp;
      std::memset(out + 1, 0, row);
      continue;
    }
    out[0] = kFilterSub;
    std::memcpy(out + 1, s, 4);  // left of the first pixel counts as zero
    for (std::size_t x = 4; x < row; ++x) out[1 + x] = static_cast<uint8_t>(s[x] - s[x - 4]);
  }
}

// Filters and compresses one strip, a few hundred kilobytes of rows at a time through a small
// buffer that stays in cache. Calls only C code on buffers sized beforehand: never throws.
void run_strip(const Image& img, Strip& st) noexcept {
  const std::size_t row = std::size_t(img.width) * 4 + 1;
  const auto batch_rows = static_cast<uint32_t>(std::max<std::size_t>(1, kBatchBytes / row));
  uint8_t* batch = static_cast<uint8_t*>(std::malloc(row * batch_rows));
  z_stream z{};
  if (!batch || deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) {
    std::free(batch);
    st.error = "cannot start the compressor";
    return;
  }
  z.next_out = st.packed.data();
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(st.packed.size(), UINT_MAX));
  st.adler = adler32_z(0, nullptr, 0);
  int rc = Z_OK;
  for (uint32_t y = st.first_row; y < st.end_row && !st.error;) {
    const uint32_t end = std::min(st.end_row, y + batch_rows);
    const std::size_t len = row * (end - y);
    filter_rows(img, y, end, batch);
    st.adler = adler32_z(st.adler, batch, len);
    st.filtered_len += len;
    z.next_in = batch;
    z.avail_in = static_cast<uInt>(len);
    const int flush = end < st.end_row ? Z_NO_FLUSH : st.last ? Z_FINISH : Z_SYNC_FLUSH;
    rc = deflate(&z, flush);
    // With room for the whole bound every call takes all its input; anything else is a fault.
    const bool ok = flush == Z_FINISH ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0);
    if (!ok) st.error = "compressed data did not fit";
    y = end;
  }
  st.packed_len = z.total_out;
  deflateEnd(&z);
  std::free(batch);
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.insert(out.end(), b, b + 4);
}

void put_chunk(std::vector<uint8_t>& out, const char (&type)[5], const uint8_t* data, std::size_t len) {
  put_u32(out, static_cast<uint32_t>(len));
  const auto* t = reinterpret_cast<const uint8_t*>(type);
  out.insert(out.end(), t, t + 4);
  uLong crc = crc32_z(crc32_z(0, nullptr, 0), t, 4);
  if (len) {
    out.insert(out.end(), data, data + len);
    crc = crc32_z(crc, data, len);
  }
  put_u32(out, static_cast<uint32_t>(crc));
}

struct Piece {
  const uint8_t* data;
  std::size_t len;
};

// The zlib stream, given as consecutive pieces, as IDAT chunks of at most kMaxChunk bytes.
void put_idat(std::vector<uint8_t>& out, const std::vector<Piece>& pieces, std::size_t total) {
  static constexpr uint8_t kType[4] = {'I', 'D', 'A', 'T'};
  std::size_t piece = 0, offset = 0;
  while (total) {
    const std::size_t chunk = std::min(total, kMaxChunk);
    put_u32(out, static_cast<uint32_t>(chunk));
    out.insert(out.end(), kType, kType + 4);
    uLong crc = crc32_z(crc32_z(0, nullptr, 0), kType, 4);
    for (std::size_t need = chunk; need;) {
      const Piece& p = pieces[piece];
      const std::size_t n = std::min(need, p.len - offset);
      out.insert(out.end(), p.data + offset, p.data + offset + n);
      crc = crc32_z(crc, p.data + offset, n);
      need -= n;
      offset += n;
      if (offset == p.len) ++piece, offset = 0;
    }
    put_u32(out, static_cast<uint32_t>(crc));
    total -= chunk;
  }
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const Image& img) {
  if (img.width == 0 || img.height == 0) return fail("cannot encode an empty image as PNG");
  if (img.rgba.size() != std::size_t(img.width) * img.height * 4) return fail("image buffer does not match its size");
  // Width and height are 31-bit quantities in the header.
  if (img.width > 0x7FFFFFFFu || img.height > 0x7FFFFFFFu) return fail("PNG encoding failed: image too large");
  const std::size_t row = std::size_t(img.width) * 4 + 1;  // the filter byte, then the row
  // Rows go to zlib whole, whose counts are 32-bit; the compressed strips must fit one buffer too.
  if (row > (std::size_t(1) << 30) || row > SIZE_MAX / 2 / img.height) return fail("PNG encoding failed: image too large");
  const std::size_t raw = row * img.height;
  try {
    const unsigned count = detail::band_count(img.height, raw);
    std::vector<Strip> strips(count);
    for (unsigned i = 0; i < count; ++i) {
      Strip& st = strips[i];
      st.first_row = static_cast<uint32_t>(detail::band_start(img.height, count, i));
      st.end_row = static_cast<uint32_t>(detail::band_start(img.height, count, i + 1));
      st.last = i + 1 == count;
      const std::size_t strip_bytes = row * (st.end_row - st.first_row);
      // deflateBound plus room for the sync flush's empty stored block.
      st.packed.resize(deflateBound(nullptr, static_cast<uLong>(strip_bytes)) + (strip_bytes >> 10) + 64);
    }
    detail::run_bands(img.height, count, [&](unsigned band, std::size_t, std::size_t) { run_strip(img, strips[band]); });

    uLong adler = strips[0].adler;
    std::size_t total = 2 + 4;
    for (const Strip& st : strips) {
      if (st.error) return fail(std::string("PNG encoding failed: ") + st.error);
      if (&st != &strips[0]) adler = adler32_combine(adler, st.adler, static_cast<z_off_t>(st.filtered_len));
      total += st.packed_len;
    }
    // zlib header: deflate with a 32 KiB window, no preset dictionary, check bits for 0x78.
    static constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};
    const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
    std::vector<Piece> pieces{{kZlibHeader, 2}};
    for (const Strip& st : strips) pieces.push_back({st.packed.data(), st.packed_len});
    pieces.push_back({trailer, 4});

    std::vector<uint8_t> out;
    const std::size_t size = 8 + 25 + total + (total / kMaxChunk + 1) * 12 + 12;
    out.reserve(size);
    detail::prefault(out.data(), size);
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    out.insert(out.end(), kSignature, kSignature + 8);
    uint8_t ihdr[13];
    const uint32_t dims[2] = {img.width, img.height};
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 4; ++k) ihdr[i * 4 + k] = static_cast<uint8_t>(dims[i] >> (24 - 8 * k));
    }
    ihdr[8] = 8;   // bits per sample
    ihdr[9] = 6;   // colour type: truecolour with alpha
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering (each row names its filter)
    ihdr[12] = 0;  // no interlace
    put_chunk(out, "IHDR", ihdr, sizeof ihdr);
    put_idat(out, pieces, total);
    put_chunk(out, "IEND", nullptr, 0);
    return out;
  } catch (const std::bad_alloc&) {
    return fail("PNG encoding failed: out of memory");
  }
}

Result<Image> decode_png(std::span<const uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return fail(std::string("cannot read the PNG image: ") + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  Image out = Image::uninitialized(image.width, image.height);  // the decoder writes every pixel
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return fail("cannot read the PNG image: " + msg);
  }
  return out;
}

}  // namespace brenzo::capture
