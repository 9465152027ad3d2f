/*
 * Compresses a whole buffer in memory into one gzip stream with zlib. The output is sized for the
 * worst case, filled by deflate until the stream ends, and then cut to the real length. Failures
 * are logged with a text chosen for the zlib call that failed, and the deflate state is released
 * on both paths that follow a successful setup.
 */
#include "KSTNCommon/KSTNGzipUtility.h"

#include <zlib.h>

#include "KSTNCommon/KSTNLog.h"
#include "platform/StringFormat.h"

namespace kst {
namespace {

constexpr const char* kMethod = "+[KSTNGzipUtility gzipData:]";

// Kept apart from deflateErrorText because a code's meaning depends on the call: Z_STREAM_ERROR is
// a bad parameter here but an inconsistent stream there.
const char* initErrorText(int code) {
  switch (code) {
    case Z_STREAM_ERROR:
      return "Invalid parameter passed in to function.";
    case Z_MEM_ERROR:
      return "Insufficient memory.";
    case Z_VERSION_ERROR:
      return "The version of zlib.h and the version of the library linked do not match.";
    default:
      return "Unknown error code.";
  }
}

const char* deflateErrorText(int code) {
  switch (code) {
    case Z_ERRNO:
      return "Error occured while reading file.";
    case Z_STREAM_ERROR:
      return "The stream state was inconsistent (e.g., next_in or next_out was NULL).";
    case Z_DATA_ERROR:
      return "The deflate data was invalid or incomplete.";
    case Z_MEM_ERROR:
      return "Memory could not be allocated for processing.";
    case Z_BUF_ERROR:
      return "Ran out of output buffer for writing compressed bytes.";
    case Z_VERSION_ERROR:
      return "The version of zlib.h and the version of the library linked do not match.";
    default:
      return "Unknown error code.";
  }
}

}  // namespace

std::optional<std::string> KSTNGzipUtility::gzipData(std::string_view data) {
  const LogSender sender = LogSender::forClass("KSTNGzipUtility");
  if (data.empty()) {
    KSTNLogf(sender, "%s: Error: Can't compress an empty or null NSData object.", kMethod);
    return std::nullopt;
  }
  // Zeroing leaves the allocator hooks null, which makes zlib use its default ones.
  z_stream zs{};
  // Window bits 31: 15 with a gzip header and trailer.
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    KSTNLogf(sender, "%s: deflateInit2() Error: \"%s\" Message: \"%s\"", kMethod, initErrorText(rc),
             zs.msg ? zs.msg : "(null)");
    return std::nullopt;
  }
  // deflateBound is zlib's own worst case, gzip wrapper included, so the output
  // always fits: a fixed 1.01 × n + 12 bytes is too small for short or
  // incompressible input once the 18-byte gzip wrapper is added.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  // The cast only satisfies zlib's non-const field; deflate reads the input and does not write to
  // it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // Z_OK means the stream is not finished yet, so the next round continues behind the total_out
  // bytes already written. Z_STREAM_END or an error leaves the loop.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(out.data()) + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflate(&zs, Z_FINISH);
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) {
    KSTNLogf(sender, "%s: zlib error while attempting compression: \"%s\" Message: \"%s\"", kMethod,
             deflateErrorText(rc), zs.msg ? zs.msg : "(null)");
    deflateEnd(&zs);
    return std::nullopt;
  }
  // The bound is an overestimate; without this cut the stream would be followed by zero bytes.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Whole kilobytes, rounded down: 1500 bytes shows as 1 KB, and less than 1024 as 0.
  KSTNLogf(sender, "%s: Compressed file from %lu KB to %lu KB", kMethod,
           static_cast<unsigned long>(data.size() / 1024),
           static_cast<unsigned long>(out.size() / 1024));
  return out;
}

}  // namespace kst
