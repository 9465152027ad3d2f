/*
 * Splits arriving bytes into whole top-level MP4 boxes and groups them: ftyp and moov become the
 * init segment, everything from there to the mdat that follows a moof becomes one fragment. Bytes
 * enter through append, which holds an unfinished box in pending_ and passes each complete one to
 * handleBox, and that calls the two handlers on the caller's thread. parseMoof is separate and
 * keeps no state: given a moof's bytes, it walks the nested boxes for one track's timing.
 */
#include "engine/Mp4BoxScanner.h"

#include <utility>

namespace kst {
namespace {

// The casts through uint8_t keep a byte of 0x80 or more from being sign-extended where char is
// signed. Nothing is bounds-checked, so the caller makes sure that four bytes exist at `at`.
uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

uint64_t be64(std::string_view s, size_t at) {
  return (uint64_t(be32(s, at)) << 32) | be32(s, at + 4);
}

// Calls f(type, box) for every child box of `body`; false when a size is off.
template <class F>
bool forEachBox(std::string_view body, F&& f) {
  size_t at = 0;
  while (at + 8 <= body.size()) {
    uint64_t size = be32(body, at);
    size_t header = 8;
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    if (size == 1) {
      if (at + 16 > body.size()) return false;
      size = be64(body, at + 8);
      header = 16;
    }
    // Refusing a size below the header also guarantees progress, since a size of 0 would loop
    // forever. Comparing with the bytes left, rather than adding to `at`, cannot overflow on a
    // huge 64-bit size.
    if (size < header || size > body.size() - at) return false;
    f(body.substr(at + 4, 4), body.substr(at, size), header);
    at += size;
  }
  // One to seven leftover bytes cannot hold a header, so they count as malformed: a 20-byte body
  // with one 16-byte box gives false.
  return at == body.size();
}

constexpr uint32_t kSampleIsNonSync = 0x00010000;  // sample_is_non_sync_sample

}  // namespace

// A moof that lacks the wanted track still gives a result, with hasTrack false, so callers check
// that before using the times.
std::optional<Mp4FragmentInfo> parseMoof(std::string_view moof, uint32_t trackId) {
  Mp4FragmentInfo info;
  bool ok = true;
  if (moof.size() < 8) return std::nullopt;
  ok = forEachBox(moof.substr(8), [&](std::string_view type, std::string_view box, size_t h) {
    if (type == "mfhd" && box.size() >= h + 8) info.sequenceNumber = be32(box, h + 4);
    if (type != "traf") return;
    // Gathered afresh for each traf and copied to the result only after its boxes are walked,
    // because the track number comes from one of those boxes.
    uint32_t track = 0, defaultDuration = 0, defaultFlags = 0;
    int64_t decodeTime = 0, duration = 0;
    bool sync = false, sawTrun = false;
    ok = ok && forEachBox(box.substr(h), [&](std::string_view t, std::string_view b, size_t bh) {
           if (b.size() < bh + 4) return;
           const uint32_t versionFlags = be32(b, bh);
           const uint32_t flags = versionFlags & 0xffffff;
           size_t at = bh + 4;
           if (t == "tfhd" && b.size() >= at + 4) {
             track = be32(b, at);
             at += 4;
             // The optional fields lie in a fixed order, so each one present must move `at` even
             // when its value is unused. With flags 0x28 the duration comes right after the track
             // number and the default flags 4 bytes later.
             if (flags & 0x01) at += 8;  // base_data_offset
             if (flags & 0x02) at += 4;  // sample_description_index
             if ((flags & 0x08) && b.size() >= at + 4) defaultDuration = be32(b, at);
             if (flags & 0x08) at += 4;
             if (flags & 0x10) at += 4;  // default_sample_size
             if ((flags & 0x20) && b.size() >= at + 4) defaultFlags = be32(b, at);
           } else if (t == "tfdt") {
             const bool v1 = (versionFlags >> 24) == 1;
             if (b.size() >= at + (v1 ? 8 : 4))
               decodeTime = v1 ? int64_t(be64(b, at)) : be32(b, at);
           } else if (t == "trun" && b.size() >= at + 4) {
             const uint32_t count = be32(b, at);
             at += 4;
             if (flags & 0x01) at += 4;  // data_offset
             std::optional<uint32_t> firstFlags;
             if ((flags & 0x04) && b.size() >= at + 4) firstFlags = be32(b, at);
             if (flags & 0x04) at += 4;
             // Bytes per sample entry, from the fields the flags announce: 0x301 means duration
             // and size, so 8. The composition offset (0x800) is counted but never read.
             const size_t per = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) +
                                ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
             // Checks that all entries fit before any is read: with 100 bytes left and 12 per
             // entry, at most 8 samples pass. std::min keeps the unsigned subtraction from
             // wrapping when `at` is already past the end.
             if (count > (b.size() - std::min(at, b.size())) / std::max<size_t>(per, 1) && per > 0)
               return;
             for (uint32_t i = 0; i < count; ++i) {
               size_t s = at + i * per;
               uint32_t sampleFlags = defaultFlags;
               duration += (flags & 0x100) ? be32(b, s) : defaultDuration;
               if (flags & 0x100) s += 4;
               if (flags & 0x200) s += 4;
               if (flags & 0x400) sampleFlags = be32(b, s);
               // The run's own first-sample flags outrank both the entry's flags and the default.
               // Only the first run decides sync, since the fragment starts there.
               if (i == 0) {
                 if (firstFlags) sampleFlags = *firstFlags;
                 if (!sawTrun) sync = !(sampleFlags & kSampleIsNonSync);
               }
             }
             sawTrun = true;
           }
         });
    if (track == trackId) {
      info.hasTrack = true;
      info.baseDecodeTime = decodeTime;
      info.duration = duration;
      info.startsWithSyncSample = sync;
    }
  });
  if (!ok) return std::nullopt;
  return info;
}

Mp4BoxScanner::Mp4BoxScanner(InitHandler onInit, FragmentHandler onFragment)
    : onInit_(std::move(onInit)), onFragment_(std::move(onFragment)) {}

// Failure is final: after a bad size the next box boundary is unknown, so later calls return false
// without storing anything. The handlers run inside this call and must not call append again, as
// the loop still reads pending_.
bool Mp4BoxScanner::append(std::string_view bytes) {
  if (failed_) return false;
  pending_.append(bytes);
  size_t at = 0;
  while (pending_.size() - at >= 8) {
    uint64_t size = be32(pending_, at);
    size_t header = 8;
    if (size == 1) {
      if (pending_.size() - at < 16) break;
      size = be64(pending_, at + 8);
      header = 16;
    }
    // Tested before waiting for the rest of the box, so that a corrupt size fails at once instead
    // of letting pending_ grow towards it.
    if (size < header || size > kMaxBoxBytes) {
      failed_ = true;
      return false;
    }
    if (pending_.size() - at < size) break;
    // A view into pending_, valid only because handleBox copies it and the erase waits until the
    // loop is done.
    std::string_view box(pending_.data() + at, size);
    handleBox(box, box.substr(4, 4));
    at += size;
  }
  pending_.erase(0, at);
  return true;
}

void Mp4BoxScanner::handleBox(std::string_view box, std::string_view type) {
  if (type == "ftyp" || type == "moov") {
    init_.append(box);
    if (type == "moov") {
      onInit_(std::move(init_));
      init_.clear();
    }
    return;
  }
  // Taken before the append, so it is where the moof will begin: after a 24-byte box already
  // gathered, the offset is 24.
  if (type == "moof") moofOffset_ = fragment_.size();
  fragment_.append(box);
  if (type == "mdat" && moofOffset_ != std::string::npos) {
    const size_t moofSize = be32(fragment_, moofOffset_);
    // Both members are reset before the handler runs, so the next box starts a new fragment. An
    // mdat with no moof before it is kept but completes nothing.
    const size_t offset = std::exchange(moofOffset_, std::string::npos);
    std::string done = std::exchange(fragment_, std::string());
    onFragment_(std::move(done), offset, moofSize);
  }
}

}  // namespace kst
