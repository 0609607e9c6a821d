// Where the system keeps the CA certificates that TLS peers are checked against.
//
// The bundled libcurl and OpenSSL look only at the paths they were compiled with, which exist on
// one family of distributions; elsewhere the roots live at other well-known places. Every TLS
// client of the system asks here and tells its library only when the answer is not that library's
// own default. Verification is never turned off: with nothing found, every peer fails its check.
#pragma once

#include <string>

namespace vornex::base {

struct CaRoots {
  enum class Source : unsigned char {
    Default,  // OpenSSL's compiled-in bundle holds certificates: the libraries need no telling
    Env,      // SSL_CERT_FILE and/or SSL_CERT_DIR are set
    Found,    // a well-known location of another distribution
    None,     // nothing anywhere
  };
  Source source = Source::None;
  std::string file;  // a PEM bundle, or empty
  std::string dir;   // a folder of hashed certificates, or empty

  /// Whether a library that looks only at its compiled-in paths has to be told `file` and `dir`.
  bool needs_telling() const { return source == Source::Env || source == Source::Found; }
};

/// The roots to verify peers against. SSL_CERT_FILE / SSL_CERT_DIR are read on every call (as
/// OpenSSL itself does); the search of the file system is made once per process.
CaRoots system_ca_roots();

/// The certificates of `roots` as one PEM text, for libraries that take the roots in memory: the
/// bundle file, or else the hashed certificates of the folder. Empty when neither yields any.
std::string ca_roots_pem(const CaRoots& roots);

}  // namespace vornex::base
