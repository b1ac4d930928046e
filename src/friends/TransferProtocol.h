#pragma once
// A parser of one kind of link text.

class UserMeta;

class TransferProtocol {
public:
    virtual ~TransferProtocol() = default;
    // The peer record the link names, owned by the caller; null when the text
    // is not a valid link of this kind.
    virtual UserMeta* parseLink(const char* link) = 0;
};
