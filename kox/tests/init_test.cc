// Client set-up: koxInit's environment and robot.cfg steps, koxEnd, the
// probe check-in once per process and its values, the library variables,
// the IP version and local address, the trace levels and the role setters.
#include "kox/init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kox/alarm.h"
#include "kox/request.h"
#include "kox/status.h"
#include "platform/net.h"
#include "session/session.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/client_process.h"
#include "testsupport/env_guard.h"
#include "testsupport/temp_dir.h"

namespace kox {
namespace {

using test::ClientProcess;
using test::StandinOptions;

// Reads a text variable into a zeroed 256-byte buffer and records a test failure unless the call
// returns KOX_OK. Because the buffer starts zeroed, a failed read that writes nothing comes back
// as "".
std::string VarStr(KoxVarId id) {
  char buffer[256] = {};
  EXPECT_EQ(koxGetVarStr(id, buffer, sizeof buffer), KOX_OK);
  return buffer;
}

// The value starts at -12345, so a failed read that leaves it untouched shows up as a mismatch in
// the caller's comparison rather than as a plausible 0.
int VarInt(KoxVarId id) {
  int value = -12345;
  EXPECT_EQ(koxGetVarInt(id, &value), KOX_OK);
  return value;
}

// Runs koxInit in another working folder, with a fresh process state.
class InitIn {
 public:
  // previous_ is taken before anything moves. The bus client is reset before the folder change, so
  // koxInit runs as a first call in a fresh state and looks for robot.cfg relative to the given
  // folder.
  explicit InitIn(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    test::ResetBusClient();
    std::filesystem::current_path(folder);
    result_ = koxInit();
  }
  // Undoes the constructor in reverse order: the folder comes back first, then the client state is
  // reset so the next InitIn or test starts fresh.
  ~InitIn() {
    std::filesystem::current_path(previous_);
    test::ResetBusClient();
  }
  int result() const { return result_; }

 private:
  std::filesystem::path previous_;
  int result_;
};

// Parent folders are made first, so a relative target such as "w/x/../robot/robot.cfg" lands in
// w/robot. The stream is a temporary, so the file is closed and complete when the statement ends,
// before koxInit reads it.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Shows how koxInit reads the environment. "4101x" yields 4101, so trailing text after the digits
// is ignored. Port values "0" and "-5" fall back to 48000 and 48001. "no" leaves strict binding at
// 0. An empty or 200-character QUARLO_LOCAL_IP falls back to 127.0.0.1. KOX_IP_VER 2 gives "::1".
TEST(Init, EnvironmentSettings) {
  static const std::string kLongAddress(200, '1');
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* controller;
    const char* spooler;
    int controller_port, spooler_port, strict;
  } cases[] = {
      {{}, "127.0.0.1", "127.0.0.1", 48000, 48001, 0},
      {{{"KOX_IP_VER", "2"}}, "::1", "::1", 48000, 48001, 0},
      {{{"KOX_IP_VER", "3"}, {"QUARLO_LOCAL_IP", "10.1.2.3"}},
       "10.1.2.3",
       "10.1.2.3",
       48000,
       48001,
       0},
      {{{"QUARLO_LOCAL_IP", "not-numeric"}},
       "not-numeric",
       "not-numeric",
       48000,
       48001,
       0},
      {{{"QUARLO_LOCAL_IP", ""},
        {"KOX_CONTROLLER_PORT", "4100"},
        {"KOX_SPOOLER_PORT", "4101x"},
        {"KOX_STRICT_BINDING", "1"}},
       "127.0.0.1",
       "127.0.0.1",
       4100,
       4101,
       1},
      {{{"KOX_CONTROLLER_PORT", "0"},
        {"KOX_SPOOLER_PORT", "-5"},
        {"KOX_STRICT_BINDING", "no"}},
       "127.0.0.1",
       "127.0.0.1",
       48000,
       48001,
       0},
      {{{"QUARLO_LOCAL_IP", kLongAddress.c_str()}},
       "127.0.0.1",
       "127.0.0.1",
       48000,
       48001,
       0},
  };
  test::TempDir empty;  // no robot.cfg anywhere near
  // Init runs two levels down, so every parent-relative robot.cfg lookup still stays inside the
  // empty temporary folder.
  std::filesystem::create_directories(empty.path() / "a" / "b");
  for (const Case& c : cases) {
    test::EnvGuard env;
    // All six names are unset in every case, so a case sees only its own settings and nothing left
    // from the process or the previous case.
    for (const char* name :
         {"KOX_IP_VER", "QUARLO_LOCAL_IP", "KOX_CONTROLLER_PORT",
          "KOX_SPOOLER_PORT", "KOX_STRICT_BINDING", "KOX_ROBOT_NAME"}) {
      env.Unset(name);
    }
    // Lists the case's settings so a failure message names the case that failed.
    std::string trace;
    for (const auto& [name, value] : c.env) {
      env.Set(name, value);
      trace += std::string(name) + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    InitIn init(empty.path() / "a" / "b");
    ASSERT_EQ(init.result(), KOX_OK);
    EXPECT_EQ(VarStr(KOX_VAR_CONTROLLER_ADDRESS), c.controller);
    EXPECT_EQ(VarStr(KOX_VAR_SPOOLER_ADDRESS), c.spooler);
    EXPECT_EQ(VarInt(KOX_VAR_CONTROLLER_PORT), c.controller_port);
    // The controller port is also mirrored in g_contport, and both must agree.
    EXPECT_EQ(g_contport, c.controller_port);
    EXPECT_EQ(VarInt(KOX_VAR_SPOOLER_PORT), c.spooler_port);
    EXPECT_EQ(VarInt(KOX_VAR_STRICT_BINDING), c.strict);
    // With KOX_ROBOT_NAME unset, no robot name is stored. The message trace defaults after init
    // are mode 1 and level 3.
    EXPECT_EQ(Client().robot_name, nullptr);
    EXPECT_EQ(ClientState().message_trace_mode, 1);
    EXPECT_EQ(ClientState().message_trace_level, 3);
  }
}

// Relative to w/x, "../robot/robot.cfg" is w/robot/robot.cfg and "../../robot/robot.cfg" is
// robot/robot.cfg at the temporary root. Only a contip inside <remote> counts, spaces around "="
// are optional, a name such as host-b is taken as is, and an empty value leaves 127.0.0.1.
TEST(Init, RobotCfgGivesTheControllerAddress) {
  struct Case {
    const char* file;      // relative to the working folder "w/x"
    const char* contents;  // of that file
    const char* controller;
    const char* spooler;
  } cases[] = {
      {"../robot/robot.cfg", "<remote>\n contip = 10.9.8.7\n</remote>\n",
       "10.9.8.7", "10.9.8.7"},
      {"robot.cfg", "<remote>\ncontip=10.1.1.1\n</remote>\n", "10.1.1.1",
       "10.1.1.1"},
      {"../../robot/robot.cfg", "<remote>\ncontip = host-b\n</remote>\n",
       "host-b", "host-b"},
      {"../robot/robot.cfg", "<other>\ncontip = 10.9.8.7\n</other>\n",
       "127.0.0.1", "127.0.0.1"},
      {"../robot/robot.cfg", "<remote>\ncontip =\n</remote>\n", "127.0.0.1",
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.contents);
    // Each case gets a new temporary folder, so no earlier case's file can be found.
    test::TempDir dir;
    const std::filesystem::path work = dir.path() / "w" / "x";
    std::filesystem::create_directories(work);
    WriteFile(work / c.file, c.contents);
    test::EnvGuard env;
    // Both variables are cleared because, as the test above shows, they would override the address
    // taken from robot.cfg.
    env.Unset("QUARLO_LOCAL_IP");
    env.Unset("KOX_IP_VER");
    InitIn init(work);
    ASSERT_EQ(init.result(), KOX_OK);
    EXPECT_EQ(VarStr(KOX_VAR_SPOOLER_ADDRESS), c.spooler);
    EXPECT_EQ(VarStr(KOX_VAR_CONTROLLER_ADDRESS), c.controller);
  }
  // "robot.cfg" in the working folder wins over "../robot/robot.cfg"; a
  // folder in its place cannot be opened and changes nothing.
  test::TempDir dir;
  const std::filesystem::path work = dir.path() / "w";
  // From w, this file is "robot.cfg" and the next one is "../robot/robot.cfg", with different
  // addresses so the winner can be told apart.
  WriteFile(work / "robot.cfg", "<remote>\ncontip = 10.0.0.1\n</remote>\n");
  WriteFile(dir.path() / "robot" / "robot.cfg",
            "<remote>\ncontip = 10.0.0.2\n</remote>\n");
  {
    InitIn init(work);
    EXPECT_EQ(VarStr(KOX_VAR_SPOOLER_ADDRESS), "10.0.0.1");
  }
  std::filesystem::remove(work / "robot.cfg");
  std::filesystem::create_directory(work / "robot.cfg");
  {
    test::LogCapture log(2);
    InitIn init(work);
    EXPECT_EQ(VarStr(KOX_VAR_SPOOLER_ADDRESS), "127.0.0.1");
  }
}

// A repeated koxInit returns KOX_OK and logs "already called" once. koxEnd removes the client
// locks and clears initialised, after which koxSessionNew gives null, and a second koxEnd still
// returns KOX_OK.
TEST(Init, InitOnceEndAndNetworkFailure) {
  test::ResetBusClient();
  {
    test::LogCapture log(1);
    ASSERT_EQ(koxInit(), KOX_OK);
    EXPECT_EQ(koxInit(), KOX_OK);
    EXPECT_EQ(log.Count("koxInit - already called"), 1);
    EXPECT_TRUE(ClientLocksCreated());
    EXPECT_TRUE(plat::NetStarted());
    EXPECT_EQ(koxEnd(), KOX_OK);
    EXPECT_FALSE(ClientLocksCreated());
    EXPECT_EQ(Client().initialised, 0);
    EXPECT_EQ(koxSessionNew(), nullptr);
    EXPECT_EQ(koxEnd(), KOX_OK);
  }
  // A forced network start-up failure is returned by koxInit as is, yet initialised is already 1
  // and no locks exist. So the next koxInit reports KOX_OK without retrying, and koxEnd leaves the
  // network-started flag as it was before.
  for (int failure : {1, 2}) {
    SCOPED_TRACE(failure);
    test::ResetBusClient();
    const bool started = plat::NetStarted();
    plat::SetNetStartupResultForTest(failure);
    EXPECT_EQ(koxInit(), failure);
    // The forced result is cleared at once, so later inits in this loop and in other tests start
    // the network normally.
    plat::SetNetStartupResultForTest(0);
    EXPECT_EQ(Client().initialised, 1);
    EXPECT_FALSE(ClientLocksCreated());
    EXPECT_EQ(koxInit(), KOX_OK);  // counts as done
    EXPECT_EQ(koxEnd(), KOX_OK);
    EXPECT_EQ(plat::NetStarted(), started);
  }
  test::ResetBusClient();
}

TEST(Checkin, OncePerProcessAndItsValuesTakeEffect) {
  test::EnvGuard env;
  env.Set("KOXCPRID", "cp-42");
  ClientProcess p(StandinOptions()
                      .Rule("set controller probe_checkin prid=probe-9 "
                            "robotname=rob-1 robotip=10.7.7.7 hubport:i=4999 "
                            "access:ti=7,8,9 ssl_mode:i=0")
                      .Rule("on controller get_info +robotname=other"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(Client().checkin_state, KOX_CHECKIN_NONE);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(koxRequest("127.0.0.1", p.standin().controller_port(), "_status",
                         nullptr, nullptr, 5),
              KOX_OK);
  }
  KoxSession* s = koxSessionSpooler();
  ASSERT_NE(s, nullptr);
  koxSessionFree(s);
  auto checkins = p.Frames("controller", "probe_checkin");
  ASSERT_EQ(checkins.size(), 1u);
  // The check-in carries type 1 and the KOXCPRID value, with a "15" tout header.
  EXPECT_EQ(
      test::Elements(checkins[0].data),
      (std::vector<test::ElementView>{test::IntElement("type", 1),
                                      test::TextElement("koxcprid", "cp-42")}));
  EXPECT_EQ(checkins[0].HeaderText("tout"), "15");

  const KoxClient& c = Client();
  EXPECT_EQ(c.checkin_state, KOX_CHECKIN_DONE);
  EXPECT_STREQ(c.prid, "probe-9");
  EXPECT_STREQ(c.controller_prid, "cp-42");
  EXPECT_STREQ(c.robot_name, "rob-1");
  EXPECT_EQ(c.robot_name_fixed, 1);
  EXPECT_STREQ(c.domain, "standin_domain");
  EXPECT_STREQ(c.hub_name, "standin_hub");
  EXPECT_STREQ(c.hub_robot_name, "standin");
  EXPECT_EQ(c.hub_port, 4999);
  // The reply's table had three entries, so only slots 0 to 2 take 7, 8 and 9, while slots 3 and 4
  // keep 3 and 4.
  EXPECT_EQ(std::vector<int>(c.access_levels, c.access_levels + 5),
            (std::vector<int>{7, 8, 9, 3, 4}));
  // Fixed by the check-in: no "get_info" for the robot name.
  EXPECT_EQ(VarStr(KOX_VAR_ROBOT_NAME), "rob-1");
  EXPECT_EQ(VarStr(KOX_VAR_PROBE_ID), "probe-9");
  EXPECT_EQ(VarStr(KOX_VAR_CONTROLLER_ADDRESS), "10.7.7.7");  // robot IP
  EXPECT_EQ(p.Frames("controller", "get_info").size(), 0u);

  // A new controller address starts over: the gethub look-up's session
  // checks in again, and later sessions do not.
  ASSERT_EQ(koxSetVarStr(KOX_VAR_CONTROLLER_ADDRESS, "localhost"), KOX_OK);
  EXPECT_EQ(p.Frames("controller", "gethub").size(), 1u);
  EXPECT_EQ(p.Frames("controller", "probe_checkin").size(), 2u);
  EXPECT_EQ(c.checkin_state, KOX_CHECKIN_DONE);
  s = koxSessionSpooler();
  ASSERT_NE(s, nullptr);
  koxSessionFree(s);
  EXPECT_EQ(p.Frames("controller", "probe_checkin").size(), 2u);
}

// Only the first check-in is answered with status 7. KOX_ROBOT_NAME seeds the name, which the
// failed check-in then replaces with the local host's name.
TEST(Checkin, RetriedAfterAFailureAndStuckWithoutAProbeId) {
  test::EnvGuard env;
  env.Set("KOX_ROBOT_NAME", "from-env");
  env.Unset("KOXCPRID");
  ClientProcess p(
      StandinOptions().Rule("on controller probe_checkin times=1 status=7"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_STREQ(Client().robot_name, "from-env");
  auto post = [] {
    return koxPostMessage("QOS_MESSAGE", 1, nullptr, nullptr, nullptr);
  };
  // The failed check-in is logged and the post goes out all the same; the
  // identity falls back to the local host's.
  EXPECT_EQ(post(), KOX_OK);
  EXPECT_EQ(Client().checkin_state, KOX_CHECKIN_NONE);
  char host[256] = {};
  ASSERT_EQ(plat::GetHostName(host, sizeof host), 0);
  std::string short_host(host);
  // The expected name is the host name cut at the first dot and lower-cased, so "HOST.domain"
  // becomes "host".
  short_host = short_host.substr(0, short_host.find('.'));
  for (char& ch : short_host) ch = static_cast<char>(std::tolower(ch));
  EXPECT_EQ(std::string(Client().robot_name), short_host);
  EXPECT_EQ(Client().robot_name_fixed, 1);
  EXPECT_NE(ClientState().local_host_ip[0], '\0');
  // The next session retries; without "prid" the state stays 1 and no
  // further check-in follows.
  EXPECT_EQ(post(), KOX_OK);
  EXPECT_EQ(Client().checkin_state, KOX_CHECKIN_RUNNING);
  EXPECT_STREQ(Client().robot_name, "standin");
  EXPECT_EQ(post(), KOX_OK);
  EXPECT_EQ(p.Frames("controller", "probe_checkin").size(), 2u);
  EXPECT_EQ(p.Frames("spooler", "post").size(), 3u);
}

TEST(Variables, IntsAndTexts) {
  ClientProcess p(
      StandinOptions().Rule("set controller gethub hubport:i=4702"));
  ASSERT_TRUE(p.ok()) << p.error();
  // settable means that writing back the value just read succeeds. Read-only defaults and unknown
  // ids are rejected by both calls.
  struct IntCase {
    int id;
    int get;  // -1: 3 from koxGetVarInt
    bool settable;
  } ints[] = {
      {KOX_VAR_CONTROLLER_PORT, p.standin().controller_port(), true},
      {KOX_VAR_SPOOLER_PORT, p.standin().spooler_port(), true},
      {KOX_VAR_DEFAULT_HUB_PORT, 48002, false},
      {KOX_VAR_DEFAULT_CONTROLLER_PORT, 48000, false},
      {KOX_VAR_DEFAULT_SPOOLER_PORT, 48001, false},
      {KOX_VAR_STRICT_BINDING, 0, true},
      {KOX_VAR_MAX_FRAME_SIZE, 268435456, true},
      {KOX_VAR_MAX_INCOMPLETE_FRAMES_SIZE, 1073741824, true},
      {KOX_VAR_MAX_WAITING_OUTPUT_SIZE, 67108864, true},
      {KOX_VAR_SLOW_READER_OUTPUT_SIZE, 1048576, true},
      {KOX_VAR_CONTROLLER_ADDRESS, -1, false},
      {1, -1, false},
      {99, -1, false},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.id);
    // For ids whose read fails, the value stays at -7 and is handed to the setter, which must
    // still reject the id.
    int value = -7;
    EXPECT_EQ(koxGetVarInt(c.id, &value),
              c.get < 0 ? KOX_INVALID_ARGUMENT : KOX_OK);
    if (c.get >= 0) {
      EXPECT_EQ(value, c.get);
    }
    EXPECT_EQ(koxSetVarInt(c.id, value),
              c.settable ? KOX_OK : KOX_INVALID_ARGUMENT);
  }
  EXPECT_EQ(koxGetVarInt(KOX_VAR_SPOOLER_PORT, nullptr), KOX_INVALID_ARGUMENT);
  // The frame limit, the incomplete-frames budget, the waiting-output
  // budget and the slow-reader size; below 1 KiB nothing changes.
  for (const auto& [id, initial] :
       {std::pair{KOX_VAR_MAX_FRAME_SIZE, 268435456},
        std::pair{KOX_VAR_MAX_INCOMPLETE_FRAMES_SIZE, 1073741824},
        std::pair{KOX_VAR_MAX_WAITING_OUTPUT_SIZE, 67108864},
        std::pair{KOX_VAR_SLOW_READER_OUTPUT_SIZE, 1048576}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(koxSetVarInt(id, 100), KOX_INVALID_ARGUMENT);
    EXPECT_EQ(VarInt(id), initial);
    ASSERT_EQ(koxSetVarInt(id, 1024), KOX_OK);
    EXPECT_EQ(VarInt(id), 1024);
    // Each limit is put back to its initial value so later steps see the defaults. 1024 is the
    // smallest value accepted.
    ASSERT_EQ(koxSetVarInt(id, initial), KOX_OK);
  }

  // The hub port: one gethub, then the value set stays.
  EXPECT_EQ(VarInt(KOX_VAR_HUB_PORT), 4702);
  ASSERT_EQ(koxSetVarInt(KOX_VAR_HUB_PORT, 48100), KOX_OK);
  EXPECT_EQ(VarInt(KOX_VAR_HUB_PORT), 48100);
  EXPECT_EQ(p.Frames("controller", "gethub").size(), 1u);
  // The hub texts ask again each time.
  EXPECT_EQ(VarStr(KOX_VAR_HUB_IP), "127.0.0.1");
  EXPECT_EQ(VarStr(KOX_VAR_HUB_ADDRESS),
            "/standin_domain/standin_hub/standin/hub");
  EXPECT_EQ(VarStr(KOX_VAR_HUB_DOMAIN), "standin_domain");
  EXPECT_EQ(VarStr(KOX_VAR_HUB_NAME), "standin_hub");  // from the check-in
  // One earlier gethub plus one for each of the four text reads gives five.
  EXPECT_EQ(p.Frames("controller", "gethub").size(), 5u);

  // Texts: strncpy semantics, probe id absent, session identity.
  char buffer[8];
  // Filling the buffer with 'x' exposes every byte written. With no probe id, nothing is written,
  // not even a terminator. With a longer id and a length of 4, exactly "prob" is copied with no
  // terminator.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(koxGetVarStr(KOX_VAR_PROBE_ID, buffer, sizeof buffer), KOX_OK);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "xxxxxxxx");
  ASSERT_EQ(koxSetVarStr(KOX_VAR_PROBE_ID, "probe-long-id"), KOX_OK);
  EXPECT_EQ(koxGetVarStr(KOX_VAR_PROBE_ID, buffer, 4), KOX_OK);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "probxxxx");
  EXPECT_EQ(VarStr(KOX_VAR_SESSION_IDENTITY), "");
  ASSERT_EQ(koxSetVarStr(KOX_VAR_SESSION_IDENTITY, "S-1"), KOX_OK);
  EXPECT_EQ(VarStr(KOX_VAR_SESSION_IDENTITY), "S-1");
  ASSERT_EQ(koxSetVarStr(KOX_VAR_SPOOLER_ADDRESS, "10.2.2.2"), KOX_OK);
  EXPECT_EQ(VarStr(KOX_VAR_SPOOLER_ADDRESS), "10.2.2.2");
  EXPECT_STREQ(Client().spooler_address, "10.2.2.2");
  ASSERT_EQ(koxSetVarStr(KOX_VAR_HUB_IP, "10.3.3.3"), KOX_OK);
  EXPECT_STREQ(Client().hub_ip, "10.3.3.3");
  ASSERT_EQ(koxSetVarStr(KOX_VAR_LOCAL_HOST_IP, "10.4.4.4"), KOX_OK);
  // Int-only ids, a null text and a null buffer are all rejected by the text calls.
  EXPECT_EQ(koxSetVarStr(KOX_VAR_HUB_PORT, "1"), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxSetVarStr(KOX_VAR_PROBE_ID, nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxGetVarStr(KOX_VAR_PROBE_ID, nullptr, 4), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxGetVarStr(KOX_VAR_DEFAULT_HUB_PORT, buffer, 4),
            KOX_INVALID_ARGUMENT);
  // Among 1 and 2, koxGetVarStruct accepts only 1.
  EXPECT_EQ(koxGetVarStruct(1), KOX_OK);
  EXPECT_EQ(koxGetVarStruct(2), KOX_INVALID_ARGUMENT);

  // The robot name: set by hand it is not fixed, so reading it asks the
  // controller again; the session identity stays.
  Client().robot_name_fixed = 0;
  ASSERT_EQ(koxSetVarStr(KOX_VAR_ROBOT_NAME, "by-hand"), KOX_OK);
  EXPECT_STREQ(Client().robot_name, "by-hand");
  EXPECT_EQ(VarStr(KOX_VAR_ROBOT_NAME), "standin");
  EXPECT_EQ(p.Frames("controller", "get_info").size(), 1u);
  EXPECT_EQ(VarStr(KOX_VAR_SESSION_IDENTITY), "S-1");
}

TEST(Variables, LocalHostIp) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  Client().robot_name_fixed = 1;  // no look-up of the local host
  EXPECT_EQ(VarStr(KOX_VAR_LOCAL_HOST_IP), "127.0.0.1");  // the controller's
  ASSERT_EQ(koxSetVarStr(KOX_VAR_LOCAL_HOST_IP, "10.4.4.4"), KOX_OK);
  EXPECT_EQ(VarStr(KOX_VAR_LOCAL_HOST_IP), "10.4.4.4");
  Client().robot_name_fixed = 0;
  std::string ip = VarStr(KOX_VAR_LOCAL_HOST_IP);
  EXPECT_FALSE(ip.empty());
  EXPECT_EQ(ip.find('%'), std::string::npos);
  EXPECT_NE(ip.rfind("fe80:", 0), 0u);
  // IPv6 only: an IPv6 address of the host, or its loop-back address.
  koxSetIpVersion(2);
  Client().robot_name_fixed = 0;
  EXPECT_NE(VarStr(KOX_VAR_LOCAL_HOST_IP).find(':'), std::string::npos);
  // IPv4 is put back so later tests do not run IPv6-only.
  koxSetIpVersion(1);
}

TEST(Environment, IpVersionAndLocalIp) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::EnvGuard env;
  env.Set("KOX_IP_VER", "2");
  env.Unset("QUARLO_LOCAL_IP");
  // Version 1 removes KOX_IP_VER, version 3 writes "3", and 0 reads back as 1.
  EXPECT_EQ(koxSetIpVersion(1), KOX_OK);
  EXPECT_EQ(std::getenv("KOX_IP_VER"), nullptr);
  EXPECT_EQ(koxGetIpVersion(), 1);
  EXPECT_EQ(koxSetIpVersion(3), KOX_OK);
  ASSERT_NE(std::getenv("KOX_IP_VER"), nullptr);
  EXPECT_STREQ(std::getenv("KOX_IP_VER"), "3");
  EXPECT_EQ(koxGetIpVersion(), 3);
  EXPECT_EQ(koxSetIpVersion(0), KOX_OK);
  EXPECT_EQ(koxGetIpVersion(), 1);

  // A numeric address is stored in QUARLO_LOCAL_IP. A host name clears that variable but still
  // becomes the spooler address, and null returns -1.
  EXPECT_EQ(koxSetLocalIp("10.5.6.7"), 0);
  ASSERT_NE(std::getenv("QUARLO_LOCAL_IP"), nullptr);
  EXPECT_STREQ(std::getenv("QUARLO_LOCAL_IP"), "10.5.6.7");
  EXPECT_EQ(VarStr(KOX_VAR_SPOOLER_ADDRESS), "10.5.6.7");
  EXPECT_EQ(koxSetLocalIp("some-host"), 0);
  EXPECT_EQ(std::getenv("QUARLO_LOCAL_IP"), nullptr);
  EXPECT_EQ(VarStr(KOX_VAR_SPOOLER_ADDRESS), "some-host");
  EXPECT_EQ(koxSetLocalIp(nullptr), -1);
}

// What the TLS layer was told last.
int g_tls_levels[3];
void RecordTlsLevels(int error, int trace, int socket) {
  g_tls_levels[0] = error;
  g_tls_levels[1] = trace;
  g_tls_levels[2] = socket;
}

TEST(Trace, LevelSetters) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  Transport().set_log = &RecordTlsLevels;
  // Each row starts from mode 1, trace 3 and socket 4. Flags 1 or 2 set the trace level, and 2
  // makes the mode 2, so 3/7 gives mode 2 and trace 7. A negative level with flag 1 gives mode 0.
  // Flag 4 sets the socket level, with -2 giving 10000. Flags 0 change nothing.
  struct Case {
    int flags, level;
    int mode, trace, socket;
  } cases[] = {
      {1, 5, 1, 5, 4}, {2, 6, 2, 6, 4},      {3, 7, 2, 7, 4}, {1, -1, 0, -1, 4},
      {4, 8, 1, 3, 8}, {4, -2, 1, 3, 10000}, {7, 9, 2, 9, 9}, {0, 5, 1, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + "/" + std::to_string(c.level));
    ClientValues& v = ClientState();
    v.message_trace_mode = 1;
    v.message_trace_level = 3;
    v.socket_log_level = 4;
    EXPECT_EQ(koxTraceLevel(1, c.flags, c.level), KOX_OK);
    EXPECT_EQ(v.message_trace_mode, c.mode);
    EXPECT_EQ(v.message_trace_level, c.trace);
    EXPECT_EQ(v.socket_log_level, c.socket);
    EXPECT_EQ(g_tls_levels[1], c.trace);
    EXPECT_EQ(g_tls_levels[2], c.socket);
  }
  // Any first argument other than 1 is rejected.
  EXPECT_EQ(koxTraceLevel(2, 1, 1), KOX_INVALID_ARGUMENT);

  // Without a session the global level becomes 6, and the socket level here becomes 7.
  EXPECT_EQ(koxSessTraceLevel(nullptr, 6), KOX_OK);
  EXPECT_EQ(ClientState().message_trace_mode, 1);
  EXPECT_EQ(ClientState().message_trace_level, 6);
  EXPECT_EQ(ClientState().socket_log_level, 7);
  KoxSession* s = koxSessionNew();
  ASSERT_NE(s, nullptr);
  // With a session, only that session's connection level changes, and the global 6 stays.
  EXPECT_EQ(koxSessTraceLevel(s, 9), KOX_OK);
  EXPECT_EQ(s->conn.trace_level(), 9);
  EXPECT_EQ(ClientState().message_trace_level, 6);
  koxSessionFree(s);
  // The error level reaches both the TLS hook's slot 0 and the client state.
  EXPECT_EQ(koxSessErrorLevel(nullptr, 2), KOX_OK);
  EXPECT_EQ(g_tls_levels[0], 2);
  EXPECT_EQ(ClientState().ssl_error_log_level, 2);
  koxSessShowRouting(1);
  EXPECT_EQ(ClientState().show_routing, 1);
  koxSessShowRouting(0);
  EXPECT_EQ(koxSessResponseTimeout(nullptr, 5), KOX_OK);
  koxLockLDAP();
  koxUnlockLDAP();
}

// ControllerHook returns 17, so the test can see _controllerLogin pass the hook's result through,
// and the counter shows it ran once.
int g_hook_calls = 0;
int ControllerHook() {
  ++g_hook_calls;
  return 17;
}

TEST(Roles, ControllerHubAndSpooler) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::EnvGuard env;
  env.Set("KOXCPRID", "cp-1");
  const int levels[5] = {10, 11, 12, 13, 14};
  // Role 5 is not accepted: the role stays PROBE and no prid is set, though the call still returns
  // KOX_OK.
  EXPECT_EQ(_koxSetIamController(5, levels, "x"), KOX_OK);
  EXPECT_EQ(Client().role, KOX_ROLE_PROBE);
  EXPECT_EQ(Client().prid, nullptr);

  EXPECT_EQ(_koxSetIamController(KOX_ROLE_HUB, levels, nullptr), KOX_OK);
  EXPECT_EQ(Client().role, KOX_ROLE_HUB);
  EXPECT_STREQ(Client().prid, "hub");
  EXPECT_EQ(Client().access_levels[4], 14);
  EXPECT_EQ(Client().checkin_state, KOX_CHECKIN_NONE);

  // Becoming controller fixes the robot name, marks check-in done and copies KOXCPRID into
  // controller_prid, so the spooler session below sends no check-in.
  EXPECT_EQ(_koxSetIamController(KOX_ROLE_CONTROLLER, levels, "robo"), KOX_OK);
  EXPECT_EQ(Client().role, KOX_ROLE_CONTROLLER);
  EXPECT_STREQ(Client().prid, "controller");
  EXPECT_STREQ(Client().robot_name, "robo");
  EXPECT_EQ(Client().robot_name_fixed, 1);
  EXPECT_EQ(Client().checkin_state, KOX_CHECKIN_DONE);
  EXPECT_STREQ(Client().controller_prid, "cp-1");
  // Checked in already: a new session does not check in.
  KoxSession* s = koxSessionSpooler();
  ASSERT_NE(s, nullptr);
  koxSessionFree(s);
  EXPECT_EQ(p.Frames("controller", "probe_checkin").size(), 0u);

  g_hook_calls = 0;
  // Without a handler, login is rejected. Once set, the handler runs and the session id is
  // emptied, replacing the "old" identity.
  EXPECT_EQ(_controllerLogin(), KOX_INVALID_ARGUMENT);  // no hook yet
  EXPECT_EQ(_koxSetControllerLoginHandler(&ControllerHook), &Client());
  koxSetVarStr(KOX_VAR_SESSION_IDENTITY, "old");
  EXPECT_EQ(_controllerLogin(), 17);
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_STREQ(Client().sid, "");

  EXPECT_EQ(_koxSetIamSpooler(), KOX_OK);
  EXPECT_EQ(Client().role, KOX_ROLE_SPOOLER);
}

}  // namespace
}  // namespace kox
