// Configuration sections carried in a PDS and written back into files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kox/cfg.h"
#include "kox/pds.h"
#include "testsupport/files.h"
#include "testsupport/saves.h"
#include "testsupport/temp_dir.h"

namespace kox::cfg {
namespace {

using ::kox::test::ReadFile;
using ::kox::test::WriteFile;

namespace fs = std::filesystem;

using Entry = std::vector<std::pair<std::string, std::string>>;

// The entries of the table "sections", each as its elements in order.
std::vector<Entry> Sections(PDS* pds) {
  std::vector<Entry> entries;
  for (int32_t i = 0;; ++i) {
    PDS* entry = nullptr;
    if (pdsGetTable(pds, PDS_PDS, "sections", i, &entry) != 0) break;
    Entry elements;
    pdsRewind(entry);
    char* key = nullptr;
    char* data = nullptr;
    int32_t type = 0;
    int64_t size = 0;
    while (pdsGetNext(entry, &key, &type, &size, &data) == 0) {
      EXPECT_EQ(type, PDS_PCH) << key;
      elements.emplace_back(key, data != nullptr ? data : "");
    }
    entries.push_back(elements);
    pdsDelete(entry);
  }
  return entries;
}

std::string FileOf(PDS* pds) {
  char* path = nullptr;
  if (pdsGet_CPCH(pds, "__file", &path) != 0 || path == nullptr)
    return "<none>";
  return path;
}

class CfgPdsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }
  test::TempDir dir_;
};

TEST_F(CfgPdsTest, SectionsArePackedWithTheirSubSections) {
  const std::string path = Path("a.cfg");
  WriteFile(path,
            "<a>\nk = 1\n<b>\nx = 2\n</b>\n<empty>\n<inner>\ny = 3\n</inner>\n"
            "</empty>\n</a>\n<top>\nd = 1\nd = 2\n__section = elsewhere\n"
            "</top>\n");
  PDS* pds = koxSection2PDS(path.c_str(), "a", nullptr);
  ASSERT_NE(pds, nullptr);
  EXPECT_EQ(FileOf(pds), path);
  EXPECT_EQ(Sections(pds), (std::vector<Entry>{
                               {{"__section", "a"}, {"k", "1"}},
                               {{"__section", "/a/b"}, {"x", "2"}},
                               {{"__section", "/a/empty/inner"}, {"y", "3"}},
                           }));
  pdsDelete(pds);

  // The whole file, into the caller's PDS: every top-level section by its
  // full path; a repeated key travels once with its first value.
  for (const char* whole : {static_cast<const char*>(nullptr), "", "/"}) {
    PDS* mine = pdsCreate();
    ASSERT_EQ(koxSection2PDS(path.c_str(), whole, mine), mine);
    std::vector<Entry> sections = Sections(mine);
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0], (Entry{{"__section", "/a"}, {"k", "1"}}));
    EXPECT_EQ(sections[3], (Entry{{"__section", "/top"}, {"d", "1"}}));
    pdsDelete(mine);
  }

  EXPECT_EQ(koxSection2PDS(Path("none.cfg").c_str(), "a", nullptr), nullptr);
  EXPECT_FALSE(fs::exists(Path("none.cfg")));
  pds = koxSection2PDS(path.c_str(), "missing", nullptr);
  ASSERT_NE(pds, nullptr);
  EXPECT_TRUE(Sections(pds).empty());
  pdsDelete(pds);
}

TEST_F(CfgPdsTest, PackedSectionsAreWrittenBackIntoFiles) {
  const std::string from = Path("from.cfg");
  WriteFile(from, "<a>\nk = 1\n<b>\nx = 2\n</b>\n</a>\n");
  PDS* pds = koxSection2PDS(from.c_str(), "a", nullptr);
  ASSERT_NE(pds, nullptr);

  // Into another file: existing keys take the new values, missing
  // sections are made at the end of their level, the rest stays.
  const std::string to = Path("to.cfg");
  WriteFile(to, "<z>\nq = 9\n</z>\n<a>\nk = old\nkeep = 1\n</a>\n");
  EXPECT_EQ(koxPDS2section(to.c_str(), pds), KOX_OK);
  EXPECT_EQ(ReadFile(to),
            "<z>\n   q = 9\n</z>\n<a>\n   k = 1\n   keep = 1\n   <b>\n"
            "      x = 2\n   </b>\n</a>\n");

  // Without a path, back into the file it came from.
  WriteFile(from, "<a>\nk = changed\n</a>\n");
  EXPECT_EQ(koxPDS2section(nullptr, pds), KOX_OK);
  EXPECT_EQ(ReadFile(from),
            "<a>\n   k = 1\n   <b>\n      x = 2\n   </b>\n</a>\n");
  pdsDelete(pds);

  // Entries without "__section" are skipped; other types travel as text.
  PDS* made = pdsCreate();
  PDS* entry = pdsCreate();
  pdsPut_INT(entry, "n", 42);
  pdsPutTable(made, PDS_PDS, "sections", entry);
  pdsPut_PCH(entry, "__section", "/c/d");
  pdsPutTable(made, PDS_PDS, "sections", entry);
  pdsDelete(entry);
  EXPECT_EQ(koxPDS2section(to.c_str(), made), KOX_OK);
  EXPECT_NE(ReadFile(to).find("<c>\n   <d>\n      n = 42\n   </d>\n</c>\n"),
            std::string::npos);
  pdsDelete(made);
}

// A received table whose entry ends inside a key: only the entry's own
// bytes reach the file (the cut key, which carries no value, as a key
// without one).
TEST_F(CfgPdsTest, AnEntryCutInsideAKeyWritesOnlyItsOwnBytes) {
  PDS* entry = pdsCreate();
  pdsPut_PCH(entry, "__section", "/c");
  pdsPut_PCH(entry, "n", "1");
  std::string bytes(entry->buffer, entry->used);
  bytes += "pass";
  pdsDelete(entry);
  PDS* cut = pdsSet(bytes.data(), bytes.size());
  PDS* made = pdsCreate();
  ASSERT_EQ(pdsPutTable(made, PDS_PDS, "sections", cut), 0);
  pdsDelete(cut);
  const std::string to = Path("cut.cfg");
  WriteFile(to, "");
  EXPECT_EQ(koxPDS2section(to.c_str(), made), KOX_OK);
  EXPECT_EQ(ReadFile(to), "<c>\n   n = 1\n   pass = \n</c>\n");
  pdsDelete(made);
}

TEST_F(CfgPdsTest, TheFileNamedInTheMessageMustExistAndStayInPlace) {
  fs::create_directory(Path("sub"));
  const std::string inside = Path("sub") + "/x.cfg";
  WriteFile(inside, "<a>\nk = 1\n</a>\n");
  struct Case {
    const char* name;
    std::string file;  // "" : no "__file"
  } cases[] = {
      {"no __file", ""},
      {"a missing file is never made", Path("made.cfg")},
      {"a folder", Path("sub")},
      {"a '..' step", Path("sub") + "/../sub/x.cfg"},
      {"a '..' step with backslashes", Path("sub") + "\\..\\sub/x.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PDS* pds = pdsCreate();
    if (!c.file.empty()) pdsPut_PCH(pds, "__file", c.file.c_str());
    PDS* entry = pdsCreate();
    pdsPut_PCH(entry, "__section", "a");
    pdsPut_PCH(entry, "k", "2");
    pdsPutTable(pds, PDS_PDS, "sections", entry);
    pdsDelete(entry);
    EXPECT_EQ(koxPDS2section(nullptr, pds), KOX_INVALID_ARGUMENT);
    pdsDelete(pds);
  }
  EXPECT_FALSE(fs::exists(Path("made.cfg")));
  EXPECT_EQ(ReadFile(inside), "<a>\nk = 1\n</a>\n");
  EXPECT_EQ(koxPDS2section(nullptr, nullptr), KOX_INVALID_ARGUMENT);
}

// robot.cfg is found as "../robot/robot.cfg"; its sections go back into it
// under that name, while a relative name still never makes a file.
TEST_F(CfgPdsTest, ARelativeFileWithAParentStepIsWrittenBack) {
  fs::create_directory(Path("robot"));
  fs::create_directory(Path("probe"));
  WriteFile(Path("robot") + "/robot.cfg",
            "<remote>\ncontip = 10.0.0.1\n</remote>\n");
  const fs::path previous = fs::current_path();
  fs::current_path(Path("probe"));
  PDS* pds = koxSection2PDS("../robot/robot.cfg", "remote", nullptr);
  ASSERT_NE(pds, nullptr);
  EXPECT_EQ(FileOf(pds), "../robot/robot.cfg");
  WriteFile(Path("robot") + "/robot.cfg",
            "<remote>\ncontip = changed\n</remote>\n");
  const KoxStatus back = koxPDS2section(nullptr, pds);
  pdsPut_PCH(pds, "__file", "../robot/made.cfg");
  const KoxStatus made = koxPDS2section(nullptr, pds);
  fs::current_path(previous);
  pdsDelete(pds);
  EXPECT_EQ(back, KOX_OK);
  EXPECT_EQ(ReadFile(Path("robot") + "/robot.cfg"),
            "<remote>\n   contip = 10.0.0.1\n</remote>\n");
  EXPECT_EQ(made, KOX_INVALID_ARGUMENT);
  EXPECT_FALSE(fs::exists(Path("robot") + "/made.cfg"));
}

TEST_F(CfgPdsTest, AFailedSaveIsReported) {
  const std::string path = Path("t.cfg");
  WriteFile(path, "<a>\nk = 1\n</a>\n");
  PDS* pds = pdsCreate();
  PDS* entry = pdsCreate();
  pdsPut_PCH(entry, "__section", "a");
  pdsPut_PCH(entry, "k", "2");
  pdsPutTable(pds, PDS_PDS, "sections", entry);
  pdsDelete(entry);

  {
    // A file system that takes no more bytes.
    test::FileSizeLimit full(0);
    EXPECT_EQ(koxPDS2section(path.c_str(), pds), KOX_ERROR);
  }
  EXPECT_EQ(ReadFile(path), "<a>\nk = 1\n</a>\n");
  EXPECT_TRUE(test::TemporaryNames(dir_.path()).empty());

  EXPECT_EQ(koxPDS2section(Path("gone/t.cfg").c_str(), pds),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxPDS2section(path.c_str(), pds), KOX_OK);
  EXPECT_EQ(ReadFile(path), "<a>\n   k = 2\n</a>\n");
  pdsDelete(pds);
}

}  // namespace
}  // namespace kox::cfg
