#pragma once
// BCPProtocol: the parser of contact links, which name a peer directly.
//
// Grammar (fields separated by ':', the scheme compared without regard to
// case, nothing else allowed):
//   bcp:<a.b.c.d>:<port>               a peer at that address and port
//   bcp:<32 hex digits>:<a.b.c.d>:<port>
//                                      a firewalled peer with that user id,
//                                      reached through the buddy at that
//                                      address and port
// The address is four decimal numbers of 0 to 255; the port a decimal number
// of 1 to 65535.

#include "friends/TransferProtocol.h"

class BCPProtocol : public TransferProtocol {
public:
    static constexpr const char* kScheme = "bcp";
    static constexpr int kUserIdDigits = 32;

    UserMeta* parseLink(const char* link) override;
};
