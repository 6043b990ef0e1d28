// The server's first answer to a file request (download response, types 4 and 25), shared by both
// receivers.
#pragma once

#include <cstdint>

#include "connection/server_connection.h"
#include "transport/net_message.h"

// The u32 at a payload offset; bytes the message does not carry read as zero.
std::uint32_t PayloadWord(const NetMessage& message, std::uint32_t offset);

// Waits for the response of the given type. True when the server accepted the request, with the
// announced file size; false when the wait ended otherwise (cancel, lost connection) or the server
// refused (the error number is logged).
bool ReceiveDownloadResponse(ServerConnection& connection, std::uint16_t type, std::uint32_t& fileSize);
