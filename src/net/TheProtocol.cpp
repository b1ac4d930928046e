/*
 * Defines the one shared protocol pointer, which starts out null.
 */
#include "net/TheProtocol.h"

i4_protocol* theProtocol = nullptr;
