#include "software/extensions/ex_protocol_spec.h"

#include <charconv>
#include <vector>

#include "platform/base/format.h"
#include "platform/runtime/protocol_registration.h"
#include "software/extensions/ex_error.h"
#include "software/extensions/ex_log.h"

namespace software {

using platform::Value;
namespace runtime = platform::runtime;

namespace {

constexpr int64_t kEXErrorDeclaration = 6;

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

const runtime::Protocol *EXProtocolResolve(const std::string &name, platform::Error *error) {
    if (const runtime::Protocol *protocol = runtime::protocolFromString(name)) return protocol;
    const std::string text = platform::format(
        "unable to locate protocol \"%@\" - check that it is defined and not inadvertently optimized away", name);
    EXLogOps().notice("%@", text);
    platform::setError(error, EXMakeError(kEXErrorConfiguration, text));
    return nullptr;
}

const runtime::Protocol *EXCompoundProtocol(const Value &declaration, platform::Error *error) {
    if (const std::string *name = declaration.asString()) return EXProtocolResolve(*name, error);
    const Value::Array *names = declaration.asArray();
    if (!names) return nullptr;
    std::string compound = kEXCompoundProtocolPrefix;
    std::vector<std::string> adopted;
    for (const Value &element : *names) {
        const std::string name = element.asString() ? *element.asString() : element.description();
        compound += "__" + name;
        adopted.push_back(name);
    }
    if (const runtime::Protocol *existing = runtime::protocolFromString(compound)) return existing;
    for (const std::string &name : adopted)
        if (!EXProtocolResolve(name, error)) return nullptr;
    if (const runtime::Protocol *made = runtime::registerProtocolNamed(compound, adopted)) return made;
    // Another caller made it meanwhile.
    if (const runtime::Protocol *existing = runtime::protocolFromString(compound)) return existing;
    platform::setError(error, EXMakeError(kEXErrorConfiguration, "unable to create compound protocol"));
    return nullptr;
}

std::optional<platform::Error> EXInterfaceApplySpec(platform::proxy::Interface &interface, runtime::Sel selector,
                                                    const std::string &declaration) {
    for (const std::string &entry : split(declaration, ',')) {
        const std::vector<std::string> parts = split(entry, ':');
        if (parts.size() != 3) return EXMakeError(kEXErrorDeclaration, declaration);
        if (parts[0] != "request" && parts[0] != "reply") return EXMakeError(kEXErrorDeclaration, parts[0]);
        const bool ofReply = parts[0] == "reply";
        // The index as an integer: its leading digits, 0 without any.
        size_t index = 0;
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), index);
        const std::string &target = parts[2];
        if (!target.empty() && target.front() == '{') {
            if (target.size() < 2 || target.back() != '}') return EXMakeError(kEXErrorDeclaration, target);
            std::vector<runtime::Class *> classes;
            for (const std::string &name : split(target.substr(1, target.size() - 2), '+')) {
                runtime::Class *cls = runtime::classFromString(name);
                if (!cls) return EXMakeError(kEXErrorDeclaration, name);
                classes.push_back(cls);
            }
            interface.setClassesForSelectorArgumentIndexOfReply(std::move(classes), selector, index, ofReply);
        } else {
            const runtime::Protocol *protocol = EXProtocolResolve(target);
            if (!protocol) return EXMakeError(kEXErrorDeclaration, target);
            interface.setInterfaceForSelectorArgumentIndexOfReply(platform::proxy::Interface::createWithProtocol(protocol),
                                                                  selector, index, ofReply);
        }
    }
    return std::nullopt;
}

}  // namespace software
