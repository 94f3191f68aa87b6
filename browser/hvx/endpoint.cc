/*
 * Splits a ws or wss URL into the parts a dial needs. Boost.URL does the parsing; the checks after
 * it run in order, and the first one that fails decides the error. Host, path and query are copied
 * into the result, so it does not refer to the caller's string.
 */
#include "browser/hvx/endpoint.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "browser/hvx/internal/str.h"

namespace hvx {

base::Result<Endpoint> ParseEndpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return base::Fail(internal::Cat("parse URL \"", url, "\": ", parsed.error().message()));
  const boost::urls::url_view& u = *parsed;

  Endpoint endpoint;
  const std::string scheme = u.scheme();
  if (scheme == "wss") {
    endpoint.tls = true;
  } else if (scheme != "ws") {
    return base::Fail(internal::Cat("unsupported URL scheme \"", scheme, "\" (want ws or wss)"));
  }
  if (u.has_userinfo()) return base::Fail("URL with user information is not supported");
  if (!u.has_authority() || u.encoded_host().empty()) return base::Fail("URL has no host");

  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      endpoint.host_is_ip = true;
      endpoint.host = u.host_address();  // without the IPv6 brackets
      break;
    case boost::urls::host_type::name:
      endpoint.host = u.host();
      break;
    default:
      return base::Fail(
          internal::Cat("unsupported URL host \"", std::string_view(u.encoded_host()), "\""));
  }

  endpoint.port = endpoint.tls ? 443 : 80;
  endpoint.host_header = u.encoded_host();
  if (u.has_port() && !u.encoded_path().empty() && !u.encoded_path().starts_with("/")) {
    // Boost.URL reads "h:99x/" as port 99 and path "x/".
    return base::Fail(internal::Cat("invalid port in URL \"", url, "\""));
  }
  if (u.has_port() && !u.port().empty()) {
    // Boost.URL wraps numbers past 65535; check the digits and the range here.
    const std::string_view digits = u.port();
    unsigned value = 0;
    // from_chars stops at the first character that is not a digit, so the end is compared too.
    // "70000" parses in full and fails on the range.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
      return base::Fail(internal::Cat("invalid port \"", digits, "\" in URL"));
    }
    endpoint.port = static_cast<std::uint16_t>(value);
    endpoint.host_header.append(":").append(digits);
  }

  // The fragment is left out: "/p?x=1#f" gives "/p?x=1".
  endpoint.target = u.encoded_path();
  if (endpoint.target.empty()) endpoint.target = "/";
  if (u.has_query()) endpoint.target.append("?").append(u.encoded_query());
  return endpoint;
}

}  // namespace hvx
