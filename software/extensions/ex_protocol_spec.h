#pragma once
// The interface a plug-in names in its extension dictionary, as run-time
// objects for its host: one protocol by name, one protocol adopting a list
// of them, and the classes or interfaces a method's arguments may carry.
// They keep no state.

#include <memory>
#include <string>

#include "platform/proxy/interface.h"
#include "platform/runtime/class.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software {

inline constexpr const char *kEXCompoundProtocolPrefix = "__XX_COMPOUND";

// The protocol of that name; none (logged, and code 12 in error) when there
// is none.
const platform::runtime::Protocol *EXProtocolResolve(const std::string &name, platform::Error *error = nullptr);
// A string: that protocol. An array of names: the protocol
// "__XX_COMPOUND__A__B" adopting each, made once and found afterwards.
// Anything else: none, no error.
const platform::runtime::Protocol *EXCompoundProtocol(const platform::Value &declaration,
                                                      platform::Error *error = nullptr);
// Applies "request|reply:<index>:<{ClassA+ClassB}|Protocol>" entries, comma
// separated, in order; none on success, else an error of code 6 (earlier
// entries stay applied).
std::optional<platform::Error> EXInterfaceApplySpec(platform::proxy::Interface &interface, platform::runtime::Sel selector,
                                                    const std::string &declaration);

}  // namespace software
