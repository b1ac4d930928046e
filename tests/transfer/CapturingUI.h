#pragma once
// A console UI for tests: becomes the global UI while it lives and keeps the
// lines printed (printLine) and the error lines (printAndLog).
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ui/AppUI.h"

class CapturingUI : public AppUI {
public:
    CapturingUI() { setTheAppUI(this); }
    ~CapturingUI() override {
        if (theAppUI() == this) setTheAppUI(nullptr);
    }
    void vprintLine(const char* format, va_list args) override { lines.push_back(format_(format, args)); }
    void vprintAndLog(const char* format, va_list args) override {
        errors.push_back(format_(format, args));
    }

    std::vector<std::string> lines;
    std::vector<std::string> errors;

private:
    static std::string format_(const char* format, va_list args) {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        return text;
    }
};
