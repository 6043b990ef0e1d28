// The response handler of a message-based public file download: reads the server's download
// response, then the file data messages, and appends them to the connection's local file.
#pragma once

#include "connection/server_connection.h"

// Success when the file is complete, Failure when the transfer ends without it, Reconnect after
// re-posting the request from the bytes already held when the connection dropped.
HandlerResult ReceivePublicFile(ServerConnection& connection);
