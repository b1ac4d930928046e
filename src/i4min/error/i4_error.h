#pragma once

#include <cstdint>
#include <exception>

#include "i4min/string/i4_str.h"

// Error reporting of the base library.
//
// Every error site asks for the reporter of its source file and line, then
// calls it printf-style (i4 formatter, see i4min/file/i4_format.h):
//
//   I4_ERROR("i4min/file/file")("read_8 error");
//   I4_ERROR("i4min/string/i4string")("bad count %d", count);
//
// Asking for the reporter records the file and line as the calling thread's
// error location; the reporter formats the text (at most 499 characters
// survive) and hands it to the error handler, whose default raises i4_err.
// Sites whose control flow must end there (a value-returning function, for
// instance) use I4_RAISE, which never returns.

// The exception type. It carries the formatted message only; the position of
// the report is kept per thread (i4_get_error_location).
class i4_err : public std::exception {
public:
    i4_err() = default;
    explicit i4_err(const char* text) : text_(text) {}

    // The message text, never null.
    const char* message() const noexcept { return text_.c_str(); }
    const char* what() const noexcept override { return text_.c_str(); }
    const i4_str& text() const noexcept { return text_; }

private:
    i4_str text_;
};

// Handlers take the formatted text. The error handler's default is
// i4_throw_error, the warning handler's i4_warning.
typedef int (*i4_error_handler)(const char* text);
// The debug-print handler's default prints the text with i4_printf("%S").
typedef void (*i4_debug_print_handler)(const i4_str& text);
// A reporter: printf-style with the i4 formatter.
typedef int (*i4_reporter)(const char* format, ...);

// Records (file, line) as the calling thread's error location when file is
// non-null, then returns the error reporter.
i4_reporter i4_get_error_function_pointer(const char* file, uint32_t line);
// The same, returning the warning reporter.
i4_reporter i4_get_warning_function_pointer(const char* file, uint32_t line);

#define I4_ERROR(source) (i4_get_error_function_pointer((source), __LINE__))
#define I4_WARNING(source) (i4_get_warning_function_pointer((source), __LINE__))

// Records the location, formats and reports like I4_ERROR; should a replaced
// handler return, raises i4_err with the text anyway.
[[noreturn]] void i4_raise_error(const char* file, uint32_t line, const char* format, ...);
#define I4_RAISE(source, ...) i4_raise_error((source), __LINE__, __VA_ARGS__)

// Default error handler: raises i4_err with a copy of text (null gives "").
[[noreturn]] int i4_throw_error(const char* text);
// Default warning handler: prints "Warning (%s:%d) : %s\n" when the thread
// has a recorded location, else "Warning %s\n", to the console; returns 0.
int i4_warning(const char* text);

// Formats into an i4_str and passes it to the debug-print handler.
void i4_debug_print(const char* format, ...);

// Replace a handler; each returns the previous one. A null handler restores
// the default.
i4_error_handler i4_set_error_handler(i4_error_handler handler);
i4_error_handler i4_set_warning_handler(i4_error_handler handler);
i4_debug_print_handler i4_set_debug_print_handler(i4_debug_print_handler handler);
i4_error_handler i4_get_warning_handler();

// The calling thread's error location. A thread that never stored one reads
// a null file and line 0. The file pointer is stored as given (call sites
// pass string literals).
void i4_set_error_location(const char* file, uint32_t line);
void i4_get_error_location(const char** file, uint32_t* line);

// Thread-specific slots over the platform's keys (no destructor is given).
typedef uint32_t i4_tls_key;
// Creates a slot; false when the platform has none left.
bool i4_tls_create(i4_tls_key* key);
bool i4_tls_set(i4_tls_key key, void* value);
void* i4_tls_get(i4_tls_key key);
void i4_tls_delete(i4_tls_key key);

// Formats with the i4 formatter straight to the console file; returns the
// number of bytes written, 0 while no console file is installed.
int64_t i4_printf(const char* format, ...);
