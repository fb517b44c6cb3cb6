#pragma once
// Object-proxy IPC, namespace platform::proxy. A connection carries method
// calls on a runtime protocol (an interface) between an exported object in
// one process and a remote proxy in the other, over platform::ipc.
//
// A call crosses as one IPC message; each argument and each reply result is
// its own keyed archive, read on arrival only as the classes the receiving
// side's interface allows for that argument (property-list classes and
// QFError unless set otherwise). A null object crosses as null.
//
// Interface methods take up to six arguments and may end with a reply
// closure taking up to three:
//   void echoWithReply(std::shared_ptr<QFString> text, std::function<void(Id)> reply);
//   registered as c.method<&Service::echoWithReply>("echo:withReply:").
// A protocol that declares no types for a method carries objects only
// (std::shared_ptr of a runtime class; reply parameters as runtime::Id).
// One that declares them (ProtocolBuilder's typed form, typedMethod below)
// also carries numbers and bools of exactly the declared widths and structs
// by value (typed_values.h); the exported object's method must then have
// exactly the declared types:
//   p.instanceMethod("setLevel:", Requirement::Required, proxy::typesOf<void(uint8_t)>());
//
// An interface is not locked: change its classes only while no call that
// uses it is in flight.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/runtime/runtime.h"

namespace platform::proxy {

using runtime::Class;
using runtime::Id;
using runtime::Sel;

inline constexpr size_t kMaxArguments = 6;
inline constexpr size_t kMaxReplyArguments = 3;

// The declared types of a method of the C++ function type F, for a protocol.
template <class F>
struct TypesOf;
template <class R, class... P>
struct TypesOf<R(P...)> {
    static std::string get() { return runtime::detail::extendedTypesOf<R, P...>(); }
};
template <class F>
std::string typesOf() {
    return TypesOf<F>::get();
}

class Interface {
  public:
    // Null when protocol is null.
    static std::shared_ptr<Interface> createWithProtocol(const runtime::Protocol *protocol);
    // Null when no protocol of that name is registered.
    static std::shared_ptr<Interface> createWithProtocolName(std::string_view name);

    explicit Interface(const runtime::Protocol *protocol) : protocol_(protocol) {}

    const runtime::Protocol *protocol() const { return protocol_; }
    // True when the protocol declares the instance method.
    bool declaresSelector(Sel sel) const;

    // The classes allowed for argument index of the selector (of its reply
    // closure when ofReply); replaces the defaults for that argument.
    void setClassesForSelectorArgumentIndexOfReply(std::vector<Class *> classes, Sel sel, size_t index,
                                                   bool ofReply);
    std::vector<Class *> classesForSelectorArgumentIndexOfReply(Sel sel, size_t index, bool ofReply) const;
    // The interface of an argument that is itself an object offered across
    // the connection (recorded for the argument; null when none is set).
    void setInterfaceForSelectorArgumentIndexOfReply(std::shared_ptr<Interface> interface, Sel sel, size_t index,
                                                     bool ofReply);
    std::shared_ptr<Interface> interfaceForSelectorArgumentIndexOfReply(Sel sel, size_t index, bool ofReply) const;

    // Property-list classes and QFError.
    static const std::vector<Class *> &defaultClasses();

    std::string description() const;

  private:
    const runtime::Protocol *protocol_;
    std::map<std::tuple<Sel, size_t, bool>, std::vector<Class *>> classes_;
    std::map<std::tuple<Sel, size_t, bool>, std::shared_ptr<Interface>> interfaces_;
};

}  // namespace platform::proxy
