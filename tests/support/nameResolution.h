#pragma once
// Some cases need the system to resolve "localhost"; a system without /etc/hosts cannot.

#include <netdb.h>

#include <memory>

namespace kivex::zembo::test {

inline constexpr const char* kNoLocalhostMessage =
    "this system cannot resolve 'localhost' (is /etc/hosts missing?): the case needs it";

/// True when the resolver gives an address for "localhost".
inline bool LocalhostResolves() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) {
    return false;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  return found != nullptr;
}

}  // namespace kivex::zembo::test
