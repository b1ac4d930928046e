#include "net/peer/QZPAnnex.h"

#include "core/ui/AppUI.h"
#include "i4min/file/i4_file.h"

QZPAnnex::QZPAnnex(uint8_t protocolByte) : UDPDynamicAnnex(protocolByte) {}

QZPAnnex::QZPAnnex(uint32_t port, int32_t waitMs, uint8_t protocolByte)
    : UDPDynamicAnnex(port, waitMs, protocolByte)
{
}

void QZPAnnex::foreignDatagram(int64_t length)
{
    // Stray datagrams go to the verbose output only, so that a sender cannot
    // flood the console. No classic-protocol peer is ever registered here,
    // so nothing else happens with them.
    i4_file* stream = receiveStream();
    uiPrintVerbose("Buffer length: %d\n", int(length));
    for (int64_t i = 0; i < length && stream->tell() < stream->size(); ++i)
        uiPrintVerbose("%d\n", int(stream->read_8()));
    uiPrintVerbose("--\n");
}
