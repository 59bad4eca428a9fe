// Logins, passwords and file protection.
//
// The controller checks a login the way a real one does: it walks the same
// keys out of the same key table (the built-in one, or the settings file
// named by KOX_LOGIN_KEY_FILE), deciphers the payload and answers 12 when
// it does not decipher into a PDS of the announced type. The deciphered
// payload is handed to the record, so that tests can compare it. The key
// walk, the key folding and the Base64 decoding are written here again on
// purpose (over libgcrypt), so that the library's own are checked against
// a second implementation; only the table's bytes are shared.
#include <gcrypt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "roles.h"

namespace kox::standin {

namespace {

constexpr std::size_t kTableSize = 4096;
constexpr std::size_t kKeySize = 256;

constexpr unsigned char kBuiltinTable[kTableSize] = {
#include "login/key_table.inc"
};

struct KeyMaterial {
  unsigned char table[kTableSize];
  long long step = 13;
  long long login_seed = 52817;
  long long probe_seed = 52817;
  long long change_position = 2903;
  long long addend = 7919;
  long long divisor = 3;
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Trim(std::string text) {
  const char* blanks = " \t\r";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The key material: built-in values, replaced by the settings file's.
const KeyMaterial& Keys() {
  static KeyMaterial keys;
  static std::once_flag once;
  std::call_once(once, [] {
    std::memcpy(keys.table, kBuiltinTable, kTableSize);
    const char* path = std::getenv("KOX_LOGIN_KEY_FILE");
    if (path == nullptr || *path == '\0') return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      line = line.substr(0, line.find('#'));
      std::size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      std::string name = Trim(line.substr(0, equals));
      std::string value = Trim(line.substr(equals + 1));
      if (name == "table" && value.size() == 2 * kTableSize) {
        for (std::size_t i = 0; i < kTableSize; ++i)
          keys.table[i] = static_cast<unsigned char>(Hex(value[2 * i]) * 16 +
                                                     Hex(value[2 * i + 1]));
        continue;
      }
      long long number = std::atoll(value.c_str());
      if (name == "step") keys.step = number;
      if (name == "login_seed") keys.login_seed = number;
      if (name == "probe_seed") keys.probe_seed = number;
      if (name == "change_position") keys.change_position = number;
      if (name == "addend") keys.addend = number;
      if (name == "divisor" && number != 0) keys.divisor = number;
    }
  });
  return keys;
}

long long Wrap(long long position) {
  position %= static_cast<long long>(kTableSize);
  return position < 0 ? position + static_cast<long long>(kTableSize)
                      : position;
}

std::string WalkKey(long long start) {
  const KeyMaterial& keys = Keys();
  std::string key(kKeySize, '\0');
  long long position = Wrap(start);
  for (std::size_t i = 0; i < kKeySize; ++i) {
    unsigned char byte = keys.table[position];
    key[i] = static_cast<char>(byte);
    position = Wrap(position + byte + keys.step);
  }
  return key;
}

std::string SeedKey(long long seed) {
  const KeyMaterial& keys = Keys();
  return WalkKey((seed + keys.addend) / keys.divisor);
}

// Twofish in electronic-codebook mode; keys other than 16 or 32 bytes are
// folded to their MD5 digest. False when the cipher fails.
bool Decipher(std::string key, std::string* bytes) {
  static std::once_flag once;
  std::call_once(once, [] { gcry_check_version(nullptr); });
  if (key.size() != 16 && key.size() != 32) {
    unsigned char digest[16];
    gcry_md_hash_buffer(GCRY_MD_MD5, digest, key.data(), key.size());
    key.assign(reinterpret_cast<char*>(digest), sizeof digest);
  }
  if (bytes->size() % 16 != 0) bytes->resize((bytes->size() + 15) / 16 * 16);
  gcry_cipher_hd_t handle = nullptr;
  if (gcry_cipher_open(
          &handle,
          key.size() == 16 ? GCRY_CIPHER_TWOFISH128 : GCRY_CIPHER_TWOFISH,
          GCRY_CIPHER_MODE_ECB, 0) != 0)
    return false;
  bool ok =
      gcry_cipher_setkey(handle, key.data(), key.size()) == 0 &&
      (bytes->empty() || gcry_cipher_decrypt(handle, bytes->data(),
                                             bytes->size(), nullptr, 0) == 0);
  gcry_cipher_close(handle);
  return ok;
}

bool Base64(std::string_view text, std::string* out) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out->clear();
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return false;
    bits = (bits << 6) | static_cast<unsigned int>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return true;
}

// The payload of {"crdta", "crlen"} in `data`, deciphered with `key`
// (plain Base64 when `base64`), cut to "crlen". False when it is not
// there, does not decipher or does not parse as a PDS.
bool OpenPayload(const Request& request, const std::string& key, bool base64,
                 std::vector<Element>* inner) {
  const Element* crdta = request.Data("crdta");
  const Element* crlen = request.Data("crlen");
  std::int64_t length = 0;
  if (crdta == nullptr || crlen == nullptr || !DataInt(*crlen, &length) ||
      length < 0)
    return false;
  std::string bytes;
  if (base64) {
    if (crdta->type != kTypeText || !Base64(DataText(*crdta), &bytes))
      return false;
  } else {
    if (crdta->type != kTypeVoid) return false;
    bytes.assign(crdta->data);
    if (!Decipher(key, &bytes)) return false;
  }
  if (static_cast<std::size_t>(length) > bytes.size()) return false;
  bytes.resize(static_cast<std::size_t>(length));
  if (request.inner != nullptr) *request.inner = bytes;
  std::string error;
  // The elements point into the recorded copy, which outlives them.
  return request.inner != nullptr && ParsePds(*request.inner, inner, &error);
}

std::int64_t IntOf(const Request& request, std::string_view key,
                   std::int64_t fallback) {
  const Element* element = request.Data(key);
  std::int64_t value = fallback;
  if (element == nullptr || !DataInt(*element, &value)) return fallback;
  return value;
}

const Element* Find(const std::vector<Element>& elements,
                    std::string_view key) {
  for (const Element& element : elements) {
    if (element.key == key) return &element;
  }
  return nullptr;
}

// "login": mode 0 the login key (user) or the probe key (probe), mode 1
// the text of KOX_PROBE_KEY, mode 2 Base64 only. The payload's "type" must
// be the outer one; a user login carries "id" and "password".
long long Login(const Request& request, ServiceState& state, Values* reply) {
  const std::int64_t mode = IntOf(request, "mode", -1);
  const std::int64_t type = IntOf(request, "type", -1);
  std::string key;
  if (mode == 0) {
    key = SeedKey(type == 1 ? Keys().probe_seed : Keys().login_seed);
  } else if (mode == 1) {
    const char* probe_key = std::getenv("KOX_PROBE_KEY");
    if (probe_key == nullptr) return 12;
    key = probe_key;
  } else if (mode != 2) {
    return 12;
  }
  std::vector<Element> inner;
  if (!OpenPayload(request, key, mode == 2, &inner)) return 12;
  const Element* inner_type = Find(inner, "type");
  std::int64_t number = -1;
  if (inner_type == nullptr || !DataInt(*inner_type, &number) ||
      number != type || Find(inner, "time") == nullptr)
    return 12;
  if (type == 0 &&
      (Find(inner, "id") == nullptr || Find(inner, "password") == nullptr))
    return 12;
  char sid[64];
  std::snprintf(sid, sizeof sid, "SID-standin-%08lx-%lld",
                static_cast<unsigned long>(state.started), ++state.logins);
  reply->SetText("sid", sid);
  return 0;
}

long long ChangePassword(const Request& request, ServiceState&, Values*) {
  std::vector<Element> inner;
  if (!OpenPayload(request, WalkKey(Keys().change_position), false, &inner))
    return 12;
  for (const char* key : {"time", "name", "old_password", "new_password"}) {
    if (Find(inner, key) == nullptr) return 12;
  }
  return 0;
}

bool HasText(const Request& request, std::string_view key) {
  const Element* element = request.Data(key);
  return element != nullptr && element->type == kTypeText;
}

// The file requests: "owner" and, but for "verify_files", "path" (texts).
long long FileRequest(const Request& request, ServiceState&, Values*) {
  if (!HasText(request, "owner")) return 3;
  if (request.cmd != "verify_files" && !HasText(request, "path")) return 3;
  return 0;
}

constexpr CommandEntry kRows[] = {
    {"controller", "login", Login},
    {"controller", "change_password", ChangePassword},
    {"controller", "protect_file", FileRequest},
    {"controller", "unprotect_file", FileRequest},
    {"controller", "verify_file", FileRequest},
    {"controller", "verify_files", FileRequest},
};

}  // namespace

std::span<const CommandEntry> LoginCommands() { return kRows; }

}  // namespace kox::standin
