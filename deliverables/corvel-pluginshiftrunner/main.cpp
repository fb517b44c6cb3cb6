// The migration plug-in runner: loads one ".migrator" bundle from the
// plug-in folder, makes its principal class, hands it the context and calls
// performMigration once, then answers on its descriptor 3 and exits. A
// crash of the plug-in ends the process, which the daemon sees as an error.

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/migration/data_class_migrator.h"
#include "platform/migration/migration_environment.h"
#include "platform/migration/runner.h"
#include "platform/paths/paths.h"

namespace {

using platform::Value;
namespace migration = platform::migration;

const platform::log::Handle &runnerLog() {
    static auto *h = new platform::log::Handle("com.ovrin.pluginshiftrunner", "runner");
    return *h;
}

bool writeAll(int fd, const platform::Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

int answer(bool success, const std::string &error = {}) {
    Value reply(Value::Dictionary{{"success", Value(success)}, {"pid", Value(int64_t(getpid()))}});
    if (!error.empty()) reply.set("error", Value(error));
    return writeAll(migration::kRunnerSocketFd, migration::encodeFrame(reply)) ? 0 : 1;
}

// Runs the bundle; false when performMigration answered NO (or the class
// cannot be made, which counts the same).
int run(const std::string &bundlePath, const Value::Dictionary &context) {
    platform::Error error;
    if (!migration::isTrustedPluginBundle(bundlePath, &error)) {
        runnerLog().error("Refusing %s: %s", bundlePath, error.localizedDescription());
        return answer(false, error.localizedDescription());
    }
    platform::bundle::setAllowedDirectories({platform::paths::resolve(migration::kPluginDirectory)});
    auto bundle = platform::bundle::Bundle::bundleWithPath(bundlePath, &error);
    if (!bundle || !bundle->loadAndReturnError(&error)) {
        runnerLog().error("Cannot load %s: %s", bundlePath, error.localizedDescription());
        return answer(false, "cannot load the bundle: " + error.localizedDescription());
    }
    platform::runtime::Class *cls = bundle->principalClass();
    auto object = cls ? cls->createInstance() : nullptr;
    if (!object || !object->objectClass()->isSubclassOfClass(migration::DataClassMigrator::runtimeClass())) {
        runnerLog().error("%s has no principal class that migrates", bundlePath);
        return answer(false);
    }
    auto migrator = std::static_pointer_cast<migration::DataClassMigrator>(object);
    migrator->setContext(context);
    const bool ok = migrator->performMigration();
    runnerLog().info("%s answered %s", bundlePath, ok ? "YES" : "NO");
    return answer(ok);
}

}  // namespace

int main(int argc, char **argv) {
    // Its request comes on descriptor 3, never in words: --help shows so,
    // anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("corvel-pluginshiftrunner").refuseArguments(argc, argv))
        return *status;
    signal(SIGPIPE, SIG_IGN);
    migration::FrameReader reader;
    Value request;
    uint8_t buffer[4096];
    for (;;) {
        auto status = reader.next(&request);
        if (status == migration::FrameReader::Status::Frame) break;
        if (status == migration::FrameReader::Status::Malformed) return 2;
        ssize_t n = ::read(migration::kRunnerSocketFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 2;
        reader.append(buffer, size_t(n));
    }
    const Value *path = request.get("bundlePath");
    const Value *context = request.get("context");
    if (!path || !path->asString()) return answer(false, "no bundle path");
    return run(*path->asString(),
               context && context->asDictionary() ? *context->asDictionary() : Value::Dictionary{});
}
