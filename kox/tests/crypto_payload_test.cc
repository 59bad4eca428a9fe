// Passwords, encrypted payloads and file digests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/password.h"
#include "kox/crypto.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "testsupport/open_checks.h"
#include "testsupport/temp_dir.h"

#ifdef KOX_TEST_HAVE_LIBCRYPT
#include <crypt.h>
#endif

namespace {

// ---- Passwords ------------------------------------------------------------

struct KnownHash {
  const char* password;
  // setting is what CryptMd5 takes as the salt argument, and hash is the full output expected for
  // password with it.
  const char* setting;
  const char* hash;
};

// Hashes made by other MD5-crypt implementations.
const KnownHash kKnownHashes[] = {
    {"password", "$1$saltsalt$", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},
    {"", "$1$$", "$1$$qRPK7m23GJusamGpoGLby/"},
    {"abc", "$1$xy$", "$1$xy$RZY8qkLk4POQ.JoAZLLJK."},
    {"long password with more than sixteen characters", "$1$12345678$",
     "$1$12345678$vhpJG5YQsQbg68IrSNfwU/"},
    // A salt is cut to 8 characters; a setting may carry a whole hash.
    {"password", "$1$saltsaltextra$", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},
    {"x", "$1$a$b", "$1$a$TYcRT0JumNkKBBlirG1X4/"},
    // A setting without "$1$" is a bare salt.
    {"password", "saltsalt", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},
};

// Each row's hash must come out of CryptMd5 from its setting, and koxCheckPassword must return 1
// for that hash and its password.
TEST(PasswordTest, KnownHashes) {
  for (const auto& k : kKnownHashes) {
    SCOPED_TRACE(k.setting);
    EXPECT_EQ(kox::crypto::CryptMd5(k.password, k.setting), k.hash);
    EXPECT_EQ(koxCheckPassword(k.hash, k.password), 1);
  }
}

TEST(PasswordTest, NewHashChecksOnlyForItsPassword) {
  // The new hash is heap memory that the caller frees with std::free.
  char* hash = koxNewPassword("s3cret");
  ASSERT_NE(hash, nullptr);
  const std::string h = hash;
  std::free(hash);
  // The length is "$1$", 8 salt characters, "$" and 22 digest characters, 34 in all.
  ASSERT_EQ(h.size(), 3u + 8u + 1u + 22u);
  EXPECT_EQ(h.substr(0, 3), "$1$");
  EXPECT_EQ(koxCheckPassword(h.c_str(), "s3cret"), 1);
  EXPECT_EQ(koxCheckPassword(h.c_str(), "s3cres"), 0);
  EXPECT_EQ(koxCheckPassword(h.c_str(), ""), 0);
  // Index 4 is the second salt character, after "$1$" and the first salt character, and the last
  // index is the last digest character. Swapping 'a' and 'b' always changes the character.
  for (size_t at :
       {size_t{4}, h.size() - 1}) {  // one salt, one digest character
    SCOPED_TRACE(at);
    std::string changed = h;
    changed[at] = changed[at] == 'a' ? 'b' : 'a';
    EXPECT_EQ(koxCheckPassword(changed.c_str(), "s3cret"), 0);
  }
  // Null inputs give a failed check and a null hash rather than a crash.
  EXPECT_EQ(koxCheckPassword(nullptr, "s3cret"), 0);
  EXPECT_EQ(koxNewPassword(nullptr), nullptr);
}

TEST(PasswordTest, ThreadsNeverSeeEachOthersHash) {
  // Each thread checks its own hash 40 times and counts every result other than 1. A result kept
  // in storage shared between threads would show up here as a wrong count.
  auto work = [](const KnownHash& k, int* wrong) {
    for (int i = 0; i < 40; ++i)
      if (koxCheckPassword(k.hash, k.password) != 1) ++*wrong;
  };
  int wrong_a = 0, wrong_b = 0;
  // std::thread copies the KnownHash argument into the new thread.
  std::thread a(work, kKnownHashes[0], &wrong_a);
  std::thread b(work, kKnownHashes[2], &wrong_b);
  a.join();
  b.join();
  EXPECT_EQ(wrong_a, 0);
  EXPECT_EQ(wrong_b, 0);
}

#ifdef KOX_TEST_HAVE_LIBCRYPT
TEST(PasswordTest, AgreesWithTheSystemCrypt) {
  for (const char* pw : {"", "a", "correct horse battery staple", "\xff\xfe"}) {
    SCOPED_TRACE(pw);
    char* ours = koxNewPassword(pw);
    ASSERT_NE(ours, nullptr);
    crypt_data data = {};
    // crypt_r is given our hash as its setting and must reproduce it byte for byte, so the salt
    // format and the digest both have to agree.
    const char* theirs = crypt_r(pw, ours, &data);
    ASSERT_NE(theirs, nullptr);
    EXPECT_STREQ(theirs, ours);
    std::free(ours);
  }
}
#endif

// ---- Encrypted PDS ------------------------------------------------------

const char kKey[] = "a key of no particular length";

// A PDS of exactly 100 bytes: key "k", type 7, size "93", 93 data bytes.
PDS* HundredBytePds() {
  PDS* p = pdsCreate();
  // The 92 characters plus their terminator make the 93 data bytes, and the key, type and size
  // fields bring the PDS to 100.
  const std::string text(92, 'q');
  pdsPut_PCH(p, "k", text.c_str());
  return p;
}

std::string Bytes(const PDS* p) {
  // An unused PDS gives an empty string without its buffer being read.
  return p->used ? std::string(p->buffer, p->used) : std::string();
}

TEST(EncryptedPdsTest, RoundTripAndWrongKey) {
  PDS* plain = HundredBytePds();
  ASSERT_EQ(plain->used, 100u);
  // The key lengths cover a short prefix of kKey, 16 bytes, and all 29 characters of kKey.
  for (size_t key_length : {size_t{5}, size_t{16}, size_t{29}}) {
    SCOPED_TRACE(key_length);
    PDS* enc = koxEncryptPDS(kKey, key_length, plain);
    ASSERT_NE(enc, nullptr);
    void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(pdsGet_VOID(enc, "crdta", &data, &size), 0);
    // 100 plain bytes padded to whole 16-byte blocks give 112 cipher bytes, which is 7 blocks.
    EXPECT_EQ(size, 112u);
    // The first plain block must not appear in the cipher text, a quick sign that the data is not
    // passed through unchanged.
    EXPECT_EQ(std::string(static_cast<char*>(data), size)
                  .find(Bytes(plain).substr(0, 16)),
              std::string::npos);
    std::free(data);
    int32_t crlen = 0;
    // crlen keeps the plain length so that decryption can cut the 112 bytes back to 100.
    ASSERT_EQ(pdsGet_INT(enc, "crlen", &crlen), 0);
    EXPECT_EQ(crlen, 100);

    PDS* back = koxDecryptPDS(kKey, key_length, enc);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Bytes(back), Bytes(plain));
    pdsDelete(back);

    // A wrong key still yields a 100-byte PDS, only with different bytes; nothing here expects a
    // wrong key to be refused.
    PDS* wrong = koxDecryptPDS("another key", 11, enc);
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(wrong->used, 100u);
    EXPECT_NE(Bytes(wrong), Bytes(plain));
    pdsDelete(wrong);
    pdsDelete(enc);
  }
  // An empty PDS travels too.
  PDS* empty = pdsCreate();
  PDS* enc = koxEncryptPDS(kKey, 5, empty);
  ASSERT_NE(enc, nullptr);
  PDS* back = koxDecryptPDS(kKey, 5, enc);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->used, 0u);
  pdsDelete(back);
  pdsDelete(enc);
  pdsDelete(empty);
  pdsDelete(plain);
  // A null PDS gives null in both directions.
  EXPECT_EQ(koxEncryptPDS(kKey, 5, nullptr), nullptr);
  EXPECT_EQ(koxDecryptPDS(kKey, 5, nullptr), nullptr);
}

TEST(EncryptedPdsTest, TamperedPayloadsFailWithoutOverRead) {
  PDS* plain = HundredBytePds();
  PDS* enc = koxEncryptPDS(kKey, 5, plain);
  ASSERT_NE(enc, nullptr);
  void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(pdsGet_VOID(enc, "crdta", &data, &size), 0);
  const std::string cipher(static_cast<char*>(data), size);
  std::free(data);

  // Each case builds an encrypted PDS from cipher-text bytes and a "crlen".
  const struct {
    const char* name;
    size_t cipher_bytes;  // 0: no "crdta"
    int32_t crlen;
    bool expect_pds;
  } cases[] = {
      {"no crdta", 0, 100, false},
      {"negative crlen", 112, -1, false},
      {"crlen past crdta", 112, 113, false},
      {"crdta cut short", 50, 100, false},
      {"crdta cut short, crlen within", 50, 40, true},
      {"crlen 0", 112, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PDS* t = pdsCreate();
    // A cipher_bytes of 0 leaves crdta out entirely.
    if (c.cipher_bytes) pdsPut_VOID(t, "crdta", cipher.data(), c.cipher_bytes);
    pdsPut_INT(t, "crlen", c.crlen);
    PDS* out = koxDecryptPDS(kKey, 5, t);
    EXPECT_EQ(out != nullptr, c.expect_pds);
    if (out) {
      EXPECT_EQ(out->used, static_cast<uint64_t>(c.crlen));
    }
    pdsDelete(out);
    pdsDelete(t);
  }
  // crdta stored as a text item instead of raw bytes must be refused.
  PDS* wrong_type = pdsCreate();
  pdsPut_PCH(wrong_type, "crdta", "not cipher text");
  pdsPut_INT(wrong_type, "crlen", 4);
  EXPECT_EQ(koxDecryptPDS(kKey, 5, wrong_type), nullptr);
  pdsDelete(wrong_type);

  // The wire bytes cut at every length: never a crash or an over-read.
  const std::string wire = Bytes(enc);
  for (size_t n = 0; n < wire.size(); ++n) {
    // Each prefix is copied into a vector of exactly n bytes, so any read past it goes outside
    // that allocation.
    std::vector<char> cut(wire.begin(), wire.begin() + n);  // exact size
    PDS* t = pdsSetBuffer(cut.data(), n, 0);
    PDS* out = koxDecryptPDS(kKey, 5, t);
    if (out) {
      // When a prefix still decrypts, the result must be no longer than the original 100 bytes.
      EXPECT_LE(out->used, 100u);
    }
    pdsDelete(out);
    pdsDelete(t);
  }
  pdsDelete(enc);
  pdsDelete(plain);
}

// ---- Buffers and strings ----------------------------------------------------

TEST(EncryptedBufferTest, RoundTripsKeepBlockPadding) {
  const unsigned char five[5] = {1, 2, 3, 4, 5};
  // Five bytes are padded up to one 16-byte block.
  char* text = koxEncryptBuffer(kKey, 7, five, 5);
  ASSERT_NE(text, nullptr);
  uint64_t length = 0;
  auto* back =
      static_cast<unsigned char*>(koxDecryptBuffer(kKey, 7, text, &length));
  ASSERT_NE(back, nullptr);
  // Decryption reports the padded 16 bytes, zero-filled after the five, not the original length.
  EXPECT_EQ(length, 16u);
  const std::vector<unsigned char> expected = {1, 2, 3, 4, 5, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<unsigned char>(back, back + 16), expected);
  std::free(back);
  std::free(text);

  const std::string message(40, 'm');  // fills whole blocks: the NUL follows
  text = koxEncryptString(kKey, 7, message.c_str());
  ASSERT_NE(text, nullptr);
  char* str = koxDecryptString(kKey, 7, text);
  ASSERT_NE(str, nullptr);
  EXPECT_EQ(std::string(str), message);
  std::free(str);
  std::free(text);

  // Refused inputs: empty text, a character outside base64, padding that leaves 5 characters, and
  // data after padding. Both the buffer and the string decoder must return null for each.
  for (const char* bad : {"", "not base64!", "QUJD=", "QQ==QUJD"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(koxDecryptBuffer(kKey, 7, bad, &length), nullptr);
    EXPECT_EQ(koxDecryptString(kKey, 7, bad), nullptr);
  }
}

// ---- File digests
// -------------------------------------------------------------

std::string Reference(const EVP_MD* md, const std::string& content) {
  // Reference digests the string in one call through OpenSSL's EVP_Digest and writes lowercase
  // hex, high nibble first, to compare against the file digests.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(content.data(), content.size(), d, &n, md, nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s.push_back(kHex[d[i] >> 4]);
    s.push_back(kHex[d[i] & 15]);
  }
  return s;
}

// Hex16 writes a 16-byte MD5 digest as 32 lowercase hex digits.
std::string Hex16(const unsigned char* d) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s.push_back(kHex[d[i] >> 4]);
    s.push_back(kHex[d[i] & 15]);
  }
  return s;
}

TEST(FileDigestTest, WholeFiles) {
  kox::test::TempDir dir;
  std::string big;
  // 2 * 4096 + 5 = 8197 bytes give two full 4096-byte spans and a short tail, and i * 31 varies
  // the byte values.
  for (int i = 0; i < 2 * 4096 + 5; ++i)
    big.push_back(static_cast<char>(i * 31));
  for (const std::string& content : {std::string(), std::string("a"), big}) {
    SCOPED_TRACE(content.size());
    // The same file is truncated and rewritten on each pass.
    const std::string path = dir.File("f");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    unsigned char md5[16];
    // koxMD5Sum returns the number of bytes it read.
    EXPECT_EQ(koxMD5Sum(path.c_str(), md5), content.size());
    EXPECT_EQ(Hex16(md5), Reference(EVP_md5(), content));
    char sha[65];
    // koxSHA256Sum returns 65, which is 64 hex digits plus the terminator.
    EXPECT_EQ(koxSHA256Sum(path.c_str(), sha, sizeof sha), 65);
    EXPECT_EQ(std::string(sha), Reference(EVP_sha256(), content));
  }
  // A short buffer gets the whole digit pairs that fit.
  char small[11];
  // The file still holds big from the last pass. An 11-byte buffer takes 5 digit pairs, 10 digits
  // plus the terminator, and the return value stays 65.
  EXPECT_EQ(koxSHA256Sum(dir.File("f").c_str(), small, sizeof small), 65);
  EXPECT_EQ(std::string(small), Reference(EVP_sha256(), big).substr(0, 10));
}

// Only a regular file (or what a link leads to, when that is one) is ever
// opened: a FIFO or a device is refused by its type without being opened.
TEST(FileDigestTest, OnlyARegularFileIsEverOpened) {
  kox::test::TempDir dir;
  kox::test::NeverOpened watch(dir.path() / "kinds");
  ASSERT_TRUE(watch.ok()) << "no inotify watch on a FIFO here";
  const auto kinds =
      kox::test::MakeNamedKinds(dir.path() / "kinds", "abc", watch);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Only kinds with followed == 0 are expected to be read; their content is "abc", so MD5
    // reports 3 bytes.
    const bool file = kind.followed == 0;
    // In a child, so that a blocking open fails the test, not holds it.
    EXPECT_EQ(kox::test::InChildWithin([&] {
                unsigned char md5[16];
                return static_cast<int>(koxMD5Sum(kind.path.c_str(), md5));
              }),
              file ? 3 : 0);
    EXPECT_EQ(kox::test::InChildWithin([&] {
                char sha[65];
                return koxSHA256Sum(kind.path.c_str(), sha, sizeof sha);
              }),
              file ? 65 : 0);
    // After each kind, the watch must have recorded no opening at all.
    EXPECT_EQ(watch.Opened(), std::set<std::string>{});
  }
}

TEST(FileDigestTest, UnreadableFilesFail) {
  kox::test::TempDir dir;
  const std::string log = dir.File("log");
  // The log is redirected so that the failure messages can be checked below.
  koxLogSet(log.c_str(), "test", 0, 0);
  // A folder, a FIFO or a device is there but is no file to read (a FIFO is
  // not waited on); a missing file never opens.
  const std::string fifo = dir.File("fifo");
  ::mkfifo(fifo.c_str(), 0600);
  for (const std::string& path :
       {dir.path().string(), fifo, std::string("/dev/null"),
        dir.File("missing")}) {
    SCOPED_TRACE(path);
    unsigned char md5[16];
    // Filling with 0xff first shows that a failure writes a zero digest.
    std::memset(md5, 0xff, sizeof md5);
    EXPECT_EQ(koxMD5Sum(path.c_str(), md5), 0u);
    EXPECT_EQ(Hex16(md5), std::string(32, '0'));
    char sha[65] = "untouched";
    EXPECT_EQ(koxSHA256Sum(path.c_str(), sha, sizeof sha), 0);
  }
  koxLogClose();
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
  // The missing file logs an fopen failure naming its path, and the other paths log a SHA-256 read
  // error.
  EXPECT_NE(logged.find("fopen failed for " + dir.File("missing")),
            std::string::npos);
  EXPECT_NE(logged.find("koxSHA256Sum: encountered an error reading"),
            std::string::npos);
  unsigned char md5[16];
  // A null path reads nothing and returns 0.
  EXPECT_EQ(koxMD5Sum(nullptr, md5), 0u);
  char sha[65];
  // A zero-length output buffer gives 0 even for a readable file.
  EXPECT_EQ(koxSHA256Sum(dir.File("f").c_str(), sha, 0), 0);
}

}  // namespace
