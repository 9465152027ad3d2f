// The LG client's own look at the TV's certificate chain, on OpenSSL: the
// subject summaries of the chain (the list the LG driver hears), an evaluation
// of the chain anchored at itself, and the hand-built SubjectPublicKeyInfo of
// each RSA key.
//
// The walk compares the chain with a list collected from the same connection,
// so it refuses only chains it cannot read; the real check is the pin on the
// peer's key (peerKeySHA256 and LGTVCertificatePins).
//
// Runs on the client's work queue, once per connection, after the TLS
// handshake and before the upgrade request.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KSTNCommon/KSTNLog.h"

namespace kst {

struct LGSRCertificateWalk {
  static constexpr const char* kNoPublicKeyMarker = "_ipublicKeyvalue =-1";
  static constexpr const char* kNoValidityMarker = "_icertificateValidity=-1";

  int ipublicKeyvalue = -1;
  int icertificateValidity = -1;
  bool pinnedCertFound = false;
  // The list kept with the connection's request ("LGSR_SSLPinnedCertificates").
  std::optional<std::vector<std::string>> pinnedCertificates;
  // The list reported to the delegate.
  std::optional<std::vector<std::string>> sslData;

  // Collects and compares for the peer's chain (leaf first; null when the peer
  // showed none). True when the connection may go on.
  bool run(STACK_OF(X509) * chain, const LogSender& sender);
};

// CN, else the one-line subject.
std::string certificateSubjectSummary(X509* certificate);

// Base64 of the key's SubjectPublicKeyInfo; none for a key that is not RSA.
std::optional<std::string> getPublicKeyAsBase64(EVP_PKEY* key);
// SubjectPublicKeyInfo (rsaEncryption, NULL parameters) around PKCS #1
// RSAPublicKey bytes, built by hand.
std::string subjectPublicKeyInfoFromRSAKeyBytes(std::string_view keyBytes);
// An ASN.1 DER definite length into `buffer` (room for 9 bytes); the bytes written.
size_t encodeLength(uint8_t* buffer, size_t length);

// Lower-case hex SHA-256 of the certificate's DER SubjectPublicKeyInfo; none
// when it has no key.
std::optional<std::string> peerKeySHA256(X509* certificate);

}  // namespace kst
