// Reads the PEM files of a TLS set-up and checks them with OpenSSL, so that a wrong file fails
// when it is loaded rather than at the first handshake.
#include "peer/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "base/file.h"

namespace vornex::peer {
namespace {

PeerError tls_error(std::string text) {
  return PeerError(PeerError::Tls{std::move(text)});
}

// The whole file, or the operating system's text for why it cannot be read (a FIFO or a device
// is refused: it would be read without end).
std::expected<std::string, std::string> read_file(const std::string& path) {
  auto text = base::read_regular_file(path);
  if (!text) {
    const base::FileError& e = text.error();
    return std::unexpected(e.err != 0 ? base::os_error_text(e.err) : e.text());
  }
  return std::move(*text);
}

// The last OpenSSL error as text, or `fallback` when OpenSSL recorded none.
std::string openssl_reason(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : std::string(fallback);
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bio bio_of(const std::string& pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// The first certificate of `pem`, after checking that every block in it is a certificate.
std::expected<X509Ptr, std::string> parse_certificates(const std::string& pem) {
  ERR_clear_error();
  auto bio = bio_of(pem);
  X509Ptr first(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!first) return std::unexpected(openssl_reason("no PEM certificate"));
  while (X509Ptr next{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free}) {
  }
  ERR_clear_error();  // the end of the input reads as an error
  return first;
}

PeerResult<TlsConfig> load(std::string_view side, const std::string& cert_path,
                           const std::string& key_path, const std::string& ca_path) {
  TlsConfig config;
  auto cert = read_file(cert_path);
  if (!cert)
    return std::unexpected(
        tls_error(fmt::format("failed to read {} cert {}: {}", side, cert_path, cert.error())));
  auto key = read_file(key_path);
  if (!key)
    return std::unexpected(
        tls_error(fmt::format("failed to read {} key {}: {}", side, key_path, key.error())));
  auto ca = read_file(ca_path);
  if (!ca)
    return std::unexpected(
        tls_error(fmt::format("failed to read CA cert {}: {}", ca_path, ca.error())));

  auto leaf = parse_certificates(*cert);
  if (!leaf)
    return std::unexpected(
        tls_error(fmt::format("invalid {} cert {}: {}", side, cert_path, leaf.error())));
  ERR_clear_error();
  auto key_bio = bio_of(*key);
  Key private_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr),
                  &EVP_PKEY_free);
  if (!private_key)
    return std::unexpected(tls_error(fmt::format("invalid {} key {}: {}", side, key_path,
                                                 openssl_reason("no PEM private key"))));
  if (X509_check_private_key(leaf->get(), private_key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(tls_error(
        fmt::format("{} key {} does not match the certificate {}", side, key_path, cert_path)));
  }
  auto root = parse_certificates(*ca);
  if (!root)
    return std::unexpected(tls_error(fmt::format("invalid CA cert {}: {}", ca_path, root.error())));
  config.cert_pem = std::move(*cert);
  config.key_pem = std::move(*key);
  config.ca_pem = std::move(*ca);
  return config;
}

}  // namespace

PeerResult<TlsConfig> server_tls_from_pem(const std::string& cert_path, const std::string& key_path,
                                          const std::string& ca_path) {
  return load("server", cert_path, key_path, ca_path);
}

PeerResult<TlsConfig> client_tls_from_pem(const std::string& cert_path, const std::string& key_path,
                                          const std::string& ca_path) {
  return load("client", cert_path, key_path, ca_path);
}

}  // namespace vornex::peer
