// Certificates made at test time with the openssl command: a certificate authority and server
// certificates it signs, for TLS tests against the fake server.
//
//   auto ca = hvx::testing::TestCA::Make(dir, "qel test CA");
//   auto cert = ca->Issue("localhost", "DNS:localhost,IP:127.0.0.1");
#ifndef BROWSER_HVX_TESTING_TEST_CA_H_
#define BROWSER_HVX_TESTING_TEST_CA_H_

#include <string>

#include "base/error.h"

namespace hvx::testing {

struct ServerCert {
  std::string chain_file;  // PEM: the server certificate, then the CA's
  std::string key_file;    // PEM: the server's private key
};

class TestCA {
 public:
  // Makes a new CA (key and self-signed certificate) in `dir`, which must exist.
  static base::Result<TestCA> Make(const std::string& dir, const std::string& name);

  // The CA's certificate, to be trusted by a client (for instance through SSL_CERT_FILE).
  const std::string& cert_file() const { return cert_file_; }

  // Issues a server certificate for `common_name` with the given subjectAltName list
  // ("DNS:localhost,IP:127.0.0.1").
  base::Result<ServerCert> Issue(const std::string& common_name, const std::string& alt_names);

 private:
  TestCA(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  std::string dir_;
  std::string name_;
  std::string cert_file_;
  std::string key_file_;
  int issued_ = 0;
};

}  // namespace hvx::testing

#endif  // BROWSER_HVX_TESTING_TEST_CA_H_
