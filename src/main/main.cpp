#include "app/ClientRun.h"
#include "app/ShutdownSignals.h"
#include "friends/FriendsExtension.h"
#include "i4min/error/i4_error.h"
#include "i4min/threads/i4_threads.h"
#include "transfer/handlers/ProtocolManager.h"

#include <cstdio>

int main(int argc, char** argv)
{
    i4_set_main_thread();
    // Before any thread exists, so that every thread inherits the mask.
    blockShutdownSignals();
    setProgramArguments(argc, argv);
    // Friends and chat join the application through its extension hook.
    installFriends();
#ifdef WENDREL_REGISTER_HANDLERS
    // A client built with its protocol handlers registered at start.
    setRegisterHandlersAtStart(true);
#endif

    try {
        return runClient();
    } catch (const i4_err& error) {
        const char* file = nullptr;
        uint32_t line = 0;
        i4_get_error_location(&file, &line);
        if (file) {
            std::printf("Unrecoverable error at %s:%d : %s", file, static_cast<int>(line), error.message());
        } else {
            std::printf("Unrecoverable error");
        }
        std::fflush(stdout);
        return 1;
    }
}
