#pragma once
// A console UI for tests: becomes the global UI while it lives and keeps the
// lines printed (printLine) and the error lines (printAndLog).
// SlotEventsUI: a transfer UI that keeps the upload slot events it hears.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ui/AppUI.h"
#include "transfer/TransferUI.h"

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

    // The lines printed, each ended by a newline.
    std::string printed() const {
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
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

// Becomes the current transfer UI while it lives; keeps every upload slot
// event in order: 'c' changed, 'r' removed, with the slot.
class SlotEventsUI : public TransferUI {
public:
    struct Event {
        char kind;
        UploadSlotInterface* slot;
        bool operator==(const Event& o) const { return kind == o.kind && slot == o.slot; }
    };
    ~SlotEventsUI() override = default;
    void uploadSlotChanged(UploadSlotInterface* slot) override { events.push_back({'c', slot}); }
    void uploadSlotRemoved(UploadSlotInterface* slot) override { events.push_back({'r', slot}); }
    // The events since the last call, and forgets them.
    std::vector<Event> take() {
        std::vector<Event> out;
        out.swap(events);
        return out;
    }
    std::vector<Event> events;
};
