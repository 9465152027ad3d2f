/*
 * Plays a player with two faces on one address: an HTTP server that answers from scripted values,
 * and a raw TCP channel that records what clients send. HTTP replies are chosen under mutex_,
 * which the setters share. The channel runs on its own io thread: methods that touch its sockets
 * post work there, and most wait for it to finish, while the received bytes are read directly
 * under the channel's own mutex. The channel accepts nothing until listen() is called.
 */
#include "tests/support/ScriptedRoku.h"

#include <future>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

namespace kst::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string randomLoopbackAddress() {
  std::random_device rd;
  std::uniform_int_distribution<int> high(2, 250), low(1, 250);
  return "127." + std::to_string(high(rd)) + "." + std::to_string(low(rd)) + "." +
         std::to_string(low(rd));
}

}  // namespace

// Owns the io thread. Acceptor, sockets, holding and held are touched by handlers on that thread
// alone and need no lock; data is also read by the test's thread and does.
struct ScriptedRoku::Channel {
  explicit Channel(std::string address) : address(std::move(address)) {
    // Started in the body, when all members exist: the thread member is declared before several
    // that the handlers use.
    thread = std::thread([this] {
      // Without the guard, run() would return at once, as nothing is queued yet.
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~Channel() {
    asio::post(io, [this] {
      boost::system::error_code ignored;
      if (acceptor) acceptor->close(ignored);
      for (auto& s : sockets) s->close(ignored);
    });
    // The work guard would keep run() going forever, so it has to be stopped before the join.
    io.stop();
    thread.join();
  }

  void listen() {
    asio::post(io, [this] {
      acceptor = std::make_unique<tcp::acceptor>(io);
      tcp::endpoint endpoint(asio::ip::make_address(address), 54321);
      acceptor->open(endpoint.protocol());
      // Lets the port be bound again after stopListening() while earlier connections on it still
      // linger.
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind(endpoint);
      acceptor->listen();
      accept();
    });
    // The listener is up once the post has run.
    std::promise<void> ready;
    // Handlers run in posting order on the single io thread, so this one fires only after the
    // acceptor is listening.
    asio::post(io, [&ready] { ready.set_value(); });
    ready.get_future().wait();
  }
  void accept() {
    acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      // Closing the acceptor completes the pending accept with an error, which ends the chain
      // here.
      if (ec) return;
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      {
        // Both vectors grow together and never shrink, so a connection's index stays valid for
        // both: the third connection is index 2 even after the first has closed.
        std::lock_guard lock(mutex);
        sockets.push_back(s);
        data.emplace_back();
      }
      read(s, sockets.size() - 1);
      accept();
    });
  }
  // Keeps one read outstanding per connection, each completion starting the next. While holding,
  // the socket is parked instead, so unread bytes pile up in the system's buffers and the sender
  // eventually stalls.
  void read(const std::shared_ptr<tcp::socket>& s, size_t index) {
    if (holding) {
      held.emplace_back(s, index);
      return;
    }
    // Large reads: a test may push megabytes through this channel.
    auto buffer = std::make_shared<std::array<char, 65536>>();
    // The handler captures the buffer and the socket to keep both alive until the read completes.
    s->async_read_some(asio::buffer(*buffer),
                       [this, s, index, buffer](boost::system::error_code ec, size_t n) {
                         if (ec) return;
                         {
                           std::lock_guard lock(mutex);
                           // Looked up by index each time, since a new connection may reallocate
                           // the vector.
                           data[index].append(buffer->data(), n);
                         }
                         read(s, index);
                       });
  }
  // Closes only the acceptor; connections already accepted go on being read.
  void stopListening() {
    std::promise<void> done;
    asio::post(io, [this, &done] {
      boost::system::error_code ignored;
      if (acceptor) acceptor->close(ignored);
      acceptor.reset();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::string address;
  asio::io_context io;
  std::thread thread;
  std::unique_ptr<tcp::acceptor> acceptor;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<tcp::socket>> sockets;                  // io thread
  bool holding = false;                                               // io thread
  std::vector<std::pair<std::shared_ptr<tcp::socket>, size_t>> held;  // io thread
  std::vector<std::string> data;                                      // under mutex
};

ScriptedRoku::ScriptedRoku(std::string address)
    : address_(address.empty() ? randomLoopbackAddress() : std::move(address)) {
  ecp_ = std::make_unique<LoopbackHttpServer>(
      [this](const RecordedRequest& r) -> CannedResponse {
        // A unique_lock, because the wait below must release the mutex for the setters and other
        // requests to proceed.
        std::unique_lock lock(mutex_);
        // The description stays reachable: discovery has to find the player first.
        if (r.method == "GET" && r.target == "/" && !description_.empty())
          return CannedResponse(200, {{"Content-Type", "text/xml"}}, description_);
        if (r.method == "GET" && r.target == "/ecp_SCPD.xml" && !description_.empty())
          return CannedResponse(
              200, {{"Content-Type", "text/xml"}},
              "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
              "<specVersion><major>1</major><minor>0</minor></specVersion>"
              "<actionList><action><name>query-apps</name></action></actionList>"
              "<serviceStateTable/></scpd>");
        if (dead_) {
          CannedResponse drop;
          drop.closeWithoutAnswer = true;
          return drop;
        }
        if (r.method == "GET" && r.target == "/query/apps") {
          // After holdAppsAfter(1), the first request takes the count to 0 and is answered; the
          // second waits until releaseApps() clears the count. With no count set, the wait returns
          // at once. Status and body are read after the wait, so a held request gets the values
          // current at its release.
          if (appsAnswersLeft_ && *appsAnswersLeft_ > 0)
            --*appsAnswersLeft_;
          else
            appsReleased_.wait(lock, [this] { return !appsAnswersLeft_; });
          return CannedResponse(appsStatus_, {{"Content-Type", "text/xml"}}, appsBody_);
        }
        if (r.method == "POST" && r.target.rfind("/launch/", 0) == 0) return CannedResponse(200);
        return CannedResponse(404);
      },
      ServerOptions{.address = address_});
  channel_ = std::make_unique<Channel>(address_);
}

// The server joins its connection threads: a held request must end first.
ScriptedRoku::~ScriptedRoku() { releaseApps(); }

std::string ScriptedRoku::location() const { return ecp_->baseURL() + "/"; }

void ScriptedRoku::setApps(int status, std::string body) {
  std::lock_guard lock(mutex_);
  appsStatus_ = status;
  appsBody_ = std::move(body);
}

void ScriptedRoku::holdAppsAfter(size_t answers) {
  std::lock_guard lock(mutex_);
  appsAnswersLeft_ = answers;
}

void ScriptedRoku::releaseApps() {
  {
    std::lock_guard lock(mutex_);
    // Clearing the count, rather than raising it, frees every held request and leaves later ones
    // unheld until holdAppsAfter() is called again.
    appsAnswersLeft_.reset();
  }
  appsReleased_.notify_all();
}

// The wanted app comes second, so a client that just takes the first entry gets the wrong id. With
// storeID "7" and appID "99", the entry has id 99 and a name ending in " 7". Both are inserted
// without XML escaping.
std::string ScriptedRoku::appsListing(const std::string& storeID, const std::string& appID) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<apps>\n"
         "\t<app id=\"12\" type=\"appl\" version=\"4.1.218\">Netflix</app>\n"
         "\t<app id=\"" +
         appID + "\" subtype=\"ndka\" type=\"appl\" version=\"1.0.1\">Kestrovia " + storeID +
         "</app>\n</apps>\n";
}

void ScriptedRoku::setDescription(std::string xml) {
  std::lock_guard lock(mutex_);
  description_ = std::move(xml);
}

// The relative SCPDURL resolves against location() to /ecp_SCPD.xml, which the handler answers
// once a description is set. The arguments are inserted unescaped, so they must be valid XML text.
std::string ScriptedRoku::descriptionXml(const std::string& udn, const std::string& name) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion><device>"
         "<deviceType>urn:roku-com:device:player:1-0</deviceType><friendlyName>" +
         name +
         "</friendlyName><manufacturer>Roku</manufacturer><modelName>Roku Express</modelName>"
         "<modelNumber>3930X</modelNumber><UDN>" +
         udn +
         "</UDN><serviceList><service><serviceType>urn:roku-com:service:ecp:1</serviceType>"
         "<serviceId>urn:roku-com:serviceId:ecp1-0</serviceId><controlURL/><eventSubURL/>"
         "<SCPDURL>ecp_SCPD.xml</SCPDURL></service></serviceList></device></root>";
}

void ScriptedRoku::setDead(bool dead) {
  std::lock_guard lock(mutex_);
  dead_ = dead;
}

std::vector<RecordedRequest> ScriptedRoku::requests() const { return ecp_->requests(); }

size_t ScriptedRoku::requestCount(const std::string& method, const std::string& prefix) const {
  size_t n = 0;
  for (const auto& r : ecp_->requests())
    if (r.method == method && r.target.rfind(prefix, 0) == 0) ++n;
  return n;
}

void ScriptedRoku::listen() { channel_->listen(); }
void ScriptedRoku::stopListening() { channel_->stopListening(); }

// Counts connections accepted so far, closed ones included.
size_t ScriptedRoku::connections() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->data.size();
}

// Covers the newest connection only: after a reconnect it starts empty again, while receivedAll()
// keeps the earlier bytes, joined in accept order.
std::string ScriptedRoku::received() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->data.empty() ? std::string() : channel_->data.back();
}

size_t ScriptedRoku::receivedSize() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->data.empty() ? 0 : channel_->data.back().size();
}

std::string ScriptedRoku::receivedAll() const {
  std::lock_guard lock(channel_->mutex);
  std::string all;
  for (const auto& d : channel_->data) all += d;
  return all;
}

// Writes to the newest connection and returns once the write has ended. Does nothing without a
// connection, and write errors are dropped. The write blocks the io thread, so no reads or accepts
// happen meanwhile.
void ScriptedRoku::send(const std::string& bytes) {
  std::promise<void> done;
  asio::post(channel_->io, [this, bytes, &done] {
    if (!channel_->sockets.empty()) {
      boost::system::error_code ignored;
      asio::write(*channel_->sockets.back(), asio::buffer(bytes), ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
}

// A read already outstanding on a connection still completes and records up to 65536 bytes; the
// socket is parked after that.
void ScriptedRoku::holdReading() {
  std::promise<void> done;
  asio::post(channel_->io, [this, &done] {
    channel_->holding = true;
    done.set_value();
  });
  done.get_future().wait();
}

void ScriptedRoku::resumeReading() {
  asio::post(channel_->io, [this] {
    // Must come before the reads restart, or read() would park the sockets again. The exchange
    // empties the list, so a second resume cannot start a second read on the same socket.
    channel_->holding = false;
    for (auto& [s, index] : std::exchange(channel_->held, {})) channel_->read(s, index);
  });
}

void ScriptedRoku::closeConnection() {
  std::promise<void> done;
  asio::post(channel_->io, [this, &done] {
    boost::system::error_code ignored;
    // The closed socket stays last in the list, so its bytes remain readable and send() still
    // targets it until another client connects.
    if (!channel_->sockets.empty()) channel_->sockets.back()->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace kst::test
