// Real renderers (gmediarender, rygel's playbin renderer) inside a network
// namespace this test makes: their descriptions fetched over HTTP become
// device records that the capability database judges.
//
// The renderers run on the renderer side of a private network pair, so no
// SSDP or HTTP ever reaches the machine's own interfaces. The test's HTTP
// requests run on a thread that has joined the control side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <fstream>

#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "KSTNModel/KSTNRendererDeviceDescription.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Paths.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst {
namespace {

namespace fs = std::filesystem;

using test::kRendererAddress;  // where the renderers listen

// Only the exit status counts: "command -v" returns 0 when the shell can resolve the name, and its
// output is thrown away. The name is pasted into the command unquoted, so it has to be one plain
// word.
bool haveProgram(const std::string& name) {
  return test::runShell("command -v " + name + " >/dev/null 2>&1").status == 0;
}

// GET from the control side, retried until the server answers 200 or
// `waitSec` of real time passed (the renderer is starting up).
Result<HttpResponse> get(const test::PrivateNetwork& network, const std::string& url,
                         int waitSec = 20) {
  // Starts as an error, so a caller gets a failure with the text "not run" if no request is ever
  // made.
  Result<HttpResponse> result = Error{"test", 0, "not run"};
  network.inControl([&] {
    HttpRequest request;
    request.url = url;
    // The limits per attempt are far below the default wait of 20 s, so one unanswered request
    // leaves time for further tries.
    request.connectTimeoutMs = 1000;
    request.timeoutMs = 3000;
    // The outcome of the wait is dropped on purpose of the return value: when time runs out, the
    // last attempt is returned, be it a transport error or a response with another status. Callers
    // therefore check both ok() and the status.
    test::waitUntil(
        [&] {
          result = HttpClient::perform(request);
          return result.ok() && result->status == 200;
        },
        waitSec * kNsPerSec, 200 * kNsPerMs);
  });
  return result;
}

// What the UPnP layer reads of a description document, for this test only.
class DescriptionData : public DeviceDataSource {
 public:
  // The application URL is handed in separately because it comes from an HTTP header, not from the
  // document. The xml text is needed only during construction, since load_buffer parses a copy of
  // its own.
  DescriptionData(const std::string& xml, std::string applicationURL)
      : applicationURL_(std::move(applicationURL)) {
    ok_ = doc_.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    // In pugixml a child looked up on an empty node is again an empty node, so a failed parse or
    // another root element leaves device_ empty instead of crashing here.
    device_ = doc_.child("root").child("device");
  }
  // Both parts are needed: a well-formed document with some other root parses without error but
  // has no device element.
  bool ok() const { return ok_ && device_; }

  // Strips the prefix only where it starts the text: "uuid:a1b2" gives "a1b2", and a UDN without
  // the prefix is returned unchanged.
  std::string uuid() const override {
    std::string udn = text("UDN");
    return udn.rfind("uuid:", 0) == 0 ? udn.substr(5) : udn;
  }
  std::string deviceType() const override { return text("deviceType"); }
  std::string friendlyName() const override { return text("friendlyName"); }
  std::string modelDescription() const override { return text("modelDescription"); }
  std::string modelName() const override { return text("modelName"); }
  std::string modelNumber() const override { return text("modelNumber"); }
  std::string modelURL() const override { return text("modelURL"); }
  std::string manufacturer() const override { return text("manufacturer"); }
  // Not an override, unlike its neighbours, so it can be reached only through this class. That is
  // why recordFrom takes a DescriptionData and not the interface.
  std::string manufacturerURL() const { return text("manufacturerURL"); }
  // Returns the types in document order, and only those in the device's own serviceList; services
  // of embedded devices would not be found. The gmediarender test compares the whole list, order
  // included.
  std::vector<std::string> serviceTypes() const override {
    std::vector<std::string> out;
    for (auto s : device_.child("serviceList").children("service"))
      out.push_back(s.child_value("serviceType"));
    return out;
  }
  // The "*" stands in only for a missing element. One that is present but empty gives an empty
  // text.
  std::string screenResolution() const override {
    return device_.child("X_ScreenResolution") ? text("X_ScreenResolution") : "*";
  }
  std::string productCap() const override { return text("ProductCap"); }
  std::string dialApplicationURL() const override { return applicationURL_; }

 private:
  // child_value returns an empty string for a missing child, never a null pointer, so the
  // conversion to std::string works for absent elements too.
  std::string text(const char* name) const { return device_.child_value(name); }
  pugi::xml_document doc_;
  // A handle into the tree that doc_ owns; it is valid only as long as doc_ lives and is not
  // loaded again.
  pugi::xml_node device_;
  bool ok_ = false;
  std::string applicationURL_;
};

// The record as UPnP discovery fills it (absent elements read as empty texts there too).
std::shared_ptr<KSTNRendererDevice> recordFrom(const DescriptionData& data,
                                               const std::string& location) {
  auto d = std::make_shared<KSTNRendererDevice>();
  d->setUuid(data.uuid());
  d->setFriendlyName(data.friendlyName());
  d->setModelName(data.modelName());
  d->setModelNumber(data.modelNumber());
  // The location is the URL the description was fetched from, not something the document holds.
  // The tests then expect host() to give the address inside it.
  d->setLocation(location);
  d->setManufacturer(data.manufacturer());
  d->setManufacturerURL(data.manufacturerURL());
  d->setModelURL(data.modelURL());
  d->setModelDescription(data.modelDescription());
  d->setResolution(data.screenResolution());
  d->setProductCap(data.productCap());
  d->setApplicationURL(data.dialApplicationURL());
  return d;
}

// Each test gets its own network and its own capability database, so neither renderers nor loaded
// records carry over from one test to the next.
class RealRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) KST_SKIP() << "network namespaces need root";
    network_ = test::PrivateNetwork::create(test::Topology::kVethPair, "model");
    if (!network_)
      KST_SKIP() << "cannot make a network namespace here: " << test::PrivateNetwork::lastError();
    manager_ = std::make_shared<KSTNRendererCapabilitiesManager>();
    // Loads the standard capability data that both tests judge their records by; if it cannot be
    // loaded, the test body does not run.
    ASSERT_TRUE(
        manager_->setDevicesListFromData(KSTNRendererCapabilitiesManager::standardCapabilities()));
  }
  // GoogleTest calls this even when SetUp skipped the test, so network_ may still be null here;
  // resetting a null pointer does nothing.
  void TearDown() override { network_.reset(); }

  std::unique_ptr<test::PrivateNetwork> network_;
  std::shared_ptr<KSTNRendererCapabilitiesManager> manager_;
};

TEST_F(RealRendererTest, GmediarenderDescriptionBecomesARecord) {
  if (!haveProgram("gmediarender")) KST_SKIP() << "gmediarender is not installed";
  const fs::path logs = test::freshDirectory("gmediarender");
  struct Renderer {
    std::vector<std::string> nameArgs;
    int port;
    std::string uuid;
    std::string friendlyName;
    // The alias the database should give the record; no value means the renderer must be judged
    // unsupported.
    std::optional<std::string> alias;
  } renderers[] = {
      {{"-f", "Smart TV"}, 49494, "a1b2c3d4-0000-4000-8000-000000000001", "Smart TV", "HisenseTV"},
      {{"-f", "Kestrovia Den"},
       49500,
       "a1b2c3d4-0000-4000-8000-000000000002",
       "Kestrovia Den",
       std::nullopt},
  };
  // Both renderers are started before either is queried, so their start-up times overlap. They
  // share one address, which is why port and UUID differ.
  for (const auto& r : renderers) {
    std::vector<std::string> argv{"gmediarender",
                                  "-I",
                                  test::kRendererInterface,
                                  "-p",
                                  std::to_string(r.port),
                                  "-u",
                                  r.uuid,
                                  "--gstout-videopipe",
                                  "fakesink sync=true",
                                  "--gstout-audiopipe",
                                  "fakesink sync=true"};
    // The name arguments go in right after the program name, giving gmediarender -f "Smart TV" -I
    // and so on.
    argv.insert(argv.begin() + 1, r.nameArgs.begin(), r.nameArgs.end());
    network_->spawn(argv, logs / (std::to_string(r.port) + ".log"));
  }
  for (const auto& r : renderers) {
    SCOPED_TRACE(r.friendlyName);
    const std::string location = "http://" + std::string(kRendererAddress) + ":" +
                                 std::to_string(r.port) + "/description.xml";
    auto response = get(*network_, location);
    // ASSERT, not EXPECT: the lines below read through response, which holds a value only on
    // success.
    ASSERT_TRUE(response.ok()) << response.error().describe();
    ASSERT_EQ(response->status, 200);
    DescriptionData data(response->body, response->header("Application-URL").value_or(""));
    ASSERT_TRUE(data.ok()) << response->body;

    KSTNRendererDeviceDescription description(data);
    EXPECT_EQ(description.uuid(), r.uuid);
    EXPECT_EQ(description.friendlyName(), r.friendlyName);
    EXPECT_EQ(description.deviceType(), "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(description.modelName(), "gmediarender");
    // The expected number comes from the fetched document, so the check holds for whatever the
    // installed renderer reports; an empty number must read as "0".
    EXPECT_EQ(description.getModelNumber(), data.modelNumber().empty() ? "0" : data.modelNumber());
    EXPECT_EQ(description.services(),
              (std::vector<std::string>{"urn:schemas-upnp-org:service:AVTransport:1",
                                        "urn:schemas-upnp-org:service:ConnectionManager:1",
                                        "urn:schemas-upnp-org:service:RenderingControl:1"}));

    auto record = recordFrom(data, location);
    EXPECT_EQ(record->host(), kRendererAddress);
    EXPECT_EQ(record->resolution(), "*");
    EXPECT_EQ(record->mrType(), KSTNMediaRendererTypeDLNA);
    // Its model name matches no alias; only the name "Smart TV" makes it a supported renderer.
    EXPECT_EQ(manager_->isMediaRendererSupported(*record), r.alias.has_value());
    // recordFrom sets no alias, so it is read only after the manager has judged the record.
    EXPECT_EQ(record->alias(), r.alias);
  }
}

TEST_F(RealRendererTest, RygelPlaybinDescriptionBecomesARecord) {
  if (!haveProgram("rygel")) KST_SKIP() << "rygel is not installed";
  const fs::path home = test::freshDirectory("rygel");
  // Must come before the file is written, since an ofstream does not create missing folders and
  // would fail without a word.
  fs::create_directories(home / "config");
  const int port = 49510;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // rygel starts and reads the file. Of the plugins named, only Playbin is left on.
  std::ofstream(home / "config" / "rygel.conf")
      << "[general]\nupnp-enabled=true\ninterface=" << test::kRendererInterface << "\nport=" << port
      << "\nenable-transcoding=false\n\n[Playbin]\nenabled=true\n"
         "title=Kestrovia Playbin\n\n[MediaExport]\nenabled=false\n"
         "[Tracker]\nenabled=false\n[Tracker3]\nenabled=false\n"
         "[LMS]\nenabled=false\n[GstLaunch]\nenabled=false\n"
         "[External]\nenabled=false\n[MPRIS]\nenabled=false\n"
         "[Ruih]\nenabled=false\n";
  // Home and XDG folders all point into the fresh directory, which keeps the user's own rygel
  // settings out and puts the kept description at a path the test can predict.
  network_->spawn(
      {"rygel", "-c", (home / "config" / "rygel.conf").string()}, home / "rygel.log",
      {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
       "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_DATA_HOME=" + (home / "data").string()});

  // Rygel serves its description under the device's UDN, which it makes on
  // its first start and keeps in its configuration folder.
  const fs::path kept = home / "config" / "Rygel" / "Playbin.xml";
  // The result is not checked here: if the file never appears, load_file below fails and the
  // assertion prints rygel's log.
  test::waitUntil([&] { return fs::exists(kept); }, 20 * kNsPerSec);
  pugi::xml_document keptDoc;
  ASSERT_TRUE(keptDoc.load_file(kept.c_str())) << paths::readFile(home / "rygel.log").value_or("");
  std::string udn = keptDoc.child("root").child("device").child_value("UDN");
  ASSERT_EQ(udn.rfind("uuid:", 0), 0u);
  const std::string uuid = udn.substr(5);

  const std::string location =
      "http://" + std::string(kRendererAddress) + ":" + std::to_string(port) + "/" + uuid + ".xml";
  auto response = get(*network_, location);
  ASSERT_TRUE(response.ok()) << response.error().describe();
  // get also returns after its time has run out, so a response of any status can arrive here.
  ASSERT_EQ(response->status, 200) << paths::readFile(home / "rygel.log").value_or("");
  DescriptionData data(response->body, response->header("Application-URL").value_or(""));
  ASSERT_TRUE(data.ok());

  KSTNRendererDeviceDescription description(data);
  EXPECT_EQ(description.uuid(), uuid);
  EXPECT_EQ(description.friendlyName(), "Kestrovia Playbin");
  EXPECT_EQ(description.modelName(), "Rygel");
  EXPECT_EQ(description.deviceType(), "urn:schemas-upnp-org:device:MediaRenderer:2");
  // Only one service is looked for, whereas the gmediarender test pins the complete list.
  const auto& services = description.services();
  EXPECT_NE(
      std::find(services.begin(), services.end(), "urn:schemas-upnp-org:service:AVTransport:2"),
      services.end());

  auto record = recordFrom(data, location);
  EXPECT_EQ(record->host(), kRendererAddress);
  EXPECT_TRUE(manager_->isMediaRendererSupported(*record));
  EXPECT_EQ(record->alias(), "Rygel");
  auto caps = manager_->getCapabilitiesForDevice(*record);
  ASSERT_TRUE(caps);
  // 127 is 0x7F, so the comparison requires the seven lowest bits to be set and no others.
  EXPECT_EQ(caps->getCapabilitiesForMediaType(1), 127u);  // VOLUME,MUTE,PAUSE,SEEK,SHOW_POSITION
  EXPECT_EQ(manager_->getSequencesForDevice(*record)->defaultSequence(),
            (std::vector<std::string>{"Stop", "SetURI"}));
}

}  // namespace
}  // namespace kst
