// Certificates made by the openssl tool at test time, for the LG client's
// TLS peers and the certificate walk.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/Commands.h"
#include "support/TestEnvironment.h"

namespace kst::test {

struct TestCertificate {
  std::filesystem::path cert, key;  // PEM; `cert` holds the whole chain, leaf first
};

// A self-signed certificate with subject CN `cn`; `keySpec` as openssl req
// -newkey takes it ("rsa:2048", "ec -pkeyopt ec_paramgen_curve:P-256").
inline TestCertificate makeSelfSigned(const std::string& name, const std::string& cn,
                                      const std::string& keySpec = "rsa:2048") {
  const auto dir = freshDirectory("cert-" + name);
  TestCertificate c{dir / "cert.pem", dir / "key.pem"};
  const auto r = runShell("openssl req -x509 -newkey " + keySpec + " -nodes -days 2 -subj " +
                          shellQuote("/CN=" + cn) + " -keyout " + shellQuote(c.key.string()) +
                          " -out " + shellQuote(c.cert.string()) + " 2>&1");
  if (r.status != 0) ADD_FAILURE() << r.output;
  return c;
}

// A leaf signed by a CA of its own; `cert` holds leaf then CA.
inline TestCertificate makeTwoCertificateChain(const std::string& name, const std::string& leafCN,
                                               const std::string& caCN) {
  const auto dir = freshDirectory("chain-" + name);
  const std::string d = shellQuote(dir.string());
  const auto r =
      runShell("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj " +
               shellQuote("/CN=" + caCN) + " -keyout ca.key -out ca.pem 2>&1 && " +
               "openssl req -newkey rsa:2048 -nodes -subj " + shellQuote("/CN=" + leafCN) +
               " -keyout leaf.key -out leaf.csr 2>&1 && " +
               "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
               "-out leaf.pem 2>&1 && cat leaf.pem ca.pem > chain.pem");
  if (r.status != 0) ADD_FAILURE() << r.output;
  return {dir / "chain.pem", dir / "leaf.key"};
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Every certificate of a PEM file, in file order.
inline std::vector<std::unique_ptr<X509, X509Free>> readCertificates(
    const std::filesystem::path& pem) {
  std::vector<std::unique_ptr<X509, X509Free>> out;
  FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) return out;
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.emplace_back(x);
  std::fclose(f);
  return out;
}

}  // namespace kst::test
