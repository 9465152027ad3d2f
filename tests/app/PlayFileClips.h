// Video files for the play-file tests, made by ffmpeg in a fresh folder: one
// flat colour (so a thumbnail's colour can be checked), H.264 + AAC, and the
// bad inputs a user may choose.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/Commands.h"
#include "support/TestEnvironment.h"

namespace kst::test {

// The clips' colour, as ffmpeg's colour source paints it.
inline constexpr const char* kClipColour = "0x2060c0";

class PlayFileClips {
 public:
  explicit PlayFileClips(const std::string& name, int seconds = 2, int width = 640,
                         int height = 360)
      : dir_(freshDirectory(name)), seconds_(seconds), width_(width), height_(height) {}

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(const std::string& file) const { return dir_ / file; }

  // H.264 (+ AAC unless videoOnly) of `seconds`, container from the name's extension.
  std::filesystem::path clip(const std::string& file, bool videoOnly = false,
                             const std::string& extra = "") const {
    return make(file,
                std::string("-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 ") +
                    (videoOnly ? "-an " : "-c:a aac ") + extra,
                !videoOnly);
  }
  std::filesystem::path vp9WebM(const std::string& file) const {
    return make(file, "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 200k -c:a libopus",
                true);
  }
  std::filesystem::path audioOnly(const std::string& file) const {
    const auto out = path(file);
    run("-f lavfi -i sine=f=440:d=" + std::to_string(seconds_) + " -c:a aac " + q(out));
    return out;
  }
  // A 2160-line clip (one second is enough for the check).
  std::filesystem::path uhd(const std::string& file) const {
    const auto out = path(file);
    run("-f lavfi -i color=c=" + std::string(kClipColour) +
        ":s=3840x2160:r=25:d=1 -f lavfi -i sine=f=440:d=1 -c:v libx264 -preset ultrafast "
        "-pix_fmt yuv420p -c:a aac -shortest " +
        q(out));
    return out;
  }
  // The first `keep` bytes of `from`.
  std::filesystem::path cut(const std::filesystem::path& from, const std::string& file,
                            double keep) const {
    const auto out = path(file);
    const auto size = std::filesystem::file_size(from);
    std::filesystem::copy_file(from, out);
    std::filesystem::resize_file(out, static_cast<uintmax_t>(static_cast<double>(size) * keep));
    return out;
  }
  std::filesystem::path text(const std::string& file, const std::string& content) const {
    const auto out = path(file);
    std::ofstream(out) << content;
    return out;
  }
  // 200,000 noise bytes, the same every run: FFmpeg takes about one /dev/urandom
  // file in a hundred for raw H.263, while no demuxer (nor ffprobe) opens these.
  std::filesystem::path randomBytes(const std::string& file) const {
    const auto out = path(file);
    std::mt19937 noise(1);
    std::ofstream bytes(out, std::ios::binary);
    for (int i = 0; i < 200'000; ++i) bytes.put(static_cast<char>(noise() >> 24));
    return out;
  }
  std::filesystem::path fifo(const std::string& file) const {
    const auto out = path(file);
    ::mkfifo(out.c_str(), 0600);
    return out;
  }
  std::filesystem::path folder(const std::string& file) const {
    const auto out = path(file);
    std::filesystem::create_directories(out);
    return out;
  }

 private:
  static std::string q(const std::filesystem::path& p) { return shellQuote(p.string()); }
  static void run(const std::string& args) {
    const auto r = runShell("ffmpeg -nostdin -v error -y " + args + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
  }
  std::filesystem::path make(const std::string& file, const std::string& codecs, bool audio) const {
    const auto out = path(file);
    const std::string d = std::to_string(seconds_);
    run("-f lavfi -i color=c=" + std::string(kClipColour) + ":s=" + std::to_string(width_) + "x" +
        std::to_string(height_) + ":r=25:d=" + d +
        (audio ? " -f lavfi -i sine=f=440:d=" + d : std::string()) + " " + codecs + " -t " + d +
        " " + q(out));
    return out;
  }

  std::filesystem::path dir_;
  int seconds_, width_, height_;
};

}  // namespace kst::test
