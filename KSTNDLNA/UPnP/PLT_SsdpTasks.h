// The SSDP listen task (UDP 1900, joined to 239.255.255.250 on each interface
// SSDP may use) and the search task (one M-SEARCH socket per local address).
//
// Listeners are called on the library's network thread (KSTNNetworking's
// io_context), where the search sockets live. The listen socket is read on a
// thread of its own ("kst-ssdp-listen"), which only drains it into bounded
// queues per sender (PLT_SsdpSenderQueues) that the network thread takes in
// turns: a flood from one machine neither overflows the socket nor pushes
// out another's announcements, nor does one from many new addresses keep a
// TV's waiting. Timers of the search task run on the executor it is given,
// so its reply window follows that executor's clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_SsdpMessage.h"
#include "platform/Executor.h"

namespace kst::upnp {

// Where a datagram came from and through which local address.
struct PLT_SsdpContext {
  std::string localAddress;
  std::string remoteAddress;
  uint16_t remotePort = 0;
  // The listen task heard its sender again (PLT_SsdpDatagram::heardAgain).
  bool heardAgain = false;
  // Set by the search that reads it: its sender named its location before
  // (DeviceAdmission::namedAgain), when it came.
  bool namedAgain = false;
};

class PLT_SsdpPacketListener {
 public:
  virtual ~PLT_SsdpPacketListener() = default;
  // Every request datagram the listen task reads (NOTIFY, M-SEARCH, …).
  virtual int OnSsdpPacket(const SsdpMessage& request, const PLT_SsdpContext& context) = 0;
};

class PLT_SsdpSearchResponseListener {
 public:
  virtual ~PLT_SsdpSearchResponseListener() = default;
  virtual int ProcessSsdpSearchResponse(int result, const PLT_SsdpContext& context,
                                        const SsdpMessage* response) = 0;
};

class PLT_SsdpListenTask : public std::enable_shared_from_this<PLT_SsdpListenTask> {
 public:
  // The link-layer address an IPv4 address resolves to; none when unknown.
  using MachineResolver = std::function<std::optional<std::string>(std::string_view ipv4)>;

  // `port` is 1900 outside tests. Senders are told apart by `resolver`, the
  // kernel's neighbour table (net::linkLayerAddressOf) unless a test gives
  // its own; an address it does not know is a sender of its own.
  static std::shared_ptr<PLT_SsdpListenTask> Create(uint16_t port = kSsdpPort,
                                                    MachineResolver resolver = {});
  ~PLT_SsdpListenTask();

  // What the listen socket's receive buffer is asked to hold; the kernel caps
  // it at net.core.rmem_max (the app is not privileged to pass that).
  static constexpr int kSocketReceiveBytes = 4 * 1024 * 1024;

  // Binds the port (shared with other listeners on the host) and joins the
  // group on each address of GetNetworkInterfaces(). 0, or -1 when the
  // socket cannot be bound; a join that fails leaves that address out.
  int Start();
  // Ends the reading thread (waits for it) and drops what is queued; no
  // listener is called after it returns, except one already being called.
  void Stop();
  bool IsRunning() const { return running_; }
  // The addresses joined by the last Start().
  std::vector<std::string> JoinedAddresses() const;

  // Listeners are held weakly; each at most once.
  void AddListener(const std::shared_ptr<PLT_SsdpPacketListener>& listener);
  void RemoveListener(const PLT_SsdpPacketListener* listener);

 private:
  struct Impl;
  PLT_SsdpListenTask(uint16_t port, MachineResolver resolver);
  void Dispatch(const SsdpMessage& message, const PLT_SsdpContext& context);

  const uint16_t port_;
  const MachineResolver resolver_;
  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<PLT_SsdpPacketListener>> listeners_;
  std::vector<std::string> joined_;
  std::shared_ptr<Impl> impl_;
};

class PLT_SsdpSearchTask : public std::enable_shared_from_this<PLT_SsdpSearchTask> {
 public:
  // Replies to a one-pass search are read for this long.
  static constexpr int64_t kReplyWindowNs = 30 * 1'000'000'000LL;

  // A search socket on `localAddress` (multicast interface, TTL 4, a local
  // port by PickSearchPort with a secure random draw). None when no port
  // could be bound. `intervalNs` 0 searches once; otherwise the request is
  // sent again every interval. `timers` is held weakly.
  static std::shared_ptr<PLT_SsdpSearchTask> Create(
      const std::string& localAddress, const std::string& groupAddress, uint16_t groupPort,
      std::string request, int64_t intervalNs,
      std::weak_ptr<PLT_SsdpSearchResponseListener> listener,
      const std::shared_ptr<Executor>& timers);
  ~PLT_SsdpSearchTask();

  // Sends the request twice after `delayNs`, then reads replies.
  void Start(int64_t delayNs);
  // Closes the socket; no listener call follows.
  void Abort();
  bool IsDone() const { return done_; }
  uint16_t LocalPort() const { return localPort_; }
  const std::string& LocalAddress() const { return localAddress_; }

 private:
  struct Impl;
  PLT_SsdpSearchTask() = default;
  void Send();
  void Read();
  void ArmWindow();
  void Close();

  std::string localAddress_;
  std::string groupAddress_;
  uint16_t groupPort_ = kSsdpPort;
  std::string request_;
  int64_t intervalNs_ = 0;
  uint16_t localPort_ = 0;
  std::weak_ptr<PLT_SsdpSearchResponseListener> listener_;
  // Owned by the task's creator, which outlives the search; a task whose
  // executor is gone closes instead of waiting.
  std::weak_ptr<Executor> timers_;
  std::atomic<bool> done_{false};
  std::mutex timerMutex_;
  TimerHandle timer_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kst::upnp
