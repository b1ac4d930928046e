#pragma once
// A user interface for DHT tests: the global UI while it lives, keeping the
// lines printed.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ui/AppUI.h"

namespace dhttest {

class LineCapture : public AppUI {
public:
    LineCapture()
        : previous_(theAppUI())
    {
        setTheAppUI(this);
    }
    ~LineCapture() override { setTheAppUI(previous_); }
    void vprintLine(const char* format, va_list args) override
    {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        lines.push_back(text);
    }
    // The lines since the last call, and forgets them.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }

    std::vector<std::string> lines;

private:
    AppUI* previous_;
};

}  // namespace dhttest
