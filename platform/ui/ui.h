#pragma once
// The headless toolkit: one include for apps and tests.

#include "platform/ui/application.h"
#include "platform/ui/controller.h"
#include "platform/ui/controls.h"
#include "platform/ui/foundation.h"
#include "platform/ui/gesture.h"
#include "platform/ui/graphics.h"
#include "platform/ui/input.h"
#include "platform/ui/inspection.h"
#include "platform/ui/layer.h"
#include "platform/ui/pixel_buffer.h"
#include "platform/ui/screen_sizes.h"
#include "platform/ui/scroll.h"
#include "platform/ui/view.h"
#include "platform/ui/wrist.h"
#include "platform/ui/wrist_views.h"
