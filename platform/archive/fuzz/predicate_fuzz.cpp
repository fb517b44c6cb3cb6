// A predicate archive from a client: decoding must reject, never crash on,
// any bytes, and what it accepts evaluates within its bounds.
#include <cstdio>
#include <cstdlib>

#include "platform/archive/predicate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    using namespace platform::archive;
    Error error;
    auto p = unarchivePredicate({data, size}, &error);
    if (!p) return 0;
    if (p->nodeCount() > kMaxPredicateNodes || p->depth() > kMaxPredicateDepth) {
        std::fprintf(stderr, "a predicate beyond its bounds decoded\n");
        std::abort();
    }
    const Value attributes(Value::Dictionary{{"K", Value(1)}, {"Name", Value("n")}, {"L", Value(Value::Array{Value(1)})}});
    (void)p->evaluateWithObject(attributes);
    (void)p->description();
    return 0;
}
