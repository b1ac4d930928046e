/*
 * Reports one OpenSSL error and then drops the rest, so a later failure is not described by a
 * stale entry.
 */
#include "crypt/SSLError.h"

#include <openssl/err.h>

i4_str takeSSLErrorText(const char* fallback)
{
    const unsigned long code = ERR_get_error();
    i4_str text(fallback);
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

void clearSSLErrors()
{
    ERR_clear_error();
}
