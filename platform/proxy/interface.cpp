/*
 * Wraps a runtime protocol with what is recorded about its arguments: which classes may be decoded
 * for one, and which interface belongs to it. Both tables are keyed by selector, argument index
 * and whether the index counts the method's own arguments or those of its reply closure. A lookup
 * without an entry falls back, to the default classes or to null.
 */
#include "platform/proxy/interface.h"

#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/base/format.h"

namespace platform::proxy {

std::shared_ptr<Interface> Interface::createWithProtocol(const runtime::Protocol *protocol) {
    return protocol ? std::make_shared<Interface>(protocol) : nullptr;
}

std::shared_ptr<Interface> Interface::createWithProtocolName(std::string_view name) {
    return createWithProtocol(runtime::protocolFromString(name));
}

bool Interface::declaresSelector(Sel sel) const {
    return sel && protocol_->methodDescription(sel, true) != nullptr;
}

void Interface::setClassesForSelectorArgumentIndexOfReply(std::vector<Class *> classes, Sel sel, size_t index,
                                                          bool ofReply) {
    // A second call for the same key replaces the earlier list. An empty list is kept as an entry,
    // so it does not bring the defaults back.
    classes_[{sel, index, ofReply}] = std::move(classes);
}

std::vector<Class *> Interface::classesForSelectorArgumentIndexOfReply(Sel sel, size_t index,
                                                                       bool ofReply) const {
    auto it = classes_.find({sel, index, ofReply});
    // Returned by value, so the caller's list survives a later replacement of the entry.
    return it != classes_.end() ? it->second : defaultClasses();
}

void Interface::setInterfaceForSelectorArgumentIndexOfReply(std::shared_ptr<Interface> interface, Sel sel,
                                                            size_t index, bool ofReply) {
    interfaces_[{sel, index, ofReply}] = std::move(interface);
}

std::shared_ptr<Interface> Interface::interfaceForSelectorArgumentIndexOfReply(Sel sel, size_t index,
                                                                           bool ofReply) const {
    auto it = interfaces_.find({sel, index, ofReply});
    return it != interfaces_.end() ? it->second : nullptr;
}

const std::vector<Class *> &Interface::defaultClasses() {
    // Never destroyed: a connection's worker may still decode while the process exits.
    static const auto *classes = [] {
        auto *c = new std::vector<Class *>(archive::propertyListClasses());
        c->push_back(archive::QFError::runtimeClass());
        return c;
    }();
    return *classes;
}

std::string Interface::description() const { return format("<interface %s>", protocol_->name()); }

}  // namespace platform::proxy
