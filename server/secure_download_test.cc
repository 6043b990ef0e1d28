// Secure downloads: a key blob wrapped under the server's public key and an RC4-encrypted
// download request record, answered from the secure folder by the streamed flow.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/crypto_provider.h"
#include "server/server_test_support.h"
#include "support/transfer_cipher.h"

namespace update_server {
namespace {

// Builds the plain request record, in which fields not set here stay 0. The version 0xFFFFFFFF
// reads as -1 when signed; that and the zero game number are what the server's log line shows in
// the last test.
std::vector<std::uint8_t> DownloadRecord(std::uint32_t kind, std::u16string_view name, std::uint32_t offset,
                                         std::u16string_view secureArg1 = u"") {
  std::vector<std::uint8_t> record(kDownloadRequestBytes, 0);
  StoreU32(record.data() + kDownloadKindAt, kind);
  StoreNameField(record.data() + kDownloadNameAt, name);
  StoreU32(record.data() + kDownloadVersionAt, 0xFFFFFFFFu);
  StoreU32(record.data() + kDownloadOffsetAt, offset);
  // At most 64 units are written, two bytes each from byte 536, so the writes end before byte 664.
  // A longer text is cut.
  for (std::size_t i = 0; i < secureArg1.size() && i < 64; ++i) StoreU16(record.data() + 536 + 2 * i, secureArg1[i]);
  return record;
}

// What a launcher sends: u32 L, the SIMPLEBLOB, the record encrypted with the blob's RC4 key.
std::vector<std::uint8_t> SecurePayload(const platform::CryptKey* serverKey, std::vector<std::uint8_t> record) {
  // The checks in this function are EXPECT because ASSERT returns without a value, which does not
  // compile where a vector is returned.
  std::unique_ptr<platform::TransferKey> transfer;
  EXPECT_EQ(platform::GenerateTransferKey(transfer), platform::kCryptOk);
  std::vector<std::uint8_t> blob;
  // Without a server key the blob stays empty and the payload starts with length 0. The record is
  // still encrypted, but nothing in the payload lets the server recover the key.
  if (serverKey != nullptr) {
    std::uint32_t length = 0;
    // The first call has no buffer and only reports the length; the second fills the blob once it
    // has that size.
    EXPECT_EQ(platform::ExportTransferKeyBlob(*transfer, serverKey, nullptr, length), platform::kCryptOk);
    blob.resize(length);
    EXPECT_EQ(platform::ExportTransferKeyBlob(*transfer, serverKey, blob.data(), length), platform::kCryptOk);
  }
  // Encrypts in place, which is why the record is taken by value. RC4 is a stream cipher, so the
  // length does not change.
  EXPECT_EQ(platform::EncryptTransfer(*transfer, true, record.data(), static_cast<std::uint32_t>(record.size())),
            platform::kCryptOk);
  std::vector<std::uint8_t> payload(4);
  StoreU32(payload.data(), static_cast<std::uint32_t>(blob.size()));
  payload.insert(payload.end(), blob.begin(), blob.end());
  payload.insert(payload.end(), record.begin(), record.end());
  return payload;
}

// Sets up a secure folder beside the public one and a key pair on disk, and keeps the public half
// for the client's side. SetUp does not start the server, so a test can point keyPath_ at another
// key before StartSecure reads it.
class SecureDownloadTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    secureFolder_ = scratch_.Folder(u"secure");
    scratch_.Folder(u"secure/Games");
    scratch_.WriteFile(u"secure/Games/Secret.pak", content_);
    scratch_.WriteFile(u"public/Public.txt", "public");
    keyPath_ = scratch_.File(u"server.pem");
    std::unique_ptr<platform::CryptKey> pair;
    ASSERT_EQ(platform::CreatePrivateKeyFile(keyPath_, pair, kServerExchangeKeyBits), platform::kCryptOk);
    std::vector<std::uint8_t> blob;
    ASSERT_EQ(ExportPublicKeyBlob(*pair, blob), 1);
    // The client holds only the public key, as installed from the blob file.
    serverPublicKey_ = ImportPublicKeyBlob(blob);
    ASSERT_NE(serverPublicKey_, nullptr);
  }

  void StartSecure() {
    ServerOptions options;
    options.secureFolder = secureFolder_;
    options.privateKeyPath = keyPath_;
    StartServer(options);
  }

  // The caller owns the client, so the connection outlives this call: after a good response the
  // stream is started on the same connection. Refusals come back as the same frame type with a
  // nonzero first word.
  TestFrame Ask(const std::vector<std::uint8_t>& payload, RawTestClient& client) {
    Connect(client);
    EXPECT_TRUE(client.SendFrame(kTypeSecureDownload, payload));
    TestFrame response;
    EXPECT_TRUE(client.ReadFrame(&response));
    EXPECT_EQ(response.type, kTypeStreamedResponse);
    return response;
  }

  const std::string content_ = PatternBytes(70000, 31);
  std::u16string secureFolder_;
  std::u16string keyPath_;
  std::unique_ptr<platform::CryptKey> serverPublicKey_;
};

TEST_F(SecureDownloadTest, StreamsTheNamedFileOfTheSecureFolder) {
  StartSecure();
  for (const std::uint32_t offset : {0u, 1000u}) {
    RawTestClient client;
    const TestFrame response =
        Ask(SecurePayload(serverPublicKey_.get(), DownloadRecord(3, u"Games\\Secret.pak", offset, u"PASSWORD123")),
            client);
    ASSERT_EQ(response.U32(0), 0u);
    // The size is that of the whole file whatever the offset: at offset 1000 the response still
    // says 70000, while the stream carries 69000 bytes.
    EXPECT_EQ(response.U32(4), content_.size());
    ASSERT_TRUE(client.SendFrame(kTypeStartStream));
    std::string bytes;
    ASSERT_TRUE(client.ReadToEnd(&bytes));
    EXPECT_TRUE(bytes == content_.substr(offset));
  }
  // Finding this line first shows that the request was logged, so the missing argument below is
  // not just an empty log.
  EXPECT_FALSE(LogLinesWith("secure download 'Games\\Secret.pak' offset 1000").empty());
  EXPECT_TRUE(LogLinesWith("PASSWORD123").empty());
}

// Clients on the Base provider cannot import a longer key; the operator reads so at the start.
TEST_F(SecureDownloadTest, AKeyLongerThanTheBaseProviderImportsIsWarnedOfAtStart) {
  StartSecure();
  // The absence of a warning means something only once the start has reached the log, hence the
  // wait.
  ASSERT_TRUE(WaitForLogLine("listening on"));
  EXPECT_TRUE(LogLinesWith("warning").empty()) << "the default key";
  server_->Stop();

  keyPath_ = scratch_.File(u"long.pem");
  std::unique_ptr<platform::CryptKey> pair;
  ASSERT_EQ(platform::CreatePrivateKeyFile(keyPath_, pair, 2048), platform::kCryptOk);
  StartSecure();
  ASSERT_TRUE(WaitForLogLine("listening on"));
  const std::vector<std::string> warnings = LogLinesWith("warning");
  // One warning in all: the first start gave none and the second gives a single line.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("the key-exchange key has 2048 bits; clients using CryptoAPI's Base provider import at "
                             "most 1024-bit keys"),
            std::string::npos)
      << warnings[0];
  // The line must also name the key file, so the operator knows which key to replace.
  EXPECT_NE(warnings[0].find("long.pem"), std::string::npos) << warnings[0];
}

TEST_F(SecureDownloadTest, UnreadableOrUnservedRequestsGetErrorCodes) {
  StartSecure();
  // The second pair has the same length as the server's, so a blob made with it differs in the key
  // and not in its size.
  std::unique_ptr<platform::CryptKey> otherPair;
  ASSERT_EQ(platform::CreatePrivateKeyFile(scratch_.File(u"other.pem"), otherPair, kServerExchangeKeyBits),
            platform::kCryptOk);
  const std::vector<std::uint8_t> good = SecurePayload(serverPublicKey_.get(), DownloadRecord(3, u"Games\\Secret.pak", 0));
  // Both variants are changed after encryption and leave the blob's length field as it was, so
  // only the total size is wrong, by one byte.
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    std::uint32_t error;
  };
  // Most cases change one thing in a request that would otherwise be served. Public.txt does
  // exist, but only in the public folder, so it is not found here; 70001 is one past the end of
  // the 70000-byte file; and {1, 0} is shorter than the 4-byte length field.
  const Case cases[] = {
      {"update kind", SecurePayload(serverPublicKey_.get(), DownloadRecord(1, u"Games\\Secret.pak", 0)),
       kServerErrUnsupportedKind},
      {"default kind", SecurePayload(serverPublicKey_.get(), DownloadRecord(14, u"", 0)), kServerErrUnsupportedKind},
      {"no key blob", SecurePayload(nullptr, DownloadRecord(3, u"Games\\Secret.pak", 0)), kServerErrBadRequest},
      {"blob for another server", SecurePayload(otherPair.get(), DownloadRecord(3, u"Games\\Secret.pak", 0)),
       kServerErrBadRequest},
      {"one byte too many", longer, kServerErrBadRequest},
      {"one byte too few", shorter, kServerErrBadRequest},
      {"no room for the length", {1, 0}, kServerErrBadRequest},
      {"escape", SecurePayload(serverPublicKey_.get(), DownloadRecord(3, u"..\\public\\Public.txt", 0)),
       kServerErrBadName},
      {"public file", SecurePayload(serverPublicKey_.get(), DownloadRecord(3, u"Public.txt", 0)), kServerErrNotFound},
      {"offset beyond", SecurePayload(serverPublicKey_.get(), DownloadRecord(3, u"Games\\Secret.pak", 70001)),
       kServerErrBadOffset},
  };
  for (const Case& c : cases) {
    RawTestClient client;
    const TestFrame response = Ask(c.payload, client);
    EXPECT_EQ(response.U32(0), c.error) << c.what;
    // A refusal carries no size: the second word is 0 even where the file exists, as with the bad
    // offset.
    EXPECT_EQ(response.U32(4), 0u) << c.what;
  }
  EXPECT_FALSE(LogLinesWith("secure download of kind 1 (game 0, version -1): error 7").empty());
  // The secure folder is not reachable by public requests.
  RawTestClient client;
  Connect(client);
  // The same name that the secure flow serves is looked up in the public folder here, where SetUp
  // made no Games folder.
  ASSERT_TRUE(client.SendFrame(kTypePublicFile, PublicRequest(u"Games\\Secret.pak", 0)));
  TestFrame response;
  ASSERT_TRUE(client.ReadFrame(&response));
  EXPECT_EQ(response.U32(0), kServerErrNotFound);
}

}  // namespace
}  // namespace update_server
