// The response handler of a streamed download (public or secure): after the server's response and
// a free-space test it starts the stream and reads the file's bytes straight from the socket, while
// it writes the previous chunk, on two alternating 256-byte buffers.
#pragma once

#include "connection/server_connection.h"

// Success when the file is complete, Failure when refused, short of disk space or cancelled,
// Reconnect after re-posting the request when the connection dropped, stalled or the disk filled.
HandlerResult ReceiveStreamedFile(ServerConnection& connection);
