#pragma once
// A download double for partial-file tests that keeps a real crumb table:
// what the partial file reports is recorded (TestOwner) and forwarded to the
// table as the download forwards it.
#include "PartialTestKit.h"
#include "transfer/download/DLProgress.h"

class ProgressOwner : public partialkit::TestOwner, public DLProgressOwner {
public:
    void countChange() override { TestOwner::countChange(); }
    void pause() override { ++pauses; }
    void initProgress(PartialFile& file) override {
        TestOwner::initProgress(file);
        progress.init(file);
    }
    // The download tells crumb choice only about crumbs it does not yet
    // count as complete.
    void gotCrumb(uint32_t crumb) override {
        TestOwner::gotCrumb(crumb);
        if (progress.getWeight(crumb) >= 0) progress.gotCrumb(crumb);
    }
    void resetCrumb(uint32_t crumb) override {
        TestOwner::resetCrumb(crumb);
        progress.resetCrumb(crumb);
    }

    DLProgress progress{this};
    int pauses = 0;
};
