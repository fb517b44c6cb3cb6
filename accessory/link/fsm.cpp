/*
 * Looks up an event in the current state's row, runs the matching action and moves to the row's
 * next state, repeating while actions hand back a follow-up event. The caller supplies the memory,
 * the transition tables and the name strings; the machine only points at them, so they must
 * outlive it. The context pointer is how an action gets back to its owner.
 */
#include "accessory/link/fsm.h"

#include <new>

#include "accessory/link/link_log.h"
#include "platform/base/assert.h"

namespace accessory {

namespace {

const char *nameOf(const char *const *names, uint8_t index, uint8_t count) {
    return names && index < count && names[index] ? names[index] : "";
}

}  // namespace

// Rounded up to a multiple of 8 so a caller can place another structure right behind it: 61 would
// become 64.
size_t Acp2FSMGetBuffSize() { return (sizeof(Acp2FSM_st) + 7) & ~static_cast<size_t>(7); }

Acp2FSM_st *Acp2FSMCreate(uint8_t stateCount, uint8_t initialState, uint8_t eventCount, const Acp2FSMState_st *states,
                          void *context, const char *name, const char *const *stateNames,
                          const char *const *eventNames, void *buffer) {
    PLATFORM_ASSERT(buffer != nullptr);
    PLATFORM_ASSERT(states != nullptr);
    PLATFORM_ASSERT(initialState < stateCount);
    auto *fsm = new (buffer) Acp2FSM_st{};
    fsm->states = states;
    fsm->stateCount = stateCount;
    fsm->eventCount = eventCount;
    fsm->currentState = initialState;
    fsm->lastEvent = eventCount;
    fsm->context = context;
    fsm->name = name ? name : "";
    fsm->stateNames = stateNames;
    fsm->eventNames = eventNames;
    return fsm;
}

void Acp2FSMHandleEvent(Acp2FSM_st *fsm, uint8_t event) {
    if (!fsm || event >= fsm->eventCount) {
        Acp2LogError("%s:%d '%s': NULL fsm(%hhx) pointer or invalid event(%d:%s)!\n", __func__, __LINE__,
                     fsm ? fsm->name : "", Acp2LogPtr(fsm), event,
                     fsm ? nameOf(fsm->eventNames, event, fsm->eventCount) : "");
        return;
    }
    PLATFORM_ASSERT(fsm->states != nullptr);
    for (;;) {
        PLATFORM_ASSERT(fsm->currentState < fsm->stateCount);
        const Acp2FSMState_st &row = fsm->states[fsm->currentState];
        const Acp2FSMTransition_st *match = nullptr;
        for (uint8_t i = 0; i < row.transitionCount; ++i) {
            if (row.transitions[i].event == event) {
                match = &row.transitions[i];
                break;
            }
        }
        if (!match || !match->action) {
            Acp2Log("%s:%d '%s'(%hhx): No handler for event(%d:%s) for state(%d:%s)\n", __func__, __LINE__,
                         fsm->name, Acp2LogPtr(fsm), event, nameOf(fsm->eventNames, event, fsm->eventCount),
                         fsm->currentState, nameOf(fsm->stateNames, fsm->currentState, fsm->stateCount));
            // An unhandled event, including a late follow-up, leaves the state as it is.
            fsm->lastEvent = fsm->eventCount;
            return;
        }
        fsm->lastEvent = event;
        // The action runs before currentState changes, so it still sees the state being left.
        // Follow-up events belong in nextEvent, because the assignment below overwrites any state
        // set during the action.
        uint8_t nextEvent = fsm->eventCount;
        match->action(fsm, &nextEvent);
        fsm->currentState = match->nextState;
        PLATFORM_ASSERT(fsm->currentState < fsm->stateCount);
        if (nextEvent >= fsm->eventCount) {
            fsm->lastEvent = fsm->eventCount;
            return;
        }
        event = nextEvent;
    }
}

// Nothing to free: the machine lives in the buffer given to Acp2FSMCreate.
void Acp2FSMDelete(Acp2FSM_st *) {}

}  // namespace accessory
