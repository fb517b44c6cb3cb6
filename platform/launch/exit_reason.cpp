#include "platform/launch/exit_reason.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::launch {

namespace {

std::string reasonPath(pid_t pid) {
    return paths::runtimeDir() + "/" + kExitReasonsFolder + "/" + std::to_string(pid) + ".plist";
}

}  // namespace

void exitWithReason(uint32_t reasonNamespace, uint64_t code, const std::string &text) {
    const std::string path = reasonPath(::getpid());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    ::umask(077);
    Value reason(Value::Dictionary{{"Namespace", Value(uint64_t{reasonNamespace})},
                                   {"Code", Value(code)},
                                   {"Text", Value(text)}});
    plist::writeFileAtomically(path, reason, plist::Format::Xml);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
}

std::optional<ExitReason> takeExitReason(pid_t pid) {
    const std::string path = reasonPath(pid);
    auto reason = plist::readFile(path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (!reason || !reason->isDictionary()) return std::nullopt;
    const Value *ns = reason->get("Namespace");
    const Value *code = reason->get("Code");
    const Value *text = reason->get("Text");
    // A property list may read a number back signed.
    auto number = [](const Value *v) -> uint64_t {
        if (v && v->isUInt()) return v->uintValue();
        if (v && v->isInt()) return static_cast<uint64_t>(v->intValue());
        return 0;
    };
    ExitReason r;
    r.reasonNamespace = static_cast<uint32_t>(std::min<uint64_t>(number(ns), UINT32_MAX));
    r.code = number(code);
    if (text && text->isString()) r.text = text->stringValue();
    return r;
}

}  // namespace platform::launch
