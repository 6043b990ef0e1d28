// The server under test: an UpdateServer on a loopback address of its own, serving a scratch
// folder, with its log lines captured. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "server/raw_test_client.h"
#include "server/update_server.h"
#include "support/scratch_folder_for_test.h"

namespace update_server {

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ready());
    publicFolder_ = scratch_.Folder(u"public");
    // Outside the served folder: no request may ever read it.
    scratch_.WriteFile(u"secret.txt", kSecret);
  }

  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Starts on 127.0.2.x with a free port; x follows the test's name so that parallel tests keep
  // apart, and moves on when an address cannot be bound.
  void StartServer(ServerOptions options = {}) {
    options.servedFolder = publicFolder_;
    options.port = 0;
    options.logSink = [this](std::string_view line) {
      std::lock_guard<std::mutex> hold(logLock_);
      log_.emplace_back(line);
    };
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const unsigned first = static_cast<unsigned>(std::hash<std::string>{}(name) % 250) + 2;
    std::string error;
    for (unsigned i = 0; i < 250; ++i) {
      const unsigned host = (first + i) % 250 + 2;
      options.listenAddress = "127.0.2." + std::to_string(host);
      server_ = std::make_unique<UpdateServer>(options);
      if (server_->Start(&error)) {
        listenAddress_ = options.listenAddress;
        address_ = platform::ParseDottedAddress(options.listenAddress.c_str());
        return;
      }
    }
    FAIL() << "cannot start the server: " << error;
  }

  void Connect(RawTestClient& client) { ASSERT_TRUE(client.Connect(address_, server_->Port())); }

  // The log lines so far that contain the text.
  std::vector<std::string> LogLinesWith(const std::string& text) {
    std::lock_guard<std::mutex> hold(logLock_);
    std::vector<std::string> found;
    for (const std::string& line : log_) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // Waits a little for a line that the server writes after the client saw the effect.
  bool WaitForLogLine(const std::string& text, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
      if (!LogLinesWith(text).empty()) return true;
      platform::SleepMilliseconds(5);
    }
    return false;
  }

  static constexpr char kSecret[] = "TOP SECRET: never served";

  ScratchFolder scratch_;
  std::u16string publicFolder_;
  std::unique_ptr<UpdateServer> server_;
  std::string listenAddress_;
  std::uint32_t address_ = 0;
  std::mutex logLock_;
  std::vector<std::string> log_;
};

// Reads a download response and the data messages after it, reassembling the file.
struct PublicDownload {
  TestFrame response;
  std::string data;
  std::vector<std::uint32_t> chunkOffsets;
  std::vector<std::uint32_t> chunkLengths;
  bool ok = false;
};

inline PublicDownload ReadPublicDownload(RawTestClient& client, std::uint32_t offset, int maxChunks = -1) {
  PublicDownload result;
  if (!client.ReadFrame(&result.response) || result.response.type != kTypeDownloadResponse) return result;
  if (result.response.U32(0) != 0) {
    result.ok = true;
    return result;
  }
  const std::uint32_t size = result.response.U32(4);
  std::uint64_t have = offset;
  do {
    if (maxChunks >= 0 && static_cast<int>(result.chunkLengths.size()) >= maxChunks) break;
    TestFrame frame;
    if (!client.ReadFrame(&frame) || frame.type != kTypeFileData || frame.payload.size() < 8) return result;
    const std::uint32_t n = frame.U32(4);
    if (frame.payload.size() != 8 + n) return result;
    result.chunkOffsets.push_back(frame.U32(0));
    result.chunkLengths.push_back(n);
    result.data.append(reinterpret_cast<const char*>(frame.payload.data()) + 8, n);
    have += n;
  } while (have < size);
  result.ok = true;
  return result;
}

}  // namespace update_server
