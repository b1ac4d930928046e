#pragma once
// The error queue of the crypto library as this layer reports it.

#include "i4min/string/i4_str.h"

// The text of the oldest queued crypto-library error of the calling thread
// (fallback when none is queued); the thread's queue is emptied.
i4_str takeSSLErrorText(const char* fallback = "unknown error");

// Empties the calling thread's crypto-library error queue.
void clearSSLErrors();
