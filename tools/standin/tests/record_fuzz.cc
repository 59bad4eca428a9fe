// Any bytes, taken as a frame's header and data, give one record line that
// the test fixture reads back to exactly those elements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "record.h"
#include "testsupport/standin.h"

namespace {

// Aborts on a failed check, so the fuzzer reports the input that caused it as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Compares the codec's parse of the input with the fixture's parse of the record, field by field
// and in order, and recurses into nested elements only where the codec also parses their data,
// down to depth 8.
void Same(const std::vector<kox::standin::Element>& want,
          const std::vector<kox::test::StandinElement>& got, int depth) {
  Check(want.size() == got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    Check(want[i].key == got[i].key);
    Check(want[i].type == got[i].type);
    Check(want[i].size == got[i].size);
    Check(want[i].data == got[i].data);
    if (kox::standin::IsNestedType(want[i].type) && depth < 8) {
      std::vector<kox::standin::Element> nested;
      std::string error;
      if (kox::standin::ParsePds(want[i].data, &nested, &error))
        Same(nested, got[i].nested, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the split and the rest is the payload: a first byte of 5 with 10 payload
  // bytes gives 5 header and 5 data bytes, while 200 with 10 gives all 10 to the header and leaves
  // the data empty.
  std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  std::size_t split = std::min<std::size_t>(bytes[0], input.size());
  std::string_view header = input.substr(0, split);
  std::string_view data = input.substr(split);

  // The raw payload is also fed to the frame-line parser, which must never claim a line longer
  // than its input.
  kox::standin::FrameLine line = kox::standin::ParseFrameLine(input);
  if (line.result == kox::standin::LineResult::kOk)
    Check(line.line_length <= input.size());

  // The record must be one line, ending in its only newline, which is stripped before the fixture
  // parses it.
  std::string record = kox::standin::RecordFrame(7, "hub", 1, header, data);
  Check(record.find('\n') == record.size() - 1);
  kox::test::StandinFrame frame;
  std::string error;
  Check(kox::test::ParseStandinRecord(
      std::string_view(record).substr(0, record.size() - 1), &frame, &error));

  std::vector<kox::standin::Element> want_header, want_data;
  bool header_ok = kox::standin::ParsePds(header, &want_header, &error);
  bool data_ok = kox::standin::ParsePds(data, &want_data, &error);
  // The fixture reports an error exactly when the header or the data fails to parse.
  Check(frame.error.empty() == (header_ok && data_ok));
  Same(want_header, frame.header, 0);
  Same(want_data, frame.data, 0);
  return 0;
}
