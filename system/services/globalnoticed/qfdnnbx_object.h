#pragma once
// What the relay's listener, clients and connections have in common: they
// start once, become invalid once, and tell who asked when they do.

#include <functional>

namespace sys {

class _QFDNNBXObject {
  public:
    virtual ~_QFDNNBXObject() = default;
    virtual void invalidate() = 0;
    // Runs handler once the object has become invalid.
    virtual void addInvalidationHandler(std::function<void()> handler) = 0;
    virtual void start() = 0;
};

}  // namespace sys
