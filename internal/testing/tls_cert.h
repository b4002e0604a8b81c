// Throwaway self-signed certificates for tests, made with OpenSSL at run time.
#pragma once

#include <string>
#include <vector>

namespace tarvex::testing {

struct TestCertificate {
  std::string cert_pem;  // also the trust anchor to give the client
  std::string key_pem;
};

// A self-signed certificate valid for the given DNS names and IP addresses,
// with `common_name` as its subject's common name.
TestCertificate MakeCertificate(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips,
                                const std::string& common_name = "tarvex test");

}  // namespace tarvex::testing
