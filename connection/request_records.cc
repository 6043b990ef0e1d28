/*
 * Turns a download request into one line of log text, with the wording chosen by the request's
 * kind and the record left unchanged.
 */
#include "connection/request_records.h"

#include <string_view>

#include "support/text_format.h"

std::u16string DescribeRequest(const DownloadRequest& request) {
  const int game = request.game;
  switch (request.kind) {
    case DownloadBaseFile:
      return FormatString(u"Base File : Game %d : Offset %d", game, request.offset);
    case DownloadUpdate:
      return FormatString(u"Update : Game %d : Ver %d : Offset %d", game, request.version,
                          request.offset);
    case DownloadSecure: {
      // The field may be full with no terminator, so the scan stops at kMaxPathUnits instead of
      // reading past the array.
      std::size_t length = 0;
      while (length < kMaxPathUnits && request.name[length] != 0) ++length;
      return FormatString(u"Secure Download : '%s' Offset %d",
                          std::u16string_view(request.name, length), request.offset);
    }
    case DownloadGameBaseFile1:
    case DownloadGameBaseFile2:
    case DownloadGameBaseFile3:
    case DownloadGameBaseFile4:
      // Kinds 9 to 12 print as 1 to 4; kind 10, for example, gives 10 - 8 = 2.
      return FormatString(u"Game Base File (%d): Game %d : Offset %d",
                          static_cast<int>(request.kind) - 8, game, request.offset);
    default:
      return u"Invalid";
  }
}
