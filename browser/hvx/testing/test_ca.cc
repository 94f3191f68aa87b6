/*
 * Builds a throwaway certificate authority and the server certificates it signs by running the
 * openssl command through the shell. Make writes the CA's key and self-signed certificate; Issue
 * then uses both files to sign, so they must stay in place as long as certificates are issued.
 */
#include "browser/hvx/testing/test_ca.h"

#include <cstdlib>
#include <fstream>

namespace hvx::testing {
namespace {

base::Status Run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) return base::Fail("command failed: " + command);
  return base::Ok();
}

// Keeps a name with spaces, such as "qel test CA", one shell word.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

base::Result<TestCA> TestCA::Make(const std::string& dir, const std::string& name) {
  TestCA ca(dir, name);
  ca.cert_file_ = dir + "/" + name + ".pem";
  ca.key_file_ = dir + "/" + name + ".key";
  QEL_RETURN_IF_ERROR(
      Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
          " -keyout " +
          Quote(ca.key_file_) + " -out " + Quote(ca.cert_file_) + " -subj " + Quote("/CN=" + name) +
          " -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign"));
  return ca;
}

base::Result<ServerCert> TestCA::Issue(const std::string& common_name,
                                       const std::string& alt_names) {
  // The counter gives each certificate of this CA its own files and serial: for a CA named
  // "trusted" the first is trusted-server1 with serial 1001.
  const std::string base = dir_ + "/" + name_ + "-server" + std::to_string(++issued_);
  const std::string ext_file = base + ".ext";
  {
    // The inner block closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream ext(ext_file);
    ext << "subjectAltName=" << alt_names << "\n"
        << "basicConstraints=critical,CA:FALSE\n"
        << "keyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
    if (!ext) return base::Fail("write " + ext_file);
  }
  ServerCert cert{base + "-chain.pem", base + ".key"};
  const std::string csr = base + ".csr";
  const std::string leaf = base + ".pem";
  QEL_RETURN_IF_ERROR(
      Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
          " -keyout " +
          Quote(cert.key_file) + " -out " + Quote(csr) + " -subj " + Quote("/CN=" + common_name)));
  QEL_RETURN_IF_ERROR(Run("openssl x509 -req -days 2 -in " + Quote(csr) + " -CA " +
                          Quote(cert_file_) + " -CAkey " + Quote(key_file_) + " -set_serial " +
                          std::to_string(1000 + issued_) + " -extfile " + Quote(ext_file) +
                          " -out " + Quote(leaf)));
  // The leaf goes first and the CA after it, the order a TLS server's chain file needs.
  std::ofstream chain(cert.chain_file, std::ios::binary);
  chain << std::ifstream(leaf, std::ios::binary).rdbuf()
        << std::ifstream(cert_file_, std::ios::binary).rdbuf();
  // Flushing first makes a failed write of buffered bytes show in the stream's state.
  if (!chain.flush()) return base::Fail("write " + cert.chain_file);
  return cert;
}

}  // namespace hvx::testing
