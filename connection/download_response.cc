/*
 * Reads the server's answer to a file request, turning the two words of its payload into either a
 * logged refusal or the announced file size.
 */
#include "connection/download_response.h"

#include <cstring>

std::uint32_t PayloadWord(const NetMessage& message, std::uint32_t offset) {
  std::uint32_t value = 0;
  if (offset < message.length) {
    // With length 6 and offset 4, two bytes are copied and the other two stay zero.
    const std::uint32_t available = message.length - offset;
    std::memcpy(&value, message.payload + offset, available < 4 ? available : 4);
  }
  return value;
}

bool ReceiveDownloadResponse(ServerConnection& connection, std::uint16_t type, std::uint32_t& fileSize) {
  NetMessage response;
  if (connection.WaitForResponse(response, type) != 0) return false;
  const std::uint32_t error = PayloadWord(response, 0);
  if (error != 0) {
    connection.WriteLog(u"Recvd download response ERROR #%d", error);
    return false;
  }
  fileSize = PayloadWord(response, 4);
  return true;
}
