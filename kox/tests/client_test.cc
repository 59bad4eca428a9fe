/*
 * Tests the process-wide client record that koxlib points at and its companion values. The checks
 * cover their defaults, ResetClientState, the bounded copy into address buffers, the client locks
 * and the size settings read from the environment. Each ClientTest runs between two
 * ResetClientState calls, so the ports, addresses and record fields that one test changes are not
 * seen by the next. The size-setting test sends the log to a new temporary file for each case, so
 * it can look for the single refusal line a SizeSetting writes.
 */
#include "client/client.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/size_setting.h"
#include "kox/client.h"
#include "kox/log.h"
#include "testsupport/temp_dir.h"

namespace kox {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  // The state is global, so resetting on both sides gives each test the defaults and hands none of
  // its changes on.
  void SetUp() override { ResetClientState(); }
  void TearDown() override { ResetClientState(); }
};

TEST_F(ClientTest, RecordAndValuesStartWithTheirDefaults) {
  // koxlib and Client() are expected to name the same record, so a write through either is seen by
  // the other.
  ASSERT_EQ(koxlib, &Client());
  EXPECT_EQ(koxlib->role, KOX_ROLE_PROBE);
  EXPECT_EQ(koxlib->initialised, 0);
  EXPECT_EQ(koxlib->checkin_state, KOX_CHECKIN_NONE);
  // Each access level defaults to its own class index, for example access_levels[2] == 2, which
  // the reset test checks after setting it to 9.
  for (int i = 0; i < KOX_ACCESS_CLASSES; ++i)
    EXPECT_EQ(koxlib->access_levels[i], i);
  EXPECT_EQ(koxlib->prid, nullptr);
  EXPECT_EQ(koxlib->sid, nullptr);
  EXPECT_EQ(koxlib->charset, nullptr);
  EXPECT_EQ(koxlib->charset_validate_level, -1);
  EXPECT_EQ(koxlib->charset_log_level, 0);
  EXPECT_EQ(IpVersion(), 1);  // 0 reads as 1

  EXPECT_EQ(g_contport, 48000);
  const ClientValues& v = ClientState();
  EXPECT_STREQ(v.controller_address, "127.0.0.1");
  EXPECT_STREQ(v.spooler_address, "127.0.0.1");
  EXPECT_EQ(v.spooler_port, 48001);
  EXPECT_EQ(v.hub_port, 48002);
  EXPECT_STREQ(v.hub_ip, "127.0.0.1");
  EXPECT_STREQ(v.hub_name, "127.0.0.1");
  // The default hub address joins the hub ip, the hub name and "hub" with slashes.
  EXPECT_STREQ(v.hub_address, "127.0.0.1/127.0.0.1/hub");
  EXPECT_STREQ(v.hub_domain, "");
  EXPECT_STREQ(v.local_host_ip, "");
  EXPECT_EQ(v.hub_looked_up, 0);
  EXPECT_EQ(v.strict_binding, 0);
  EXPECT_EQ(v.socket_log_level, 4);
  EXPECT_EQ(v.ssl_error_log_level, 0);
  EXPECT_EQ(v.message_trace_mode, 0);
  EXPECT_EQ(v.message_trace_level, 2);
  EXPECT_EQ(v.show_routing, 0);
  // session_counter is atomic and is read with load().
  EXPECT_EQ(v.session_counter.load(), 0);
}

TEST_F(ClientTest, ResetReleasesTextsAndRestoresDefaults) {
  // SetOwnedText stores its own copy, and ResetClientState must release these copies.
  ASSERT_TRUE(SetOwnedText(&koxlib->prid, "probe"));
  ASSERT_TRUE(SetOwnedText(&koxlib->sid, "sid"));
  ASSERT_TRUE(SetOwnedText(&koxlib->robot_name, "robot"));
  std::string original = "robot";
  EXPECT_NE(koxlib->robot_name, original.c_str());  // a copy, not the caller's
  EXPECT_STREQ(koxlib->robot_name, "robot");
  // Passing nullptr releases the stored text and leaves the field null.
  ASSERT_TRUE(SetOwnedText(&koxlib->robot_name, nullptr));
  EXPECT_EQ(koxlib->robot_name, nullptr);

  // One change goes into each kind of state: a record field, the global port, an address buffer
  // and the counter. The reset below is then checked against all of them.
  koxlib->role = KOX_ROLE_CONTROLLER;
  koxlib->access_levels[2] = 9;
  g_contport = 1;
  CopyAddress(ClientState().controller_address, "10.0.0.1");
  ClientState().session_counter = 7;

  ResetClientState();
  EXPECT_EQ(koxlib->prid, nullptr);
  EXPECT_EQ(koxlib->sid, nullptr);
  EXPECT_EQ(koxlib->role, KOX_ROLE_PROBE);
  EXPECT_EQ(koxlib->access_levels[2], 2);
  EXPECT_EQ(g_contport, 48000);
  EXPECT_STREQ(ClientState().controller_address, "127.0.0.1");
  EXPECT_EQ(ClientState().session_counter.load(), 0);
}

TEST_F(ClientTest, AddressesAreCutToTheirBuffer) {
  // Binding a reference to the array keeps its kAddressSize extent. The cases imply 128 bytes: 127
  // characters plus the terminator fit, while 128 or more return false and keep the first 127.
  char(&buffer)[kAddressSize] = ClientState().hub_ip;
  const struct {
    std::size_t length;
    bool fits;
    std::size_t kept;
  } cases[] = {{0, true, 0}, {127, true, 127}, {128, false, 127},
               {1000, false, 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'a');
    EXPECT_EQ(CopyAddress(buffer, text), c.fits);
    EXPECT_EQ(std::strlen(buffer), c.kept);
  }
}

TEST_F(ClientTest, LocksAreRecursiveDistinctAndAlwaysUsable) {
  // Usable before the locks are marked created and after they are deleted.
  EXPECT_FALSE(ClientLocksCreated());
  EXPECT_FALSE(DeleteClientLocks());  // deleting what was never made: no-op
  EXPECT_FALSE(CreateClientLocks());
  EXPECT_TRUE(ClientLocksCreated());

  ProcessLock& sid_lock = ClientLock(ClientLockId::kSessionIdentity);
  // Two scoped_locks on one lock in a single thread would deadlock if the lock were not recursive.
  std::scoped_lock outer(sid_lock);
  std::scoped_lock inner(sid_lock);  // recursive for its owner
  bool other_sid = true, other_ldap = false;
  // The other thread's try_lock must fail on the session identity lock this thread holds and
  // succeed on the separate LDAP lock. It unlocks only what it got, and join() makes both results
  // visible before they are checked.
  std::thread([&] {
    other_sid = ClientLock(ClientLockId::kSessionIdentity).try_lock();
    other_ldap = ClientLock(ClientLockId::kLdap).try_lock();
    if (other_ldap) ClientLock(ClientLockId::kLdap).unlock();
  }).join();
  EXPECT_FALSE(other_sid);
  EXPECT_TRUE(other_ldap);
  // outer and inner still hold the lock here and release it after the delete, which relies on the
  // locks staying usable after deletion.
  EXPECT_TRUE(DeleteClientLocks());
}

// Every size setting reads its environment variable through one reader:
// digits with blanks around them, within 1 KiB..2^40. Anything else (a
// sign, a unit, a blank inside, a value too large to hold or above the
// ceiling) leaves the default, with one line naming the variable, the text
// and the range.
TEST(SizeSettingTest, EnvironmentTextsAreSizesOrRefused) {
  constexpr int64_t kDefault = 4096;
  // The ceiling is 2^40 = 1099511627776, so that case is accepted exactly at the limit and one
  // more is refused. "9223372036854775807" fits an int64 but is above the ceiling, while the next
  // value does not fit at all. A trailing "\n" is refused although spaces and tabs are accepted.
  constexpr int64_t kCeiling = SizeSetting::kMaxSizeSetting;
  struct Case {
    const char* text;
    int64_t bytes;  // kDefault: refused
  } cases[] = {
      {"2048", 2048},
      {"1024", 1024},
      {" 2048", 2048},
      {"1024 ", 1024},
      {"\t 65536 \t", 65536},
      {"00001024", 1024},
      {"1099511627776", kCeiling},
      {"1099511627777", kDefault},
      {"2199023255553", kDefault},
      {"99999999999999999999", kDefault},
      {"9223372036854775807", kDefault},
      {"9223372036854775808", kDefault},
      {"1023", kDefault},
      {"0", kDefault},
      {"-2048", kDefault},
      {"+2048", kDefault},
      {"2048x", kDefault},
      {"1M", kDefault},
      {"20 48", kDefault},
      {"0x800", kDefault},
      {" ", kDefault},
      {"2048\n", kDefault},
  };
  // The log goes to a temporary directory so that each case's output can be read back.
  test::TempDir dir;
  const std::string log = (dir.path() / "size.log").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    ASSERT_EQ(setenv("KOX_TEST_SIZE_SETTING", c.text, 1), 0);
    // Removing the file before koxLogSet leaves only this case's output in it, and koxLogClose
    // comes before the read so that the text is complete.
    std::remove(log.c_str());
    koxLogSet(log.c_str(), "test", 0, 0);
    SizeSetting setting("KOX_TEST_SIZE_SETTING", kDefault);
    EXPECT_EQ(setting.Get(), c.bytes);
    koxLogClose();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // The refusal line names the variable, the quoted text and the accepted range.
    const std::string line = std::string("KOX_TEST_SIZE_SETTING '") + c.text +
                             "' ignored: not a size from 1024 to " +
                             std::to_string(kCeiling) + " bytes";
    // The line must be present exactly when the value was refused, and absent for every accepted
    // value.
    EXPECT_EQ(text.str().find(line) != std::string::npos, c.bytes == kDefault)
        << text.str();
    int64_t read = -1;
    // The reader is checked alone with the same range: it returns true exactly for the texts the
    // setting accepts.
    EXPECT_EQ(
        ReadSizeText(c.text, SizeSetting::kMinSizeSetting, kCeiling, &read),
        c.bytes != kDefault);
  }
  unsetenv("KOX_TEST_SIZE_SETTING");
  // Unset or empty: the default, without a line.
  SizeSetting unset("KOX_TEST_SIZE_SETTING", kDefault);
  EXPECT_EQ(unset.Get(), kDefault);
  // The reader's own range, to the largest value a size holds.
  int64_t read = -1;
  // With the range widened to INT64_MAX, the largest int64 is read, and one past it fails because
  // it cannot be held.
  EXPECT_TRUE(ReadSizeText("9223372036854775807", 0, INT64_MAX, &read));
  EXPECT_EQ(read, INT64_MAX);
  EXPECT_FALSE(ReadSizeText("9223372036854775808", 0, INT64_MAX, &read));
  EXPECT_EQ(read, INT64_MAX);
}

}  // namespace
}  // namespace kox
