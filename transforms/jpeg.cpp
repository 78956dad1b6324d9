// JPEG: the file recompressed by libjxl into a JPEG XL bitstream that keeps
// everything needed to write the JPEG again byte for byte (libjxl's
// reconstruction data: markers, tables, scan layout, padding, bytes after
// the end marker). The photo's coefficients are coded once more with a
// stronger entropy coder, so the payload is about a fifth smaller than the
// file and no context model gains anything on it afterwards.
//
// Metadata: the JPEG's length (u64) and its CRC-32 (u32). Payload: the
// JPEG XL container exactly as libjxl's encoder wrote it.
//
// Unlike the deflate formats, nothing here can be rebuilt "equivalently":
// the payload replaces the entropy-coded data itself. So the forward
// transform reconstructs the JPEG once and keeps the record only when that
// gives back every byte, in every mode; a file libjxl refuses (arithmetic
// coding, 12-bit samples, CMYK, damaged data) or reconstructs differently
// is stored as it is.
//
// libjxl holds the whole image's coefficients while it works (measured: a
// process peak of 810 MB while encoding an 18-megapixel photo, about 45
// bytes per pixel), so files whose frame has more than kMaxPixels pixels
// are declined, and the inverse refuses a bitstream that claims more.
// Cancellation is seen between libjxl's calls: the encoder does a photo in
// one call, the decoder in a few. Encoder and decoder are made per call and
// nothing is kept between calls, so any number of threads may run these
// functions at once.
#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>

#include <algorithm>
#include <cstring>

#include "engine/bytes.h"
#include "engine/error.h"
#include "transforms/deflate.h"
#include "transforms/dispatch.h"
#include "transforms/formats.h"

namespace qk {
namespace {

// 64 megapixels: a 50 MP camera's photos pass; the encoder then needs
// about 2.9 GB at most.
constexpr uint64_t kMaxPixels = uint64_t(64) << 20;
// libjxl's effort. Measured on six of the bench's photos (6.7 MB), one
// thread: effort 7 (libjxl's default) 4,079,091 bytes in 2.01 s, effort 3
// 4,079,164 bytes in 1.62 s, effort 1 4,639,387 bytes in 1.14 s.
constexpr int kEffort = 3;
// The rebuilt JPEG is held whole (see reconstruct), so files are accepted
// up to this size; 4 bytes a pixel at the pixel limit, far more than
// photos take.
constexpr uint64_t kMaxJpegBytes = uint64_t(256) << 20;
// The payload is read, and the JPEG handed out, in pieces of this size.
constexpr size_t kPiece = 1 << 20;

enum : unsigned char {
  kSoi = 0xD8,
  kSof0 = 0xC0,  // baseline
  kSof1 = 0xC1,  // extended sequential, Huffman
  kSof2 = 0xC2,  // progressive, Huffman
  kSos = 0xDA,
};

// Any start-of-frame marker: C0 to CF but DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_marker(unsigned char m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

struct Frame {
  unsigned char marker = 0;
  unsigned precision = 0;
  uint64_t width = 0, height = 0;
};

// Walks the marker segments from SOI to the frame header. False when the
// data is not so built: a segment running past the end, a scan or a
// stand-alone marker before any frame.
bool read_frame(const unsigned char* p, uint64_t n, Frame& frame) {
  if (n < 4 || p[0] != 0xFF || p[1] != kSoi) return false;
  uint64_t pos = 2;
  for (;;) {
    if (pos >= n || p[pos] != 0xFF) return false;
    while (pos < n && p[pos] == 0xFF) ++pos;  // fill bytes may precede a marker
    if (pos + 3 > n) return false;
    const unsigned char m = p[pos++];
    if (m == 0 || m == 0x01 || (m >= 0xD0 && m <= 0xD9) || m == kSos) return false;
    const uint64_t len = get_be(p + pos, 2);
    if (len < 2 || len > n - pos) return false;
    if (is_frame_marker(m)) {
      if (len < 8) return false;
      frame.marker = m;
      frame.precision = p[pos + 2];
      frame.height = get_be(p + pos + 3, 2);
      frame.width = get_be(p + pos + 5, 2);
      return true;
    }
    pos += len;
  }
}

// Huffman-coded 8-bit frames are what libjxl can keep; a height of 0 (set
// later by a DNL marker) it cannot.
bool frame_supported(const Frame& f) {
  return (f.marker == kSof0 || f.marker == kSof1 || f.marker == kSof2) && f.precision == 8 &&
         f.width > 0 && f.height > 0 && f.width * f.height <= kMaxPixels;
}

// The JPEG XL bitstream of the JPEG, or an empty vector when libjxl
// refuses it. The encoder does its work in one call, so cancellation is
// seen before and after it.
Bytes encode(const unsigned char* jpeg, size_t n, const Progress& progress) {
  JxlEncoderPtr enc = JxlEncoderMake(nullptr);
  if (!enc) return {};
  if (JxlEncoderUseContainer(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS ||
      JxlEncoderStoreJPEGMetadata(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS)
    return {};
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (!settings ||
      JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, kEffort) !=
          JXL_ENC_SUCCESS ||
      JxlEncoderAddJPEGFrame(settings, jpeg, n) != JXL_ENC_SUCCESS)
    return {};
  JxlEncoderCloseInput(enc.get());
  check_cancel(progress);
  Bytes out(std::min<size_t>(n, kPiece));
  size_t used = 0;
  for (;;) {
    uint8_t* next = out.data() + used;
    size_t avail = out.size() - used;
    const JxlEncoderStatus status = JxlEncoderProcessOutput(enc.get(), &next, &avail);
    used = size_t(next - out.data());
    if (status == JXL_ENC_SUCCESS) break;
    if (status != JXL_ENC_NEED_MORE_OUTPUT) return {};
    check_cancel(progress);
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

// The JPEG kept in a JPEG XL bitstream, which must be `length` bytes long.
// libjxl 0.7 writes the JPEG in one go, and when its buffer is too small
// it drops what it wrote and asks for more, so the buffer is the whole file
// from the start; a JPEG longer than `length` is an integrity failure.
// Throws kJpegXlCorrupt for anything libjxl cannot decode, for a bitstream
// without reconstruction data and for one whose image has more pixels than
// kMaxPixels or than a JPEG of `length` bytes can hold.
Bytes reconstruct(const unsigned char* coded, size_t n, uint64_t length,
                  const Progress& progress) {
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  if (!dec) throw std::bad_alloc();
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_JPEG_RECONSTRUCTION |
                                                  JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS)
    throw_error(ErrorCode::kJpegXlCorrupt);
  JxlDecoderSetInput(dec.get(), coded, n);
  JxlDecoderCloseInput(dec.get());
  Bytes jpeg;
  for (;;) {
    check_cancel(progress);
    switch (JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_BASIC_INFO: {
        // Every 8x8 block of a JPEG costs at least one bit (its DC code),
        // so a JPEG of `length` bytes has at most 512 pixels per byte: a
        // damaged header claiming more is refused before libjxl allocates
        // for it.
        JxlBasicInfo info;
        const uint64_t most = std::min(kMaxPixels, 512 * length + (uint64_t(1) << 20));
        if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS ||
            uint64_t(info.xsize) * info.ysize > most)
          throw_error(ErrorCode::kJpegXlCorrupt);
        break;
      }
      case JXL_DEC_JPEG_RECONSTRUCTION:
        jpeg.resize(size_t(length));
        if (JxlDecoderSetJPEGBuffer(dec.get(), jpeg.data(), jpeg.size()) != JXL_DEC_SUCCESS)
          throw_error(ErrorCode::kJpegXlCorrupt);
        break;
      case JXL_DEC_JPEG_NEED_MORE_OUTPUT:
        throw_error(ErrorCode::kJpegIntegrity);
      case JXL_DEC_FULL_IMAGE: {
        // The JPEG is complete; whatever follows the image is not ours.
        if (jpeg.empty() && length > 0) throw_error(ErrorCode::kJpegXlCorrupt);
        const size_t unused = JxlDecoderReleaseJPEGBuffer(dec.get());
        if (unused != 0) throw_error(ErrorCode::kJpegIntegrity);
        return jpeg;
      }
      default:  // an error, or a request for pixel buffers: no JPEG inside
        throw_error(ErrorCode::kJpegXlCorrupt);
    }
  }
}

}  // namespace

bool is_jpeg(const unsigned char* data, uint64_t size) {
  Frame frame;
  return read_frame(data, size, frame);
}

bool xf_jpeg(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
             uint8_t& kind, const XfContext& cx) {
  Frame frame;
  if (size > kMaxJpegBytes || !read_frame(data, size, frame) || !frame_supported(frame))
    return false;
  const Bytes coded = encode(data, size_t(size), cx.progress);
  // Nothing gained: the file is better stored as it is.
  if (coded.empty() || coded.size() >= size) return false;
  try {
    const Bytes back = reconstruct(coded.data(), coded.size(), size, cx.progress);
    if (std::memcmp(back.data(), data, size_t(size)) != 0) return false;
  } catch (const Error&) {
    return false;  // refused, or longer than the file
  }
  append_payload(spool, coded.data(), coded.size(), cx.payload_limit);
  Bytes m;
  append_le(m, size, 8);
  append_le(m, crc32_update(0, data, size), 4);
  meta.swap(m);
  kind = kXfJpeg;
  return true;
}

// The coefficients' entropy coding is what shrinks; a fifth is typical.
uint64_t estimate_jpeg(const unsigned char* data, uint64_t size) {
  Frame frame;
  if (!read_frame(data, size, frame) || !frame_supported(frame)) return 0;
  return size - size / 5;
}

void inv_jpeg(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx) {
  const uint64_t length = cursor.u64();
  const uint32_t crc = cursor.u32();
  // The forward transform keeps only payloads smaller than the file, and
  // files within the accepted size: anything else was not written by it.
  if (length > kMaxJpegBytes || source.size >= length)
    throw_error(ErrorCode::kJpegIntegrity);
  Bytes coded(size_t(source.size));
  for (size_t got = 0; got < coded.size();) {
    const size_t n = source.next(coded.data() + got, std::min(kPiece, coded.size() - got));
    if (n == 0) throw_error(ErrorCode::kSpoolUnderrun);
    got += n;
    check_cancel(cx.progress);
  }
  const Bytes jpeg = reconstruct(coded.data(), coded.size(), length, cx.progress);
  if (crc32_update(0, jpeg.data(), jpeg.size()) != crc) throw_error(ErrorCode::kJpegIntegrity);
  for (size_t at = 0; at < jpeg.size(); at += kPiece)
    sink(jpeg.data() + at, std::min(kPiece, jpeg.size() - at));
}

}  // namespace qk
