/*
 * Registers the fixture classes and one protocol with the runtime, tying selector, property and
 * variable names to C++ members. The tests reach the members through these names, so a changed
 * string breaks lookups even though the code still compiles.
 */
#include "platform/runtime/tests/fixtures.h"

namespace fixtures {

// With no setter given, the property is read-only.
PLATFORM_RUNTIME_REGISTER(Label) { c.property<&Label::text>("text"); }

PLATFORM_RUNTIME_REGISTER(Gauge) {
    c.property<&Gauge::level, &Gauge::setLevel>("level");
    // The getter goes by its own name, isEnabled, while the setter is still found as setEnabled:.
    c.property<&Gauge::isEnabled, &Gauge::setEnabled>("enabled", "isEnabled");
    c.property<&Gauge::frame, &Gauge::setFrame>("frame");
    c.property<&Gauge::label, &Gauge::setLabel>("label");
    c.method<&Gauge::adjustByAnimated>("adjustBy:animated:");
    c.method<&Gauge::insetBy>("insetBy:amount:");
    c.method<&Gauge::title>("title");
    c.method<&Gauge::describeLabel>("describeLabel:");
    c.method<&Gauge::performWithCompletion>("performWithCompletion:");
    c.method<&Gauge::multiplier>("multiplier");
    c.classMethod<&Gauge::kind>("kind");
    c.classMethod<&Gauge::nameOfClass>("nameOfClass");
    c.ivar<&Gauge::level_>("_level");
    c.ivar<&Gauge::enabled_>("_enabled");
    c.ivar<&Gauge::scale_>("_scale");
    c.ivar<&Gauge::frame_>("_frame");
    c.ivar<&Gauge::title_>("_title");
    c.ivar<&Gauge::label_>("_label");
    c.ivar<&Gauge::weakLabel_>("_weakLabel");
    c.ivar<&Gauge::action_>("_action");
    c.conformsTo("GaugeDisplaying");
}

// Only what differs from Gauge is listed; the rest, the protocol conformance included, is
// inherited.
PLATFORM_RUNTIME_REGISTER(DialGauge) {
    c.method<&DialGauge::title>("title");
    // The C++ type says only QFObject, so the protocol name is passed here to become the
    // variable's type encoding.
    c.ivar<&DialGauge::source_>("_source", "GaugeDisplaying");
}

PLATFORM_RUNTIME_REGISTER(Needle) { c.method<&Needle::angle>("angle"); }

PLATFORM_RUNTIME_PROTOCOL("GaugeDisplaying") {
    p.inherits("QFObject");
    // The one requirement declared here that a conforming class must meet; Gauge meets it through
    // the getter of its level property.
    p.instanceMethod("level", platform::runtime::Requirement::Required, "i");
    p.instanceMethod("title", platform::runtime::Requirement::Optional, "@");
    p.classMethod("kind", platform::runtime::Requirement::Optional, "@");
}

}  // namespace fixtures
