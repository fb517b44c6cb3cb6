/*
 * Puts the relay together and reports on it. Starting creates a server, gives it a factory that
 * wraps each connection in a client, and only then starts it; the dump walks those clients and
 * logs their state.
 */
#include "system/services/globalnoticed/globalnoticed.h"

#include "platform/log/log.h"
#include "system/services/globalnoticed/client_of_local_note_server.h"

namespace sys {
namespace {

const platform::log::Handle &mainLogger() {
    static const auto *h = new platform::log::Handle("com.ovrin.globalnoticed", "main");  // lives through exit
    return *h;
}

}  // namespace

std::shared_ptr<_QFDNNBXServer> startGlobalNoticeServer(const std::string &serviceName) {
    auto server = _QFDNNBXServer::create();
    server->setServiceName(serviceName);
    // The factory is stored in the server, so a strong pointer here would keep the server alive
    // through itself.
    std::weak_ptr<_QFDNNBXServer> weak = server;
    server->setMakeNewClient([weak](std::shared_ptr<platform::ipc::Connection> connection) {
        return ClientOfLocalNoteServer::createWithClientConnection(std::move(connection), weak);
    });
    server->addInvalidationHandler(
        [serviceName] { mainLogger().notice("LocalNoteServer '%s' became invalid", serviceName); });
    server->setPrivileged(true);
    // Started last, so that the service name, the factory and the handler are in place before
    // connections arrive.
    server->start();
    return server;
}

void writeDiagnosticDump(const _QFDNNBXServer &server) {
    static const auto *dump = new platform::log::Handle("com.ovrin.globalnoticed.agent", "debug-info");  // lives through exit
    for (const auto &client : server.allClients()) {
        // Lines are collected on the client's queue and logged after it is released, which keeps
        // logging off that queue.
        std::vector<std::string> lines;
        // The registrar is the client's queue's alone.
        client->dispatchQueue()->sync([&] { lines = client->dumpLines(); });
        for (const std::string &line : lines) dump->debug("%s", line);
    }
}

}  // namespace sys
