// How many SSDP announcements the listen task hands on under a flood, and
// whether a quiet TV's get through: in a private loopback namespace the
// engine and a control point run as in the product, 200 addresses announce
// 8 devices each (or --devices) (3 NOTIFYs a device) every second, and a TV on an address
// of its own sends a start-up burst of 30 NOTIFYs, then 10 a second.
// Printed as "name value" lines:
//
//   ssdp_offered_per_s   datagrams sent to the group per second
//   ssdp_handled_per_s   datagrams handed to the listeners per second, while flooded
//   ssdp_socket_drops    datagrams the kernel dropped at the listen socket
//   ssdp_tv_heard_pct    the TV's NOTIFYs the listeners heard, in percent
//
// ssdp_flood_bench [--seconds S] [--devices D]   (10 s, 8 devices by default)
// Needs root and ip. Run by hand from the release build; never in CI.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNDLNA/UPnP/PLT_SsdpTasks.h"
#include "KSTNDLNA/UPnP/PLT_UPnP.h"
#include "support/PrivateNetwork.h"

namespace {

using namespace kst::upnp;
using Clock = std::chrono::steady_clock;

class Sender {
 public:
  explicit Sender(const std::string& address) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    in_addr via{};
    inet_pton(AF_INET, "127.0.0.1", &via);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  }
  ~Sender() { close(fd_); }
  void send(const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    (void)sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
  }

 private:
  int fd_;
};

std::string notify(const std::string& host, const std::string& uuid, const std::string& nt) {
  const std::string usn = nt.starts_with("uuid:") ? nt : "uuid:" + uuid + "::" + nt;
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
         "LOCATION: http://" +
         host + ":49152/" + uuid + ".xml\r\nNT: " + nt +
         "\r\nNTS: ssdp:alive\r\nSERVER: Linux/6.1 UPnP/1.0 Bench/1.0\r\nUSN: " + usn + "\r\n\r\n";
}

class Counter : public PLT_SsdpPacketListener {
 public:
  int OnSsdpPacket(const SsdpMessage&, const PLT_SsdpContext& context) override {
    ++all;
    if (context.remoteAddress == "127.0.0.2") ++tv;
    return 0;
  }
  std::atomic<long> all{0}, tv{0};
};

// The drops column of the UDP socket bound to port 1900.
long socketDrops() {
  // The calling thread's namespace, not the process's.
  std::ifstream in("/proc/thread-self/net/udp");
  std::string line;
  long drops = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() < 5 || local.substr(local.size() - 4) != "076C") continue;
    std::string last, f;
    while (fields >> f) last = f;
    drops += std::stol(last);
  }
  return drops;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, devices = 8;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--devices") == 0) devices = std::atoi(argv[i + 1]);
  }
  auto network = kst::test::PrivateNetwork::create(kst::test::Topology::kLoopback, "ssdpbench");
  if (!network) {
    std::fprintf(stderr, "no private network: %s\n",
                 kst::test::PrivateNetwork::lastError().c_str());
    return 1;
  }
  network->inControl([&] {
    PLT_UPnP upnp;
    auto cp = PLT_CtrlPoint::Create();
    upnp.AddCtrlPoint(cp);
    if (upnp.Start() != NPT_SUCCESS) return;
    auto counter = std::make_shared<Counter>();
    upnp.GetListenTask().AddListener(counter);

    constexpr int kAddresses = 200;
    const int kDevices = devices;
    std::vector<std::unique_ptr<Sender>> flood;
    for (int a = 0; a < kAddresses; ++a)
      flood.push_back(std::make_unique<Sender>("127.0.1." + std::to_string(a + 1)));
    Sender tv("127.0.0.2");
    long tvSent = 0, sent = 0;
    const auto tvNotify = [&] {
      tv.send(
          notify("127.0.0.2", "tv", "urn:schemas-upnp-org:service:S:" + std::to_string(tvSent)));
      ++tvSent;
    };

    const long dropsBefore = socketDrops();
    const auto start = Clock::now();
    // 100 slices a second; each sends its share of every address's round.
    const int slices = seconds * 100;
    for (int slice = 0; slice < slices; ++slice) {
      const int inSecond = slice % 100;
      for (int k = inSecond * kAddresses * kDevices / 100;
           k < (inSecond + 1) * kAddresses * kDevices / 100; ++k) {
        const int a = k % kAddresses, d = k / kAddresses;
        const std::string host = "127.0.1." + std::to_string(a + 1);
        const std::string uuid = "flood-" + std::to_string(a) + "-" + std::to_string(d);
        flood[a]->send(notify(host, uuid, "upnp:rootdevice"));
        flood[a]->send(notify(host, uuid, "uuid:" + uuid));
        flood[a]->send(notify(host, uuid, "urn:schemas-upnp-org:device:MediaRenderer:1"));
        sent += 3;
      }
      if (slice == 200)
        for (int i = 0; i < 30; ++i) tvNotify();
      else if (slice > 200 && slice % 10 == 0)
        tvNotify();
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (slice + 1)));
    }
    const double flooded = std::chrono::duration<double>(Clock::now() - start).count();
    const long handled = counter->all;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("ssdp_offered_per_s %.0f\n", (sent + tvSent) / flooded);
    std::printf("ssdp_handled_per_s %.0f\n", handled / flooded);
    std::printf("ssdp_socket_drops %ld\n", socketDrops() - dropsBefore);
    std::printf("ssdp_tv_heard_pct %.1f\n", 100.0 * counter->tv / static_cast<double>(tvSent));
    upnp.Stop();
  });
  return 0;
}
