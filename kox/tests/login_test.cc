// Logins against the stand-in controller, which deciphers what it receives
// with its own copy of the key material: each login's request, replies that
// must not pass for an identity, the session identity kept, expired and
// renewed on an injected clock, the key settings, file protection, the
// message-authentication hooks and what the trace may show.
#include "kox/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kox/init.h"
#include "kox/netid.h"
#include "kox/request.h"
#include "kox/status.h"
#include "login/keys.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/client_process.h"
#include "testsupport/env_guard.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace kox {
namespace {

using test::ClientProcess;
using test::Elements;
using test::ElementView;
using test::EnvGuard;
using test::IntElement;
using test::StandinOptions;
using test::TextElement;

constexpr int64_t kClockMs = 1700000000000;  // a fixed "now" for tests
constexpr int64_t kNow = kClockMs / 1000;

// The check-in gives a probe id, so the process counts as checked in.
StandinOptions Probe() {
  return StandinOptions().Rule("set controller probe_checkin prid=probe-1");
}

// Keys and types of the outer request data.
std::vector<std::pair<std::string, int>> KeysAndTypes(
    const std::vector<test::StandinElement>& elements) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& e : elements) out.emplace_back(e.key, e.type);
  return out;
}

// A login payload ends with the host's address list when it can be had.
std::vector<ElementView> WithIpList(std::vector<ElementView> elements) {
  std::vector<char> list(40960);
  if (koxGetIpList(list.data(), list.size()) == 0)
    elements.push_back(TextElement("ip_list", list.data()));
  return elements;
}

std::string Sid() {
  const char* sid = koxGetCurrentSid();
  return sid != nullptr ? sid : "<none>";
}

// A settings file of mode 0600.
std::string WriteKeyFile(const test::TempDir& dir, const std::string& text,
                         mode_t mode = 0600) {
  const std::string path = dir.File("keys.conf");
  test::WriteFile(path, text);
  ::chmod(path.c_str(), mode);
  return path;
}

// A key table other than the built-in one, as a settings line.
std::string OtherTable(std::vector<uint8_t>* bytes) {
  bytes->resize(4096);
  std::string hex = "table = ";
  for (int i = 0; i < 4096; ++i) {
    (*bytes)[i] = static_cast<uint8_t>(i * 7 + 3);
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", (*bytes)[i]);
    hex += digits;
  }
  return hex + "\n";
}

TEST(LoginRequest, UserLoginsSendTheirPayloadAndKeepTheSid) {
  struct Case {
    const char* name;
    KoxStatus (*login)(const char*, const char*, char**);
    int mode;
    int crdta_type;
  } cases[] = {
      {"enciphered", koxLogin, 0, PDS_VOID},
      {"base64", koxLoginBase64, 2, PDS_PCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientProcess p;
    ASSERT_TRUE(p.ok()) << p.error();
    plat::SetFixedClock(kClockMs);
    koxChangeLogin("SID-old");
    char* sid = nullptr;
    ASSERT_EQ(c.login("alice", "pw-alice", &sid), KOX_OK);
    auto frames = p.Frames("controller", "login");
    ASSERT_EQ(frames.size(), 1u);
    // Logged out first: the login carries no identity.
    EXPECT_EQ(frames[0].Header("sid"), nullptr);
    EXPECT_EQ(KeysAndTypes(frames[0].data),
              (std::vector<std::pair<std::string, int>>{{"crdta", c.crdta_type},
                                                        {"crlen", PDS_I},
                                                        {"mode", PDS_I},
                                                        {"type", PDS_I}}));
    EXPECT_EQ(frames[0].DataText("mode"), std::to_string(c.mode));
    EXPECT_EQ(frames[0].DataText("type"), "0");
    EXPECT_EQ(Elements(frames[0].inner),
              WithIpList({IntElement("time", kNow), IntElement("type", 0),
                          TextElement("id", "alice"),
                          TextElement("password", "pw-alice")}));
    // The reply's sid is kept, and the caller gets its own copy.
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(Sid().rfind("SID-standin-", 0), 0u);
    EXPECT_EQ(std::string(sid), Sid());
    EXPECT_NE(sid, koxGetCurrentSid());
    koxFree(sid);
  }
}

TEST(LoginRequest, ProbeLoginSendsItsPayloadOnARefusedIdentity) {
  struct Case {
    const char* name;
    const char* probe_key;  // nullptr: the table's key
    const char* cprid;
    int mode;
  } cases[] = {
      {"table key", nullptr, nullptr, 0},
      {"probe key and controller id", "probe-key-of-any-length", "cprid-9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    c.probe_key ? env.Set("KOX_PROBE_KEY", c.probe_key)
                : env.Unset("KOX_PROBE_KEY");
    c.cprid ? env.Set("KOXCPRID", c.cprid) : env.Unset("KOXCPRID");
    ClientProcess p(Probe().Rule("on controller get_info times=1 status=16"));
    ASSERT_TRUE(p.ok()) << p.error();
    plat::SetFixedClock(kClockMs);
    KoxSession* s = koxSession("127.0.0.1", p.standin().controller_port());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 5), KOX_OK);
    koxSessionFree(s);

    auto logins = p.Frames("controller", "login");
    ASSERT_EQ(logins.size(), 1u);
    std::vector<std::pair<std::string, int>> outer = {{"crdta", PDS_VOID},
                                                      {"crlen", PDS_I},
                                                      {"mode", PDS_I},
                                                      {"type", PDS_I}};
    if (c.cprid != nullptr) outer.emplace_back("koxcprid", PDS_PCH);
    outer.emplace_back("prid", PDS_PCH);
    EXPECT_EQ(KeysAndTypes(logins[0].data), outer);
    EXPECT_EQ(logins[0].DataText("mode"), std::to_string(c.mode));
    EXPECT_EQ(logins[0].DataText("type"), "1");
    EXPECT_EQ(logins[0].DataText("prid"), "probe-1");
    if (c.cprid != nullptr) {
      EXPECT_EQ(logins[0].DataText("koxcprid"), c.cprid);
    }
    EXPECT_EQ(Elements(logins[0].inner),
              WithIpList({IntElement("time", kNow), IntElement("type", 1),
                          TextElement("id", "probe-1")}));
    // The new identity, stamped with the clock, goes with the resent request.
    auto requests = p.Frames("controller", "get_info");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].HeaderText("sid"), Sid());
    EXPECT_EQ(Client().sid_time, kNow);
  }
}

TEST(LoginRequest, ChangePasswordSendsOnlyTheEncipheredPayload) {
  ClientProcess p(
      StandinOptions().Rule("on controller change_password times=1 status=4"));
  ASSERT_TRUE(p.ok()) << p.error();
  plat::SetFixedClock(kClockMs);
  test::LogCapture log(9);
  EXPECT_EQ(koxChangePassword("bob", "pw-old", "pw-new"), KOX_NOT_FOUND);
  EXPECT_EQ(log.Count("koxChangePassword request change_password failed"), 1);
  EXPECT_EQ(koxChangePassword("bob", "pw-old", "pw-new"), KOX_OK);
  EXPECT_EQ(log.Count("koxChangePassword succseeded for bob"), 1);
  EXPECT_EQ(koxChangePassword("bob", nullptr, "pw-new"), KOX_INVALID_ARGUMENT);
  auto frames = p.Frames("controller", "change_password");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(KeysAndTypes(frames[1].data),
            (std::vector<std::pair<std::string, int>>{{"crdta", PDS_VOID},
                                                      {"crlen", PDS_I}}));
  EXPECT_EQ(Elements(frames[1].inner),
            (std::vector<ElementView>{IntElement("time", kNow),
                                      TextElement("name", "bob"),
                                      TextElement("old_password", "pw-old"),
                                      TextElement("new_password", "pw-new")}));
}

// Replies that give no identity: a clear status, the old identity dropped
// (a user login logs out first), never a crash.
TEST(LoginReply, UserLoginWithoutAUsableSid) {
  struct Case {
    const char* name;
    const char* rule;  // on the controller's "login"
    bool other_keys;   // the library's keys differ from the controller's
    int expected;
  } cases[] = {
      {"no sid", "on controller login -sid", false, KOX_OK},
      {"sid not a text", "on controller login +sid:i=7", false,
       KOX_ILLEGAL_SID},
      {"refused", "on controller login status=12", false, KOX_LOGIN_FAILED},
      {"payload the controller cannot decipher", "", true, KOX_LOGIN_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientProcess p(c.rule[0] != '\0' ? StandinOptions().Rule(c.rule)
                                      : StandinOptions());
    ASSERT_TRUE(p.ok()) << p.error();
    test::TempDir dir;
    EnvGuard env;
    if (c.other_keys) {
      env.Set(login::kKeyFileVariable, WriteKeyFile(dir, "step = 14\n"));
      ASSERT_TRUE(login::LoadKeySettings());
    }
    koxChangeLogin("SID-old");
    char* sid = reinterpret_cast<char*>(&dir);  // must be cleared
    EXPECT_EQ(koxLogin("alice", "pw", &sid), c.expected);
    EXPECT_EQ(sid, nullptr);
    EXPECT_EQ(koxGetCurrentSid(), nullptr);
    EXPECT_EQ(p.Frames("controller", "login").size(), 1u);
    EXPECT_EQ(p.Frames("controller", "login")[0].inner.empty(), c.other_keys);
  }
  // Missing arguments change nothing and send nothing.
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  koxChangeLogin("SID-old");
  EXPECT_EQ(koxLogin("alice", nullptr, nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(Sid(), "SID-old");
  test::RefusedPort refused;
  ::g_contport = refused.port();
  EXPECT_EQ(koxLogin("alice", "pw", nullptr), KOX_COMM_ERROR);
  EXPECT_EQ(koxGetCurrentSid(), nullptr);
  EXPECT_TRUE(p.Frames("controller", "login").empty());
}

// The probe login behind a refused request: what its reply does to the
// identity and whether the request is sent again.
TEST(LoginReply, ProbeLoginKeepsOrDropsTheIdentity) {
  struct Case {
    const char* name;
    const char* rule;  // on the controller's "login"
    int expected;
    std::size_t requests;
    const char* sid_after;  // nullptr: none
  } cases[] = {
      // A reply without "sid" is a login that gives no identity.
      {"no sid", "-sid", KOX_OK, 2, nullptr},
      {"sid not a text", "+sid:i=7", KOX_INVALID_SESSION_IDENTITY, 1, nullptr},
      {"refused", "status=12", KOX_INVALID_SESSION_IDENTITY, 1, "SID-old"},
      // The login's own refusal starts no further login.
      {"login itself expired", "status=13", KOX_INVALID_SESSION_IDENTITY, 1,
       "SID-old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientProcess p(Probe()
                        .Rule("on controller get_info times=1 status=16")
                        .Rule(std::string("on controller login ") + c.rule));
    ASSERT_TRUE(p.ok()) << p.error();
    KoxSession* s = koxSession("127.0.0.1", p.standin().controller_port());
    ASSERT_NE(s, nullptr);
    koxChangeLogin("SID-old");
    EXPECT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 5),
              c.expected);
    koxSessionFree(s);
    EXPECT_EQ(p.Frames("controller", "login").size(), 1u);
    EXPECT_EQ(p.Frames("controller", "get_info").size(), c.requests);
    EXPECT_EQ(Sid(), c.sid_after != nullptr ? c.sid_after : "<none>");
  }
}

// The identity is kept while it works, renewed once when the controller
// says it expired (unless another thread renewed it within 5 seconds), and
// a request refused again after the fresh login is not retried.
TEST(SessionIdentity, KeptExpiredAndRenewedOnce) {
  struct Case {
    const char* name;
    const char* rule;  // on the controller's "get_info"
    int age;           // seconds since the identity was set
    int expected;
    int logins;
    bool renewed;  // the resent request carries a new identity
  } cases[] = {
      {"just renewed by another thread", "if:sid=SID-old times=1 status=13", 4,
       KOX_OK, 0, false},
      {"expired", "if:sid=SID-old times=1 status=13", 5, KOX_OK, 1, true},
      {"expired again after the login", "status=13", 60, KOX_SID_EXPIRED, 1,
       true},
      {"refused again after the login", "status=16", 0,
       KOX_INVALID_SESSION_IDENTITY, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientProcess p(
        Probe().Rule(std::string("on controller get_info ") + c.rule));
    ASSERT_TRUE(p.ok()) << p.error();
    KoxSession* s = koxSession("127.0.0.1", p.standin().controller_port());
    ASSERT_NE(s, nullptr);
    plat::SetFixedClock(kClockMs);
    koxChangeLogin("SID-old");
    plat::SetFixedClock(kClockMs + c.age * 1000);
    EXPECT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 5),
              c.expected);
    EXPECT_EQ(p.Frames("controller", "login").size(),
              static_cast<std::size_t>(c.logins));
    auto requests = p.Frames("controller", "get_info");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].HeaderText("sid"), "SID-old");
    EXPECT_EQ(requests[1].HeaderText("sid"), c.renewed ? Sid() : "SID-old");
    EXPECT_EQ(Sid() != "SID-old", c.renewed);
    if (c.expected == KOX_OK) {
      // Kept: the next request carries it without a login.
      EXPECT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 5), KOX_OK);
      EXPECT_EQ(p.Frames("controller", "get_info")[2].HeaderText("sid"), Sid());
      EXPECT_EQ(p.Frames("controller", "login").size(),
                static_cast<std::size_t>(c.logins));
    }
    koxSessionFree(s);
  }
}

TEST(SessionIdentity, ChangeLoginAndLogout) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  plat::SetFixedClock(kClockMs);
  EXPECT_EQ(koxChangeLogin("SID-1"), KOX_OK);
  EXPECT_EQ(Sid(), "SID-1");
  EXPECT_EQ(Client().sid_time, kNow);
  koxLogout();
  EXPECT_EQ(koxGetCurrentSid(), nullptr);
  EXPECT_EQ(Client().sid_time, kNow);  // logout leaves the time
  EXPECT_EQ(koxChangeLogin(nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(Client().sid_time, 0);
  // The library variable goes through the same call.
  EXPECT_EQ(koxSetVarStr(KOX_VAR_SESSION_IDENTITY, "SID-2"), KOX_OK);
  EXPECT_EQ(Sid(), "SID-2");
}

// The key material as a setting: a private file replaces the built-in
// values on both sides; a file that cannot be trusted or read leaves the
// keys unusable, so no login runs with keys nobody meant.
TEST(KeySettings, AFileReplacesTheBuiltInKeysOnBothSides) {
  test::TempDir dir;
  std::vector<uint8_t> table;
  EnvGuard env;
  env.Unset(login::kKeyFileVariable);
  ASSERT_TRUE(login::LoadKeySettings());
  const std::vector<uint8_t> builtin(randbuf, randbuf + 4096);
  env.Set(login::kKeyFileVariable,
          WriteKeyFile(dir, "# keys shared with the controller\n" +
                                OtherTable(&table) +
                                "step = 5\nlogin_seed = 11\nprobe_seed = 12\n"
                                "change_position = 100\naddend = 3\n"
                                "divisor = 7\n"));
  ClientProcess p(Probe().Rule("on controller get_info times=1 status=16"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(std::memcmp(randbuf, table.data(), 4096), 0);
  // The walk: from (seed + addend) / divisor, each byte then the step.
  uint8_t key[8];
  koxScramble(key, sizeof key, 11);
  int position = (11 + 3) / 7;
  for (uint8_t byte : key) {
    EXPECT_EQ(byte, table[position]);
    position = (position + byte + 5) % 4096;
  }
  char* sid = nullptr;
  EXPECT_EQ(koxLogin("alice", "pw", &sid), KOX_OK);
  koxFree(sid);
  EXPECT_EQ(koxChangePassword("alice", "pw", "pw2"), KOX_OK);
  KoxSession* s = koxSession("127.0.0.1", p.standin().controller_port());
  EXPECT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 5), KOX_OK);
  koxSessionFree(s);
  EXPECT_EQ(p.Frames("controller", "login").size(), 2u);
  // Without the file the built-in table is back.
  env.Unset(login::kKeyFileVariable);
  EXPECT_TRUE(login::LoadKeySettings());
  EXPECT_EQ(std::memcmp(randbuf, builtin.data(), 4096), 0);
  EXPECT_NE(std::memcmp(randbuf, table.data(), 4096), 0);
}

TEST(KeySettings, FilesThatCannotBeTrustedAreRefused) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  uint8_t builtin[16];
  koxScramble(builtin, sizeof builtin, 77);
  uint8_t again[16];
  koxScramble(again, sizeof again, 77);
  EXPECT_EQ(std::memcmp(builtin, again, sizeof again), 0);
  koxScramble(again, 0, 77);  // writes nothing

  struct Case {
    const char* name;
    std::string text;  // "" : no file; "/": a folder
    mode_t mode;
  } cases[] = {
      {"readable by the group", "step = 13\n", 0640},
      {"writable by others", "step = 13\n", 0602},
      {"missing", "", 0600},
      {"a folder", "/", 0700},
      {"divisor 0", "divisor = 0\n", 0600},
      {"a value that is no number", "step = secret-ish\n", 0600},
      {"a short table", "table = 0a0b\n", 0600},
      {"an unknown name", "stepp = 13\n", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string path = dir.File("keys.conf");
    if (c.text == "/") {
      std::filesystem::create_directory(path);
    } else if (!c.text.empty()) {
      path = WriteKeyFile(dir, c.text, c.mode);
    }
    EnvGuard env;
    env.Set(login::kKeyFileVariable, path);
    test::LogCapture log(9);
    EXPECT_FALSE(login::LoadKeySettings());
    EXPECT_EQ(log.Count("login keys: " + path + " not used: "), 1);
    EXPECT_EQ(log.Text().find("secret-ish"), std::string::npos);
    EXPECT_EQ(koxLogin("alice", "pw", nullptr), KOX_OUT_OF_RESOURCES);
    uint8_t zeros[16] = {};
    koxScramble(again, sizeof again, 77);
    EXPECT_EQ(std::memcmp(again, zeros, sizeof zeros), 0);
  }
  EXPECT_TRUE(p.Frames("controller", "login").empty());
  // Without the variable, the built-in keys again.
  EnvGuard env;
  env.Unset(login::kKeyFileVariable);
  EXPECT_TRUE(login::LoadKeySettings());
  koxScramble(again, sizeof again, 77);
  EXPECT_EQ(std::memcmp(builtin, again, sizeof again), 0);
}

// File protection: the exact requests and their answers, or a callback
// the process installed instead.
KoxStatus VerifyFileLocally(const char*, const char*) { return 9; }

TEST(FileProtection, RequestsCarryOwnerAndPath) {
  ClientProcess p(StandinOptions().Rule("on controller verify_file status=4"));
  ASSERT_TRUE(p.ok()) << p.error();
  struct Case {
    const char* cmd;
    KoxStatus (*call)();
    int expected;
    std::vector<ElementView> data;
    const char* failure_line;
  } cases[] = {
      {"protect_file",
       [] { return koxProtectFile("own", "/p/a"); },
       KOX_OK,
       {TextElement("owner", "own"), TextElement("path", "/p/a")},
       nullptr},
      {"unprotect_file",
       [] { return koxUnprotectFile("own", "/p/b"); },
       KOX_OK,
       {TextElement("owner", "own"), TextElement("path", "/p/b")},
       nullptr},
      {"verify_file",
       [] { return koxVerifyFile("own", "/p/c"); },
       KOX_NOT_FOUND,
       {TextElement("owner", "own"), TextElement("path", "/p/c")},
       "koxVerifyFile failed 4"},
      {"verify_files",
       [] { return koxVerifyFiles("own"); },
       KOX_OK,
       {TextElement("owner", "own")},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    test::LogCapture log(9);
    EXPECT_EQ(c.call(), c.expected);
    auto frames = p.Frames("controller", c.cmd);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Elements(frames[0].data), c.data);
    if (c.failure_line != nullptr) {
      EXPECT_EQ(log.Count(c.failure_line), 1);
    }
  }
  // Missing arguments: 6 without a request.
  EXPECT_EQ(koxProtectFile("own", nullptr), KOX_PERMISSION_DENIED);
  EXPECT_EQ(koxUnprotectFile(nullptr, "/p"), KOX_PERMISSION_DENIED);
  EXPECT_EQ(koxVerifyFiles(nullptr), KOX_PERMISSION_DENIED);
  EXPECT_EQ(p.Frames("controller", "protect_file").size(), 1u);
  // A callback answers alone, until it is removed.
  koxSetVerifyFileCB(&VerifyFileLocally);
  EXPECT_EQ(koxVerifyFile("own", "/p/c"), 9);
  EXPECT_EQ(p.Frames("controller", "verify_file").size(), 1u);
  koxSetVerifyFileCB(nullptr);
  EXPECT_EQ(koxVerifyFile("own", "/p/c"), KOX_NOT_FOUND);
  EXPECT_EQ(p.Frames("controller", "verify_file").size(), 2u);
}

int g_mac_inits = 0;
int MacInitOk() { return ++g_mac_inits; }
int MacInitFails() { return 0; }
int AddMacHook(void* a, void*, void*, void* d) {
  return static_cast<int>(reinterpret_cast<intptr_t>(a) +
                          reinterpret_cast<intptr_t>(d));
}
int VerifyMacHook(void*, void*, void*, void*) { return -1; }

TEST(MacHooks, InstalledOnlyWhenCompleteAndInitialised) {
  void* one = reinterpret_cast<void*>(1);
  void* forty = reinterpret_cast<void*>(40);
  EXPECT_EQ(koxSetMACFunctions(&MacInitOk, &AddMacHook, nullptr), KOX_OK);
  EXPECT_EQ(g_mac_inits, 0);
  EXPECT_EQ(koxVerifyMAC(one, nullptr, nullptr, forty), 0);
  EXPECT_EQ(koxSetMACFunctions(&MacInitFails, &AddMacHook, &VerifyMacHook),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxAddMAC(one, nullptr, nullptr, forty), 0);
  EXPECT_EQ(koxSetMACFunctions(&MacInitOk, &AddMacHook, &VerifyMacHook),
            KOX_OK);
  EXPECT_EQ(g_mac_inits, 1);
  EXPECT_EQ(koxAddMAC(one, nullptr, nullptr, forty), 41);
  EXPECT_EQ(koxVerifyMAC(one, nullptr, nullptr, forty), -1);
}

// At the highest trace level, with message dumps, no password, session
// identity, key or login payload reaches the log.
TEST(LoginTrace, TheHighestTraceLevelShowsNoSecret) {
  EnvGuard env;
  env.Set("KOX_PROBE_KEY", "probe-key-Zq81");
  env.Set("KOXCPRID", "cprid-Xk2");
  ClientProcess p(Probe().Rule("on controller get_info times=1 status=16"));
  ASSERT_TRUE(p.ok()) << p.error();
  test::LogCapture log(99);
  koxTraceLevel(1, 2 | 4, 0);
  std::vector<std::string> secrets = {
      "pw-Alice-77", "pw-New-88", "probe-key-Zq81", "cprid-Xk2", "SID-standin"};
  char* sid = nullptr;
  ASSERT_EQ(koxLogin("alice", "pw-Alice-77", &sid), KOX_OK);
  secrets.push_back(sid);
  koxFree(sid);
  ASSERT_EQ(koxLoginBase64("alice", "pw-Alice-77", nullptr), KOX_OK);
  secrets.push_back(Sid());
  ASSERT_EQ(koxChangePassword("alice", "pw-Alice-77", "pw-New-88"), KOX_OK);
  koxLogout();
  KoxSession* s = koxSession("127.0.0.1", p.standin().controller_port());
  ASSERT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 5), KOX_OK);
  ASSERT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 5), KOX_OK);
  koxSessionFree(s);
  secrets.push_back(Sid());
  // The key table and a walked key, as text and in hex.
  uint8_t key[8];
  koxScramble(key, sizeof key, 0);
  for (const uint8_t* bytes : {static_cast<const uint8_t*>(randbuf),
                               static_cast<const uint8_t*>(key)}) {
    std::string hex;
    for (int i = 0; i < 6; ++i) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
      hex += digits;
    }
    secrets.push_back(hex);
  }

  const std::string text = log.Text();
  EXPECT_NE(text.find("SREQUEST: login"), std::string::npos);
  EXPECT_NE(text.find("sid=********"), std::string::npos);
  EXPECT_NE(text.find("crdta=********"), std::string::npos);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace kox
