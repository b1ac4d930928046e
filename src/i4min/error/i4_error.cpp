/*
 * Routes error, warning and debug texts to replaceable handlers. A call site first stores its
 * location for the calling thread, then calls the returned reporter, which formats into a stack
 * buffer and passes the text to the current handler. Handlers are shared by the whole process,
 * while locations belong to one thread. The console printing and the thread slots at the end are
 * thin layers over the debug file and pthread keys.
 */
#include "i4min/error/i4_error.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <type_traits>

#include "i4min/file/i4_debug_file.h"
#include "i4min/file/i4_format.h"
#include "i4min/string/i4_text.h"

static_assert(std::is_same_v<pthread_key_t, unsigned int> && sizeof(i4_tls_key) == sizeof(pthread_key_t),
              "thread keys must fit i4_tls_key");

namespace {

// Reported texts are cut to kReportSize - 1 characters.
constexpr int64_t kReportSize = 500;

struct ErrorLocation {
    const char* file = nullptr;
    uint32_t line = 0;
};

// One location per thread. A thread-local object needs no key creation, so
// two threads reporting their first error at once cannot race.
thread_local ErrorLocation threadLocation;

void defaultDebugPrint(const i4_str& text)
{
    // The text goes in as an argument, not as the format, so percent signs inside it are not
    // interpreted a second time.
    i4_printf("%S", &text);
}

// Atomic, so a handler can be swapped while other threads report; a report already under way
// finishes with the handler it loaded.
std::atomic<i4_error_handler> errorHandler{&i4_throw_error};
std::atomic<i4_error_handler> warningHandler{&i4_warning};
std::atomic<i4_debug_print_handler> debugPrintHandler{&defaultDebugPrint};

int errorReporter(const char* format, ...)
{
    char text[kReportSize];
    va_list args;
    va_start(args, format);
    i4_sprintf(text, kReportSize, format, args);
    va_end(args);
    // The handler gets a pointer into this stack frame, so one that keeps the text must copy it
    // before returning.
    return errorHandler.load()(text);
}

int warningReporter(const char* format, ...)
{
    char text[kReportSize];
    va_list args;
    va_start(args, format);
    i4_sprintf(text, kReportSize, format, args);
    va_end(args);
    return warningHandler.load()(text);
}

}  // namespace

i4_reporter i4_get_error_function_pointer(const char* file, uint32_t line)
{
    // A null file leaves the thread's earlier location in place, and a later warning would print
    // that one.
    if (file) i4_set_error_location(file, line);
    return &errorReporter;
}

i4_reporter i4_get_warning_function_pointer(const char* file, uint32_t line)
{
    if (file) i4_set_error_location(file, line);
    return &warningReporter;
}

void i4_raise_error(const char* file, uint32_t line, const char* format, ...)
{
    if (file) i4_set_error_location(file, line);
    char text[kReportSize];
    va_list args;
    va_start(args, format);
    i4_sprintf(text, kReportSize, format, args);
    va_end(args);
    errorHandler.load()(text);
    // Reached only when the handler returned; this throw is what keeps the noreturn promise.
    throw i4_err(text);
}

int i4_throw_error(const char* text)
{
    throw i4_err(text);
}

int i4_warning(const char* text)
{
    const char* file = nullptr;
    uint32_t line = 0;
    i4_get_error_location(&file, &line);
    if (file)
        i4_printf("Warning (%s:%d) : %s\n", file, line, text);
    else
        i4_printf("Warning %s\n", text);
    // Returning lets the reporting site carry on, unlike the default error handler, which throws.
    return 0;
}

void i4_debug_print(const char* format, ...)
{
    i4_str text;
    va_list args;
    va_start(args, format);
    text.vsprintf(format, args);
    va_end(args);
    debugPrintHandler.load()(text);
}

i4_error_handler i4_set_error_handler(i4_error_handler handler)
{
    // The exchange swaps and fetches in one step, so two threads replacing the handler at once
    // each get the one they actually displaced.
    return errorHandler.exchange(handler ? handler : &i4_throw_error);
}

i4_error_handler i4_set_warning_handler(i4_error_handler handler)
{
    return warningHandler.exchange(handler ? handler : &i4_warning);
}

i4_debug_print_handler i4_set_debug_print_handler(i4_debug_print_handler handler)
{
    return debugPrintHandler.exchange(handler ? handler : &defaultDebugPrint);
}

i4_error_handler i4_get_warning_handler()
{
    return warningHandler.load();
}

void i4_set_error_location(const char* file, uint32_t line)
{
    threadLocation.file = file;
    threadLocation.line = line;
}

void i4_get_error_location(const char** file, uint32_t* line)
{
    if (file) *file = threadLocation.file;
    if (line) *line = threadLocation.file ? threadLocation.line : 0;
}

bool i4_tls_create(i4_tls_key* key)
{
    pthread_key_t k;
    // On failure the caller's key is left untouched. A new key reads as null in every thread until
    // that thread sets it.
    if (pthread_key_create(&k, nullptr) != 0) return false;
    *key = k;
    return true;
}

bool i4_tls_set(i4_tls_key key, void* value)
{
    return pthread_setspecific(key, value) == 0;
}

void* i4_tls_get(i4_tls_key key)
{
    return pthread_getspecific(key);
}

void i4_tls_delete(i4_tls_key key)
{
    pthread_key_delete(key);
}

int64_t i4_printf(const char* format, ...)
{
    i4_file* out = i4_get_debug_file();
    // The debug file is null once the console object has been removed at exit, so later prints end
    // here.
    if (!out || !format) return 0;
    va_list args;
    va_start(args, format);
    int64_t n = i4_vformat(out, format, args);
    va_end(args);
    return n;
}
