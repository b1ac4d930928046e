/*
 * Turns the time slices of the task thread into periodic list reports for an attached controller,
 * sent through the UI.
 */
#include "app/controller/UIStatusTask.h"

#include "app/controller/ControllerReports.h"
#include "app/controller/GUIController.h"
#include "app/controller/TcpipUI.h"

UIStatusTask::UIStatusTask(TcpipUI& ui, int32_t periodMs) : ui_(ui), periodMs_(periodMs) {}

bool UIStatusTask::doTask(int32_t elapsedMs)
{
    GUIController* controller = ui_.controllerOnTaskThread();
    if (!controller) return false;
    const bool uploads = controller->uploadsSubscribed();
    const bool downloads = controller->downloadsSubscribed();
    if (!uploads && !downloads) return false;

    accumulatedMs_ += elapsedMs > 0 ? elapsedMs : 0;
    // The excess is dropped: with a period of 3000 ms and calls of 1000 ms, the fourth call sends
    // and counting restarts at 0.
    if (accumulatedMs_ <= periodMs_) return false;
    accumulatedMs_ = 0;
    if (uploads) ui_.sendToController(ctl::uploadStatusBody(ui_.slotIds()));
    if (downloads) ui_.sendToController(ctl::downloadStatusBody(ui_.downloadIds()));
    return false;
}
