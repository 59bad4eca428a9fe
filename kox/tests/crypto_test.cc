// Hashes, encodings, the random generator and the block ciphers.
#include "kox/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/random.h"

namespace {

// Reads two hex digits per byte, in either case; a trailing odd digit is dropped because the loop
// needs a full pair, so "abc" gives the single byte 0xab.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(
        static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes each byte as two lowercase digits, high nibble first, so 0x3f becomes "3f"; the expected
// digests below are written in lowercase to match.
std::string ToHex(const uint8_t* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 15]);
  }
  return s;
}

// One-shot digest through the init, update and final sequence; init is expected to report 0.
std::string Md5Hex(const std::string& text) {
  KoxMD5Context c;
  EXPECT_EQ(koxMD5Init(&c), 0);
  koxMD5Update(&c, text.data(), text.size());
  unsigned char d[16];
  koxMD5Final(d, &c);
  return ToHex(d, 16);
}

// The result is read from the context's digest field, which hmacMD5Hash fills.
std::string HmacHex(const std::vector<uint8_t>& key, const std::string& msg) {
  HmacMD5Context c;
  hmacMD5Init(&c, key.data(), key.size());
  hmacMD5Hash(&c, msg.data(), msg.size());
  return ToHex(c.digest, 16);
}

// ---- MD5 and HMAC-MD5 ---------------------------------------------------

TEST(Md5Test, PublishedVectors) {
  const struct {
    std::string text, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Md5Hex(c.text), c.digest);
  }
}

TEST(Md5Test, PiecesGiveTheWholeDigestAndFinalWipesTheContext) {
  std::string text;
  // i * 7 wraps modulo 256 in the cast, so the 300 bytes include zero and values above 127.
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>(i * 7));
  const std::string whole = Md5Hex(text);
  // MD5 works on 64-byte blocks, so these sizes make updates end before, exactly on and after
  // block boundaries, plus the byte-at-a-time extreme.
  for (size_t piece : {1, 63, 64, 65}) {
    SCOPED_TRACE(piece);
    KoxMD5Context c;
    koxMD5Init(&c);
    // The last piece is clipped by std::min: with piece 64 the fifth call takes 300 - 256 = 44
    // bytes.
    for (size_t at = 0; at < text.size(); at += piece)
      koxMD5Update(&c, text.data() + at, std::min(piece, text.size() - at));
    unsigned char d[16];
    koxMD5Final(d, &c);
    EXPECT_EQ(ToHex(d, 16), whole);
    // Checks the whole context byte by byte, so any state left after koxMD5Final fails the test.
    const auto* raw = reinterpret_cast<const unsigned char*>(&c);
    EXPECT_TRUE(std::all_of(raw, raw + sizeof c,
                            [](unsigned char b) { return b == 0; }));
  }
}

TEST(HmacMd5Test, PublishedVectors) {
  const std::string larger_key_msg =
      "Test Using Larger Than Block-Size Key - Hash Key First";
  // Keys of 16, 4, 16, 80 and 80 bytes; the two 80-byte keys are longer than the 64-byte block and
  // so go through the key-hashing path.
  const struct {
    std::vector<uint8_t> key;
    std::string message, digest;
  } cases[] = {
      {std::vector<uint8_t>(16, 0x0b), "Hi There",
       "9294727a3638bb1c13f48ef8158bfc9d"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "750c783e6ab0b503eaa86e310a5db738"},
      {std::vector<uint8_t>(16, 0xaa), std::string(50, '\xdd'),
       "56be34521d144c88dbb8c733f0e8b3f6"},
      {std::vector<uint8_t>(80, 0xaa), larger_key_msg,
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::vector<uint8_t>(80, 0xaa),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size "
       "Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(HmacHex(c.key, c.message), c.digest);
  }
}

TEST(HmacMd5Test, KeyOfSixtyFourBytesIsUsedAsItIsAndLongerIsHashed) {
  // A 64-byte key and its MD5 digest differ as keys; a 65-byte key and its
  // digest are the same key.
  std::vector<uint8_t> k64(64, 0x5a), k65(65, 0x5a);
  // Plain MD5 of a key, used as a substitute key.
  auto digest_of = [](const std::vector<uint8_t>& k) {
    KoxMD5Context c;
    koxMD5Init(&c);
    koxMD5Update(&c, k.data(), k.size());
    std::vector<uint8_t> d(16);
    koxMD5Final(d.data(), &c);
    return d;
  };
  // A 64-byte key fits the block and is used directly, so replacing it with its digest changes the
  // result.
  EXPECT_NE(HmacHex(k64, "msg"), HmacHex(digest_of(k64), "msg"));
  // A 65-byte key is first reduced to its 16-byte digest, so passing that digest gives the same
  // HMAC.
  EXPECT_EQ(HmacHex(k65, "msg"), HmacHex(digest_of(k65), "msg"));
  // One set-up serves several messages.
  HmacMD5Context c;
  hmacMD5Init(&c, "Jefe", 4);
  hmacMD5Hash(&c, "x", 1);
  // The earlier message "x" leaves no trace: each hmacMD5Hash starts again from the keyed state
  // set up by hmacMD5Init, so the digest matches the vector for this key and message.
  hmacMD5Hash(&c, "what do ya want for nothing?", 28);
  EXPECT_EQ(ToHex(c.digest, 16), "750c783e6ab0b503eaa86e310a5db738");
}

// ---- Base64 --------------------------------------------------------------

TEST(Base64Test, PublishedVectorsBothWays) {
  const struct {
    std::string plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"abc", "YWJj"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    // The encoded text is heap memory owned by the caller and released with std::free below.
    char* text = Base64Encode(c.plain.data(), c.plain.size());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.encoded);
    std::free(text);
    // Three bytes per four characters plus one for the terminator; filling with 'x' lets the last
    // check see that the decoder wrote a '\0' after the data. For "Zm8=" the buffer is 4 bytes,
    // the decoder returns 2 and out[2] must be '\0'.
    std::vector<char> out(3 * (c.encoded.size() / 4) + 1, 'x');
    // The return value is the number of decoded bytes.
    ASSERT_EQ(Base64Decode(c.encoded.c_str(), out.data()),
              static_cast<int32_t>(c.plain.size()));
    EXPECT_EQ(std::string(out.data(), c.plain.size()), c.plain);
    EXPECT_EQ(out[c.plain.size()], '\0');
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  char* text = Base64Encode(bytes.data(), bytes.size());
  ASSERT_NE(text, nullptr);
  // 256 bytes encode to 86 groups, 344 characters, so this buffer is 3 * 86 + 1 = 259 bytes.
  std::vector<uint8_t> back(3 * (std::strlen(text) / 4) + 1);
  ASSERT_EQ(Base64Decode(text, back.data()), 256);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
  std::free(text);
}

TEST(Base64Test, MalformedTextsFail) {
  const char* cases[] = {
      "Zm9vY",     // length not a multiple of four
      "Z===",      // pad in the second position
      "=m9v",      // pad in the first position
      "Zm=v",      // pad in the third position without one in the fourth
      "Zg==Zm9v",  // pad marks before the last group
      "Zm8=Zm9v",
      "Zm9v!A==",  // character outside the alphabet
      "Zm9v\x80xyz", "Zm9 ",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Sized as a valid text of this length would need, for example 3 * 1 + 1 = 4 bytes for
    // "Zm9vY".
    std::vector<char> out(3 * (std::strlen(text) / 4) + 1);
    EXPECT_EQ(Base64Decode(text, out.data()), -1);
  }
  char out[1];
  // A null text is rejected with the same -1.
  EXPECT_EQ(Base64Decode(nullptr, out), -1);
}

// ---- Six words -------------------------------------------------------------

TEST(SixWordsTest, PublishedExamplesBothWays) {
  const struct {
    std::string hex, words;
  } cases[] = {
      {"EB33F77EE73D4053", "TIDE ITCH SLOW REIN RULE MOT"},
      {"CCAC2AED591056BE", "RASH BUSH MILK LOOK BAD BRIM"},
      {"4F90FD441C534766", "AVID GAFF BAIT ROT POD LOVE"},
      {"EFF81F9BFBC65350", "TROD MUTE TAIL WARM CHAR KONG"},
      {"920CDD7416DE8009", "HAAG CITY BORE O TEAL AWL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const std::vector<uint8_t> bytes = FromHex(c.hex);
    // Six words of at most four letters, five spaces and the terminator fit in 30 bytes.
    char words[30];
    // btoe returns the buffer it wrote into.
    EXPECT_EQ(btoe(words, bytes.data()), words);
    EXPECT_EQ(std::string(words), c.words);
    unsigned char back[8];
    // etob reports 1 on success and writes eight bytes back.
    EXPECT_EQ(etob(back, c.words.c_str()), 1);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 8), bytes);
  }
  // 16 digits, three spaces and a terminator: put8 writes the eight bytes as four uppercase groups
  // of four digits.
  char hex[20];
  const std::vector<uint8_t> bytes = FromHex("EB33F77EE73D4053");
  EXPECT_EQ(std::string(put8(hex, bytes.data())), "EB33 F77E E73D 4053");
}

TEST(SixWordsTest, ReadingAcceptsVariants) {
  const std::vector<uint8_t> expected = FromHex("EB33F77EE73D4053");
  const char* cases[] = {
      "tide itch slow rein rule mot",
      "TIDE ITCH S1OW REIN RU1E M0T",  // 1 for L, 0 for O
      "TIDE ITCH 5LOW REIN RULE MOT",  // 5 for S
      "  TIDE  ITCH SLOW REIN RULE MOT EXTRA",
      // Only the first 36 characters count: the last word reads MOT.
      "TIDE ITCH SLOW REIN RULE         MOTHER",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    unsigned char out[8];
    // Case, the digit look-alikes and the extra spacing do not change the decoded bytes.
    EXPECT_EQ(etob(out, text), 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), expected);
  }
}

TEST(SixWordsTest, FailuresLeaveZeroOutput) {
  const struct {
    const char* text;
    int result;
  } cases[] = {
      {"TIDE ITCH SLOW REIN RULE", -1},       // five words
      {"TIDE ITCH SLOWS REIN RULE MOT", -1},  // five letters
      {"TIDE ITCH SLOW REIN RULE XYZ", 0},    // not in the dictionary
      {"TIDE ITCH SLOW REIN RUIN MOT", -2},   // valid word, parity broken
      {"TIDE ITCH SLOW REIN RULE \xC3\xA9", 0}, {"", -1}, {nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    unsigned char out[8];
    // Prefilled with 0xff so an all-zero result shows etob cleared the output rather than leaving
    // it untouched.
    std::memset(out, 0xff, sizeof out);
    // Every failure code, whether -1, 0 or -2, comes with the output cleared to zero.
    EXPECT_EQ(etob(out, c.text), c.result);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(8, 0));
  }
}

TEST(SixWordsTest, DictionaryIsInPublishedOrder) {
  EXPECT_EQ(std::string(Wp[0], 1), "A");
  EXPECT_EQ(std::string(Wp[570], 3), "YOU");
  EXPECT_EQ(std::string(Wp[571], 4), "ABED");
  EXPECT_EQ(std::string(Wp[2047], 4), "YOKE");
  for (int i = 1; i < 2048; ++i) {
    // Order restarts at 571, where the short words end and the four-letter words begin, so the
    // pair YOU, ABED is skipped.
    if (i == 571) continue;
    // Each entry must sort strictly after the one before it, comparing at most four characters.
    ASSERT_LT(std::strncmp(Wp[i - 1], Wp[i], 4), 0) << i;
  }
}

// ---- Random generator -------------------------------------------------------

TEST(RandomTest, UnseededSequenceIsFixed) {
  // Returns the generator to its unseeded state so the first values are fixed.
  kox::crypto::RandomResetForTesting();
  EXPECT_EQ(static_cast<uint32_t>(crRand()), 0x6F4ED7D0u ^ 1u);
  EXPECT_EQ(static_cast<uint32_t>(crRand()), 0x0cfe78aeu);
  EXPECT_EQ(static_cast<uint32_t>(crRand()), 0x6c4033e9u);
}

TEST(RandomTest, SeededSequence) {
  const struct {
    int32_t seed;
    uint32_t increment;
    std::vector<uint32_t> values;
  } cases[] = {
      {12345, 0xc9dd3acd, {0x1b2ce966, 0xa3dbf07e, 0xb76d372b, 0x1a585404}},
      {-1, 0x9f9c403f, {0x2dfcdccd, 0x7661262e}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    for (int again = 0; again < 2; ++again) {
      // crSetRand returns an increment for the seed; the second pass shows that reseeding with the
      // same seed restarts the same sequence.
      EXPECT_EQ(static_cast<uint32_t>(crSetRand(c.seed)), c.increment);
      for (uint32_t v : c.values) EXPECT_EQ(static_cast<uint32_t>(crRand()), v);
    }
  }
  // The increment's low bit is set for zero, odd and even seeds alike.
  for (int32_t seed : {0, 1, 2, 0x40000000}) EXPECT_EQ(crSetRand(seed) & 1, 1);
}

TEST(RandomTest, RingWrapsAfterFiftySevenSteps) {
  kox::crypto::RandomResetForTesting();
  for (int i = 0; i < 57; ++i) crRand();
  // Both words are read before the 58th call so the check sees the update made by that call alone:
  // word 0 becomes its old value plus word 50, modulo 2^32.
  const uint32_t before0 = randBits[0], partner = randBits[50];
  crRand();
  EXPECT_EQ(randBits[0], before0 + partner);
}

// ---- Twofish
// ------------------------------------------------------------------

struct TwofishVector {
  std::string key, plain, cipher;
};

TEST(TwofishTest, KnownAnswers) {
  // Keys of 16 and 32 bytes; the second key is the first case's ciphertext and the fourth key ends
  // with the third case's ciphertext.
  const TwofishVector cases[] = {
      {"00000000000000000000000000000000", "00000000000000000000000000000000",
       "9f589f5cf6122c32b6bfec2f2ae8c35a"},
      {"9f589f5cf6122c32b6bfec2f2ae8c35a", "d491db16e7b1c39e86cb086b789f5419",
       "019f9809de1711858faac3a3ba20fbc3"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "00000000000000000000000000000000", "57ff739d4dc92c1bd7fc01700cc8216f"},
      {"d43bb7556ea32e46f2a282b7d45b4e0d57ff739d4dc92c1bd7fc01700cc8216f",
       "90afe91bb288544f2c32dc239b2635e6", "6cb4561c40bf0a9705931cb6d408e7fa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = FromHex(c.key), plain = FromHex(c.plain);
    TwofishContext ctx;
    ASSERT_EQ(TwofishInit(&ctx, key.data(), key.size()), 0);
    uint8_t out[16], back[16];
    // Encrypt and decrypt return the number of output bytes, here one 16-byte block.
    EXPECT_EQ(TwofishEncrypt(&ctx, out, plain.data(), 16), 16u);
    EXPECT_EQ(ToHex(out, 16), c.cipher);
    EXPECT_EQ(TwofishDecrypt(&ctx, back, out, 16), 16u);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain);
  }
}

TEST(TwofishTest, OtherKeyLengthsAreFoldedThroughMd5) {
  const std::string key = "twenty bytes of key!";
  // Twenty bytes is neither of the two key sizes used above, so this key takes the folding path.
  ASSERT_EQ(key.size(), 20u);
  unsigned char folded[16];
  KoxMD5Context md5;
  koxMD5Init(&md5);
  koxMD5Update(&md5, key.data(), key.size());
  koxMD5Final(folded, &md5);
  TwofishContext a, b;
  ASSERT_EQ(TwofishInit(&a, key.data(), key.size()), 0);
  ASSERT_EQ(TwofishInit(&b, folded, 16), 0);
  // Only the first three bytes are set; the rest are zero.
  const uint8_t plain[16] = {1, 2, 3};
  uint8_t ca[16], cb[16];
  TwofishEncrypt(&a, ca, plain, 16);
  TwofishEncrypt(&b, cb, plain, 16);
  // Keying with the 20 bytes and keying with their MD5 digest must give the same ciphertext.
  EXPECT_EQ(ToHex(ca, 16), ToHex(cb, 16));
  // An empty key is folded too, and works.
  EXPECT_EQ(TwofishInit(&a, nullptr, 0), 0);
  // A return of 16 shows the empty key still produced a keyed context.
  EXPECT_EQ(TwofishEncrypt(&a, ca, plain, 16), 16u);
}

TEST(TwofishTest, PartialLastBlockIsZeroPaddedAndInPlaceWorks) {
  const auto key = FromHex("9f589f5cf6122c32b6bfec2f2ae8c35a");
  TwofishContext ctx;
  ASSERT_EQ(TwofishInit(&ctx, key.data(), key.size()), 0);
  uint8_t data[32];
  for (int i = 0; i < 17; ++i) data[i] = static_cast<uint8_t>(100 + i);
  std::memset(data + 17, 0xee, 15);  // beyond the input: must not be read
  uint8_t out[32];
  // 17 bytes round up to two whole blocks, 32 output bytes.
  ASSERT_EQ(TwofishEncrypt(&ctx, out, data, 17), 32u);
  // The expected last block is the 17th input byte followed by fifteen zeros, encrypted on its
  // own; the 0xee bytes must not appear in it.
  uint8_t last[16] = {data[16]};
  uint8_t expected[16];
  TwofishEncrypt(&ctx, expected, last, 16);
  EXPECT_EQ(ToHex(out + 16, 16), ToHex(expected, 16));

  uint8_t copy[32];
  std::memcpy(copy, data, 32);
  // Same buffer as source and destination.
  ASSERT_EQ(TwofishEncrypt(&ctx, copy, copy, 17), 32u);
  EXPECT_EQ(ToHex(copy, 32), ToHex(out, 32));
  // Decryption gives back the 17 bytes and the 15 zero pad bytes; the pad is not stripped, as the
  // 30 '0' digits check.
  ASSERT_EQ(TwofishDecrypt(&ctx, copy, copy, 32), 32u);
  EXPECT_EQ(ToHex(copy, 17), ToHex(data, 17));
  EXPECT_EQ(ToHex(copy + 17, 15), std::string(30, '0'));

  // A zero length writes nothing and returns 0.
  EXPECT_EQ(TwofishEncrypt(&ctx, out, data, 0), 0u);
  // A zero-initialized context that was never keyed produces no output.
  TwofishContext unkeyed = {};
  EXPECT_EQ(TwofishEncrypt(&unkeyed, out, data, 16), 0u);
  // Init with a null context reports failure as a nonzero result.
  EXPECT_NE(TwofishInit(nullptr, key.data(), 16), 0);
}

// ---- DES
// ------------------------------------------------------------------------

// Keys are given here as the standard cipher writes them; the library reads
// key bits from the least significant end of each byte.
std::vector<uint8_t> ReversedKey(const std::string& hex) {
  // Reverses the bit order within each byte, so 0x13 (00010011) becomes 0xc8 (11001000).
  std::vector<uint8_t> key = FromHex(hex);
  for (auto& b : key) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
      r |= static_cast<uint8_t>(((b >> i) & 1) << (7 - i));
    b = r;
  }
  return key;
}

TEST(DesTest, StandardVectorsWithBitReversedKeys) {
  const struct {
    std::string key, plain, cipher;
  } cases[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = ReversedKey(c.key), plain = FromHex(c.plain);
    uint8_t out[8], back[8];
    // deskey sets the schedule that des then uses, since des takes no key; the mode picks
    // encryption or decryption order, so the key is set again before decrypting.
    deskey(key.data(), KOX_DES_ENCRYPT);
    des(plain.data(), out);
    EXPECT_EQ(ToHex(out, 8), c.cipher);
    deskey(key.data(), KOX_DES_DECRYPT);
    des(out, back);
    EXPECT_EQ(ToHex(back, 8), c.plain);
  }
}

TEST(DesTest, IteratedEncryptDecryptChain) {
  // x(i+1) = E(key x(i), x(i)) for even i, D for odd i; a chain of 16
  // operations through every round and S-box ends at a known value.
  std::vector<uint8_t> x = FromHex("9474b8e8c73bca7d");
  for (int i = 0; i < 16; ++i) {
    std::string hex = ToHex(x.data(), 8);
    // Each step uses the current value as its own key; des works in place with the same buffer as
    // input and output.
    deskey(ReversedKey(hex).data(),
           i % 2 == 0 ? KOX_DES_ENCRYPT : KOX_DES_DECRYPT);
    des(x.data(), x.data());
  }
  EXPECT_EQ(ToHex(x.data(), 8), "1b1a2ddb4c642438");
}

TEST(DesTest, ParityBitsAndScheduleCopies) {
  const uint8_t key[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  uint8_t flipped[8];
  // Flipping 0x80 of each byte changes the bit that ReversedKey moves from the lowest position,
  // the parity bit of a standard key, so the schedules must match.
  for (int i = 0; i < 8; ++i) flipped[i] = key[i] ^ 0x80;
  uint32_t a[32], b[32];
  deskey(key, KOX_DES_ENCRYPT);
  // cpkey copies the current 32-word schedule out to the caller.
  cpkey(a);
  deskey(flipped, KOX_DES_ENCRYPT);
  cpkey(b);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);

  const uint8_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t first[8], second[8];
  // This encrypts with the schedule set from flipped, which equals a.
  des(plain, first);
  deskey(key, KOX_DES_DECRYPT);  // another schedule in between
  // usekey loads a saved schedule back, replacing the decryption schedule just set, so the second
  // result must equal the first.
  usekey(a);
  des(plain, second);
  EXPECT_EQ(ToHex(first, 8), ToHex(second, 8));
}

TEST(DesTest, ScheduleWordsKeepTheirWorkingFormAndOrder) {
  // cpkey/usekey exchange the schedule with callers, so its words are a
  // format: two working words per round, rounds in encryption order unless
  // the mode is 1.
  const uint8_t key[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  uint32_t enc[32], dec[32], other[32];
  deskey(key, KOX_DES_ENCRYPT);
  cpkey(enc);
  deskey(key, KOX_DES_DECRYPT);
  cpkey(dec);
  // Mode 7 must give the same schedule as KOX_DES_ENCRYPT, as the last check requires.
  deskey(key, 7);
  cpkey(other);
  // Fixed words at both ends pin the working form, so a change to how words are packed shows here.
  EXPECT_EQ(enc[0], 0x18021234u);
  EXPECT_EQ(enc[1], 0x0a0a1f3fu);
  EXPECT_EQ(enc[30], 0x203a361bu);
  EXPECT_EQ(enc[31], 0x11282f2au);
  for (int r = 0; r < 16; ++r) {
    SCOPED_TRACE(r);
    // Round r of the decryption schedule is round 15 - r of the encryption one, both words moved
    // as a pair: dec[0] and dec[1] equal enc[30] and enc[31].
    EXPECT_EQ(dec[2 * r], enc[2 * (15 - r)]);
    EXPECT_EQ(dec[2 * r + 1], enc[2 * (15 - r) + 1]);
  }
  EXPECT_EQ(std::memcmp(other, enc, sizeof enc), 0);
}

}  // namespace
