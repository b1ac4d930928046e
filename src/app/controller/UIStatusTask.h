#pragma once
// Pushes the subscribed lists to the attached controller: once more than the
// period (3000 ms) has accumulated, the upload list (200) when uploads are
// subscribed, then the download list (197) when downloads are. Runs on the
// task thread and never counts as work.
#include <cstdint>

#include "core/task/TimeSliceTask.h"

class TcpipUI;

class UIStatusTask : public TimeSliceTask
{
public:
    UIStatusTask(TcpipUI& ui, int32_t periodMs);

    bool doTask(int32_t elapsedMs) override;
    // A first subscription starts a new period.
    void restartPeriod() { accumulatedMs_ = 0; }
    int32_t accumulatedMs() const { return accumulatedMs_; }

private:
    TcpipUI& ui_;
    int32_t periodMs_;
    int32_t accumulatedMs_ = 0;
};
