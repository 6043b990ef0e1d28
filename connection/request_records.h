// The messages the launcher exchanges with an update server and the two request records that file
// requests carry. The records are the wire form itself: plain little-endian structs whose every
// field lies at its natural alignment, so their bytes go into a payload as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "support/utf16.h"

// Message types. Both directions share the numbers where a request and its answer pair up.
inline constexpr std::uint16_t kMsgPing = 0;
inline constexpr std::uint16_t kMsgCrc = 2;
inline constexpr std::uint16_t kMsgPublicFileRequest = 3;
inline constexpr std::uint16_t kMsgDownloadResponse = 4;
inline constexpr std::uint16_t kMsgFileData = 5;
inline constexpr std::uint16_t kMsgDownloadRequest = 15;
inline constexpr std::uint16_t kMsgStreamedRequest = 24;
inline constexpr std::uint16_t kMsgStreamedResponse = 25;
inline constexpr std::uint16_t kMsgStartStream = 26;

// A download response (types 4 and 25): u32 error code, u32 file size.
inline constexpr std::uint32_t kDownloadResponseBytes = 8;
// A file data message (type 5): u32 offset, u32 length n, then n bytes.
inline constexpr std::uint32_t kFileDataHeaderBytes = 8;
inline constexpr std::uint32_t kMaxFileDataBytes = 4084;

// What a DownloadRequest asks for. The server gives the kinds their meaning; the client only
// describes them in its log.
enum DownloadKind : std::uint32_t {
  DownloadBaseFile = 0,
  DownloadUpdate = 1,
  DownloadSecure = 3,
  DownloadGameBaseFile1 = 9,
  DownloadGameBaseFile2 = 10,
  DownloadGameBaseFile3 = 11,
  DownloadGameBaseFile4 = 12,
  DownloadNone = 14,
};

// Request of a public file (types 3 and 24). A new record is all zero.
struct PublicFileRequest {
  char16_t name[kMaxPathUnits] = {};  // server-side name, zero-filled after the text
  std::uint32_t offset = 0;           // bytes the client already holds
};

// Request of a download (type 15), sent encrypted after a key-blob header.
struct DownloadRequest {
  DownloadRequest() = default;

  std::uint32_t kind = DownloadNone;
  char16_t name[kMaxPathUnits] = {};
  std::int32_t version = -1;
  std::uint16_t game = 0;
  std::uint16_t reserved = 0;
  std::uint32_t offset = 0;
  char16_t SecureArg1[64] = {};
  char16_t SecureArg2[32] = {};
  std::uint32_t resumeAllowed = 0;  // 1 lets an existing local file be resumed from its size
};

static_assert(std::is_standard_layout_v<PublicFileRequest>);
static_assert(sizeof(PublicFileRequest) == 524);
static_assert(offsetof(PublicFileRequest, name) == 0);
static_assert(offsetof(PublicFileRequest, offset) == 520);

static_assert(std::is_standard_layout_v<DownloadRequest>);
static_assert(sizeof(DownloadRequest) == 732);
static_assert(offsetof(DownloadRequest, kind) == 0);
static_assert(offsetof(DownloadRequest, name) == 4);
static_assert(offsetof(DownloadRequest, version) == 524);
static_assert(offsetof(DownloadRequest, game) == 528);
static_assert(offsetof(DownloadRequest, reserved) == 530);
static_assert(offsetof(DownloadRequest, offset) == 532);
static_assert(offsetof(DownloadRequest, SecureArg1) == 536);
static_assert(offsetof(DownloadRequest, SecureArg2) == 664);
static_assert(offsetof(DownloadRequest, resumeAllowed) == 728);

// The log text of a download request, e.g. "Update : Game 3 : Ver 7 : Offset 0"; "Invalid" for a
// kind without a text.
std::u16string DescribeRequest(const DownloadRequest& request);
