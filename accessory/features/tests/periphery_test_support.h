#pragma once
// What the periphery features' tests share: test messages, running a table
// handler as a received message, and transport components.

#include <memory>

#include "accessory/identity/identification_components.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/message.h"
#include "accessory/session/msg_handler_table.h"
#include "accessory/session/param.h"

namespace accessory::testing {

struct P {
    uint16_t id;
    platform::Bytes data = {};
};

inline std::shared_ptr<Acp2Message> msg(uint16_t id, std::initializer_list<P> params = {}) {
    auto m = Acp2Message::createMsgWithID(id);
    for (const P &p : params) {
        if (p.data.empty())
            m->createParamWithID(p.id);
        else
            m->createParamWithIDAndDataRaw(p.id, p.data.data(), static_cast<uint16_t>(p.data.size()));
    }
    return m;
}

inline platform::Bytes text(const std::string &s) {
    platform::Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Runs the table's handler for the message, after a trip through the wire,
// on the connection's main queue.
inline int deliver(TestIdentityConnection &connection, const std::shared_ptr<Acp2Message> &m) {
    auto handler = connection.ControlSession()->getMsgHandlerForID(m->getMsgID());
    if (!handler) return -1000;
    platform::Bytes wire(m->getRawMsgLength());
    m->generateRawMsgBuffer(wire.data());
    auto parsed = std::make_shared<Acp2Message>();
    uint16_t used = 0;
    if (parsed->parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used) != 0) return -1001;
    int status = 0;
    connection.onMainQueue([&] { status = handler(parsed.get(), connection.ControlSession().get()); });
    return status;
}

// A transport component as identification would have read it.
inline std::shared_ptr<Acp2TransportComponent> transportComponent(int type, uint16_t id, platform::Bytes mac = {}) {
    auto c = std::make_shared<Acp2TransportComponent>(type);
    auto feed = [&](const std::shared_ptr<Acp2Param> &p) {
        c->processSubParam(*p);
        c->incrementParamCount(p->getGrpParamID());
    };
    feed(Acp2Param::createParamWithIDAndDataU16(0, id));
    feed(Acp2Param::createParamWithIDAndQFString(1, "component"));
    if (!mac.empty()) feed(Acp2Param::createParamWithIDAndQFData(3, mac));
    return c;
}

}  // namespace accessory::testing
