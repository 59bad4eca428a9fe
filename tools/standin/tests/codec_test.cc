// The stand-in's own codec: element bytes, frame line, record lines, script.
#include "codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record.h"
#include "script.h"
#include "testsupport/standin.h"

namespace kox::standin {
namespace {

using namespace std::string_literals;

// AppendText writes four NUL-ended fields: key, type number as text, size as text, then the data.
// The size counts the data's own NUL, so the one-byte value "x" gets size 2, and the whole element
// is 2+2+2+2 = 8 bytes.
TEST(StandinPds, WritesTheElementBytes) {
  std::string pds;
  AppendText(&pds, "a", "x");
  // Key, type text, size text and data, each field ended by its NUL.
  // clang-format off
  EXPECT_EQ(pds, "a\0"s "7\0"s "2\0"s "x\0"s);
  EXPECT_EQ(pds.size(), 8u);

  // A table's size is written with nine digits.
  std::string table;
  // A table element is written with its size padded to nine digits, so 42 becomes "000000042". The
  // checked prefix is 14 bytes: "t\0" (2) + "8\0" (2) + nine digits and a NUL (10).
  AppendElement(&table, "t", kTypeTextTable, std::string(42, 'z'));
  EXPECT_EQ(table.substr(0, 14), "t\0"s "8\0"s "000000042\0"s);
  // clang-format on

  std::vector<Element> elements;
  std::string error;
  const std::string both = pds + table;
  // Both elements are parsed from one string. The first must end exactly where the second begins,
  // or the table would be misread.
  ASSERT_TRUE(ParsePds(both, &elements, &error)) << error;
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0].key, "a");
  EXPECT_EQ(elements[0].type, kTypeText);
  // The parsed size and data keep the NUL that AppendText wrote.
  EXPECT_EQ(elements[0].size, 2);
  EXPECT_EQ(elements[0].data, "x\0"s);
  EXPECT_EQ(elements[1].size, 42);
  // size_text keeps the digits as they were written, so the zero padding survives a parse and can
  // be recorded.
  EXPECT_EQ(elements[1].size_text, "000000042");
  EXPECT_EQ(elements[1].data, std::string(42, 'z'));
}

// Each case below must be refused, and every refusal must come with a reason in `error`.
TEST(StandinPds, RefusesMalformedBytes) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // clang-format off
  const Case cases[] = {
      {"key without NUL", "abc"},
      {"empty key", "\0"s "7\0"s "0\0"s},
      {"type not a number", "k\0"s "x\0"s "0\0"s},
      {"type text missing NUL", "k\0"s "7"},
      {"negative size", "k\0"s "7\0"s "-1\0"s},
      {"size with a sign", "k\0"s "7\0"s "+1\0"s "a"},
      {"size past the end", "k\0"s "7\0"s "5\0"s "ab"},
      {"size above 32 bits", "k\0"s "22\0"s "2147483648\0"s},
      {"size text missing NUL", "k\0"s "7\0"s "12"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Element> elements;
    std::string error;
    EXPECT_FALSE(ParsePds(c.bytes, &elements, &error));
    EXPECT_FALSE(error.empty());
  }

  // Every cut of a valid string parses as far as whole elements go.
  std::string pds;
  // A two-element string whose every prefix is tried below.
  AppendText(&pds, "mtype", "100");
  AppendInt(&pds, "seq", 42);
  // The offset where "seq" starts is where the first element ends. The value "100" of "mtype"
  // holds no "seq", so find lands on the second key.
  std::size_t first_end = pds.find("seq");
  for (std::size_t cut = 0; cut <= pds.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<Element> elements;
    std::string error;
    // Only three cuts are whole: the empty prefix (no elements), the end of the first element, and
    // the full string. Any other cut ends inside an element. For example, cut 1 leaves "m" with no
    // NUL and is refused as a key without NUL.
    bool whole = cut == 0 || cut == first_end || cut == pds.size();
    EXPECT_EQ(ParsePds(std::string(pds.substr(0, cut)), &elements, &error),
              whole);
  }
}

// A frame line is "quarlo/1.0 HEADER DATA\r\n". For "quarlo/1.0 12 0\r\n" the line length is 10
// (token) + 3 (" 12") + 2 (" 0") + 2 (CR LF) = 17, and bytes after the LF are not counted. A
// prefix that could still become valid gives kNeedMore. A byte that rules the line out gives kBad.
TEST(StandinFrame, ChecksTheFrameLine) {
  struct Case {
    const char* name;
    std::string bytes;
    LineResult result;
    std::size_t line_length;
    std::uint64_t header_length;
    std::uint64_t data_length;
  };
  const Case cases[] = {
      {"header 12, no data", "quarlo/1.0 12 0\r\nxyz", LineResult::kOk, 17, 12,
       0},
      {"both parts", "quarlo/1.0 93 41\r\n", LineResult::kOk, 18, 93, 41},
      {"token only", "quarlo/1.0", LineResult::kNeedMore, 0, 0, 0},
      {"token prefix", "quar", LineResult::kNeedMore, 0, 0, 0},
      {"no LF yet", "quarlo/1.0 12 0\r", LineResult::kNeedMore, 0, 0, 0},
      {"blank before CR", "quarlo/1.0 12 0 \r\n", LineResult::kBad, 0, 0, 0},
      {"other token", "quarlo/1.1 12 0\r\n", LineResult::kBad, 0, 0, 0},
      {"wrong first byte", "x", LineResult::kBad, 0, 0, 0},
      {"LF without CR", "quarlo/1.0 12 0\n", LineResult::kBad, 0, 0, 0},
      {"one length", "quarlo/1.0 12\r\n", LineResult::kBad, 0, 0, 0},
      {"letter in length", "quarlo/1.0 1a 0\r\n", LineResult::kBad, 0, 0, 0},
      {"length above 31 bits", "quarlo/1.0 2147483648 0\r\n", LineResult::kBad,
       0, 0, 0},
      {"endless line", "quarlo/1.0 " + std::string(40, '1'), LineResult::kBad,
       0, 0, 0},
  };
  // The endless line of 40 digits with no CR is refused outright rather than waited on, so a peer
  // cannot make the parser buffer forever.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameLine line = ParseFrameLine(c.bytes);
    EXPECT_EQ(line.result, c.result);
    // Lengths are only filled in for kOk, so the other results skip the length checks.
    if (c.result != LineResult::kOk) continue;
    EXPECT_EQ(line.line_length, c.line_length);
    EXPECT_EQ(line.header_length, c.header_length);
    EXPECT_EQ(line.data_length, c.data_length);
  }
}

// "k\0" + "7\0" + "6\0" + "value\0" gives 2+2+2+6 = 12 header bytes.
TEST(StandinFrame, EncodesAFrameWithTwelveHeaderBytes) {
  std::string header;
  AppendText(&header, "k", "value");
  ASSERT_EQ(header.size(), 12u);
  std::string frame = EncodeFrame(header, "");
  EXPECT_EQ(frame, "quarlo/1.0 12 0\r\n" + header);
  FrameLine line = ParseFrameLine(frame);
  ASSERT_EQ(line.result, LineResult::kOk);
  // With no data part, 17 line bytes plus 12 header bytes make the 29-byte frame exactly.
  EXPECT_EQ(line.line_length + line.header_length, frame.size());
}

// RecordFrame turns one frame into a single JSON line headed by its connection, role and frame
// number. Each element is recorded with key, type and size. Texts that end in their NUL appear as
// "value", escaped for JSON. A text of size 0, void data and the text holding byte 0xe9 appear as
// "hex", NUL included. This way two elements with different bytes never record alike.
TEST(StandinRecord, TellsEveryElementApart) {
  std::string nested;
  AppendInt(&nested, "n", 7);
  std::string header;
  AppendText(&header, "cmd", "post");
  AppendElement(&header, "addr", kTypeText, "");  // a text of no value
  AppendText(&header, "empty", "");               // an empty text
  std::string data;
  AppendElement(&data, "bin", kTypeVoid, "\x01\x00\xff"s);
  AppendElement(&data, "sub", kTypePds, nested);
  AppendElement(&data, "tab", kTypeTextTable, "");
  AppendText(&data, "quote", "a\"b\\c\n\x01");
  AppendText(&data, "latin1", "caf\xe9");

  // The line ends in '\n', so the record file holds one frame per line.
  std::string line = RecordFrame(3, "spooler", 2, header, data);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_NE(line.find(R"({"conn":3,"role":"spooler","n":2,)"),
            std::string::npos);
  EXPECT_NE(line.find(R"({"key":"addr","type":7,"size":0,"hex":""})"),
            std::string::npos);
  // Unlike "addr" (size 0, hex ""), an empty text has size 1 for its NUL and is recorded as an
  // empty value.
  EXPECT_NE(line.find(R"({"key":"empty","type":7,"size":1,"value":""})"),
            std::string::npos);
  EXPECT_NE(line.find(R"({"key":"bin","type":22,"size":3,"hex":"0100ff"})"),
            std::string::npos);
  // The empty table keeps its nine-digit size text in the record.
  EXPECT_NE(line.find(R"("sizetext":"000000000")"), std::string::npos);
  EXPECT_NE(line.find(R"("value":"a\"b\\c\n\u0001")"), std::string::npos);
  EXPECT_NE(
      line.find(R"({"key":"latin1","type":7,"size":5,"hex":"636166e900"})"),
      std::string::npos);

  // The fixture reads back exactly the bytes that were sent.
  kox::test::StandinFrame frame;
  std::string error;
  // The test fixture's parser must rebuild the same elements from the JSON, checked field by field
  // against ParsePds of the sent bytes.
  ASSERT_TRUE(kox::test::ParseStandinRecord(line, &frame, &error)) << error;
  EXPECT_EQ(frame.conn, 3);
  EXPECT_EQ(frame.role, "spooler");
  EXPECT_EQ(frame.n, 2);
  EXPECT_TRUE(frame.error.empty());
  std::vector<Element> want_header, want_data;
  ASSERT_TRUE(ParsePds(header, &want_header, &error));
  ASSERT_TRUE(ParsePds(data, &want_data, &error));
  // A fatal ASSERT inside this lambda returns only from the lambda, not from the test.
  auto same = [](const std::vector<Element>& want,
                 const std::vector<kox::test::StandinElement>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(got[i].key);
      EXPECT_EQ(want[i].key, got[i].key);
      EXPECT_EQ(want[i].type, got[i].type);
      EXPECT_EQ(want[i].size, got[i].size);
      EXPECT_EQ(want[i].data, got[i].data);
    }
  };
  same(want_header, frame.header);
  same(want_data, frame.data);
  // The nested PDS inside "sub" is parsed too: one element "n" whose text is "7".
  ASSERT_EQ(frame.Data("sub")->nested.size(), 1u);
  EXPECT_EQ(frame.Data("sub")->nested[0].Text(), "7");
  EXPECT_EQ(frame.Data("tab")->size_text, "000000000");
}

// A header whose one element claims size 9 but holds two bytes is still recorded. The parse error
// goes in the record, and every byte of the header goes in header_hex.
TEST(StandinRecord, KeepsTheBytesOfWhatDoesNotParse) {
  std::string line = RecordFrame(
      1, "controller", 1, "k\0007\0009\000ab"s /* size 9, 2 bytes */, "");
  kox::test::StandinFrame frame;
  std::string error;
  ASSERT_TRUE(kox::test::ParseStandinRecord(line, &frame, &error)) << error;
  EXPECT_NE(frame.error.find("runs past the end"), std::string::npos);
  EXPECT_NE(line.find(R"("header_hex":"6b00370039006162")"), std::string::npos)
      << line;

  // RecordBadFrame handles bytes that never formed a frame. It records the given reason and the
  // bytes seen, as bytes_hex.
  line = RecordBadFrame(4, "hub", 1, "frame line too long", "GET /");
  ASSERT_TRUE(kox::test::ParseStandinRecord(line, &frame, &error)) << error;
  EXPECT_EQ(frame.error, "frame line too long");
  EXPECT_NE(line.find(R"("bytes_hex":"474554202f")"), std::string::npos);
}

// A value token is key[:type]=data. Text data gets a NUL appended. "k:n" is a text with no data at
// all (size 0). "x" is hex decoded to raw bytes. "ti" and "ts" are comma lists stored as a nested
// table keyed "0", "1" and so on. A bare number picks the type code directly.
TEST(StandinScript, ParsesValues) {
  struct Case {
    const char* token;
    int type;
    std::string data;
  };
  std::string ints, texts;
  AppendInt(&ints, "0", 1);
  AppendInt(&ints, "1", -2);
  AppendText(&texts, "0", "a");
  AppendText(&texts, "1", "b c");
  const Case cases[] = {
      {"k=v", kTypeText, "v\0"s},
      {"k:s=", kTypeText, "\0"s},
      {"k:n", kTypeText, ""},
      {"k:i=-5", kTypeInt, "-5\0"s},
      {"k:f=1.5", kTypeDouble, "1.5\0"s},
      {"k:x=00ff", kTypeVoid, "\x00\xff"s},
      {"k:ti=1,-2", kTypeIntTable, ints},
      {"k:ts=a,b c", kTypeTextTable, texts},
      {"k:27=1.2", 27, "1.2\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Value value;
    std::string error;
    ASSERT_TRUE(ParseValue(c.token, &value, &error)) << error;
    EXPECT_EQ(value.key, "k");
    EXPECT_EQ(value.type, c.type);
    EXPECT_EQ(value.data, c.data);
  }
  // Refused: empty key, no value or type, non-numeric int, an int beyond the accepted range, a
  // non-hex digit, a value given to the no-value type, and an unknown type letter.
  for (const char* bad :
       {"=v", "k", "k:i=x", "k:i=99999999999", "k:x=0g", "k:n=1", "k:q=1"}) {
    SCOPED_TRACE(bad);
    Value value;
    std::string error;
    EXPECT_FALSE(ParseValue(bad, &value, &error));
  }
}

TEST(StandinScript, ParsesStatements) {
  Script script;
  std::string error;
  ASSERT_TRUE(ParseScript(
      "# comment\n"
      "\n"
      "set controller get_info robotname=\"my robot\" workdir:n\n"
      "unset * gethub domain\n"
      "name /d/h/r/probe 40000 ::1\n"
      "name alias spooler\n"
      "on spooler post if:subject=alarm n=2 conn=1 times=3 status=4 "
      "+extra:i=1 -koxid delay=20 seq=9 noseq nomtype nostatus mtype=300 "
      "cut=5 reset badline raw=0a0d  # trailing comment\n",
      &script, &error))
      << error;
  ASSERT_EQ(script.values.size(), 2u);
  EXPECT_EQ(script.values[0].set[0].data, "my robot\0"s);
  // "workdir:n" sets a value with empty data.
  EXPECT_EQ(script.values[0].set[1].data, "");
  EXPECT_EQ(script.values[1].unset[0], "domain");
  ASSERT_EQ(script.names.size(), 2u);
  EXPECT_EQ(script.names[0].port, 40000);
  EXPECT_EQ(script.names[0].ip, "::1");
  EXPECT_EQ(script.names[1].role, "spooler");
  ASSERT_EQ(script.rules.size(), 1u);
  const Rule& rule = script.rules[0];
  EXPECT_EQ(rule.line, 7);
  EXPECT_EQ(rule.header_match[0].first, "subject");
  EXPECT_EQ(rule.header_match[0].second, "alarm");
  EXPECT_EQ(rule.nth, 2);
  EXPECT_EQ(rule.conn, 1);
  EXPECT_EQ(rule.times, 3);
  EXPECT_EQ(rule.status, 4);
  EXPECT_EQ(rule.add[0].key, "extra");
  EXPECT_EQ(rule.remove[0], "koxid");
  EXPECT_EQ(rule.delay_ms, 20);
  EXPECT_EQ(rule.seq, 9);
  EXPECT_TRUE(rule.no_seq && rule.no_mtype && rule.no_status && rule.bad_line);
  EXPECT_EQ(rule.mtype, "300");
  EXPECT_EQ(rule.cut, 5);
  EXPECT_EQ(rule.close, CloseMode::kReset);
  // raw=0a0d is decoded from hex to the two bytes LF, CR.
  EXPECT_EQ(rule.raw, "\n\r");

  // A "hub" statement also adds a "name" entry, so the hub answers under its own address with role
  // "hub". Robots and probes record their owner address.
  Script hub;
  ASSERT_TRUE(
      ParseScript("hub /d/h/r/hub name=h\n"
                  "robot /d/h/r/hub /d/h/r os_major=UNIX\n"
                  "probe /d/h/r name=cpuprobe active=yes\n"
                  "deliver q hubpost_bulk 3 n:i=1\n",
                  &hub, &error))
      << error;
  ASSERT_EQ(hub.hubs.size(), 1u);
  EXPECT_EQ(hub.hubs[0].addr, "/d/h/r/hub");
  EXPECT_EQ(hub.hubs[0].values[0].key, "name");
  ASSERT_EQ(hub.names.size(), 1u);  // the hub answers under its address
  EXPECT_EQ(hub.names[0].name, "/d/h/r/hub");
  EXPECT_EQ(hub.names[0].role, "hub");
  ASSERT_EQ(hub.robots.size(), 1u);
  EXPECT_EQ(hub.robots[0].owner, "/d/h/r/hub");
  EXPECT_EQ(hub.robots[0].addr, "/d/h/r");
  ASSERT_EQ(hub.probes.size(), 1u);
  EXPECT_EQ(hub.probes[0].owner, "/d/h/r");
  EXPECT_EQ(hub.probes[0].values.size(), 2u);
  ASSERT_EQ(hub.deliveries.size(), 1u);
  EXPECT_EQ(hub.deliveries[0].name, "q");
  EXPECT_EQ(hub.deliveries[0].cmd, "hubpost_bulk");
  EXPECT_EQ(hub.deliveries[0].count, 3);
  EXPECT_EQ(hub.deliveries[0].values[0].data, "1\0"s);

  // Each bad statement must fail, and ParseStatement must prefix its error with the line number it
  // was given.
  for (const char* bad :
       {"bogus", "set robot get_info a=b", "set controller get_info",
        "on controller", "on controller x wobble", "on controller x delay=-1",
        "on controller x delay=999999", "on controller x raw=abc",
        "name n 70000", "set controller x k=\"open", "hub", "robot /h", "probe",
        "hub /h k", "deliver q hubpost", "deliver q hubpost 0",
        "deliver q hubpost x", "deliver q hubpost 1 k"}) {
    SCOPED_TRACE(bad);
    Script other;
    EXPECT_FALSE(ParseStatement(bad, 12, &other, &error));
    // rfind(prefix, 0) == 0 is a starts-with check.
    EXPECT_EQ(error.rfind("line 12: ", 0), 0u) << error;
  }
}

}  // namespace
}  // namespace kox::standin
