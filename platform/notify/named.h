#pragma once
// Lightweight named notifications across processes. A name carries no data
// but a 64-bit state that any process may set and read; posting a name wakes
// every process that registered for it.
//
//   registerDispatch  a handler, called on a queue after each post of the name
//   registerCheck     a token that only remembers whether a post happened
//   check             whether the name was posted since registration or the
//                     last check of this token
//   post              wake every registration of the name, in every process
//   getState/setState the name's 64-bit state (0 until set)
//   cancel            drop a registration; its handler is not called again
//
// Names are non-empty and shorter than kMaxNameLength. The broker keeps the
// states and fans posts out (see broker.h); a process that finds no broker
// starts one: the program named by the environment variable CORVEL_NOTIFYD,
// else "corvel-notifyd" beside the running executable, else on PATH (see
// broker_launch.h). post, check, getState and setState wait for the broker, so
// once they return, every other process sees their effect; handlers are
// called some time afterwards. A name's state lives as long as the broker,
// which stays while any process holds a registration or a connection. When
// the broker restarted and the name was posted there before this process
// registered again, leaving its state otherwise than this process last read,
// set or registered it, the name's handlers are called once as for a post.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/dispatch/queue.h"

namespace platform::notify {

enum Status : uint32_t {
    kStatusOK = 0,
    kStatusInvalidName = 1,
    kStatusInvalidToken = 2,
    kStatusInvalidRequest = 3,  // a missing out-parameter, handler or queue
    kStatusFailed = 4,          // the broker could not be reached or started
    kStatusNotEntitled = 5,     // a restricted name posted by a process without its entitlement
};

inline constexpr size_t kMaxNameLength = 512;

using NamedHandler = std::function<void(int token)>;

bool isValidName(std::string_view name);

uint32_t registerDispatch(std::string_view name, int *outToken,
                          std::shared_ptr<dispatch::Queue> queue, NamedHandler handler);
uint32_t registerCheck(std::string_view name, int *outToken);
uint32_t check(int token, bool *posted);
uint32_t post(std::string_view name);
uint32_t getState(int token, uint64_t *state);
uint32_t setState(int token, uint64_t state);
uint32_t cancel(int token);

}  // namespace platform::notify
