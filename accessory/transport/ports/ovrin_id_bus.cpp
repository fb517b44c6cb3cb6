/*
 * Decides whether an attached accessory gets power and features, by keeping a tree of ports per
 * connector and running an authentication dialogue with each coprocessor that appears. Service
 * notifications reach the root port, which starts a dialogue on a background queue; the result
 * returns on the main queue, is matched to a port and becomes a pass or a fail. The timer and the
 * link can decide a port too, and the first decision stands until a detach or the coprocessor's
 * end clears it. Ports of one tree share a static data record whose treeLock guards them; methods
 * take it again while holding it, so it has to be recursive. Where the port-list lock is also
 * needed, it is taken before the tree lock.
 */
#include "accessory/transport/ports/ovrin_id_bus.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "accessory/transport/ports/auth_cert_cache.h"
#include "accessory/transport/ports/coprocessor.h"
#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_logging.h"
#include "platform/accauth/coprocessor_checks.h"
#include "platform/devicefacts/device_facts.h"

namespace accessory {

namespace dr = platform::devreg;
namespace accauth = platform::accauth;
using platform::dispatch::Queue;
using platform::dispatch::TimerSource;

namespace {

// A root's coprocessor field before any coprocessor authenticated it.
constexpr dr::io_service_t kRootNoAuthCP = 0xFFFFFFFF;

// Neither value is a reference, so neither may be passed to a release.
bool isRealAuthCP(dr::io_service_t service) { return service != dr::IO_OBJECT_NULL && service != kRootNoAuthCP; }

// A record without a queue of its own uses the process main queue; timer, notification and result
// callbacks all go through here, so they land on the same queue.
std::shared_ptr<Queue> mainQueueOf(const AcpOIDBStaticData *data) {
    return data->mainQueue ? data->mainQueue : Queue::main();
}

// The preference switches count only on an internal build without the
// signing fuse.
AuthSwitches readSwitchesIfAllowed() {
    // Each missing answer counts as the stricter one: no answer for the build means not internal,
    // no answer for the fuse means fused. Either one alone yields default switches.
    const bool internal = platform::devicefacts::boolAnswer("InternalBuild").value_or(false);
    const bool fused = platform::devicefacts::boolAnswer("SigningFuse").value_or(true);
    return internal && !fused ? AuthReadSwitches() : AuthSwitches{};
}

}  // namespace

// Fits certificate bytes of any length into the fixed array: a longer value is cut off, a shorter
// one leaves the remaining bytes zero, and no value gives all zeros.
AcpAuthCertCapsInt AcpAuthCertCapsFromBytes(const std::optional<platform::Bytes> &bytes) {
    AcpAuthCertCapsInt caps{};
    if (bytes) std::copy_n(bytes->begin(), std::min(bytes->size(), caps.size()), caps.begin());
    return caps;
}

// Two different handles can name one service, so unequal numbers are compared as objects as well.
// A null first argument matches nothing, not even another null, so a port without a service is
// never found by accident.
bool CAcpPortOvrinIDBus::sameService(dr::io_service_t a, dr::io_service_t b) {
    return a != dr::IO_OBJECT_NULL && (a == b || dr::IOObjectIsEqualTo(a, b));
}

// The lock is taken before construction because the constructor reads and may set the record's
// root. Returns null without a host or a record; otherwise the caller owns the port.
CAcpPortOvrinIDBus *CAcpPortOvrinIDBus::CreateOvrinIDBusPort(std::shared_ptr<OvrinIDBusHost> host,
                                                             AcpOIDBStaticData *staticData) {
    if (!host || !staticData) return nullptr;
    std::lock_guard lock(staticData->treeLock);
    return new CAcpPortOvrinIDBus(std::move(host), staticData);
}

// Takes ports that came from CreateOvrinIDBusPort. A downstream port is owned by its parent's list
// and leaves through RemoveDownstreamPort instead.
void CAcpPortOvrinIDBus::DeleteOvrinIDBusPort(CAcpPortOvrinIDBus *port) { delete port; }

CAcpPortOvrinIDBus::CAcpPortOvrinIDBus(std::shared_ptr<OvrinIDBusHost> host, AcpOIDBStaticData *staticData)
    : AcpTransport(0, 0), m_pStaticData(staticData), host_(std::move(host)) {
    // The first port made on a record without a root becomes its root; ports made while that root
    // stands are ordinary ones and skip the shared setup below.
    m_bIsRoot = !staticData->root || staticData->root == this;
    if (m_bIsRoot) {
        staticData->root = this;
        if (!staticData->authQueue) staticData->authQueue = Queue::createConcurrent(kOIDBAuthQueueLabel);
        staticData->authTimeout = isCON() ? kOIDBAuthTimeoutCON : kOIDBAuthTimeoutQ31;
        staticData->switches = readSwitchesIfAllowed();
        AuthCertCacheRetain();
        InitializeAttachedOIDBAccessoriesCache();
        // Differs from the null of a downstream port, so searches for a port without a coprocessor
        // pass over the root.
        m_authCPService = kRootNoAuthCP;
    }
    std::weak_ptr<bool> alive = alive_;
    AcpOIDBStaticData *data = staticData;
    // The callback locks the tree before it looks at the alive flag, and the destructor clears
    // that flag under the same lock. A timer that fires during teardown therefore finds the flag
    // false and leaves the port alone. The record is captured by plain pointer and must outlive
    // the timer.
    m_authTimer = TimerSource::create(mainQueueOf(staticData), [this, alive, data] {
        std::lock_guard lock(data->treeLock);
        auto a = alive.lock();
        if (a && *a) AuthTimeout();
    });
    // Resumed once here; arming and disarming afterwards only move the deadline.
    m_authTimer->resume();
}

// Teardown order matters: the port leaves the outside lists first, then drops its alive flag so
// queued callbacks turn away, then destroys its children while the record still names the root.
// The service references taken on attach go last, and a root finally gives up what it set up for
// the whole tree.
CAcpPortOvrinIDBus::~CAcpPortOvrinIDBus() {
    // Off the port list before the tree lock: the server asks the tree
    // while it holds the list's lock.
    leavePortList();
    if (m_transportConnection) NotifyTransportLeft(this);
    std::lock_guard lock(m_pStaticData->treeLock);
    CloseDataTransport();
    *alive_ = false;
    // Disarms the timer, so it has to come before the timer is cancelled.
    HandleIOAccPortDetach();
    DeleteDownstreamPorts();
    m_authTimer->cancel();
    releaseAuthCP();
    if (m_ioInterestNotification) dr::IOObjectRelease(m_ioInterestNotification);
    if (m_ioService) dr::IOObjectRelease(m_ioService);
    if (m_ioServiceUpstream) dr::IOObjectRelease(m_ioServiceUpstream);
    if (m_bIsRoot) {
        DisableAuthCPServiceNotifications();
        if (m_pStaticData->root == this) m_pStaticData->root = nullptr;
        AuthCertCacheRelease();
    }
}

bool CAcpPortOvrinIDBus::HasQ31To30PinAdapter() {
    std::lock_guard lock(m_pStaticData->treeLock);
    return findIn([](const CAcpPortOvrinIDBus &p) { return p.m_bIsQ31To30PinAdapter; }, 0) != nullptr;
}

// Depth-first search, a port before its children and the children in list order. The flags shape
// only this first level, since the recursion passes 0: with kFindSkipStart the start is left out
// but whole subtrees are still searched, and with kFindChildrenOnly nothing below the direct
// children is looked at. The caller holds the tree lock.
CAcpPortOvrinIDBus *CAcpPortOvrinIDBus::findIn(const Predicate &predicate, unsigned flags) {
    if (!predicate) return nullptr;
    if (!(flags & kFindSkipStart) && predicate(*this)) return this;
    for (auto &child : m_downstreamPorts) {
        if (flags & kFindChildrenOnly) {
            if (predicate(*child)) return child.get();
        } else if (auto *found = child->findIn(predicate, 0)) {
            return found;
        }
    }
    return nullptr;
}

// The lock covers the search only. A caller that goes on to use the returned port must hold the
// tree lock itself, or the port may be removed in between.
CAcpPortOvrinIDBus *CAcpPortOvrinIDBus::FindPortInTree(const Predicate &predicate, unsigned flags) {
    std::lock_guard lock(m_pStaticData->treeLock);
    return findIn(predicate, flags);
}

CAcpPortOvrinIDBus *CAcpPortOvrinIDBus::FindPortByService(dr::io_service_t service) {
    if (!service) return nullptr;
    return FindPortInTree([service](const CAcpPortOvrinIDBus &p) { return sameService(p.m_ioService, service); });
}

// Also rejects null up front, as most ports may hold none and a null coprocessor identifies no
// port.
CAcpPortOvrinIDBus *CAcpPortOvrinIDBus::FindPortByAuthCP(dr::io_service_t coprocessor) {
    if (!coprocessor) return nullptr;
    return FindPortInTree(
        [coprocessor](const CAcpPortOvrinIDBus &p) { return sameService(p.m_authCPService, coprocessor); });
}

// Compares addresses and never reads through the argument, so a pointer to a port already
// destroyed may be asked about.
bool CAcpPortOvrinIDBus::ContainsPort(const CAcpPortOvrinIDBus *port) {
    return FindPortInTree([port](const CAcpPortOvrinIDBus &p) { return &p == port; }) != nullptr;
}

size_t CAcpPortOvrinIDBus::DownstreamPortCount() {
    std::lock_guard lock(m_pStaticData->treeLock);
    return m_downstreamPorts.size();
}

// Builds the child, attaches its service and links it to this port's service. The tree owns the
// child; the returned pointer is borrowed and ends with its removal.
CAcpPortOvrinIDBus *CAcpPortOvrinIDBus::AddDownstreamPort(dr::io_service_t service, int32_t primaryPortID) {
    std::lock_guard lock(m_pStaticData->treeLock);
    std::unique_ptr<CAcpPortOvrinIDBus> port(new CAcpPortOvrinIDBus(host_, m_pStaticData));
    port->HandleIOAccPortAttach(service, primaryPortID);
    if (m_ioService) {
        // The child keeps its own reference to the upstream service and releases it in its
        // destructor, whatever this port does with its own in the meantime.
        dr::IOObjectRetain(m_ioService);
        port->m_ioServiceUpstream = m_ioService;
    }
    m_downstreamPorts.push_back(std::move(port));
    return m_downstreamPorts.back().get();
}

// Looks in the direct children first, then in each subtree. A port that is nowhere below this one
// changes nothing.
void CAcpPortOvrinIDBus::RemoveDownstreamPort(CAcpPortOvrinIDBus *port) {
    std::lock_guard lock(m_pStaticData->treeLock);
    auto &list = m_downstreamPorts;
    auto it = std::find_if(list.begin(), list.end(), [port](const auto &p) { return p.get() == port; });
    if (it != list.end()) {
        // Out of the list before it is destroyed, so its teardown walks no
        // list that still names it.
        std::unique_ptr<CAcpPortOvrinIDBus> doomed = std::move(*it);
        list.erase(it);
        return;
    }
    for (auto &child : list) child->RemoveDownstreamPort(port);
}

void CAcpPortOvrinIDBus::DeleteDownstreamPorts() {
    std::lock_guard lock(m_pStaticData->treeLock);
    // The children move to a local list first, so their destructors run while m_downstreamPorts is
    // already empty.
    std::vector<std::unique_ptr<CAcpPortOvrinIDBus>> doomed;
    doomed.swap(m_downstreamPorts);
    doomed.clear();
}

void CAcpPortOvrinIDBus::HandleIOAccPortAttach(dr::io_service_t service, int32_t portID) {
    std::lock_guard lock(m_pStaticData->treeLock);
    // Retain before release: attaching the service already held would otherwise drop what may be
    // its last reference before taking the new one.
    if (service) dr::IOObjectRetain(service);
    if (m_ioService) dr::IOObjectRelease(m_ioService);
    m_ioService = service;
    m_ioAccMgrPrimaryPortID = portID;
}

// Forgets the accessory but keeps the port and its service, ready for the next attach. The state
// goes back to undecided, so a new decision can be made.
void CAcpPortOvrinIDBus::HandleIOAccPortDetach() {
    std::lock_guard lock(m_pStaticData->treeLock);
    disarmAuthTimer();
    if (m_pAccNotification) host_->tearDownAlert(&m_pAccNotification);
    m_authState = acp9PinAuthStateNone;
    m_authCertCaps = {};
    // A dialogue still running carries the old number; on the CON connector AuthProcessFinish sees
    // the difference and discards its result.
    ++m_oidbAttachUID;
    m_certSerial.reset();
    m_accOIDBModelNumber.reset();
    m_bAttachLogged = false;
    m_bIsAccAttached = false;
}

void CAcpPortOvrinIDBus::AccessoryAttached() {
    std::lock_guard lock(m_pStaticData->treeLock);
    m_bIsAccAttached = true;
    // A repeated attach does not extend a running time-out, so the deadline counts from the first
    // one.
    if (!m_bAuthTimerRunning) armAuthTimer();
}

void CAcpPortOvrinIDBus::armAuthTimer() {
    m_bAuthTimerRunning = true;
    m_authTimer->schedule(m_pStaticData->authTimeout);
}

// Moves the deadline about a hundred years away instead of cancelling, because a cancelled timer
// could not be armed again for the next accessory.
void CAcpPortOvrinIDBus::disarmAuthTimer() {
    m_bAuthTimerRunning = false;
    m_authTimer->schedule(std::chrono::hours(24 * 365 * 100));
}

// Puts back the empty value that fits the port, the root's marker or null, so the searches by
// coprocessor keep telling the two apart.
void CAcpPortOvrinIDBus::releaseAuthCP() {
    if (isRealAuthCP(m_authCPService)) dr::IOObjectRelease(m_authCPService);
    m_authCPService = m_bIsRoot ? kRootNoAuthCP : dr::IO_OBJECT_NULL;
}

// Starts on the root, whichever port it is called on, then hands over to two queues: the dialogue
// runs on the concurrent one without the tree lock, so a slow coprocessor blocks nobody, and the
// result is applied on the main one.
void CAcpPortOvrinIDBus::AuthProcessStart(dr::io_service_t coprocessor) {
    std::lock_guard lock(m_pStaticData->treeLock);
    CAcpPortOvrinIDBus *r = root();
    if (!r) return;
    r->AccessoryAttached();
    if (r->m_pAccNotification) host_->tearDownAlert(&r->m_pAccNotification);
    // Copied before the dialogue starts; it is compared with the root's number when the result
    // arrives, to notice a detach in between.
    const uint8_t attachUID = r->m_oidbAttachUID;
    const AuthSwitches switches = m_pStaticData->switches;
    // Keeps the coprocessor alive across both queues; the release at the end of the main-queue
    // block balances it.
    dr::IOObjectRetain(coprocessor);
    std::weak_ptr<bool> alive = r->alive_;
    auto host = host_;
    AcpOIDBStaticData *data = m_pStaticData;
    auto mainQueue = mainQueueOf(data);
    data->authQueue->async([=] {
        AuthProcessResult result = host->runAuthDialogue(coprocessor, switches);
        mainQueue->async([=] {
            {
                std::unique_lock treeLock(data->treeLock);
                auto a = alive.lock();
                if (a && *a && data->root) {
                    CAcpPortOvrinIDBus *rootPort = data->root;
                    // AuthProcessFinish may take the port-list lock, which comes before the tree
                    // lock, so the tree lock cannot be held across this call.
                    treeLock.unlock();
                    rootPort->AuthProcessFinish(coprocessor, result, attachUID);
                    treeLock.lock();
                    // The tree was unlocked during the call, so the flag and the root have to be
                    // read anew.
                    a = alive.lock();
                    // The accessory left while the dialogue ran. The result may just have been
                    // written to an empty port, and a second detach clears it before the next
                    // accessory arrives.
                    if (a && *a && data->root && !data->root->m_bIsAccAttached) data->root->HandleIOAccPortDetach();
                }
            }
            // The result carries a reference to its upstream service, which is dropped here
            // whether or not it was applied. The placeholder is no reference.
            if (result.upstream && result.upstream != kAuthUpstreamPlaceholder) dr::IOObjectRelease(result.upstream);
            dr::IOObjectRelease(coprocessor);
        });
    });
}

// Applies a dialogue's result to two ports: P, which is decided, and T, which takes the
// coprocessor and the power. They can be the same port. The decision is made under the tree lock;
// the lockout of wired ports follows after it is released.
void CAcpPortOvrinIDBus::AuthProcessFinish(dr::io_service_t coprocessor, const AuthProcessResult &result,
                                           uint8_t attachUID) {
    bool lockoutWiredTypes = false;
    {
        std::lock_guard lock(m_pStaticData->treeLock);
        CAcpPortOvrinIDBus *r = root();
        if (!r) return;
        CAcpPortOvrinIDBus *P = r->FindPortByService(result.upstream);
        if (!P) P = r;
        // T is the port already holding this coprocessor, else the first direct child of P without
        // one, else P. For a root with no children, a first dialogue ends with both P and T as the
        // root; with one child that holds no coprocessor, T is that child.
        CAcpPortOvrinIDBus *T = r->FindPortByAuthCP(coprocessor);
        if (!T) T = P->findIn([](const CAcpPortOvrinIDBus &p) { return p.m_authCPService == dr::IO_OBJECT_NULL; },
                              kFindSkipStart | kFindChildrenOnly);
        if (!T) T = P;

        // A cancelled result leaves P undecided rather than failed, with no alert and no lockout.
        // It applies when the accessory changed on the CON connector, or when the service failed
        // after P's timer had already stopped.
        if ((isCON() && r->m_oidbAttachUID != attachUID) || (result.serviceFailed && !P->m_bAuthTimerRunning)) {
            P->disarmAuthTimer();
            P->m_authState = acp9PinAuthStateNone;
            P->m_authCertCaps = {};
            ACPTSyslogAtLevel(1, "%s cancelled: attach %u, now %u\n", __func__, unsigned(attachUID),
                              unsigned(r->m_oidbAttachUID));
            return;
        }

        if (!result.passed) {
            ACPTSyslogError("%s Auth fail; lock out primary port ID:%02X\n", __func__,
                            unsigned(T->m_ioAccMgrPrimaryPortID));
            // Wired ports are locked out only when the root itself failed with major version 2 or
            // 3; a failing child does not cause it.
            lockoutWiredTypes = (result.authMajor == 2 || result.authMajor == 3) && T == r;
            if (lockoutWiredTypes)
                ACPTSyslogError("%s USB and serial ports locked out for %d s\n", __func__, kAcpLockoutSeconds);
            // Read before the deletion below, because T may be one of the children of P that are
            // about to be destroyed.
            const bool attached = T->m_bIsAccAttached;
            P->DeleteDownstreamPorts();
            if (attached) {
                P->m_noChargeAlertAttachUID = attachUID;
                host_->postAlert(kOIDBNoChargeAlert, kOIDBDismissButton, &P->m_pAccNotification);
            }
            P->AuthStateUpdate(acp9PinAuthStateFail, false, std::nullopt);
        } else if (P->m_authState != acp9PinAuthStateNone) {
            // Decided already (the time-out, the link): a late pass gives
            // neither power nor features to a port that stays decided.
            ACPTSyslogAtLevel(1, "%s pass after the decision %d; kept\n", __func__, int(P->m_authState));
            return;
        } else {
            P->m_certSerial = result.serial;
            // T takes its own reference, apart from the one the dialogue holds. If it already has
            // this coprocessor, nothing is swapped and no extra reference is taken.
            if (!sameService(T->m_authCPService, coprocessor)) {
                T->releaseAuthCP();
                dr::IOObjectRetain(coprocessor);
                T->m_authCPService = coprocessor;
            }
            P->AuthStateUpdate(acp9PinAuthStatePass, false, AcpAuthCertCapsFromBytes(result.caps));
            // Interfaces published before the pass are announced now.
            T->EAServiceAccDetect();
            host_->startSerialPortForManager(P->m_ioAccMgrPrimaryPortID);
            // A nonzero status is a failure; power then stays marked as off.
            if (uint32_t status = host_->enableAccessoryPower(T->m_ioService, kOIDBAccessoryPowerOn))
                ACPTSyslogError("%s accessory power failed: %08X\n", __func__, status);
            else
                T->m_bAccPowerEnabled = true;
            if (result.caps && accauth::coprocessorCapabilitiesMarkMaker(*result.caps))
                host_->logAccessoryAttach(*r, coprocessor);
        }
    }
    if (!lockoutWiredTypes) return;
    // Outside the tree lock: the port-list lock is taken by the server
    // before it asks the tree.
    LockoutPortType(kAcpPortTypeUSB);
    LockoutPortType(kAcpPortTypeSerial);
    // Gathered during the walk and notified after it, still under the list lock.
    std::vector<AcpTransport *> left;
    std::lock_guard listLock(AcpPortListLock());
    ForEachListedPort([&](AcpTransport &port) {
        if (port.GetPortType() == kAcpPortTypeUSB || port.GetPortType() == kAcpPortTypeSerial) {
            port.LockoutPort();
            left.push_back(&port);
        }
    });
    for (AcpTransport *port : left) NotifyTransportLeft(port);
}

// Records a pass or a fail and, after a pass, powers the ports below that have no coprocessor to
// speak for them. Another state is a programming error and aborts.
void CAcpPortOvrinIDBus::AuthStateUpdate(int32_t newState, bool fromLink,
                                         const std::optional<AcpAuthCertCapsInt> &caps) {
    if (newState != acp9PinAuthStateFail && newState != acp9PinAuthStatePass) {
        ACPTSyslogError("%s invalid state %d\n", __func__, int(newState));
        std::abort();
    }
    std::lock_guard lock(m_pStaticData->treeLock);
    // Leaves an earlier decision in place, which is why m_authState is checked as well as
    // newState: a pass arriving at a failed port powers nothing.
    authStateUpdateInternal(newState, caps);
    // Power below a port only once that port has passed.
    if (newState != acp9PinAuthStatePass || m_authState != acp9PinAuthStatePass) return;
    std::vector<CAcpPortOvrinIDBus *> visit;
    // The predicate returns false for every port, which turns the search into a walk over the
    // whole subtree. Ports are collected first and powered afterwards. A decision from the link
    // includes this port itself; one from a dialogue starts below it, as AuthProcessFinish powers
    // T on its own.
    findIn(
        [&](const CAcpPortOvrinIDBus &p) {
            // A port with its own coprocessor is left out and waits for that one's result. The
            // root's marker is not null, so the root is left out too.
            if (!p.m_bAccPowerEnabled && p.m_authCPService == dr::IO_OBJECT_NULL)
                visit.push_back(const_cast<CAcpPortOvrinIDBus *>(&p));
            return false;
        },
        fromLink ? 0u : unsigned(kFindSkipStart));
    for (CAcpPortOvrinIDBus *p : visit) {
        host_->enableAccessoryPower(p->m_ioService, kOIDBAccessoryPowerOn);
        p->m_bAccPowerEnabled = true;
    }
}

// The first decision wins: a later one still stops the timer but changes neither state nor
// features. The state is stored before the host is told, so the host sees the decided port.
void CAcpPortOvrinIDBus::authStateUpdateInternal(int32_t newState, const std::optional<AcpAuthCertCapsInt> &caps) {
    disarmAuthTimer();
    if (m_authState != acp9PinAuthStateNone) return;
    m_authState = newState;
    if (newState == acp9PinAuthStatePass) m_authCertCaps = caps.value_or(AcpAuthCertCapsInt{});
    host_->authStateDecided(*this);
    dr::io_connect_t connect = dr::IO_OBJECT_NULL;
    if (uint32_t status = host_->openAccessoryManager(m_ioService, &connect)) {
        ACPTSyslogError("%s accessory manager open failed: %08X\n", __func__, status);
        return;
    }
    // A zero mask means no call. On the CON connector a fail only revokes, while a pass revokes
    // one set and allows another, both chosen by whether the certificate permits charging.
    uint32_t revoke = 0, allow = 0;
    if (!isCON()) {
        ACPTSyslogAtLevel(1, "%s revoke and allow bypassed on the Q31 connector\n", __func__);
    } else if (newState == acp9PinAuthStatePass) {
        const bool charging = accauth::coprocessorCapabilitiesAllowCharging(
            std::span<const uint8_t>(m_authCertCaps.data(), m_authCertCaps.size()));
        revoke = charging ? kOIDBRevokeOnPassCharging : kOIDBRevokeOnPassNoCharging;
        allow = charging ? kOIDBAllowOnPassCharging : kOIDBAllowOnPassNoCharging;
    } else {
        revoke = kOIDBRevokeOnFail;
    }
    if (revoke) {
        if (uint32_t status = host_->revokeFeatures(connect, revoke))
            ACPTSyslogError("%s revoke %04X failed: %08X\n", __func__, revoke, status);
    }
    if (allow) {
        if (uint32_t status = host_->allowFeatures(connect, allow))
            ACPTSyslogError("%s allow %04X failed: %08X\n", __func__, allow, status);
    }
    // Reached whether or not the feature calls succeeded, so an opened connection is always
    // closed.
    host_->closeAccessoryManager(connect);
}

// Gives a decision from the link to the manager's port, or to the root if none matches. If that
// port is decided, the first undecided one below it takes the decision: with a passed root and an
// undecided child, the child gets it. With none left, nothing happens.
void CAcpPortOvrinIDBus::AuthStateUpdateForManager(dr::io_service_t manager, int32_t newState,
                                                   const std::optional<AcpAuthCertCapsInt> &caps) {
    std::lock_guard lock(m_pStaticData->treeLock);
    CAcpPortOvrinIDBus *r = root();
    if (!r) return;
    CAcpPortOvrinIDBus *port = r->FindPortByService(manager);
    if (!port) port = r;
    if (port->m_authState != acp9PinAuthStateNone)
        port = port->findIn([](const CAcpPortOvrinIDBus &p) { return p.m_authState == acp9PinAuthStateNone; }, 0);
    if (port) port->AuthStateUpdate(newState, true, caps);
}

void CAcpPortOvrinIDBus::AuthCPServiceTerminate(dr::io_service_t coprocessor) {
    std::lock_guard lock(m_pStaticData->treeLock);
    CAcpPortOvrinIDBus *r = root();
    if (!r) return;
    // A CON port is fully detached, another one only becomes undecided. The coprocessor is
    // compared first because the fallbacks below can reach a port that holds a different one.
    auto clear = [coprocessor](CAcpPortOvrinIDBus *port) {
        if (port->isCON()) port->HandleIOAccPortDetach();
        port->m_authState = acp9PinAuthStateNone;
        if (sameService(port->m_authCPService, coprocessor)) port->releaseAuthCP();
    };
    if (CAcpPortOvrinIDBus *port = r->FindPortByAuthCP(coprocessor)) return clear(port);
    // A coprocessor no port of this tree holds: the CON root's, when the
    // server has one.
    AcpOIDBStaticData *con = m_pStaticData->conRecord;
    if (con && con != m_pStaticData) {
        // Taken while this tree's lock is held. Code that holds the CON tree's lock must therefore
        // not wait for this one, or the two could deadlock.
        std::lock_guard conLock(con->treeLock);
        if (con->root) return clear(con->root);
    }
    clear(r);
}

// Time running out counts as a failed authentication. A port no longer reachable from the current
// root is ignored, and the alert appears only on the CON connector with an accessory still
// attached.
void CAcpPortOvrinIDBus::AuthTimeout() {
    std::lock_guard lock(m_pStaticData->treeLock);
    CAcpPortOvrinIDBus *r = root();
    if (!r || !r->ContainsPort(this)) return;
    ACPTSyslogError("%s authentication timed out: port %s primary port ID %02X\n", __func__, description(),
             unsigned(m_ioAccMgrPrimaryPortID));
    if (isCON() && m_bIsAccAttached) host_->postAlert(kOIDBNoChargeAlert, kOIDBDismissButton, &m_pAccNotification);
    AuthStateUpdate(acp9PinAuthStateFail, false, std::nullopt);
}

// Climbs until a service has nothing upstream, releasing each step once the next is known. The
// caller must release the result; null means the service had no upstream at all.
dr::io_service_t CAcpPortOvrinIDBus::TopAccessoryManager(dr::io_service_t service) {
    dr::io_service_t top = IOAccMgrGetUpstreamService(service);
    if (!top) return dr::IO_OBJECT_NULL;
    for (;;) {
        dr::io_service_t up = IOAccMgrGetUpstreamService(top);
        if (!up) return top;
        dr::IOObjectRelease(top);
        top = up;
    }
}

// Created on first need and shared by everything this record follows; later calls find it and
// return at once.
bool CAcpPortOvrinIDBus::ensureNotifyPort() {
    AcpOIDBStaticData *data = m_pStaticData;
    if (data->notifyPort) return true;
    data->notifyPort = dr::IONotificationPortCreate(dr::kIOMasterPortDefault);
    if (!data->notifyPort) {
        ACPTSyslogError("%s no notification port\n", __func__);
        return false;
    }
    dr::IONotificationPortSetDispatchQueue(data->notifyPort, mainQueueOf(data));
    return true;
}

// Registers for services that appear and for those that end, and passes both to one handler. Only
// a root may follow, and a publish iterator already set means it is registered, so a second call
// returns false.
bool CAcpPortOvrinIDBus::followServices(const char *caller, const char *what, const char *publishType,
                                        const char *serviceClass, const ServicesChanged &changed,
                                        dr::io_iterator_t *publishIterator, dr::io_iterator_t *terminateIterator) {
    std::lock_guard lock(m_pStaticData->treeLock);
    AcpOIDBStaticData *data = m_pStaticData;
    if (!m_bIsRoot || *publishIterator || !ensureNotifyPort()) return false;
    std::weak_ptr<bool> alive = alive_;
    // Builds one callback per direction. It holds the record and the alive flag, not this port,
    // and works on whatever root the record names when it runs.
    auto handler = [data, alive, changed](bool publish) {
        return [data, alive, changed, publish](dr::io_iterator_t iterator) {
            std::lock_guard treeLock(data->treeLock);
            auto a = alive.lock();
            if (!a || !*a || !data->root) {
                while (dr::io_service_t s = dr::IOIteratorNext(iterator)) dr::IOObjectRelease(s);
                return;
            }
            changed(*data->root, iterator, publish);
        };
    };
    dr::IOReturn status = dr::IOServiceAddMatchingNotification(data->notifyPort, publishType,
                                                               dr::IOServiceMatching(serviceClass), handler(true),
                                                               publishIterator);
    if (status != dr::kIOReturnSuccess) {
        ACPTSyslogError("%s %s publish registration failed: %08X\n", caller, what, unsigned(status));
        return false;
    }
    // IOKit arms a notification only once its iterator has been emptied. This first pass does that
    // and also handles the services that were there before the registration.
    changed(*this, *publishIterator, true);
    status = dr::IOServiceAddMatchingNotification(data->notifyPort, dr::kIOTerminatedNotification,
                                                  dr::IOServiceMatching(serviceClass), handler(false),
                                                  terminateIterator);
    if (status != dr::kIOReturnSuccess) {
        ACPTSyslogError("%s %s terminate registration failed: %08X\n", caller, what, unsigned(status));
        return false;
    }
    // Emptied for the same reason; without it no termination would be reported.
    changed(*this, *terminateIterator, false);
    return true;
}

bool CAcpPortOvrinIDBus::EnableAuthCPServiceNotifications() {
    std::lock_guard lock(m_pStaticData->treeLock);
    AcpOIDBStaticData *data = m_pStaticData;
    if (!followServices(__func__, "coprocessor", dr::kIOPublishNotification, kAuthCPServiceClass,
                        &CAcpPortOvrinIDBus::authCPServicesChanged, &data->authCPPublishIterator,
                        &data->authCPTerminateIterator))
        return false;
    // Set only when both registrations stand, since the other connector's tree reads it to decide
    // whether to leave coprocessors to this one.
    data->authCPSourceRegistered = true;
    return true;
}

void CAcpPortOvrinIDBus::DisableAuthCPServiceNotifications() {
    AcpOIDBStaticData *data = m_pStaticData;
    // The port is shared, so destroying it ends the manager and EA notifications along with the
    // coprocessor ones. That is why all six iterators are released below.
    if (data->notifyPort) dr::IONotificationPortDestroy(data->notifyPort);
    data->notifyPort.reset();
    data->authCPSourceRegistered = false;
    // Set back to null, so a later followServices does not take them for a live registration.
    for (dr::io_iterator_t *it : {&data->authCPPublishIterator, &data->authCPTerminateIterator,
                                  &data->accMgrPublishIterator, &data->accMgrTerminateIterator,
                                  &data->eaPublishIterator, &data->eaTerminateIterator}) {
        if (*it) dr::IOObjectRelease(*it);
        *it = dr::IO_OBJECT_NULL;
    }
}

// Empties the iterator, which also arms the next notification. Each new coprocessor is either
// started here or left to the other tree; each ended one is passed on without that test, because
// AuthCPServiceTerminate looks for its holder itself.
void CAcpPortOvrinIDBus::authCPServicesChanged(dr::io_iterator_t iterator, bool publish) {
    while (dr::io_service_t coprocessor = dr::IOIteratorNext(iterator)) {
        if (publish) {
            dr::io_service_t top = TopAccessoryManager(coprocessor);
            // The connector's manager; a root attached by hand stands for it.
            const dr::io_service_t connector = m_pStaticData->rootService ? m_pStaticData->rootService : m_ioService;
            // While the Q31 tree does not follow coprocessors, this tree
            // takes every one.
            const AcpOIDBStaticData *q31 =
                m_pStaticData->connector == AcpOIDBConnector::Q31 ? m_pStaticData : m_pStaticData->q31Record;
            // A coprocessor under the Q31 connector is skipped by the CON tree once the Q31 tree
            // follows coprocessors, so only one of them starts a dialogue. One without an upstream
            // manager has a null top, which never equals the connector.
            if (sameService(top, connector) || !q31 || !q31->authCPSourceRegistered) {
                AuthProcessStart(coprocessor);
            } else {
                ACPTSyslogAtLevel(1, "%s coprocessor publish ignored: not below this connector\n", __func__);
            }
            if (top) dr::IOObjectRelease(top);
        } else {
            AuthCPServiceTerminate(coprocessor);
        }
        // Drops the iterator's reference; a started dialogue has taken its own by now.
        dr::IOObjectRelease(coprocessor);
    }
}

// Copies all three under one lock, so state, capabilities and serial belong to the same moment.
CAcpPortOvrinIDBus::AuthSnapshot CAcpPortOvrinIDBus::GetAuthState() {
    std::lock_guard lock(m_pStaticData->treeLock);
    return {m_authState, m_authCertCaps, m_certSerial};
}

}  // namespace accessory
