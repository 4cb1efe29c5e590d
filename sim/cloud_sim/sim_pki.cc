/*
 * Builds a throw-away certificate authority and the server certificates it signs, using the
 * OpenSSL C API. The TestCa constructor makes an EC P-256 key and a self-signed CA certificate,
 * and keeps the certificate's PEM text for cert_pem(). Each issue() call makes a fresh key and a
 * leaf certificate signed by the CA key, and returns both as PEM. Every OpenSSL object is held by
 * a unique_ptr with a matching deleter, so when check() throws partway through, whatever was
 * already built is freed.
 */
#include "cloud_sim/sim_pki.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace gv::sim {

namespace {

// These deleters let unique_ptr release OpenSSL objects on every path, including the exceptions
// thrown by check().
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Turns any failed OpenSSL step into a runtime_error naming that step, so callers never go on with
// a half-built key or certificate.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

KeyPtr make_key() {
  const char* curve = "P-256";
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok == 1, "adding an extension");
}

bool is_ip(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer`
// is null).
CertPtr make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                  const std::vector<std::string>& names) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  // Version 2 means X.509 v3, because the field counts from zero; v3 is needed for the extensions
  // added below.
  check(X509_set_version(x, 2) == 1, "version");
  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
  // DER integers are signed, so clearing the top bit keeps the random 128-bit serial positive.
  serial_bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  check(bn != nullptr, "serial");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  check(serial != nullptr, "serial");
  const int serial_ok = X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  check(serial_ok == 1, "serial");
  // Starting an hour in the past allows for clock skew between hosts; the certificate expires a
  // week after creation.
  check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600) != nullptr, "validity");
  check(X509_set_pubkey(x, key) == 1, "public key");
  X509_NAME* subject = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("gigvane test"), -1, -1, 0) == 1,
        "subject");
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                   -1, -1, 0) == 1,
        "subject");
  // With no issuer the certificate names itself as issuer, which makes it self-signed.
  check(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1, "issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context must point at the issuer (or at the certificate itself) before any extension is
  // added, because the key identifier extensions are computed from it.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  add_ext(x, &ctx, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, &ctx, NID_key_usage, is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  if (!is_ca) {
    // Only leaves get the authority key identifier and serverAuth, tying them to the CA's key.
    add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& n : names) {
      if (!san.empty()) san += ",";
      san += (is_ip(n) ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) add_ext(x, &ctx, NID_subject_alt_name, san);
  }
  // Signing comes last, because any change made after signing would break the signature.
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Copies the memory BIO's buffer into a string, so the result stays valid after the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string cert_to_pem(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && PEM_write_bio_X509(bio.get(), x) == 1, "PEM output");
  return bio_text(bio.get());
}

// Passing no cipher writes the private key unencrypted.
std::string key_to_pem(EVP_PKEY* k) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM output");
  return bio_text(bio.get());
}

}  // namespace

struct TestCa::Impl {
  KeyPtr key;
  CertPtr cert;
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
  impl_->key = make_key();
  // The CA signs itself with its own key and carries no subject alternative names.
  impl_->cert = make_cert("gigvane test CA", impl_->key.get(), nullptr, impl_->key.get(), true, {});
  cert_pem_ = cert_to_pem(impl_->cert.get());
}

TestCa::~TestCa() = default;

PemPair TestCa::issue(const std::vector<std::string>& names) const {
  // At least one name is required, because the first name becomes the CN.
  if (names.empty()) throw std::invalid_argument("test CA: a certificate needs a name");
  KeyPtr key = make_key();
  CertPtr cert = make_cert(names.front(), key.get(), impl_->cert.get(), impl_->key.get(), false, names);
  return PemPair{cert_to_pem(cert.get()), key_to_pem(key.get())};
}

}  // namespace gv::sim
