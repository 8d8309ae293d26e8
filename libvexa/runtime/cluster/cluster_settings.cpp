// Settings of the cluster master (see cluster_settings.h and vexa.h).
//
// The data key travels to the nodes encrypted under a key text and an
// initialisation vector that every node program must hold as well. They are
// a compatibility value shared with the node program, not a secret: the
// built-in defaults are kept in this one place, can be replaced by a call or
// the environment, and are never printed.

#include "cluster_settings.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "vexa/runtime.h"

namespace varelto::cluster {
namespace {

constexpr const char kDefaultKeyText[] = "Vx7qL2cT9mW4rB8nK3hJ6pD5sF1gZ0yE";
constexpr const char kDefaultIv[] = "c7Nw2Qe9Lr4Tz8Ux";
static_assert(sizeof kDefaultKeyText == 33, "the key text has 32 characters");
static_assert(sizeof kDefaultIv == 17, "the initialisation vector has 16 characters");

std::mutex g_lock;
Timing g_timing;
std::string g_key_text;     // empty: not yet decided
std::string g_iv;
bool g_cipher_set = false;  // set by the call, which wins over the environment
std::set<std::string> g_allowed;  // empty: this machine's own addresses
bool g_allow_set = false;
bool g_allow_env_read = false;
int g_node_cap = 64;

void wipe(std::string &s)
{
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// An address in the form inet_ntop writes, IPv4-mapped IPv6 as IPv4.
std::string normalise(const sockaddr *sa)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
        else
            inet_ntop(AF_INET6, &a, buf, sizeof buf);
    }
    return buf;
}

std::string normalise_text(const std::string &address)
{
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = a6;
        return normalise(reinterpret_cast<const sockaddr *>(&sa));
    }
    return address;
}

std::set<std::string> own_addresses()
{
    std::set<std::string> out{"127.0.0.1", "::1"};
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs *i = list; i; i = i->ifa_next)
        if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6)) {
            std::string a = normalise(i->ifa_addr);
            if (!a.empty()) out.insert(a);
        }
    freeifaddrs(list);
    return out;
}

// Resolves every name of the list; false when one cannot be resolved.
bool resolve_list(const char *hosts, std::set<std::string> &out)
{
    std::string_view rest(hosts);
    while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(", \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const size_t end = rest.find_first_of(", \t");
        const std::string name(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
        for (addrinfo *r = res; r; r = r->ai_next) {
            std::string a = normalise(r->ai_addr);
            if (!a.empty()) out.insert(a);
        }
        freeaddrinfo(res);
    }
    return true;
}

void decide_cipher_locked()
{
    if (!g_key_text.empty()) return;
    const char *key = g_cipher_set ? nullptr : std::getenv("VARELTO_CLUSTER_KEY");
    const char *iv = g_cipher_set ? nullptr : std::getenv("VARELTO_CLUSTER_IV");
    g_key_text = key && std::strlen(key) >= 16 ? key : kDefaultKeyText;
    g_iv = iv && std::strlen(iv) >= 16 ? std::string(iv, 16) : kDefaultIv;
}

}  // namespace

Timing timing()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_timing;
}

void set_timing(const Timing &t)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_timing = t;
}

void cipher_material(uint8_t key[16], uint8_t iv[16])
{
    std::lock_guard<std::mutex> g(g_lock);
    decide_cipher_locked();
    std::memcpy(key, g_key_text.data(), 16);
    std::memcpy(iv, g_iv.data(), 16);
}

bool host_allowed(const std::string &address)
{
    if (address.empty()) return false;
    const std::string a = normalise_text(address);
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_allow_set && !g_allow_env_read) {
        g_allow_env_read = true;
        const char *env = std::getenv("VARELTO_CLUSTER_NODES");
        std::set<std::string> from_env;
        if (env && *env && resolve_list(env, from_env)) g_allowed = from_env;
    }
    if (!g_allowed.empty()) return g_allowed.count(a) != 0;
    return own_addresses().count(a) != 0;
}

int node_cap()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_node_cap;
}

}  // namespace varelto::cluster

using namespace varelto::cluster;

extern "C" {

int vexa_set_cluster_cipher(const char *key_text, const char *iv)
{
    const bool key_given = key_text && *key_text;
    const bool iv_given = iv && *iv;
    if ((key_given && std::strlen(key_text) < 16) || (iv_given && std::strlen(iv) < 16)) return 0;
    std::lock_guard<std::mutex> g(g_lock);
    wipe(g_key_text);
    wipe(g_iv);
    g_cipher_set = true;
    g_key_text = key_given ? key_text : kDefaultKeyText;
    g_iv = iv_given ? std::string(iv, 16) : kDefaultIv;
    return 1;
}

int vexa_set_cluster_allow_list(const char *hosts)
{
    std::set<std::string> list;
    if (hosts && *hosts && !resolve_list(hosts, list)) return 0;
    std::lock_guard<std::mutex> g(g_lock);
    g_allowed = std::move(list);
    g_allow_set = true;
    return 1;
}

int vexa_set_cluster_node_cap(int nodes)
{
    if (nodes < 1) return 0;
    std::lock_guard<std::mutex> g(g_lock);
    g_node_cap = nodes;
    return 1;
}

}  // extern "C"
