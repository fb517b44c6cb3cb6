/*
 * Feeds requests to the media library feature and turns its answers into plain structs that tests
 * can compare. A test's SetUp opens the store first and then makes the connection; deliver() takes
 * each request through its wire form to the handler for its ID on the main queue. The feature does
 * its work on a queue of its own, so a test has to drain() before it reads what was sent or
 * played. Library lists are read with offered(), other messages with topLevel() and, for groups
 * inside them, parseChildren().
 */
#pragma once
// A control session whose gates admit every message, on a fresh root with
// the real media library service in process, and readers of what the
// connection sent.

#include <gtest/gtest.h>

#include "accessory/features/media_app_helper.h"
#include "accessory/features/media_library.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "accessory/session/preferences.h"
#include "platform/log/log.h"
#include "platform/medialib/media_library.h"
#include "platform/medialib/tests/in_process_media_service.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory::media_testing {

using platform::Bytes;
using platform::Value;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;

// The process's helper sees the music app installed, the others not.
inline const bool kHelperSet = [] {
    // The call is made for its side effect while the program's globals are set up, before a test
    // runs. As an inline variable exists once per program, it happens once however many sources
    // include this header.
    MediaLibraryHelper::setInstalledApplicationTest(
        [](const std::string &bundleID) { return bundleID == kAcp2MusicAppBundleID; });
    return true;
}();

// String parameters end in a 0 byte on the wire, so "A" becomes 41 00.
inline Bytes text(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// The bytes of a group of empty children.
inline Bytes children(std::initializer_list<uint16_t> ids) {
    Bytes b;
    // Each child is a bare header: a length of 4 that counts the header itself, then the ID, high
    // byte first. children({1, 6}) gives 00 04 00 01 00 04 00 06.
    for (uint16_t id : ids) b.insert(b.end(), {0x00, 0x04, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    return b;
}

// One library of a MediaLibraryInformation: kind, name, UID.
struct Offered {
    int kind;
    std::string name, uid;
    bool operator==(const Offered &) const = default;
};

// GoogleTest finds this by the argument's namespace and uses it to print a list that does not
// match.
inline void PrintTo(const Offered &o, std::ostream *os) { *os << "{" << o.kind << ", \"" << o.name << "\", \"" << o.uid << "\"}"; }

// Gives one entry per top-level child, in message order. Both forms a group can take are read: a
// real group in a message built in this process, and raw bytes in a parsed one.
inline std::vector<Offered> offered(Acp2Message &m) {
    std::vector<Offered> out;
    for (const Acp2ParamChild &child : m.getParamArray()) {
        auto *group = std::get_if<std::shared_ptr<Acp2GroupParam>>(&child);
        // A kind of -1 in the result means the group had no child 2.
        Offered o{-1, "", ""};
        if (group && *group) {
            for (const Acp2ParamChild &c : (*group)->getParamArray()) {
                auto p = std::get<std::shared_ptr<Acp2Param>>(c);
                int err = 0;
                if (p->getGrpParamID() == 2) o.kind = p->getParamDataAsU8(&err);
                if (p->getGrpParamID() == 0) o.name = *p->getParamDataAsQFString(&err);
                if (p->getGrpParamID() == 1) o.uid = *p->getParamDataAsQFString(&err);
            }
        } else if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) {
            // Parsed from the wire, a group arrives as a parameter with raw bytes.
            uint16_t length = 0;
            int err = 0;
            const uint8_t *data = (*p)->getParamDataAsRaw(&length, &err);
            // The group serves only to parse the bytes; its ID of 0 is never read.
            auto g = Acp2GroupParam::createWithGroupIDLen(0, length);
            uint16_t used = 0;
            EXPECT_EQ(g->parseGroupParams(data, length, length, &used), 0);
            for (const Acp2ParamChild &c : g->getParamArray()) {
                auto cp = std::get<std::shared_ptr<Acp2Param>>(c);
                if (cp->getGrpParamID() == 2) o.kind = cp->getParamDataAsU8(&err);
                if (cp->getGrpParamID() == 0) o.name = *cp->getParamDataAsQFString(&err);
                if (cp->getGrpParamID() == 1) o.uid = *cp->getParamDataAsQFString(&err);
            }
        }
        out.push_back(o);
    }
    return out;
}

// On a root whose device runs version 4.2, with the media service up: a
// store that posts no notifications, as the tests tell the feature of each
// change themselves, once.
inline void openMediaStore(const corvel::testing::TempRoot &root,
                           const platform::medialib::testing::InProcessMediaService &media,
                           std::unique_ptr<platform::medialib::Store> &control) {
    // This version is the "4.2" at the end of deviceUID() and radioUID(), so they change together.
    // The facts are on disk before the store is opened.
    Value facts = Value::dictionary();
    facts.set("ProductVersion", "4.2");
    ASSERT_TRUE(platform::paths::makeDirectories(root.resolve("/etc/corvel")));
    ASSERT_TRUE(platform::plist::writeFileAtomically(root.resolve("/etc/corvel/device-facts.plist"), facts,
                                                     platform::plist::Format::Binary));
    Acp2SynchronizePreferences(kAcp2LinkPreferencesDomain);
    ASSERT_TRUE(media.running());
    // Handed back through a reference because the ASSERT macros need a function that returns void.
    control = platform::medialib::Store::open();
    ASSERT_TRUE(control);
    control->setPostsNotifications(false);
}

class MediaLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT in a helper leaves only the helper. The wrapper makes SetUp stop as
        // well, before control_ is used while null.
        ASSERT_NO_FATAL_FAILURE(openMediaStore(root_, media_, control_));
        device_ = *control_->deviceLibrary();
        // makePort() is virtual so that a derived fixture can connect over another port; the call
        // works because SetUp runs after construction.
        connection_ = TestIdentityConnection::create(makePort(), 2, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(5);
    }
    void TearDown() override { connection_->tearDown(); }
    virtual std::shared_ptr<TestIdentityPort> makePort() { return std::make_shared<TestIdentityPort>(); }

    // Writes the message out and parses it again, so that the handler sees what an accessory would
    // send, with groups as raw bytes. An empty Bytes makes a parameter without data. Returns the
    // handler's status, which tells nothing yet of work left on the feature's queue.
    int deliver(uint16_t id, std::initializer_list<std::pair<uint16_t, Bytes>> params = {}) {
        auto m = Acp2Message::createMsgWithID(id);
        for (const auto &[pid, data] : params) {
            if (data.empty())
                m->createParamWithID(pid);
            else
                m->createParamWithIDAndDataRaw(pid, data.data(), static_cast<uint16_t>(data.size()));
        }
        Bytes wire(m->getRawMsgLength());
        m->generateRawMsgBuffer(wire.data());
        auto parsed = std::make_shared<Acp2Message>();
        uint16_t used = 0;
        EXPECT_EQ(parsed->parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used), 0);
        auto handler = connection_->ControlSession()->getMsgHandlerForID(id);
        EXPECT_NE(handler, nullptr);
        int status = -1;
        connection_->onMainQueue([&] { status = handler(parsed.get(), connection_->ControlSession().get()); });
        return status;
    }
    std::shared_ptr<Acp2MediaLibrary> feature() { return connection_->MediaLibrary(); }
    void drain() {
        // An empty block waits behind the work already queued. The second round covers blocks
        // which that work queued in turn; anything queued later than that is not waited for.
        for (int i = 0; i < 2; ++i) feature()->libraryInfoUpdateQ()->sync([] {});
    }
    // All library lists sent since the connection was made, oldest first, not only the latest.
    std::vector<std::vector<Offered>> lists() {
        drain();
        std::vector<std::vector<Offered>> out;
        for (auto &m : connection_->sent())
            if (m->getMsgID() == kAcp2MsgMediaLibraryInformation) out.push_back(offered(*m));
        return out;
    }
    std::string deviceUID() const { return device_.uniqueIdentifier + "-MNNN-4.2"; }
    std::string radioUID() const { return device_.uniqueIdentifier + "-4D52444C-4.2"; }

    // Order matters: media_ is built from root_, so it must come after it, and members are
    // destroyed in reverse, which ends the service before its root goes.
    corvel::testing::TempRoot root_;
    platform::medialib::testing::InProcessMediaService media_{root_};
    platform::log::MemorySink log_;
    std::unique_ptr<platform::medialib::Store> control_;
    platform::medialib::Library device_;
    std::shared_ptr<TestIdentityConnection> connection_;
};

// One parameter as it came off the wire: a group's data holds its children.
struct Param {
    uint16_t id = 0;
    Bytes data;
    // Reads big-endian data of up to eight bytes: 01 00 gives 256. No data gives 0, the same as a
    // sent 0.
    uint64_t number() const {
        uint64_t v = 0;
        for (uint8_t b : data) v = v << 8 | b;
        return v;
    }
    // Drops one closing 0 byte if there is one. The empty() test comes first because back() on
    // empty data is undefined.
    std::string string() const { return std::string(data.begin(), data.end() - (data.empty() || data.back() ? 0 : 1)); }
};

// Splits a group's bytes into its direct children; nested groups stay as data. For 00 06 00 01 00
// 07 the length 6 includes the four header bytes, so child 1 holds 00 07 and the next starts at 6.
inline std::vector<Param> parseChildren(const Bytes &data) {
    std::vector<Param> out;
    size_t at = 0;
    while (at + 4 <= data.size()) {
        const size_t length = size_t{data[at]} << 8 | data[at + 1];
        // A length under 4 could not cover its own header, and 0 would loop forever. Parsing stops
        // there, or at a child that runs past the end, and keeps what it has.
        if (length < 4 || at + length > data.size()) break;
        out.push_back({static_cast<uint16_t>(data[at + 2] << 8 | data[at + 3]),
                       Bytes(data.begin() + static_cast<long>(at + 4), data.begin() + static_cast<long>(at + length))});
        at += length;
    }
    return out;
}

inline std::vector<Param> topLevel(Acp2Message &m) {
    std::vector<Param> out;
    for (const Acp2ParamChild &child : m.getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        Param param{(*p)->getGrpParamID(), {}};
        // A parameter without data is listed with empty data and is not asked for its bytes.
        if ((*p)->getParamType() != Acp2ParamType::None) {
            uint16_t length = 0;
            int err = 0;
            const uint8_t *data = (*p)->getParamDataAsRaw(&length, &err);
            if (data) param.data.assign(data, data + length);
        }
        out.push_back(std::move(param));
    }
    return out;
}

inline std::vector<uint16_t> ids(const std::vector<Param> &params) {
    std::vector<uint16_t> out;
    for (const Param &p : params) out.push_back(p.id);
    return out;
}

// Returns the first match, or null if there is none. The pointer leads into params, so it must not
// outlive that vector.
inline const Param *find(const std::vector<Param> &params, uint16_t id) {
    for (const Param &p : params)
        if (p.id == id) return &p;
    return nullptr;
}

}  // namespace accessory::media_testing
