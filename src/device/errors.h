#pragma once
// The device client's error kinds. They derive from std::runtime_error
// separately, so a handler for one never catches another.

#include <stdexcept>
#include <string>

namespace gv::device {

// A failure the device client words itself (refused call, GraphQL errors,
// failed upload). The message reaches the user unchanged.
class REvodError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No connection, a connect or send timeout, a reset while reading, an address
// that does not resolve. Never an REvodError.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply whose status line holds no integer status. Neither a transport
// failure nor an REvodError: reachable(), connect() and disconnect() let it
// through.
class MalformedReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace gv::device
