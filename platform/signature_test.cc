/*
 * Holds the signature functions to fixed inputs written as hex. One published key and signature
 * serve the first two tests, which change one thing at a time and expect a refusal; the other two
 * build scalars and DER bytes from constants and short patterns. Raw joins two 32-byte numbers
 * into the form the functions take, and the DER test also uses it for the expected result.
 */
#include "platform/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex_for_test.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::P256RawSignature;

// Hex that does not come to exactly 64 bytes gives all zeros, a pair that is out of range, so a
// mistyped constant cannot pass for a valid signature.
P256RawSignature Raw(const std::string& rHex, const std::string& sHex) {
  const Bytes bytes = FromHex(rHex + sHex);
  P256RawSignature raw{};
  if (bytes.size() == raw.size()) std::copy(bytes.begin(), bytes.end(), raw.begin());
  return raw;
}

const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string kOrderLessOne = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
const std::string kOne = "0000000000000000000000000000000000000000000000000000000000000001";
// The top bit is set, yet the number is below the group order, which begins with ffffffff. It
// tells an unsigned comparison from a signed one.
const std::string kHigh = "8000000000000000000000000000000000000000000000000000000000000000";
const std::string kZero(64, '0');

// The P-256 / SHA-256 vector for the message "sample" published with deterministic ECDSA.
const std::string kVectorKey =
    "04 60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "   7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
const std::string kVectorR = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
const std::string kVectorS = "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

TEST(SignatureTest, AcceptsThePublishedVectorAndNothingNearIt) {
  const Bytes key = FromHex(kVectorKey);
  const std::string text = "sample";
  const Bytes message(text.begin(), text.end());
  const P256RawSignature raw = Raw(kVectorR, kVectorS);
  ASSERT_TRUE(platform::IsP256PublicKey(key));
  EXPECT_TRUE(platform::VerifyP256Signature(key, message, raw));

  const Bytes other = {'s', 'a', 'm', 'p', 'l', 'f'};
  EXPECT_FALSE(platform::VerifyP256Signature(key, other, raw));
  EXPECT_FALSE(platform::VerifyP256Signature(key, {}, raw));
  // Bits are counted from the high end, so these are the first and last bit of r and of s. Bit
  // 255, for example, is byte 31 with the mask 0x80 >> 7 = 0x01.
  for (std::size_t bit : {0u, 255u, 256u, 511u}) {
    P256RawSignature damaged = raw;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    EXPECT_FALSE(platform::VerifyP256Signature(key, message, damaged)) << bit;
  }
}

TEST(SignatureTest, AcceptsOnlyUncompressedPointsOfTheCurve) {
  const Bytes key = FromHex(kVectorKey);
  Bytes offCurve = key;
  offCurve[64] ^= 0x01;
  Bytes compressed(key.begin(), key.begin() + 33);
  // The prefix carries the parity of Y. The key ends in 0x99, which is odd, so this one is 03 and
  // the hybrid one below is 07: both name the right point and are refused for their form alone.
  compressed[0] = static_cast<std::uint8_t>(0x02 + (key[64] & 1));
  Bytes hybrid = key;
  hybrid[0] = static_cast<std::uint8_t>(0x06 + (key[64] & 1));
  Bytes longer = key;
  longer.push_back(0);
  // X = p: the curve's prime itself, with the Y that the reduced X would need.
  Bytes unreduced = FromHex("04 ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  unreduced.insert(unreduced.end(), key.begin() + 33, key.end());
  // The case of 0x04 then zeros has the right length, prefix and range, and so fails only in the
  // curve equation: with X and Y zero it would need b to be zero.
  const struct {
    const char* what;
    Bytes key;
    bool valid;
  } cases[] = {
      {"the vector's key", key, true},
      {"the 64 bytes of X and Y", Bytes(key.begin() + 1, key.end()), false},
      {"the compressed point", compressed, false},
      {"the hybrid form", hybrid, false},
      {"66 bytes", longer, false},
      {"a point off the curve", offCurve, false},
      {"all zeros", Bytes(65, 0), false},
      {"0x04 then zeros", [] { Bytes b(65, 0); b[0] = 4; return b; }(), false},
      {"a coordinate not below p", unreduced, false},
      {"empty", {}, false},
  };
  const std::string text = "sample";
  const Bytes message(text.begin(), text.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::IsP256PublicKey(c.key), c.valid);
    // The signature is good under the vector's key alone, so both functions must give the same
    // answer in each row.
    EXPECT_EQ(platform::VerifyP256Signature(c.key, message, Raw(kVectorR, kVectorS)), c.valid);
  }
}

TEST(SignatureTest, ScalarsMustLieBetweenOneAndTheGroupOrder) {
  // A bad scalar always stands beside kOne, so a refusal can only come from the one being tried,
  // on either side of the pair.
  const struct {
    std::string r, s;
    bool inRange;
  } cases[] = {
      {kOne, kOne, true},           {kOrderLessOne, kOrderLessOne, true}, {kHigh, kOne, true},
      {kZero, kOne, false},         {kOne, kZero, false},                 {kOrder, kOne, false},
      {kOne, kOrder, false},        {std::string(64, 'f'), kOne, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::IsP256ScalarPairInRange(Raw(c.r, c.s)), c.inRange) << c.r << " " << c.s;
  }
}

// DER around r = 0x01..., s = 0x7f... (no leading zero needed) and around high-bit values.
TEST(SignatureTest, ReadsOnlyTheOneStrictDerForm) {
  const std::string r32 = "01" + std::string(62, '1');
  const std::string s32 = "7f" + std::string(62, '2');
  const std::string h32 = "80" + std::string(62, '3');
  // Each integer takes 2 + 32 bytes, so the sequence length is 68, or 0x44. The patterns begin
  // with 01 and 7f to need no leading zero, while h32 begins with 80 and does need one.
  const std::string minimal = "3044 0220" + r32 + " 0220" + s32;
  // Where a fault lies inside an integer, the outer length is corrected to match, so that the
  // integer's own rule has to refuse it: the needless zero makes 69 bytes and the sequence says
  // 0x45. The one-byte integers check the padding on the left, where 7f must end up as the last of
  // 32 bytes.
  const struct {
    const char* what;
    std::string der;
    std::string r, s;  // empty: refused
  } cases[] = {
      {"32-byte integers", minimal, r32, s32},
      {"a high bit kept positive by one zero", "3045 0221 00" + h32 + " 0220" + s32, h32, s32},
      {"both integers 33 bytes", "3046 0221 00" + h32 + " 0221 00" + h32, h32, h32},
      {"one-byte integers", "3006 020101 02017f", kOne, std::string(62, '0') + "7f"},
      {"empty", "", "", ""},
      {"one byte", "30", "", ""},
      {"truncated", minimal.substr(0, minimal.size() - 2), "", ""},
      {"an extra byte after", minimal + "00", "", ""},
      {"an extra byte inside", "3045 0220" + r32 + " 0220" + s32 + " 00", "", ""},
      {"a third integer", "3047 0220" + r32 + " 0220" + s32 + " 020101", "", ""},
      {"a long-form sequence length", "308144 0220" + r32 + " 0220" + s32, "", ""},
      {"a long-form integer length", "3045 028120" + r32 + " 0220" + s32, "", ""},
      {"a needless leading zero", "3045 0221 00" + r32 + " 0220" + s32, "", ""},
      {"a negative r", "3044 0220" + h32 + " 0220" + s32, "", ""},
      {"a negative s", "3044 0220" + r32 + " 0220" + h32, "", ""},
      {"r zero", "3025 020100 0220" + s32, "", ""},
      {"s zero", "3025 0220" + r32 + " 020100", "", ""},
      {"r empty", "3024 0200 0220" + s32, "", ""},
      {"r the group order", "3045 0221 00" + kOrder + " 0220" + s32, "", ""},
      {"s above the group order", "3045 0220" + r32 + " 0221 00" + std::string(64, 'f'), "", ""},
      {"33 bytes without a zero", "3045 0221 01" + r32 + " 0220" + s32, "", ""},
      {"34-byte integer", "3046 0222 0000" + h32 + " 0220" + s32, "", ""},
      {"a sequence length that is too long", "3045 0220" + r32 + " 0220" + s32, "", ""},
      {"a sequence length that is too short", "3043 0220" + r32 + " 0220" + s32, "", ""},
      {"another outer tag", "3144 0220" + r32 + " 0220" + s32, "", ""},
      {"another integer tag", "3044 0320" + r32 + " 0220" + s32, "", ""},
      {"indefinite length", "3080 0220" + r32 + " 0220" + s32 + " 0000", "", ""},
      {"the raw pair", r32 + s32, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    P256RawSignature raw;
    // Filled with a pattern first, so the zeros expected after a refusal must have been written by
    // the call.
    raw.fill(0xAA);
    const bool accepted = platform::DecodeDerSignature(FromHex(c.der), raw);
    EXPECT_EQ(accepted, !c.r.empty());
    EXPECT_EQ(raw, c.r.empty() ? P256RawSignature{} : Raw(c.r, c.s));
  }
  P256RawSignature raw;
  // A megabyte that begins with the right tag, refused by its size before any integer is read.
  EXPECT_FALSE(platform::DecodeDerSignature(Bytes(1 << 20, 0x30), raw));
}

}  // namespace
