#pragma once

class i4_protocol;

// The protocol object through which the connection core resolves names and
// opens sockets. Null until the application sets it during assembly; the
// socket pool refuses to start without it, and the TCP and UDP classes
// report their own errors while it is null.
extern i4_protocol* theProtocol;
