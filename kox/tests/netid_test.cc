// Network identity: the ARP table cache and its lookups against table
// files, the host's address list against a fixed host name and interface
// list, the peer address rule, and the console control trap in child
// processes with real signals.
#include "kox/netid.h"

#include <gtest/gtest.h>
#include <netinet/ether.h>  // declares ether_ntoa as kox/netid.h does

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "netid/netid.h"
#include "platform/host_names.h"
#include "platform/net.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace kox {
namespace {

using test::LogCapture;
using test::TempDir;
using test::WriteFile;

// A table file in the kernel's format: dynamic, static, incomplete and
// published entries, in no particular order.
// clang-format off
constexpr char kTitle[] =
    "IP address       HW type     Flags       HW address            Mask     Device\n";
const std::string kTable = std::string(kTitle) +
    "10.0.0.12        0x1         0x2         00:1a:2b:3c:4d:5e     *        eth0\n"
    "198.51.100.4     0x1         0xc         00:00:00:00:00:00     *        eth0\n"
    "10.0.0.1         0x1         0x6         02:00:00:00:00:01     *        eth0\n"
    "192.0.2.9        0x1         0x0         00:00:00:00:00:00     *        eth1\n";
// clang-format on

std::string Row(const std::string& ip, const std::string& mac) {
  return ip + "  0x1  0x2  " + mac + "  *  eth0\n";
}

// Points the ARP table at files of a temporary folder and gives every test
// a fresh cache.
class ArpTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetArpStateForTest(); }
  void TearDown() override {
    plat::SetArpTablePathForTest(nullptr);
    ResetArpStateForTest();
  }

  // Writes the table file and points the loads at it.
  void UseTable(const std::string& bytes) {
    WriteFile(path_, bytes);
    plat::SetArpTablePathForTest(path_.c_str());
  }
  void UseMissingTable() {
    plat::SetArpTablePathForTest(dir_.File("none").c_str());
  }

  TempDir dir_;
  std::string path_ = dir_.File("arp");
};

std::string Find(const char* ip) {
  char out[32] = {};
  return ARP_find(ip, out, sizeof out) == 1 ? out : "(none)";
}

TEST_F(ArpTest, FindMatchesWholeAddressOnly) {
  UseTable(kTable);
  ASSERT_EQ(ARP_get(), 1);
  struct Case {
    const char* ip;
    const char* expected;
  } cases[] = {
      {"10.0.0.1", "2:0:0:0:0:1"},
      {"10.0.0.12", "0:1a:2b:3c:4d:5e"},
      {"192.0.2.9", "0:0:0:0:0:0"},
      {"10.0.0.120", "(none)"},
      {"10.0.0", "(none)"},
      {"10.0.0.1 ", "(none)"},
      {"", "(none)"},
      {"010.0.0.1", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(Find(c.ip), c.expected);
  }
  EXPECT_EQ(ARP_find(nullptr, nullptr, 0), 0);

  // An entry 10.0.0.12 alone never answers for 10.0.0.1.
  UseTable(std::string(kTitle) + Row("10.0.0.12", "00:1a:2b:3c:4d:5e"));
  ASSERT_EQ(ARP_get(), 1);
  EXPECT_EQ(Find("10.0.0.1"), "(none)");
  EXPECT_EQ(Find("10.0.0.12"), "0:1a:2b:3c:4d:5e");
}

TEST_F(ArpTest, FindCopiesAtMostTheOutputSize) {
  UseTable(kTable);
  ASSERT_EQ(ARP_get(), 1);
  struct Case {
    int size;
    const char* expected;  // the output's bytes, '#' where untouched
  } cases[] = {{0, "################"},
               {5, "2:0:0###########"},
               {11, "2:0:0:0:0:1#####"},  // filled: not terminated
               {12, "2:0:0:0:0:1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char out[17];
    std::memset(out, '#', 16);
    out[16] = '\0';
    EXPECT_EQ(ARP_find("10.0.0.1", out, c.size), 1);
    EXPECT_STREQ(out, c.expected);
  }
  // ether_ntoa writes the same text as ARP_find.
  EXPECT_STREQ(ether_ntoa(reinterpret_cast<const ether_addr*>(
                   "\x02\xab\x00\x10\xff\x01")),
               "2:ab:0:10:ff:1");
}

TEST_F(ArpTest, ListPrintsTheTableSortedWithTypes) {
  UseTable(kTable);
  testing::internal::CaptureStdout();
  ARP_list();  // the cache is empty: loads first
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Internet Addrss\tPhysical Address\tType\n"
            "10.0.0.1\t2:0:0:0:0:1         \tstatic\n"
            "10.0.0.12\t0:1a:2b:3c:4d:5e    \tdynamic\n"
            "192.0.2.9\t0:0:0:0:0:0         \tinvalid\n"
            "198.51.100.4\t0:0:0:0:0:0         \tother\n");
}

// The columns are split on any blank of the "C" locale, whatever the
// process locale is, and the last row needs no line end.
TEST_F(ArpTest, RowsSplitOnAnyBlankAndTheLastNeedsNoLineEnd) {
  UseTable(std::string(kTitle) +
           "10.4.0.1\t0x1\t0x2\t02:00:00:00:04:01\t*\teth0\r\n"
           "10.4.0.2 \v0x1\f 0x2 02:00:00:00:04:02 * eth0");
  EXPECT_EQ(ARP_get(), 1);
  EXPECT_EQ(Find("10.4.0.1"), "2:0:0:0:4:1");
  EXPECT_EQ(Find("10.4.0.2"), "2:0:0:0:4:2");
}

TEST_F(ArpTest, LoadFailsWithoutATableAndKeepsTheCache) {
  std::string full = kTitle;
  for (int i = 0; i < 85; ++i) {
    full += Row("10.1.0." + std::to_string(i),
                "02:00:00:00:01:" + std::to_string(i % 10));
  }
  struct Case {
    const char* name;
    std::string bytes;  // the table file ("(folder)": a folder there)
    int loaded;
  } cases[] = {
      {"no file", "", 0},
      {"a folder", "(folder)", 0},
      {"empty file", "", 0},
      {"86 entries", full + Row("10.2.0.1", "02:00:00:00:02:01"), 0},
      {"85 entries", full, 1},
      {"title only", kTitle, 1},
      {"unreadable rows are left out",
       std::string(kTitle) + "garbage\n10.0.0.300 0x1 0x2 1:2:3:4:5:6 * e\n" +
           Row("10.3.0.1", "02:00:00:00:03:01"),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetArpStateForTest();
    std::filesystem::remove_all(path_);
    UseTable(kTable);
    ASSERT_EQ(ARP_get(), 1);
    std::filesystem::remove_all(path_);
    if (c.bytes == "(folder)") {
      std::filesystem::create_directory(path_);
    } else if (std::string(c.name) != "no file") {
      WriteFile(path_, c.bytes);
    }
    EXPECT_EQ(ARP_get(), c.loaded);
    // A failed load leaves the table that was there.
    EXPECT_EQ(Find("10.0.0.1"), c.loaded ? "(none)" : "2:0:0:0:0:1");
  }
  EXPECT_EQ(Find("10.3.0.1"), "2:0:0:0:3:1");
}

TEST_F(ArpTest, PeerLookupLoadsReloadsOnceAndStopsAfterAFailedLoad) {
  char out[32] = {};
  UseTable(kTable);
  // The cache is empty: the lookup loads it.
  EXPECT_EQ(koxIP2Ether("10.0.0.12", out, sizeof out), 0);
  EXPECT_STREQ(out, "0:1a:2b:3c:4d:5e");
  // Not in the cache: one reload finds an entry the table gained.
  WriteFile(path_, kTable + Row("10.0.0.7", "02:00:00:00:00:07"));
  EXPECT_EQ(koxIP2Ether("10.0.0.7", out, sizeof out), 0);
  EXPECT_STREQ(out, "2:0:0:0:0:7");
  // Absent after the reload: 1, and the cache holds the table as reloaded.
  WriteFile(path_, kTable + Row("10.0.0.8", "02:00:00:00:00:08"));
  EXPECT_EQ(koxIP2Ether("10.0.0.99", out, sizeof out), 1);
  EXPECT_EQ(Find("10.0.0.8"), "2:0:0:0:0:8");
  EXPECT_EQ(Find("10.0.0.7"), "(none)");

  // A reload that fails turns the lookups off for good, even for cached
  // entries and once the table is back; ARP_get itself still loads.
  UseMissingTable();
  EXPECT_EQ(koxIP2Ether("10.0.0.99", out, sizeof out), 1);
  EXPECT_EQ(koxIP2Ether("10.0.0.12", out, sizeof out), 1);
  UseTable(kTable);
  EXPECT_EQ(koxIP2Ether("10.0.0.12", out, sizeof out), 1);
  EXPECT_EQ(ARP_get(), 1);
  EXPECT_EQ(koxIP2Ether("10.0.0.12", out, sizeof out), 1);
  EXPECT_EQ(IdentifyPeer(nullptr).ether, "");
}

TEST_F(ArpTest, FirstLoadFailingTurnsTheLookupsOff) {
  UseMissingTable();
  char out[32] = {};
  EXPECT_EQ(koxIP2Ether("10.0.0.1", out, sizeof out), 1);
  UseTable(kTable);
  EXPECT_EQ(koxIP2Ether("10.0.0.1", out, sizeof out), 1);
}

// The kernel's own table reads (where it is small enough to load).
TEST_F(ArpTest, KernelTableLoads) {
  const std::string kernel = test::ReadFile("/proc/net/arp");
  if (kernel.empty()) GTEST_SKIP() << "no kernel ARP table";
  if (std::count(kernel.begin(), kernel.end(), '\n') > 86) {
    GTEST_SKIP() << "more neighbours than the cache holds";
  }
  EXPECT_EQ(ARP_get(), 1);
}

// ---- peer addresses --------------------------------------------------------

plat::SocketAddress AddressOf(const char* text) {
  plat::ResolveHints hints;
  hints.flags = plat::kResolveNumericHost;
  std::vector<plat::ResolvedAddress> found;
  EXPECT_EQ(plat::Resolve(text, nullptr, hints, &found), 0) << text;
  return found.empty() ? plat::SocketAddress{} : found.front().address;
}

// The library variables the loopback rule reads, put back afterwards.
class PeerAddressTest : public ArpTest {
 protected:
  void TearDown() override {
    ResetClientState();
    ArpTest::TearDown();
  }
  // Robot address (variable 2; nullptr: the controller address 127.0.0.1)
  // and local host address (variable 15).
  void SetVariables(const char* robot_ip, const char* local_ip) {
    ResetClientState();
    SetOwnedText(&Client().robot_ip, robot_ip);
    Client().robot_name_fixed = 1;  // keeps the local host address as set
    CopyAddress(ClientState().local_host_ip, local_ip);
  }
};

TEST_F(PeerAddressTest, LoopbackRule) {
  struct Case {
    const char* peer;
    const char* robot_ip;
    const char* expected;
    const char* line;  // the rule's log line, "" for none
  } cases[] = {
      {"::1", "10.1.2.3", "10.1.2.3",
       "koxSockaddr2Ip - got ::1, using robotip = 10.1.2.3"},
      {"127.0.0.5", "127.0.0.1", "192.0.2.50",
       "koxSockaddr2Ip - got 127.0.0.1, using robotip = 192.0.2.50"},
      {"127.0.0.1", nullptr, "192.0.2.50",
       "koxSockaddr2Ip - got 127.0.0.1, using robotip = 192.0.2.50"},
      {"192.0.2.7", "10.1.2.3", "192.0.2.7", ""},
      {"2001:db8::7", "10.1.2.3", "2001:db8::7", ""},
      {"fe80::1%1", "10.1.2.3", "fe80::1", ""},
      {"::ffff:127.0.0.1", "10.1.2.3", "::ffff:127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    SetVariables(c.robot_ip, "192.0.2.50");
    LogCapture log;
    const plat::SocketAddress address = AddressOf(c.peer);
    char out[64] = "unchanged";
    EXPECT_EQ(koxSockaddr2Ip(address.bytes, out, sizeof out), 0);
    EXPECT_STREQ(out, c.expected);
    EXPECT_EQ(log.Count("koxSockaddr2Ip - got "), *c.line ? 1 : 0);
    if (*c.line) {
      EXPECT_EQ(log.Count(c.line), 1);
    }
    EXPECT_EQ(log.Count(std::string("koxSockaddr2Ip - found ") + c.expected),
              1);
  }
}

TEST_F(PeerAddressTest, UnrenderableAddressLeavesTheOutput) {
  LogCapture log;
  const plat::SocketAddress empty{};
  char out[16] = "unchanged";
  EXPECT_EQ(koxSockaddr2Ip(empty.bytes, out, sizeof out), 0);
  EXPECT_EQ(koxSockaddr2Ip(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "unchanged");
  EXPECT_EQ(log.Count("koxSockaddr2Ip - getnameinfo error"), 2);
  // A short output gets the text cut, terminated.
  const plat::SocketAddress address = AddressOf("192.0.2.7");
  EXPECT_EQ(koxSockaddr2Ip(address.bytes, out, 4), 0);
  EXPECT_STREQ(out, "192");
}

TEST_F(PeerAddressTest, IdentifyPeerGivesAddressAndHardwareAddress) {
  UseTable(kTable);
  SetVariables("10.0.0.12", "192.0.2.50");
  struct Case {
    const char* peer;
    const char* ip;
    const char* ether;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", "2:0:0:0:0:1"},
      {"127.0.0.1", "10.0.0.12", "0:1a:2b:3c:4d:5e"},
      {"10.0.0.2", "10.0.0.2", ""},
      {"2001:db8::7", "2001:db8::7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    const plat::SocketAddress address = AddressOf(c.peer);
    const PeerIdentity who = IdentifyPeer(address.bytes);
    EXPECT_EQ(who.ip, c.ip);
    EXPECT_EQ(who.ether, c.ether);
  }
}

// ---- the host's address list
// -------------------------------------------------

class IpListTest : public ::testing::Test {
 protected:
  void TearDown() override {
    plat::SetHostNameForTest(nullptr);
    plat::SetInterfaceAddressesForTest(nullptr);
    ResetClientState();
  }
};

TEST_F(IpListTest, ListsResolvedOrInterfaceAddresses) {
  const std::vector<std::string> kInterfaces = {"127.0.0.1",   "::1",
                                                "fe80::1",     "192.0.2.10",
                                                "2001:db8::5", "198.51.100.20"};
  struct Case {
    const char* name;
    const char* host;
    int version;
    std::vector<std::string> interfaces;
    uint64_t size;
    int rc;
    const char* list;
    const char* line;  // a log line that must be there ("" none)
  } cases[] = {
      {"name resolves to an address", "192.0.2.7", 1, kInterfaces, 64, 0,
       "|192.0.2.7|", "koxGetIpList - found |192.0.2.7|"},
      {"2-byte buffer", "192.0.2.7", 1, kInterfaces, 2, 1, "|",
       "koxGetIpList - error: buffer too small (at entry 1)"},
      {"just large enough", "192.0.2.7", 1, kInterfaces, 12, 0, "|192.0.2.7|",
       ""},
      {"one byte short", "192.0.2.7", 1, kInterfaces, 11, 1, "|",
       "koxGetIpList - no addresses found"},
      {"loopback name: interfaces, IPv4", "127.0.0.1", 1, kInterfaces, 64, 0,
       "|192.0.2.10|198.51.100.20|", ""},
      {"loopback name: interfaces, IPv6", "::1", 2, kInterfaces, 64, 0,
       "|2001:db8::5|", ""},
      {"loopback name: interfaces, both", "::1", 3, kInterfaces, 64, 0,
       "|192.0.2.10|2001:db8::5|198.51.100.20|", ""},
      {"interfaces cut by the buffer", "127.0.0.1", 1, kInterfaces, 13, 0,
       "|192.0.2.10|", "koxGetIpList - error: buffer too small (at entry 2)"},
      {"loopback name, no other interface",
       "127.0.0.1",
       1,
       {"127.0.0.1", "fe80::1"},
       64,
       0,
       "|127.0.0.1|",
       ""},
      {"name does not resolve: interfaces", "::1", 1, kInterfaces, 64, 0,
       "|192.0.2.10|198.51.100.20|",
       "koxGetIpList - getaddrinfo(::1) failed with error code"},
      {"name does not resolve, no interface",
       "::1",
       1,
       {},
       64,
       1,
       "|",
       "koxGetIpList - getaddrinfo(::1) failed with error code"},
      {"one-byte buffer", "192.0.2.7", 1, kInterfaces, 1, 1, "",
       "koxGetIpList - error: buffer too small (at entry 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::SetHostNameForTest(c.host);
    plat::SetInterfaceAddressesForTest(&c.interfaces);
    Client().ip_version = c.version;
    LogCapture log;
    std::vector<char> buffer(c.size + 1, '#');
    EXPECT_EQ(koxGetIpList(buffer.data(), c.size), c.rc);
    EXPECT_STREQ(buffer.data(), c.list);
    EXPECT_EQ(buffer[c.size], '#');  // nothing written past the size
    if (*c.line) {
      EXPECT_EQ(log.Count(c.line), 1) << log.Text();
    }
  }
}

TEST_F(IpListTest, NoBuffer) {
  LogCapture log;
  char one[1];
  EXPECT_EQ(koxGetIpList(nullptr, 64), 1);
  EXPECT_EQ(koxGetIpList(one, 0), 1);
  EXPECT_EQ(log.Count("koxGetIpList - error: no buffer provided"), 2);
}

// The real interface list holds the loopback interface's address.
TEST_F(IpListTest, RealInterfacesIncludeLoopback) {
  std::vector<plat::SocketAddress> all;
  ASSERT_TRUE(plat::InterfaceAddresses(&all));
  bool loopback = false;
  for (const plat::SocketAddress& a : all) {
    uint8_t v4[4];
    loopback = loopback || (plat::AddressIPv4Bytes(a.bytes, v4) &&
                            v4[0] == 127 && v4[3] == 1);
  }
  EXPECT_TRUE(loopback);
}

// The real host: whatever it is, the list is well formed.
TEST_F(IpListTest, RealHostListIsWellFormed) {
  char buffer[4096];
  if (koxGetIpList(buffer, sizeof buffer) != 0) GTEST_SKIP() << "no address";
  const std::string list = buffer;
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list.front(), '|');
  EXPECT_EQ(list.back(), '|');
  EXPECT_EQ(list.find("||"), std::string::npos);
}

// ---- console control trap --------------------------------------------------

std::mutex g_trap_mu;
std::condition_variable g_trap_cv;
int g_trap_control = -1;
std::thread::id g_trap_thread;

void RecordControl(int control) {
  std::lock_guard lock(g_trap_mu);
  g_trap_control = control;
  g_trap_thread = std::this_thread::get_id();
  g_trap_cv.notify_all();
}

// Runs in the child: installs the trap (or not), raises the signal on this
// thread and exits with 10 + the control the function received on another
// thread; 1 when it received none within five seconds, 2 when it ran on
// the signalled thread.
[[noreturn]] void RaiseInChild(int signal_number, bool install) {
  if (install) koxSetTrapHandler(RecordControl);
  koxSetTrapHandler(nullptr);  // does nothing
  const std::thread::id self = std::this_thread::get_id();
  std::raise(signal_number);
  std::unique_lock lock(g_trap_mu);
  if (!g_trap_cv.wait_for(lock, std::chrono::seconds(5),
                          [] { return g_trap_control >= 0; })) {
    std::_Exit(1);
  }
  std::_Exit(g_trap_thread == self ? 2 : 10 + g_trap_control);
}

TEST(TrapTest, SignalsReachTheFunctionOnItsOwnThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int signal_number;
    int exit_code;
  } cases[] = {{SIGINT, 10}, {SIGQUIT, 11}, {SIGHUP, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal_number);
    EXPECT_EXIT(RaiseInChild(c.signal_number, true),
                testing::ExitedWithCode(c.exit_code), "");
  }
}

TEST(TrapTest, UnhandledSignalsTakeTheirDefaultCourse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A shutdown is not the function's to handle.
  EXPECT_EXIT(RaiseInChild(SIGTERM, true), testing::KilledBySignal(SIGTERM),
              "");
  // Without a function nothing is caught.
  EXPECT_EXIT(RaiseInChild(SIGINT, false), testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace kox
