/*
 * Turns each request into one line of text, so a test can compare the whole sequence of calls with
 * plain strings. The results are fixed at construction, and the list is the only state that
 * changes, which is why all access to it takes the lock.
 */
#pragma once
// A port mapper for tests: says whether it is available, answers every
// mapping with one result and keeps what it was asked, in order (any
// thread).
#include <mutex>
#include <string>
#include <vector>

#include "dht/reach/PortMapper.h"

namespace dhttest {

class FakePortMapper : public PortMapper {
public:
    FakePortMapper(bool available, bool mapResult) : available_(available), mapResult_(mapResult) {}

    // Leaves no trace in the list, so tests need not care how often it is asked.
    bool isAvailable() override { return available_; }
    void discover() override { note("discover"); }
    void release() override { note("release"); }
    bool addPortMapping(Protocol protocol, uint16_t internalPort, uint16_t externalPort) override
    {
        // Reads "add", the protocol's number, the internal port and then the external port.
        note("add " + std::to_string(protocol) + " " + std::to_string(internalPort) + " " +
             std::to_string(externalPort));
        return mapResult_;
    }
    bool removePortMapping(Protocol protocol, uint16_t externalPort) override
    {
        note("remove " + std::to_string(protocol) + " " + std::to_string(externalPort));
        return mapResult_;
    }
    void setPortList(const std::vector<PortEntry>& ports) override
    {
        // An empty list still leaves the bare word "ports".
        std::string text = "ports";
        for (const PortEntry& entry : ports)
            text += " " + std::to_string(entry.protocol) + ":" + std::to_string(entry.internalPort) + ":" +
                    std::to_string(entry.externalPort);
        note(text);
    }

    // Returns a copy, so the caller can look through it while other threads go on adding calls.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }

private:
    void note(const std::string& call)
    {
        std::lock_guard<std::mutex> hold(lock_);
        calls_.push_back(call);
    }

    bool available_;
    bool mapResult_;
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

}  // namespace dhttest
