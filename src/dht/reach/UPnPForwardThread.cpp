/*
 * Carries out one port-mapping attempt on its own thread and reports the end through the
 * application's message queue. launch creates and starts the object, run talks to the mapper, and
 * onStop posts the message and deletes the object.
 */
#include "dht/reach/UPnPForwardThread.h"

#include <algorithm>
#include <vector>

#include "core/app/Application.h"
#include "dht/FlockMessages.h"
#include "dht/reach/PortMapper.h"
#include "i4min/time/i4_time.h"

namespace {

constexpr int32_t kPauseStepMs = 100;

bool applicationStopped()
{
    // Without an application object the answer is false, so a pause runs its full length.
    Application* app = Application::instance();
    return app && app->isStopped();
}

}  // namespace

UPnPForwardThread::UPnPForwardThread(uint16_t udpPort, uint16_t tcpPort, int32_t pauseMs)
    : udpPort_(udpPort), tcpPort_(tcpPort), pauseMs_(pauseMs)
{
}

bool UPnPForwardThread::launch(uint16_t udpPort, uint16_t tcpPort, int32_t pauseMs)
{
    auto* thread = new UPnPForwardThread(udpPort, tcpPort, pauseMs);
    bool running = false;
    {
        std::lock_guard<std::mutex> starting(thread->launching_);
        thread->start();
        running = thread->state() == Running;
    }
    // After a successful start the thread owns the object, so only the local flag is used from
    // here. The lock's block has ended by now, because a mutex must not be destroyed while held.
    if (!running) delete thread;
    return running;
}

void UPnPForwardThread::pause() const
{
    // Short steps let a stop be noticed within about 100 ms. A pause of 250 sleeps 100, 100 and
    // 50.
    for (int32_t slept = 0; slept < pauseMs_ && !applicationStopped(); slept += kPauseStepMs)
        i4_sleep_ms(std::min(kPauseStepMs, pauseMs_ - slept));
}

void UPnPForwardThread::run()
{
    { std::lock_guard<std::mutex> launched(launching_); }
    requestStop();
    PortMapper* mapper = thePortMapper();
    if (!mapper) return;
    mapper->discover();
    pause();
    mapper->setPortList({{PortMapper::kUdp, udpPort_, udpPort_}, {PortMapper::kTcp, tcpPort_, tcpPort_}});
    mapper->addPortMapping(PortMapper::kUdp, udpPort_, udpPort_);
    mapper->addPortMapping(PortMapper::kTcp, tcpPort_, tcpPort_);
    mapper->release();
    pause();
}

void UPnPForwardThread::onStop()
{
    if (Application* app = Application::instance()) app->messageQ().post(new UPnPDoneForwardingMQM(), 0);
    // The last act of the thread: nothing touches the object afterwards.
    delete this;
}
