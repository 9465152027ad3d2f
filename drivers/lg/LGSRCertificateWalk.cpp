/*
 * Reads a TV's certificate chain into a list of subject names, compares the chain with that list,
 * and offers helpers that encode or hash public keys. The walk's run first collects: each
 * certificate needs an RSA key and an evaluation that could run before its name is added. A
 * complete collection becomes the pinned list, which the second half searches for a name from the
 * chain. The fields of LGSRCertificateWalk carry the state between the halves and stay readable
 * afterwards, with marker strings in the list where a step failed. The key digest is independent
 * of the walk.
 */
#include "drivers/lg/LGSRCertificateWalk.h"

#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <syslog.h>

#include <memory>

#include "KSTNCommon/KSTNBase64.h"

namespace kst {

namespace {

// Lets unique_ptr release the store with OpenSSL's own function on each return path of
// evaluateChain.
struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// -1: the evaluation could not run; 1: the chain verifies; 0: it does not.
int evaluateChain(STACK_OF(X509) * chain, bool acceptEverything, std::string* error,
                  bool* policyFailed) {
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  // Declared after the store so that it is destroyed first, as the context refers to the store.
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return -1;
  // The chain's own certificates are its only anchors.
  for (int i = 0; i < sk_X509_num(chain); ++i)
    X509_STORE_add_cert(store.get(), sk_X509_value(chain, i));
  // Certificate 0 is the one being verified, which is why the chain must come leaf first; the
  // whole chain is also supplied for building the path.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), sk_X509_value(chain, 0), chain) != 1) return -1;
  // Basic X.509: no purpose, a chain that ends at any of its own certificates.
  if (X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()),
                                  X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    *policyFailed = true;
    // The flag tells this -1 apart from the others: run records the validity marker for it and the
    // public key marker for the rest.
    return -1;
  }
  // The callback answers 1 to every error OpenSSL reports, so verification continues past it. run
  // uses this mode only for a second pass whose result is logged.
  if (acceptEverything)
    X509_STORE_CTX_set_verify_cb(ctx.get(), [](int, X509_STORE_CTX*) { return 1; });
  const int result = X509_verify_cert(ctx.get());
  if (result < 0) return -1;
  // The text is wanted only for a chain that was evaluated and did not verify; the second pass
  // sends null and gets none.
  if (result != 1 && error)
    *error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  return result == 1 ? 1 : 0;
}

}  // namespace

// These strings are both what the delegate sees and what run compares, so a change of format
// changes both. The certificate must not be null.
std::string certificateSubjectSummary(X509* certificate) {
  X509_NAME* name = X509_get_subject_name(certificate);
  if (!name) return {};
  // Starting at -1 searches from the first entry, so the first common name is used if the subject
  // has several.
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    // A negative length means the conversion failed, and the code falls through to the one-line
    // subject. A common name of length zero is still returned as it is.
    if (n >= 0) {
      std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
      return cn;
    }
  }
  // With a null buffer OpenSSL allocates the line itself, so it has to be freed here after
  // copying.
  char* line = X509_NAME_oneline(name, nullptr, 0);
  if (!line) return {};
  std::string text(line);
  OPENSSL_free(line);
  return text;
}

size_t encodeLength(uint8_t* buffer, size_t length) {
  // Lengths up to 127 fit in one byte. From 128 on, the first byte is 0x80 plus the number of
  // length bytes that follow, so 128 becomes 81 80.
  if (length < 128) {
    buffer[0] = static_cast<uint8_t>(length);
    return 1;
  }
  size_t m = 0;
  for (size_t rest = length; rest; rest >>= 8) ++m;
  buffer[0] = static_cast<uint8_t>(0x80 + m);
  // The bytes go out most significant first. For 271, which is 0x10F, m is 2 and the buffer holds
  // 82 01 0F, three bytes in all. An eight-byte size_t needs at most nine.
  for (size_t i = 0; i < m; ++i) buffer[1 + i] = static_cast<uint8_t>(length >> (8 * (m - 1 - i)));
  return m + 1;
}

std::string subjectPublicKeyInfoFromRSAKeyBytes(std::string_view keyBytes) {
  // AlgorithmIdentifier: rsaEncryption (1.2.840.113549.1.1.1), NULL parameters.
  static const uint8_t kAlgorithm[15] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                         0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  const size_t k = keyBytes.size();
  uint8_t length[9];
  std::string out;
  out.push_back(0x30);  // SEQUENCE
  // The inner length is encoded first only to learn its size n, which the outer length depends on;
  // the buffer is then reused and the inner length written again below.
  const size_t n = encodeLength(length, k + 1);
  // The 17 is the 15 algorithm bytes, the BIT STRING tag and the unused-bits byte. For 270 key
  // bytes, n is 3 and the outer length is 290, encoded as 82 01 22, giving 294 bytes in total.
  out.append(reinterpret_cast<const char*>(length), encodeLength(length, k + n + 17));
  out.append(reinterpret_cast<const char*>(kAlgorithm), sizeof kAlgorithm);
  out.push_back(0x03);  // BIT STRING
  out.append(reinterpret_cast<const char*>(length), encodeLength(length, k + 1));
  out.push_back(0x00);  // no unused bits
  out.append(keyBytes);
  return out;
}

std::optional<std::string> getPublicKeyAsBase64(EVP_PKEY* key) {
  // The hand-built header names rsaEncryption, so another key type would be mislabelled. run uses
  // only whether a value came back, not the text.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  // For an RSA key this is the PKCS #1 RSAPublicKey (what i2d_RSAPublicKey
  // gives, without the interface OpenSSL 3 deprecates).
  unsigned char* der = nullptr;
  const int n = i2d_PublicKey(key, &der);
  std::string keyBytes;
  if (n > 0) keyBytes.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return KSTNBase64::encode(subjectPublicKeyInfoFromRSAKeyBytes(keyBytes));
}

// Works for any key type OpenSSL can encode, unlike getPublicKeyAsBase64, because i2d_PUBKEY
// writes the algorithm identifier that belongs to the key.
std::optional<std::string> peerKeySHA256(X509* certificate) {
  // The key is borrowed from the certificate and must not be freed here.
  EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate) : nullptr;
  if (!key) return std::nullopt;
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const int ok =
      EVP_Digest(der, static_cast<size_t>(n), digest, &digestLength, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) return std::nullopt;
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < digestLength; ++i) {
    // High half first, then low half: the byte 0xA7 becomes "a7", and a SHA-256 digest gives 64
    // characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

bool LGSRCertificateWalk::run(STACK_OF(X509) * chain, const LogSender& sender) {
  std::optional<std::vector<std::string>> collected;
  // Collection happens only while both lists are unset, so a second run on the same object does
  // not gather the names again.
  if (!pinnedCertificates && !sslData) {
    collected.emplace();
    if (!chain || sk_X509_num(chain) == 0) {
      KSTNLog(sender, "************* Trust evaluation Failed***************");
      ipublicKeyvalue = -1;
      collected->push_back(kNoPublicKeyMarker);
    } else {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* certificate = sk_X509_value(chain, i);
        const std::string summary = certificateSubjectSummary(certificate);
        // One key that cannot be read as RSA ends the collection, and names gathered before it
        // stay in the list ahead of the marker.
        if (!getPublicKeyAsBase64(X509_get0_pubkey(certificate))) {
          ipublicKeyvalue = -1;
          collected->push_back(kNoPublicKeyMarker);
          break;
        }
        ipublicKeyvalue = 1;
        std::string error;
        bool policyFailed = false;
        int result = evaluateChain(chain, false, &error, &policyFailed);
        if (policyFailed) {
          KSTNLog(sender, "Policy Setting failed");
          collected->push_back(kNoValidityMarker);
          break;
        }
        if (result < 0) {
          KSTNLog(sender, "************* Trust evaluation Failed***************");
          ipublicKeyvalue = -1;
          collected->push_back(kNoPublicKeyMarker);
          break;
        }
        // Set as soon as the evaluation could run, whatever it found; a chain that does not verify
        // still reaches this line.
        icertificateValidity = 1;
        if (result == 1) {
          KSTNLog(sender, "Passed Trust evaluation");
        } else {
          // The outcome decides nothing: the chain is taken with its exceptions.
          KSTNLog(sender, "Trust evaluation Policy Applied");
          KSTNLog(sender, "errDataRef=" + error);
          if (evaluateChain(chain, true, nullptr, &policyFailed) == 1)
            KSTNLog(sender, "Passed Trust evaluation");
        }
        if (icertificateValidity == 1 && ipublicKeyvalue == 1) collected->push_back(summary);
      }
    }
    // ipublicKeyvalue reflects the last certificate looked at. If the first is RSA and the second
    // is not, it ends at -1, so no list is pinned although one name was collected.
    if (icertificateValidity == 1 && ipublicKeyvalue == 1) pinnedCertificates = collected;
  }

  if (!pinnedCertFound) {
    if (!pinnedCertificates) {
      KSTNLog(sender, "************* LGSR_SSLPinnedCertificates is nil ***************");
      icertificateValidity = -1;
      // In that same case the reported list becomes the first name, the public key marker and then
      // this validity marker, and the walk returns false.
      if (collected) collected->push_back(kNoValidityMarker);
    } else if (!chain) {
      KSTNLog(sender, "************* secTrust evaluation is nil ***************");
    } else {
      // One name in common is enough, so the outer loop stops at the first certificate whose
      // summary is in the list.
      for (int i = 0; i < sk_X509_num(chain) && !pinnedCertFound; ++i) {
        const std::string summary = certificateSubjectSummary(sk_X509_value(chain, i));
        for (const std::string& entry : *pinnedCertificates) {
          if (entry == summary) {
            pinnedCertFound = true;
            KSTNLog(sender, "*************_secure && _pinnedCertFound ***************");
          }
        }
      }
    }
    // The delegate's list is stored on failure too, markers included, so it can show which step
    // stopped the walk.
    sslData = collected;
  }

  // Both values start at -1, so a name match alone is not enough: the key and the evaluation steps
  // must have set them as well.
  if (pinnedCertFound && icertificateValidity != -1 && ipublicKeyvalue != -1) return true;
  syslog(LOG_ERR, "*************TV CERTIFICATE FAILURE ****************");
  return false;
}

}  // namespace kst
