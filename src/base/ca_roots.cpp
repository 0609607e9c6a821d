#include "base/ca_roots.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file.h"

namespace vornex::base {

namespace {

// Where other distributions keep their bundles, in the order they are tried.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7+
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kHashedDir = "/etc/ssl/certs";

// An empty bundle (a placeholder left by a package, or a file masked out) verifies nothing: it
// counts as absent so that the search goes on.
bool holds_data(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool is_dir(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A bundle named by SSL_CERT_FILE may be anything: only a regular file is read, within its size.
std::string read_all(const std::filesystem::path& path) {
  auto text = read_regular_file(path);
  return text ? std::move(*text) : std::string();
}

// The names OpenSSL looks certificates up by in a hashed folder: 8 hex digits, a dot, a number.
// Other files there (bundles, the same certificates by their own names) would only repeat them.
bool is_hash_name(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < 8 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                          : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool is_set(const char* value) {
  return value != nullptr && *value != '\0';
}

const CaRoots& searched() {
  static const CaRoots roots = [] {
    CaRoots r;
    if (const char* file = X509_get_default_cert_file(); holds_data(file)) {
      r.source = CaRoots::Source::Default;
      r.file = file;
      if (const char* dir = X509_get_default_cert_dir(); is_dir(dir)) r.dir = dir;
      return r;
    }
    for (const char* file : kBundles) {
      if (holds_data(file)) {
        r.source = CaRoots::Source::Found;
        r.file = file;
        return r;
      }
    }
    if (is_dir(kHashedDir)) {
      r.source = CaRoots::Source::Found;
      r.dir = kHashedDir;
    }
    return r;
  }();
  return roots;
}

}  // namespace

CaRoots system_ca_roots() {
  const CaRoots& found = searched();
  const char* env_file = std::getenv(X509_get_default_cert_file_env());
  const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
  if (!is_set(env_file) && !is_set(env_dir)) return found;
  // OpenSSL's own rule: a variable replaces its own default and leaves the other one in place.
  CaRoots r;
  r.source = CaRoots::Source::Env;
  r.file = is_set(env_file) ? env_file : found.file;
  r.dir = is_set(env_dir) ? env_dir : found.dir;
  return r;
}

std::string ca_roots_pem(const CaRoots& roots) {
  if (!roots.file.empty()) {
    if (std::string pem = read_all(roots.file); !pem.empty()) return pem;
  }
  std::string pem;
  if (roots.dir.empty()) return pem;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(roots.dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!is_hash_name(it->path().filename().string()) || !it->is_regular_file(ec)) continue;
    std::string one = read_all(it->path());
    if (one.empty()) continue;
    if (one.back() != '\n') one += '\n';
    pem += one;
  }
  return pem;
}

}  // namespace vornex::base
