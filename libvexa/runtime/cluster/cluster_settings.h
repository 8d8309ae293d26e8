// Settings of the cluster master for the whole process: the cipher texts
// under which the data key travels to the nodes, which hosts may serve as
// nodes and how many, and the protocol's time limits.
#pragma once

#include <cstdint>
#include <string>

namespace varelto::cluster {

// The protocol's time limits in milliseconds (and the survey period in
// cycles). Tests shorten them; the program keeps the defaults.
struct Timing {
    int cycle_ms = 100;           // sleep of every thread cycle
    int socket_timeout_ms = 1000; // send and receive time-outs of every socket
    int ping_ms = 5000;           // an idle node is pinged after this long
    int give_up_ms = 20000;       // a node is given up after this long without a sign
    int survey_every = 10;        // discovery surveys every this many cycles
};

Timing timing();
void set_timing(const Timing &t);

// The AES-128 key (the first 16 characters of the key text) and the 16-byte
// initialisation vector. Callers wipe their copies after use.
void cipher_material(uint8_t key[16], uint8_t iv[16]);

// True when a node at `address` (numeric text, as inet_ntop writes it; an
// IPv4-mapped IPv6 address counts as its IPv4 form) may serve as a node.
bool host_allowed(const std::string &address);

// The most nodes one master accepts.
int node_cap();

}  // namespace varelto::cluster
