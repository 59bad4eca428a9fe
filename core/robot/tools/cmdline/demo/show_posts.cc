// Shows, readably, the posts a stand-in spooler recorded: for each one the
// subject, the probe id, the configuration item's ids and the data
// elements. Used by the demonstration script.
//
//   kox_show_posts RECORD_FILE [SKIP_LINES]
//
// Only record lines after the first SKIP_LINES are read.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport/standin.h"

namespace {

using kox::test::StandinElement;
using kox::test::StandinFrame;

std::string Value(const StandinElement& e) {
  if (!e.nested.empty()) {
    std::string text = "{";
    for (size_t i = 0; i < e.nested.size(); ++i) {
      if (i != 0) text += ", ";
      text += e.nested[i].key;
      if (e.nested[i].size != 0) text += "=" + Value(e.nested[i]);
    }
    return text + "}";
  }
  if (e.size == 0) return "(no value)";
  return e.Text();
}

void Show(const StandinFrame& post) {
  std::printf("  spooler received: subject \"%s\"",
              post.HeaderText("subject").c_str());
  for (const char* key : {"prid", "dev_id", "met_id", "suppression"}) {
    const StandinElement* e = post.Header(key);
    if (e != nullptr) std::printf(", %s \"%s\"", key, Value(*e).c_str());
  }
  std::printf("\n");
  for (const StandinElement& e : post.data)
    std::printf("    %-12s %s\n", e.key.c_str(), Value(e).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: kox_show_posts RECORD_FILE [SKIP_LINES]\n");
    return 1;
  }
  long skip = argc == 3 ? std::atol(argv[2]) : 0;
  std::ifstream in(argv[1]);
  std::string line;
  int shown = 0;
  for (long number = 1; std::getline(in, line); ++number) {
    if (number <= skip || line.empty()) continue;
    StandinFrame frame;
    std::string error;
    if (!kox::test::ParseStandinRecord(line, &frame, &error)) {
      std::printf("  (record line %ld not readable: %s)\n", number,
                  error.c_str());
      continue;
    }
    if (frame.role != "spooler" || frame.Cmd() != "post") continue;
    Show(frame);
    ++shown;
  }
  if (shown == 0) std::printf("  spooler received: nothing\n");
  return 0;
}
