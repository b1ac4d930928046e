#pragma once
// ResultCallback: the receiver of a search answer's entries.

class Service;

// Receives the entries of a search answer; the callee owns each entry.
class ResultCallback {
public:
    virtual ~ResultCallback() = default;
    virtual void onResult(Service* entry) = 0;
};
