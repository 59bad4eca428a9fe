/*
 * Authenticates messages with HMAC-MD5 in two ways: per-field digests keyed from a scrambled seed,
 * and a header MAC keyed by a byte walk through a table. IdVerify checks a named digest element in
 * the message data and, when that element is absent, falls back to MacVerify on the header. MacAdd
 * and MacVerify share the mac_ context, which is set up lazily on first use. Both hash the buffer
 * with a zeroed "mac" element in place. Derived keys are wiped after use, and keys_ and mac_ in
 * the destructor.
 */
#include "auth.h"

#include <cstring>

#include "kox/log.h"
#include "kox/login.h"

namespace kox::boss {

namespace {

// Wipes memory in a way the compiler does not drop.
void Wipe(void* bytes, std::size_t length) {
  volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(bytes);
  while (length-- > 0) *p++ = 0;
}

// The data of a 16-byte PDS_VOID element `key`, or nullptr.
const char* FindDigestElement(PDS* pds, const char* key) {
  if (pds == nullptr || key == nullptr) return nullptr;
  // Rewinding before and after means the scan starts at the first element and leaves the cursor at
  // the start for later readers.
  pdsRewind(pds);
  char* name = nullptr;
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  const char* found = nullptr;
  while (pdsGetNext(pds, &name, &type, &size, &data) == 0) {
    if (name != nullptr && std::strcmp(name, key) == 0) {
      if (type == PDS_VOID && size == static_cast<int64_t>(kDigestSize))
        found = data;
      // Stops at the first element with this name, even when its type or size is wrong, and then
      // yields nullptr instead of searching further.
      break;
    }
  }
  pdsRewind(pds);
  return found;
}

const char* PeerText(const KoxMessage* message) {
  return message->peer_text[0] != '\0' ? message->peer_text : "?";
}

}  // namespace

void WalkKey(const MacTable& table, int start, std::uint8_t* buffer,
             std::size_t length) {
  // Folds any start, including a negative one, into the table range; with a size of 256, start -1
  // gives (-1 + 256) % 256 = 255.
  std::size_t index =
      static_cast<std::size_t>(((start % static_cast<int>(kMacTableSize)) +
                                static_cast<int>(kMacTableSize)) %
                               static_cast<int>(kMacTableSize));
  for (std::size_t i = 0; i < length; ++i) {
    buffer[i] = table[index];
    // Each output byte also sets the step to the next position, wrapping at the table end.
    index = (index + table[index]) % kMacTableSize;
  }
}

bool DigestsEqual(const std::uint8_t* a, const std::uint8_t* b) {
  // ORs every byte difference without an early exit, so the loop runs the same way wherever a
  // mismatch lies.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kDigestSize; ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

Auth::Auth(const AuthKeys& keys) : keys_(keys) {
  std::memset(&mac_, 0, sizeof mac_);
}

Auth::~Auth() {
  Wipe(&keys_, sizeof keys_);
  Wipe(&mac_, sizeof mac_);
}

void Auth::Digest(const void* data, std::size_t length,
                  std::uint8_t out[kDigestSize]) const {
  HmacMD5Context context;
  {
    std::uint8_t key[kDigestKeySize];
    // The digest key is rebuilt from the seed on every call and lives only until the context is
    // initialised.
    koxScramble(key, sizeof key, keys_.digest_seed);
    hmacMD5Init(&context, key, sizeof key);
    Wipe(key, sizeof key);
  }
  hmacMD5Hash(&context, data, length);
  std::memcpy(out, context.digest, kDigestSize);
  Wipe(&context, sizeof context);
}

int Auth::AddDigestElement(PDS* pds, const char* name, const void* data,
                           std::size_t length) const {
  std::uint8_t digest[kDigestSize];
  Digest(data, length, digest);
  int rc = pdsPut(pds, PDS_VOID, name, digest, sizeof digest);
  Wipe(digest, sizeof digest);
  return rc;
}

int Auth::IdVerify(KoxMessage* message, const char* name, const void* data,
                   std::size_t length) {
  // Returns 0 on success, 3 for missing arguments or a wrong digest, 4 when neither digest nor MAC
  // is present, and 14 when the MAC check fails.
  if (name == nullptr || data == nullptr) return 3;
  if (message == nullptr) return 3;
  const char* received = FindDigestElement(message->data, name);
  if (received != nullptr) {
    std::uint8_t wanted[kDigestSize];
    Digest(data, length, wanted);
    bool equal =
        DigestsEqual(wanted, reinterpret_cast<const std::uint8_t*>(received));
    Wipe(wanted, sizeof wanted);
    if (equal) return 0;
    koxLog(0, "QuaRLO ID - is incorrect for %s <- %s", name, PeerText(message));
    return 3;
  }
  // MacVerify gives 1 for a good MAC, 0 when there is no "mac" element, and -1 otherwise.
  switch (MacVerify(message)) {
    case 1:
      return 0;
    case 0:
      return 4;
    default:
      koxLog(0, "QuaRLO ID - invallid MAC for %s <- %s", name,
             PeerText(message));
      return 14;
  }
}

int Auth::MacInit() {
  std::uint8_t key[kMacKeySize];
  WalkKey(keys_.mac_table, keys_.mac_start, key, sizeof key);
  hmacMD5Init(&mac_, key, sizeof key);
  Wipe(key, sizeof key);
  mac_ready_ = true;
  return 1;
}

int Auth::MacAdd(PDS* pds) {
  if (pds == nullptr) return 0;
  if (!mac_ready_) MacInit();
  static const std::uint8_t kZero[kDigestSize] = {};
  // The zero digest is hashed in place of the real one, matching the receiver, which zeroes this
  // element before hashing.
  if (pdsPut(pds, PDS_VOID, "mac", kZero, sizeof kZero) != 0) return 0;
  hmacMD5Hash(&mac_, pds->buffer, pds->used);
  std::uint8_t digest[kDigestSize];
  std::memcpy(digest, mac_.digest, sizeof digest);
  Wipe(mac_.digest, sizeof mac_.digest);
  int rc = pdsPut(pds, PDS_VOID, "mac", digest, sizeof digest);
  return rc == 0 ? 1 : 0;
}

int Auth::MacVerify(KoxMessage* message) {
  if (message == nullptr) return 0;
  PDS* header = message->header;
  const char* element = FindDigestElement(header, "mac");
  if (element == nullptr) return 0;
  if (!mac_ready_) MacInit();
  std::uint8_t received[kDigestSize];
  // Copied first because the element points into the header, which the next put overwrites.
  std::memcpy(received, element, sizeof received);
  static const std::uint8_t kZero[kDigestSize] = {};
  if (pdsPut(header, PDS_VOID, "mac", kZero, sizeof kZero) != 0) return -1;
  hmacMD5Hash(&mac_, header->buffer, header->used);
  bool equal = DigestsEqual(mac_.digest, received);
  Wipe(mac_.digest, sizeof mac_.digest);

  char* from = nullptr;
  bool from_ok = pdsGet_CPCH(header, "frm", &from) == 0 && from != nullptr &&
                 (std::strcmp(from, message->peer_text) == 0 ||
                  std::strncmp(from, "0.0.0.0", 7) == 0);
  if (!equal || !from_ok) return -1;
  koxLog(2, "QuaRLO MAC is OK <- %s", PeerText(message));
  return 1;
}

}  // namespace kox::boss
