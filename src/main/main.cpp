#include "app/ClientRun.h"
#include "app/ShutdownSignals.h"
#include "friends/FriendsExtension.h"
#include "i4min/error/i4_error.h"
#include "i4min/threads/i4_threads.h"
#include "transfer/handlers/ProtocolManager.h"

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv)
{
    i4_set_main_thread();
#if defined(__GLIBC__)
    // Buffers of 128 KiB and more (frames in and out, browse answers, upload
    // blocks) are mapped each on its own and unmapped when freed, so that
    // what peers made the client hold goes back to the system when they
    // leave. Left to itself the allocator raises this bound past such a
    // buffer once one is freed, and later ones stay in its heaps.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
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
