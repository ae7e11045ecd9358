#pragma once

// A certificate authority made for one test run, and a server certificate it signs.

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvan::core::testing::detail {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

struct TestCertificates {
    std::unique_ptr<EVP_PKEY, PkeyFree> ca_key;
    std::unique_ptr<X509, X509Free> ca;
    std::unique_ptr<EVP_PKEY, PkeyFree> server_key;
    std::unique_ptr<X509, X509Free> server;
};

// P-256 keys; the server certificate names each of `names` (IP addresses as such) and is valid
// for a day from an hour ago.
TestCertificates make_test_certificates(const std::vector<std::string>& names);

void write_pem(const X509& certificate, const std::filesystem::path& path);

} // namespace korvan::core::testing::detail
