#pragma once
// A table-driven state machine: every reaction of the link is one event run
// through the current state's row of transitions. An action may set one
// follow-up event, which runs at once in the new state within the same call.

#include <cstddef>
#include <cstdint>

namespace accessory {

struct Acp2FSM_st;

// nextEvent holds the event count ("none") on entry; the action may set a
// follow-up event.
typedef void (*Acp2FSMAction)(Acp2FSM_st *fsm, uint8_t *nextEvent);

struct Acp2FSMTransition_st {
    Acp2FSMAction action;
    uint8_t nextState;
    uint8_t event;
};

struct Acp2FSMState_st {
    const Acp2FSMTransition_st *transitions;
    uint8_t transitionCount;
};

struct Acp2FSM_st {
    const Acp2FSMState_st *states;
    uint8_t stateCount;
    uint8_t eventCount;
    uint8_t currentState;
    uint8_t lastEvent;
    void *context;
    const char *name;
    const char *const *stateNames;
    const char *const *eventNames;
};

size_t Acp2FSMGetBuffSize();
Acp2FSM_st *Acp2FSMCreate(uint8_t stateCount, uint8_t initialState, uint8_t eventCount, const Acp2FSMState_st *states,
                          void *context, const char *name, const char *const *stateNames,
                          const char *const *eventNames, void *buffer);
void Acp2FSMHandleEvent(Acp2FSM_st *fsm, uint8_t event);
void Acp2FSMDelete(Acp2FSM_st *fsm);

}  // namespace accessory
