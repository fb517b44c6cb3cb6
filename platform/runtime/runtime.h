#pragma once
// The platform's object runtime: classes and protocols by name, methods by
// selector dispatched at run time, members by key, observation, associated
// objects. One include for code that uses it.

#include "platform/runtime/boxes.h"
#include "platform/runtime/calendar.h"
#include "platform/runtime/class.h"
#include "platform/runtime/implementation.h"
#include "platform/runtime/key_value.h"
#include "platform/runtime/object.h"
#include "platform/runtime/registration.h"
#include "platform/runtime/selector.h"
#include "platform/runtime/send.h"
#include "platform/runtime/type_encoding.h"
