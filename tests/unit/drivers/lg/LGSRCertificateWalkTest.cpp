// The certificate walk, the hand-built key export and the pins, on
// certificates the openssl tool makes for each test.
#include "drivers/lg/LGSRCertificateWalk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "KSTNCommon/KSTNBase64.h"
#include "LGTestCertificates.h"
#include "drivers/lg/LGTVCertificatePins.h"
#include "platform/Settings.h"

namespace kst {
namespace {

using test::makeSelfSigned;
using test::readCertificates;
using test::runShell;
using test::shellQuote;

// Taking each byte as unsigned char keeps `c >> 4` within 0 to 15; a negative char would index
// outside the digit table. Pairs are separated by one space with none at the end, so the expected
// strings must be written the same way.
std::string hex(std::string_view bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// A file that cannot be opened gives an empty string, not an error, so callers have to check for
// that themselves.
std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The DER SubjectPublicKeyInfo of the certificate, as the openssl tool writes it.
std::string opensslPublicKeyDER(const std::filesystem::path& cert) {
  // The key stays on disk beside the certificate, and the export test later hashes this same
  // pub.der, so the two names must agree.
  const auto out = cert.parent_path() / "pub.der";
  const auto r = runShell("openssl x509 -in " + shellQuote(cert.string()) +
                          " -pubkey -noout | openssl pkey -pubin -outform DER -out " +
                          shellQuote(out.string()) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return fileBytes(out);
}

// Frees the stack but not the certificates on it, which the caller's vector still owns; freeing
// them here too would release them twice.
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using Chain = std::unique_ptr<STACK_OF(X509), ChainFree>;

// Pushing takes no reference, so the vector must outlive the returned chain. The order of the
// vector becomes the order of the chain.
Chain chainOf(const std::vector<std::unique_ptr<X509, test::X509Free>>& certs) {
  Chain chain(sk_X509_new_null());
  for (const auto& c : certs) sk_X509_push(chain.get(), c.get());
  return chain;
}

TEST(LGSRCertificateWalkTest, EncodeLengthRows) {
  // DER writes lengths below 128 as one byte. From 128 on, the first byte is 0x80 plus the count
  // of length bytes, which follow high byte first: 600 is 0x0258, so 82 02 58.
  const std::vector<std::pair<size_t, std::string>> rows = {
      {127, "7F"}, {128, "81 80"}, {256, "82 01 00"}, {600, "82 02 58"}, {65536, "83 01 00 00"}};
  for (const auto& [length, expected] : rows) {
    uint8_t buffer[9];
    const size_t n = encodeLength(buffer, length);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<char*>(buffer), n)), expected) << length;
  }
}

TEST(LGSRCertificateWalkTest, HandBuiltSubjectPublicKeyInfo) {
  // With no key bytes the content is a 15-byte algorithm identifier and a 3-byte bit string (03 01
  // 00), 18 in all or 0x12; the 2-byte outer header brings it to 20.
  const std::string empty = subjectPublicKeyInfoFromRSAKeyBytes({});
  EXPECT_EQ(empty.size(), 20u);
  EXPECT_EQ(hex(empty.substr(0, 2)), "30 12");

  const auto cert = makeSelfSigned("spki", "tv");
  auto certs = readCertificates(cert.cert);
  ASSERT_EQ(certs.size(), 1u);
  const auto base64 = getPublicKeyAsBase64(X509_get0_pubkey(certs[0].get()));
  ASSERT_TRUE(base64);
  const auto der = KSTNBase64::decode(*base64);
  ASSERT_TRUE(der);
  // The outer header takes 4 bytes and announces 0x0122 = 290: 15 for the algorithm, 4 for the bit
  // string header and 0x010F = 271 for its content. That content starts with the zero unused-bits
  // byte, which ends the 24-byte prefix checked below and leaves 270 bytes of RSA key.
  EXPECT_EQ(der->size(), 294u);
  EXPECT_EQ(hex(der->substr(0, 24)),
            "30 82 01 22 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 82 01 0F 00");
}

TEST(LGSRCertificateWalkTest, ExportAndFingerprintMatchTheOpensslTool) {
  for (const char* bits : {"rsa:2048", "rsa:4096"}) {
    const auto cert = makeSelfSigned(std::string("export-") + bits, "tv", bits);
    auto certs = readCertificates(cert.cert);
    ASSERT_EQ(certs.size(), 1u);
    const std::string expected = opensslPublicKeyDER(cert.cert);
    ASSERT_FALSE(expected.empty());

    const auto base64 = getPublicKeyAsBase64(X509_get0_pubkey(certs[0].get()));
    ASSERT_TRUE(base64) << bits;
    EXPECT_EQ(KSTNBase64::decode(*base64), expected) << bits;

    // With -r the digest comes first on the line, so its first 64 characters are the SHA-256 in
    // lowercase hex. The fingerprint therefore covers the exported public key, not the whole
    // certificate.
    const auto digest = runShell("openssl dgst -sha256 -r " +
                                 shellQuote((cert.cert.parent_path() / "pub.der").string()));
    ASSERT_EQ(digest.status, 0);
    EXPECT_EQ(peerKeySHA256(certs[0].get()), digest.output.substr(0, 64)) << bits;
  }
}

// The certificate is made by a function so that openssl runs when the row is reached, not while
// the table is built.
struct WalkRow {
  const char* name;
  std::function<test::TestCertificate()> make;
  std::vector<std::string> expectedList;
  bool accepted;
};

TEST(LGSRCertificateWalkTest, WalkReportsTheChainInOrder) {
  // An accepted chain lists its subjects leaf first. The EC row is refused, and its list holds the
  // two markers in place of the subject.
  const std::vector<WalkRow> rows = {
      {"one", [] { return makeSelfSigned("walk-one", "LG TV"); }, {"LG TV"}, true},
      {"two",
       [] { return test::makeTwoCertificateChain("walk-two", "LG Leaf", "LG CA"); },
       {"LG Leaf", "LG CA"},
       true},
      {"ec",
       [] { return makeSelfSigned("walk-ec", "EC TV", "ec -pkeyopt ec_paramgen_curve:P-256"); },
       {LGSRCertificateWalk::kNoPublicKeyMarker, LGSRCertificateWalk::kNoValidityMarker},
       false},
  };
  for (const auto& row : rows) {
    const auto cert = row.make();
    auto certs = readCertificates(cert.cert);
    ASSERT_FALSE(certs.empty()) << row.name;
    auto chain = chainOf(certs);
    LGSRCertificateWalk walk;
    EXPECT_EQ(walk.run(chain.get(), nullptr), row.accepted) << row.name;
    EXPECT_EQ(walk.sslData, std::optional(row.expectedList)) << row.name;
    EXPECT_EQ(walk.pinnedCertificates.has_value(), row.accepted) << row.name;
  }
}

TEST(LGSRCertificateWalkTest, NoChainIsRefusedWithBothMarkers) {
  LGSRCertificateWalk walk;
  EXPECT_FALSE(walk.run(nullptr, nullptr));
  EXPECT_EQ(walk.sslData,
            std::optional(std::vector<std::string>{LGSRCertificateWalk::kNoPublicKeyMarker,
                                                   LGSRCertificateWalk::kNoValidityMarker}));
}

TEST(LGSRCertificateWalkTest, SubjectSummaryIsTheCommonNameElseTheSubjectLine) {
  const auto withCN = makeSelfSigned("cn", "Living Room TV");
  // The temporary vector lives until the end of the full expression, so the raw pointer stays
  // valid during the call.
  EXPECT_EQ(certificateSubjectSummary(readCertificates(withCN.cert)[0].get()), "Living Room TV");

  const auto dir = test::freshDirectory("no-cn");
  const auto r = runShell("cd " + shellQuote(dir.string()) +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                          "'/O=LG Electronics/C=KR' -keyout k.pem -out c.pem 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(certificateSubjectSummary(readCertificates(dir / "c.pem")[0].get()),
            "/O=LG Electronics/C=KR");
}

TEST(LGTVCertificatePinsTest, UnknownThenMatchThenMismatch) {
  // A fresh directory keeps pins from an earlier run from turning the first verdict into a match.
  Settings settings(test::freshDirectory("pins") / "settings.json");
  LGTVCertificatePins pins(settings);
  const std::string uuid = "a1b2c3-webos";
  EXPECT_EQ(pins.check(uuid, "aa"), LGTVCertificatePins::Verdict::kUnknown);
  pins.pin(uuid, "aa");
  EXPECT_EQ(pins.check(uuid, "aa"), LGTVCertificatePins::Verdict::kMatch);
  EXPECT_EQ(pins.check(uuid, "bb"), LGTVCertificatePins::Verdict::kMismatch);
  EXPECT_EQ(pins.check("another-tv", "bb"), LGTVCertificatePins::Verdict::kUnknown);
  ASSERT_TRUE(settings.object(LGTVCertificatePins::kSettingsKey));
  // Read after the mismatch above, this also shows that checking a different fingerprint does not
  // replace the stored one.
  EXPECT_EQ((*settings.object(LGTVCertificatePins::kSettingsKey))[uuid], "aa");
}

}  // namespace
}  // namespace kst
