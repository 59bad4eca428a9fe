// The shutdown digest and the MAC functions, checked against HMAC-MD5
// values computed here from the key walk (OpenSSL's HMAC as the reference).
#include "auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "kox/frame.h"
#include "kox/login.h"
#include "kox/pds.h"

namespace kox::boss {
namespace {

// Computes HMAC-MD5 of `data` under `key` with OpenSSL's one-shot EVP_Q_mac; the call sets
// `length` to the MAC's size, so the returned string holds exactly the MAC bytes and nothing from
// the rest of `out`.
std::string Hmac(const std::vector<std::uint8_t>& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            out, sizeof out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

// The walk as described: the byte at the position, then the position
// advances by that byte's value, modulo 4096.
std::vector<std::uint8_t> Walk(const MacTable& table, int start,
                               std::size_t n) {
  std::vector<std::uint8_t> key;
  // The start is reduced modulo 4096 first, so a start of 4106 reads the same byte as a start of
  // 10.
  std::size_t at = static_cast<std::size_t>(start) % 4096;
  while (key.size() < n) {
    key.push_back(table[at]);
    // Each step adds the byte just taken, so a zero byte keeps the walk on that entry and repeats
    // it for every remaining key byte.
    at = (at + table[at]) % 4096;
  }
  return key;
}

// Deleter that releases a PDS made by pdsCreate or pdsCopy with pdsDelete when the owning Pds goes
// out of scope.
struct PdsFree {
  void operator()(PDS* p) const { pdsDelete(p); }
};
using Pds = std::unique_ptr<PDS, PdsFree>;

// Copies the VOID bytes stored under `key` into a string and frees the buffer the call handed
// back, so the caller owns nothing; returns "" when pdsGet_VOID reports non-zero, e.g. for an
// absent key.
std::string VoidOf(PDS* pds, const char* key) {
  void* bytes = nullptr;
  size_t size = 0;
  if (pdsGet_VOID(pds, key, &bytes, &size) != 0) return "";
  std::string out(static_cast<char*>(bytes), size);
  std::free(bytes);
  return out;
}

TEST(AuthTest, WalkFollowsTheTableBytes) {
  MacTable table{};
  table[10] = 3;
  table[13] = 4095 % 256;  // 255: wraps past the end
  table[268] = 0;          // stays
  std::uint8_t key[5];
  // Trace: byte 3 at 10 moves to 13; byte 255 at 13 moves to 268; byte 0 at 268 keeps the walk
  // there, so the key is 3, 255, 0, 0, 0.
  WalkKey(table, 10, key, sizeof key);
  EXPECT_EQ(std::vector<std::uint8_t>(key, key + 5),
            (std::vector<std::uint8_t>{3, 255, 0, 0, 0}));
  WalkKey(table, 10 + 4096, key, 1);  // the start is taken modulo 4096
  EXPECT_EQ(key[0], 3);
}

// The digest key: the library's key walk for the seed.
std::vector<std::uint8_t> DigestKey(int seed) {
  // The reference key is whatever koxScramble writes for the seed, so the test compares against
  // the library's own walk rather than fixed bytes.
  std::vector<std::uint8_t> key(256);
  koxScramble(key.data(), key.size(), seed);
  return key;
}

TEST(AuthTest, DigestIsHmacMd5UnderTheLibrarysKeyWalk) {
  AuthKeys keys = AuthKeys::Defaults();
  Auth auth(keys);
  for (const std::string& name : std::vector<std::string>{
           "robot-a", "robot-b", "", std::string(511, 'x')}) {
    // The names include an empty one and a 511-byte one, so the digest must match the reference
    // for both.
    SCOPED_TRACE(name.size());
    std::uint8_t digest[16];
    auth.Digest(name.data(), name.size(), digest);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16),
              Hmac(DigestKey(keys.digest_seed), name));
  }
  // Another seed (a setting) gives another key.
  AuthKeys other = keys;
  // The check only requires that a changed seed gives a different digest for "r".
  other.digest_seed += 1000003;
  std::uint8_t a[16], b[16];
  Auth(keys).Digest("r", 1, a);
  Auth(other).Digest("r", 1, b);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
}

TEST(AuthTest, AddDigestElementStoresSixteenVoidBytes) {
  Auth auth(AuthKeys::Defaults());
  Pds pds(pdsCreate());
  ASSERT_EQ(auth.AddDigestElement(pds.get(), "secid", "robot-a", 7), 0);
  ASSERT_EQ(auth.AddDigestElement(pds.get(), "again", "robot-a", 7), 0);
  ASSERT_EQ(auth.AddDigestElement(pds.get(), "other", "robot-b", 7), 0);
  // The same name stored under two keys must give the same 16 bytes, and another name must give
  // different bytes.
  std::string first = VoidOf(pds.get(), "secid");
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first, VoidOf(pds.get(), "again"));
  EXPECT_NE(first, VoidOf(pds.get(), "other"));
  // The temporary string from the second VoidOf lives until the end of the full expression, so its
  // data() stays valid while DigestsEqual compares the 16 bytes.
  EXPECT_TRUE(DigestsEqual(reinterpret_cast<const std::uint8_t*>(first.data()),
                           reinterpret_cast<const std::uint8_t*>(
                               VoidOf(pds.get(), "again").data())));
}

// A received message whose header and data the test fills.
struct Message {
  // The constructor creates both PDS objects and the destructor deletes them, so a Message must
  // not be copied.
  KoxMessage m{};
  Message(const char* peer, const char* from) {
    m.header = pdsCreate();
    m.data = pdsCreate();
    // snprintf cuts a peer text longer than the buffer and keeps it terminated.
    std::snprintf(m.peer_text, sizeof m.peer_text, "%s", peer);
    pdsPut_PCH(m.header, "mtype", "100");
    // A null `from` leaves "frm" out of the header; this is the "no frm" case below.
    if (from != nullptr) pdsPut_PCH(m.header, "frm", from);
    pdsPut_PCH(m.header, "cmd", "_shutdown");
  }
  ~Message() {
    pdsDelete(m.header);
    pdsDelete(m.data);
  }
};

TEST(AuthTest, MacAddThenVerify) {
  AuthKeys keys = AuthKeys::Defaults();
  Auth sender(keys);
  Auth receiver(keys);
  // Both sides use the same keys and must be initialised (MacInit returns 1) before MacAdd and
  // MacVerify.
  EXPECT_EQ(sender.MacInit(), 1);
  EXPECT_EQ(receiver.MacInit(), 1);

  struct Case {
    const char* name;
    const char* peer;
    const char* from;
    bool tamper;
    int want;
  } cases[] = {
      {"frm is the peer", "127.0.0.1/48000", "127.0.0.1/48000", false, 1},
      {"any peer for 0.0.0.0", "10.1.1.1/5000", "0.0.0.0/48000", false, 1},
      {"frm of another", "10.1.1.1/5000", "10.9.9.9/5000", false, -1},
      {"no frm", "10.1.1.1/5000", nullptr, false, -1},
      {"header changed", "127.0.0.1/48000", "127.0.0.1/48000", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message msg(c.peer, c.from);
    ASSERT_EQ(sender.MacAdd(msg.m.header), 1);
    // The MAC covers the header bytes with 16 zero bytes in its place.
    std::string mac = VoidOf(msg.m.header, "mac");
    ASSERT_EQ(mac.size(), 16u);
    // The reference MAC is HMAC-MD5 over a copy of the header whose "mac" is rewritten as 16 zero
    // bytes, keyed by 64 bytes of the table walk from mac_start.
    Pds zeroed(pdsCopy(msg.m.header, nullptr));
    pdsPut(zeroed.get(), PDS_VOID, "mac", std::string(16, '\0').data(), 16);
    EXPECT_EQ(mac, Hmac(Walk(keys.mac_table, keys.mac_start, 64),
                        std::string_view(zeroed->buffer, zeroed->used)));
    // Flipping the low bit of header byte 1 after the MAC was added must make verification fail.
    if (c.tamper) msg.m.header->buffer[1] ^= 0x01;
    EXPECT_EQ(receiver.MacVerify(&msg.m), c.want);
    // Whatever MacVerify returns, it leaves the header's "mac" as 16 zero bytes.
    EXPECT_EQ(VoidOf(msg.m.header, "mac"), std::string(16, '\0'));
  }
}

TEST(AuthTest, IdVerifyResults) {
  Auth auth(AuthKeys::Defaults());
  auth.MacInit();
  {
    Message msg("127.0.0.1/1", "127.0.0.1/1");
    // IdVerify returns 3 when the key or the name is null; when the message carries neither a
    // secid nor a MAC, it returns 4.
    EXPECT_EQ(auth.IdVerify(&msg.m, nullptr, "r", 1), 3);
    EXPECT_EQ(auth.IdVerify(&msg.m, "secid", nullptr, 1), 3);
    EXPECT_EQ(auth.IdVerify(&msg.m, "secid", "r", 1), 4);  // neither
  }
  {
    Message msg("127.0.0.1/1", "127.0.0.1/1");
    auth.AddDigestElement(msg.m.data, "secid", "robot-a", 7);
    // A matching digest under "secid" gives 0; the digest checked against another name gives 3.
    EXPECT_EQ(auth.IdVerify(&msg.m, "secid", "robot-a", 7), 0);
    EXPECT_EQ(auth.IdVerify(&msg.m, "secid", "robot-b", 7), 3);
  }
  {
    Message msg("127.0.0.1/1", "127.0.0.1/1");
    // A five-byte "secid" is no digest, but a valid MAC on the header still makes IdVerify return
    // 0.
    pdsPut(msg.m.data, PDS_VOID, "secid", "short", 5);  // not a digest
    auth.MacAdd(msg.m.header);
    EXPECT_EQ(auth.IdVerify(&msg.m, "secid", "robot-a", 7), 0);  // valid mac
  }
  {
    Message msg("127.0.0.1/1", "10.0.0.2/1");
    auth.MacAdd(msg.m.header);
    EXPECT_EQ(auth.IdVerify(&msg.m, "secid", "robot-a", 7), 14);
  }
}

}  // namespace
}  // namespace kox::boss
