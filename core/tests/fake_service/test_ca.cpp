/*
 * Makes a certificate authority and a server certificate signed by it, in memory, with OpenSSL.
 * make_test_certificates runs the helpers in a fixed order: key, bare certificate, issuer name,
 * extensions and last the signature, first for the authority and then for the server, whose
 * extensions and signature draw on the finished authority. Failures that go through check surface
 * as exceptions. write_pem stores a certificate, without its key, in a file.
 */
#include "test_ca.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cstdio>
#include <stdexcept>

namespace korvan::core::testing::detail {

namespace {

void check(bool succeeded, const char* what) {
    if (!succeeded) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

std::unique_ptr<EVP_PKEY, PkeyFree> make_key() {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Parses a value in OpenSSL's configuration syntax. The context names the certificates that some
// values are computed from: "hash" reads the subject's public key and "keyid" the issuer's key
// identifier, so both must be in place before the call.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    check(X509_add_ext(certificate, extension, -1) == 1, "adding an extension");
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

std::unique_ptr<X509, X509Free> make_certificate(EVP_PKEY* key, const std::string& common_name,
                                                 long serial) {
    std::unique_ptr<X509, X509Free> certificate(X509_new());
    check(certificate != nullptr, "allocation");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return certificate;
}

bool is_ip_address(const std::string& name) {
    // 16 bytes hold an IPv6 address; an IPv4 address fills only the first four.
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

} // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& names) {
    TestCertificates made;
    made.ca_key = make_key();
    made.ca = make_certificate(made.ca_key.get(), "Korvan Test CA", 1);
    X509_set_issuer_name(made.ca.get(), X509_get_subject_name(made.ca.get()));
    add_extension(made.ca.get(), made.ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(made.ca.get(), made.ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(made.ca.get(), made.ca.get(), NID_subject_key_identifier, "hash");
    // The signature covers the names and extensions, so it has to come after them.
    check(X509_sign(made.ca.get(), made.ca_key.get(), EVP_sha256()) > 0, "signing the CA");

    made.server_key = make_key();
    made.server = make_certificate(made.server_key.get(), names.empty() ? "server" : names[0], 2);
    X509_set_issuer_name(made.server.get(), X509_get_subject_name(made.ca.get()));
    std::string alternative_names;
    for (const std::string& name : names) {
        alternative_names += (alternative_names.empty() ? "" : ",") +
                             std::string(is_ip_address(name) ? "IP:" : "DNS:") + name;
    }
    add_extension(made.server.get(), made.ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(made.server.get(), made.ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(made.server.get(), made.ca.get(), NID_authority_key_identifier, "keyid");
    if (!alternative_names.empty()) {
        add_extension(made.server.get(), made.ca.get(), NID_subject_alt_name, alternative_names);
    }
    check(X509_sign(made.server.get(), made.ca_key.get(), EVP_sha256()) > 0, "signing the server");
    return made;
}

void write_pem(const X509& certificate, const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "opening the PEM file");
    const bool written = PEM_write_X509(file, const_cast<X509*>(&certificate)) == 1;
    // Closed before the check, which may throw, so the handle is released on failure too.
    std::fclose(file);
    check(written, "writing the PEM file");
}

} // namespace korvan::core::testing::detail
