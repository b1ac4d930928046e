#pragma once
// What the routing tests share: a report that keeps every line, and a node
// of the protocol kit with its explorers and booter.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ProtocolTestNode.h"
#include "core/ui/AppUI.h"
#include "dht/routing/Booter.h"
#include "dht/routing/Explorer.h"

namespace dhttest {

// Keeps console and error lines (plain printf formatting).
class CaptureReport : public ReportingMechanism {
public:
    void setLogFile(const char*, bool) override {}
    void setVerbose(bool) override {}
    bool isVerbose() const override { return false; }
    void vprintLine(const char* format, va_list args) override { lines.push_back(format_(format, args)); }
    void vprintAndLog(const char* format, va_list args) override { errors.push_back(format_(format, args)); }
    void vprintVerbose(const char*, va_list) override {}
    void vprintRaw(const char* format, va_list args) override { lines.push_back(format_(format, args)); }
    void vlog(const char*, va_list) override {}
    void appendToLogFile(const void*, size_t) override {}

    std::vector<std::string> lines;
    std::vector<std::string> errors;

private:
    static std::string format_(const char* format, va_list args)
    {
        char buffer[1024];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        return buffer;
    }
};

// A protocol node with the routing parts and a captured report.
struct RoutingNode : ProtocolNode {
    explicit RoutingNode(const Hash128& id = idOf(0x80), uint32_t ip = ipOf(11, 0, 0, 1), uint16_t port = 4000)
        : ProtocolNode(id, ip, port), explorers(context), booter(context)
    {
        context.quiet = false;
        context.report = &report;
        context.explorers = &explorers;
        context.booter = &booter;
        booter.registerHandlers(*dispatch);
    }
    ~RoutingNode()
    {
        requesters.reset();
        context.requesters = nullptr;
    }

    CaptureReport report;
    ExplorerList explorers;
    Booter booter;
};

// A routable address for node number i (20.0.x.y).
inline uint32_t hostIp(uint32_t i) { return ipOf(20, 0, uint8_t(i >> 8), uint8_t(i + 1)); }

}  // namespace dhttest
