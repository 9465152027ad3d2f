// What the end-to-end benchmarks share: a free loopback port, waiting for a
// listener, a painter of the root window and the plain ffmpeg reference
// pipeline (x11grab → libx264 ultrafast/zerolatency → MPEG-TS over HTTP).
#pragma once

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessStats.h"
#include "platform/Clock.h"

namespace kst::bench {

constexpr int kWidth = 1920, kHeight = 1080;

inline uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Waits until something listens on the loopback port (without taking the
// one connection that `ffmpeg -listen 1` accepts).
inline bool waitUntilListening(uint16_t port, int64_t timeoutNs) {
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  const int64_t end = kst::hostTimeNs() + timeoutNs;
  while (kst::hostTimeNs() < end) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
        return true;
    }
    usleep(20'000);
  }
  return false;
}

// Paints the whole root window one colour and waits until the server did it.
class RootPainter {
 public:
  explicit RootPainter(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~RootPainter() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void fill(unsigned long rgb) {
    const Window root = DefaultRootWindow(display_);
    XSetWindowBackground(display_, root, rgb);
    XClearWindow(display_, root);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// A picture that changes every frame: the whole screen a new colour 30 times
// a second, until `stop` is set.
inline void paintMovingPicture(const std::string& display, const std::atomic<bool>& stop) {
  RootPainter screen(display);
  if (!screen.ok()) return;
  for (unsigned long c = 0; !stop; c += 0x030507) {
    screen.fill(c & 0xFFFFFF);
    usleep(33'000);
  }
}

// The reference: x11grab → libx264 ultrafast/zerolatency (4:2:0, as TVs take)
// → MPEG-TS served to one client; with the sound as AAC when `monitor` is given.
inline Child startFFmpegPipeline(const std::string& display, const std::string& url,
                                 const std::string& monitor, const std::string& log) {
  // Each input gets a deep thread queue: with the default one, x11grab beside
  // the sound input loses most frames (6-16 fps measured), which would make
  // the reference look cheap for the wrong reason.
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-v",
                                   "error",
                                   "-thread_queue_size",
                                   "512",
                                   "-f",
                                   "x11grab",
                                   "-framerate",
                                   "30",
                                   "-video_size",
                                   std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                   "-i",
                                   display};
  if (!monitor.empty())
    args.insert(args.end(),
                {"-thread_queue_size", "512", "-f", "pulse", "-i", monitor, "-c:a", "aac"});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                           "-pix_fmt", "yuv420p", "-f", "mpegts", "-listen", "1", url});
  return Child::spawn(args, log);
}

}  // namespace kst::bench
