// The listen address of a cluster master, checked before anything opens:
// "name:port" with a decimal port in 1..65534, never a wildcard address of
// either family (a master on a wildcard listens on every interface), and
// short enough that "tcp://" and the host fit the master's address field.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexa/runtime.h"

namespace {

// The host part without IPv6 brackets.
std::string bare_host(const char *host, size_t len)
{
    std::string h(host, len);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
}

bool wildcard(const std::string &h)
{
    if (h.empty() || h == "*") return true;
    // inet_aton reads the short forms too ("0", "0.0", "0x0").
    in_addr v4{};
    if (inet_aton(h.c_str(), &v4) != 0) return v4.s_addr == htonl(INADDR_ANY);
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            uint32_t v;
            std::memcpy(&v, &v6.s6_addr[12], 4);
            return v == htonl(INADDR_ANY);
        }
    }
    return false;
}

}  // namespace

extern "C" int32_t vexa_check_cluster_host(const char *host)
{
    if (!host) return 0;
    const size_t total = std::strlen(host);
    if (total + std::strlen("tcp://") >= sizeof(svr_t::url)) return 0;
    const char *colon = std::strrchr(host, ':');
    if (!colon) return 0;
    const char *digits = colon + 1;
    const size_t n = std::strlen(digits);
    if (n == 0 || n > 5) return 0;
    for (size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return 0;
    const long port = std::strtol(digits, nullptr, 10);
    if (port < 1 || port > 65534) return 0;
    return wildcard(bare_host(host, static_cast<size_t>(colon - host))) ? 0 : 1;
}
