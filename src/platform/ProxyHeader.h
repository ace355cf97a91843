// The PROXY protocol header a TCP balancer (HAProxy's send-proxy and
// send-proxy-v2) puts before a connection's own bytes to tell the address
// of the client it relays. Text (v1) and binary (v2) forms; pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace moxf {

// Whether bytes begin like either header's signature: None once they
// differ from both, Partial while too few have come to tell.
enum class TProxySignature { None, Partial, Full };
TProxySignature MatchProxySignature(const char* AData, size_t ALen);

enum class TProxyParse { Incomplete, Complete, Malformed };

struct TProxyHeader {
  size_t Length = 0;  // bytes of the header; the connection's own bytes follow
  // False for a v2 LOCAL (the balancer's health check), a v1 UNKNOWN and a
  // v2 PROXY of no address family: the connection keeps its own peer.
  bool HasAddress = false;
  std::string Address;  // the client's, in its usual form (mapped IPv6 as IPv4)
  int Port = 0;
};

// Reads a header from the start of AData (everything received so far).
// Incomplete: more bytes are needed, and what came can still begin a
// header. Malformed: it does not, or never will (an error in AWhy).
TProxyParse ParseProxyHeader(const char* AData, size_t ALen, TProxyHeader& AHeader,
                             std::string& AWhy);

constexpr size_t kProxyV1Max = 107;   // a whole v1 line, "\r\n" included
constexpr size_t kProxyV2Fixed = 16;  // signature, version and command, family, length

}  // namespace moxf
