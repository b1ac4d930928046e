/*
 * Narrows the process-wide port mapper to a gateway; another type gives null.
 */
#include "app/UPnPGateway.h"

UPnPGateway* theUPnPGateway()
{
    return dynamic_cast<UPnPGateway*>(thePortMapper());
}
