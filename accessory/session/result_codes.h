#pragma once
// Status numbers of the accessory message layer. They are fixed values of
// the accessory protocol daemon and deliberately not the host's errno
// numbers, which differ between systems.

namespace accessory {

enum : int {
    kAcp2Success = 0,
    kAcp2ENOMEM = 12,       // an object cannot be created
    kAcp2EINPROGRESS = 36,  // the parser needs more bytes
    kAcp2EMSGSIZE = 40,     // a length is out of range, or a message cannot be encoded
    kAcp2ENOMSG = 91,       // not a message (no "@@"), or a transmit was refused
    kAcp2ENODATA = 96,      // a typed getter found no value of the requested type
    kAcp2EOPNOTSUPP = 102,  // a parser was misused (finished state, no data, no result pointer)
};

}  // namespace accessory
