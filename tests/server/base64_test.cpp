/*
 * Checks the base64 encoder and decoder against known vectors, refused texts and round trips. Most
 * tests go through two helpers that own the C-style buffers the functions return and turn them
 * into strings, checking length and terminator on the way. A refusal by the decoder shows up as ok
 * == false with empty bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "server/base64.h"

namespace {

struct FreeDeleter {
  // The buffers are released with free(), which the default delete of unique_ptr would not do.
  void operator()(void* p) const { std::free(p); }
};

// Decodes into a string; nullopt-like: ok=false when the decoder refused.
struct Decoded {
  bool ok = false;
  std::string bytes;
};

Decoded Decode(const std::string& text) {
  // An unlikely start value: a call that did not store the length would not pass for an empty
  // result.
  uint64_t length = 12345;
  std::unique_ptr<unsigned char, FreeDeleter> out(base64_decode(text.data(), text.size(), &length));
  if (!out) return {};
  EXPECT_EQ(out.get()[length], 0) << "decoded buffer must carry a terminating 0 byte";
  return {true, std::string(reinterpret_cast<char*>(out.get()), length)};
}

std::string Encode(const std::string& bytes) {
  uint64_t length = 12345;
  std::unique_ptr<char, FreeDeleter> out(
      base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length));
  EXPECT_NE(out, nullptr);
  // Reading up to the terminator and comparing with the reported length ties the two together: a 0
  // in the wrong place or a wrong count shows.
  std::string text(out.get());
  EXPECT_EQ(text.size(), length);
  return text;
}

// RFC 4648 section 10.
struct Vector {
  const char* plain;
  const char* encoded;
};
const Vector kRfcVectors[] = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsEncodeAndDecode) {
  for (const auto& v : kRfcVectors) {
    EXPECT_EQ(Encode(v.plain), v.encoded) << v.plain;
    Decoded d = Decode(v.encoded);
    ASSERT_TRUE(d.ok) << v.encoded;
    EXPECT_EQ(d.bytes, v.plain) << v.encoded;
  }
}

TEST(Base64, DecodesTheProtocolExamples) {
  EXPECT_EQ(Decode("QUJD").bytes, "ABC");
  Decoded two = Decode("QUI=");
  ASSERT_TRUE(two.ok);
  EXPECT_EQ(two.bytes, "AB");
}

TEST(Base64, RefusesBadInput) {
  const char* bad[] = {
      "QUJDRUZ",   // 7 characters: not a multiple of 4
      "QUJ",       // 3
      "QUJD\n",    // a line end is not part of the text
      "QUJD\r",    // a CR left on the line
      "QU*D",      // outside the alphabet
      "QUJD QUJD", // inner space
      "QU-_",      // the URL-safe alphabet is a different encoding
  };
  for (const char* text : bad) EXPECT_FALSE(Decode(text).ok) << text;
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Dropping 0 to 3 bytes gives lengths 256, 255, 254 and 253, which leave 1, 0, 2 and 1 over
  // after division by 3, so two, no and one padding characters all occur.
  for (size_t cut = 0; cut < 4; ++cut) {
    std::string bytes = all.substr(cut);
    Decoded d = Decode(Encode(bytes));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, bytes);
  }
}

TEST(Base64, NullLengthPointerIsAllowed) {
  std::unique_ptr<unsigned char, FreeDeleter> out(base64_decode("QUJD", 4, nullptr));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get())), "ABC");
}

}  // namespace
