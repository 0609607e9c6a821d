// URL pieces: the host of a URL, the loopback test, joining a base and a path, and the forms of
// a URL that may be shown.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vornex::base {

/// The host of an absolute URL ("scheme://[user@]host[:port]/..."), without port, brackets or
/// user information; empty when there is none.
std::string_view url_host(std::string_view url);

/// Whether `host` (a name or an address, IPv6 in brackets or not, any case) is the loopback host:
/// "localhost" or a name under ".localhost", an IPv4 address in 127.0.0.0/8 written as four
/// decimal parts, or the IPv6 loopback address.
bool is_loopback_host(std::string_view host);

/// Whether the host of the absolute URL `url` is the loopback host.
bool is_loopback_url(std::string_view url);

/// Whether something sent to `url` crosses the network in clear: its scheme is "http" in any
/// case ("HTTP://" too) and its host is not the loopback host. Where a credential goes to such a
/// URL, the client warns once.
bool is_plaintext_remote_url(std::string_view url);

/// `text` percent-encoded as one URL path segment or query value: every byte but the unreserved
/// characters (letters, digits, "-", ".", "_", "~") becomes %XX.
std::string percent_encode(std::string_view text);

/// `text` with each "%XX" (two hexadecimal digits, either case) turned into its byte. A "%" not
/// followed by two hexadecimal digits is refused: the error text names its offset.
std::expected<std::string, std::string> percent_decode(std::string_view text);

/// A configured base URL and a service's fixed path joined with exactly one "/": the base's
/// trailing slashes and the path's leading ones are dropped ("http://h/v1/" and "/models" give
/// "http://h/v1/models").
std::string join_url(std::string_view base, std::string_view path);

/// The URL without its query and fragment; a query can carry a key.
std::string_view strip_query(std::string_view url);

/// The URL without the user information ("user:password@") of its authority.
std::string strip_user_info(std::string_view url);

/// The form of a URL that texts and log lines show: no user information, no query, no fragment.
std::string display_url(std::string_view url);

}  // namespace vornex::base
