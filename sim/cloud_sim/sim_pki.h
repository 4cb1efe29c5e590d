#pragma once
// The cloud simulator's throw-away certificate authority (OpenSSL C API).

#include <memory>
#include <string>
#include <vector>

namespace gv::sim {

struct PemPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // A fresh EC P-256 CA named "gigvane test CA", valid from an hour ago for a week.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  [[nodiscard]] const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for these names (entries that parse as IPv4 or IPv6
  // addresses become IP names, others DNS names); the first is its CN.
  [[nodiscard]] PemPair issue(const std::vector<std::string>& names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

}  // namespace gv::sim
