// Files and directories: results at buffer edges, open failures, directory creation and listing,
// path joining overruns.
#include "common/vfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Closes a handle left open by a failing assertion.
struct OpenFile {
  // Owned by this object. It may be null, either because the open failed or because a test closed
  // it through this member, and the destructor then does nothing.
  vFile* file;
  explicit OpenFile(vFile* opened) : file(opened) {}
  ~OpenFile() {
    if (file) vFile_Close(&file);
  }
  // A copy would hold the same handle, and both destructors would close it.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

TEST(vFileExists, FilesAndDirectoriesAreToldApart) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  std::string filePath = dir / "file", missingPath = dir / "missing";
  // One character over the limit, so the length alone is enough for a refusal.
  std::string tooLong(vFILE_MAX_PATH + 1, 'a');
  struct Case {
    const char* label;
    const char* path;
    bool file;
    bool directory;
  } cases[] = {
      {"regular file", filePath.c_str(), true, false},
      {"directory", dir.path().c_str(), false, true},
      {"missing", missingPath.c_str(), false, false},
      {"null", nullptr, false, false},
      {"over the length limit", tooLong.c_str(), false, false},
  };
  // Both questions are put to every path: a regular file must fail the directory check and a
  // directory the file check, while the last three rows fail both.
  for (const Case& c : cases) {
    EXPECT_EQ(vFile_Exists(c.path), c.file) << c.label;
    EXPECT_EQ(vDirectory_Exists(c.path), c.directory) << c.label;
  }
}

TEST(vFileRead, ShortReadThenEndOfFile) {
  TempDir dir;
  WriteFile(dir / "ten", "0123456789");
  OpenFile f(vFile_Open((dir / "ten").c_str(), vFILE_MODE_READ));
  ASSERT_TRUE(vVALIDFILE(f.file));
  char buffer[16];
  // 99 cannot result from a 16-byte read, so it shows whether the call stored a count at all. It
  // is set again below to prove that zero is written at the end of the file.
  uint64_t count = 99;
  // Sixteen bytes are asked for and ten exist. A partial read is still a success; vErrEOF is
  // reported only by the following read, which gets nothing.
  EXPECT_EQ(vFile_Read(f.file, buffer, sizeof buffer, &count), vErrNone);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  count = 99;
  EXPECT_EQ(vFile_Read(f.file, buffer, sizeof buffer, &count), vErrEOF);
  EXPECT_EQ(count, 0u);
  // Asking for nothing is not the end of the file.
  EXPECT_EQ(vFile_Read(f.file, buffer, 0, nullptr), vErrNone);
}

TEST(vFileModes, EachModeRefusesTheOtherDirection) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, "line\n");
  // One row per open mode, with the result expected from each kind of call. A refusal for
  // direction is vErrMode, which differs from the vErrEOF that append mode gives for a permitted
  // read at the end.
  struct Case {
    uint32_t mode;
    vErr read, write, printf, unbuffered, sync;
  } cases[] = {
      {vFILE_MODE_READ, vErrNone, vErrMode, vErrMode, vErrMode, vErrMode},
      {vFILE_MODE_WRITE, vErrMode, vErrNone, vErrNone, vErrNone, vErrNone},
      {vFILE_MODE_APPEND, vErrEOF, vErrNone, vErrNone, vErrNone, vErrNone},
  };
  for (const Case& c : cases) {
    // The contents are restored on every pass because the write-mode pass truncates the file and
    // leaves its own output there.
    WriteFile(path, "line\n");
    OpenFile f(vFile_Open(path.c_str(), c.mode));
    ASSERT_NE(f.file, nullptr) << c.mode;
    // Unbuffered must be asked before any transfer on the stream.
    EXPECT_EQ(vFile_SetUnbuffered(f.file), c.unbuffered) << c.mode;
    char buffer[8];
    // Append starts at the end, so there is nothing to read there.
    EXPECT_EQ(vFile_Read(f.file, buffer, sizeof buffer, nullptr), c.read) << c.mode;
    // A refused write must still store zero, so the starting 99 may not survive in either outcome.
    uint64_t written = 99;
    EXPECT_EQ(vFile_Write(f.file, "ab", 2, &written), c.write) << c.mode;
    EXPECT_EQ(written, c.write == vErrNone ? 2u : 0u) << c.mode;
    EXPECT_EQ(vFile_Printf(f.file, "%d", 7), c.printf) << c.mode;
    EXPECT_EQ(vFile_Sync(f.file), c.sync) << c.mode;
    char line[8];
    uint64_t length;
    // Only the refusal is compared. In the modes that allow reading, the other result depends on
    // where the earlier calls left the position.
    EXPECT_EQ(vFile_ReadLine(f.file, line, sizeof line, &length) == vErrMode,
              c.mode == vFILE_MODE_WRITE)
        << c.mode;
  }
}

TEST(vFileModes, WriteTruncatesAndAppendKeepsAndReadsBack) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, "old contents");
  {
    // The inner scope closes the handle before ReadFile looks, so buffered output has reached the
    // file by then.
    OpenFile f(vFile_Open(path.c_str(), vFILE_MODE_WRITE));
    ASSERT_NE(f.file, nullptr);
    EXPECT_EQ(vFile_Printf(f.file, "%s=%u\n", "KEY", 12u), vErrNone);
  }
  EXPECT_EQ(ReadFile(path), "KEY=12\n");
  {
    OpenFile f(vFile_Open(path.c_str(), vFILE_MODE_APPEND));
    ASSERT_NE(f.file, nullptr);
    EXPECT_EQ(vFile_Write(f.file, "MORE\n", 5, nullptr), vErrNone);
    // A read straight after a write must see the file, not stale buffer contents.
    ASSERT_EQ(vFile_Seek(f.file, 0, 0), vErrNone);
    char buffer[32] = {};
    uint64_t count = 0;
    EXPECT_EQ(vFile_Read(f.file, buffer, sizeof buffer, &count), vErrNone);
    EXPECT_EQ(std::string(buffer, count), "KEY=12\nMORE\n");
    // Writes in append mode always land at the end, wherever the position was.
    ASSERT_EQ(vFile_Seek(f.file, 0, 0), vErrNone);
    EXPECT_EQ(vFile_Write(f.file, "END\n", 4, nullptr), vErrNone);
  }
  EXPECT_EQ(ReadFile(path), "KEY=12\nMORE\nEND\n");
  // Append creates a missing file.
  {
    OpenFile f(vFile_Open((dir / "new").c_str(), vFILE_MODE_APPEND));
    ASSERT_NE(f.file, nullptr);
  }
  EXPECT_TRUE(vFile_Exists((dir / "new").c_str()));
}

TEST(vFileReadLine, ResultsAtBufferEdges) {
  // One ReadLine call: the text it leaves in the buffer and the code it returns. The steps of a
  // case share one open file, so each continues where the last stopped.
  struct Step {
    std::string text;
    vErr result;
  };
  // A line overruns when size - 1 characters are stored and the last is not a newline. With size
  // 8, "1234567" fills the buffer and gives vErrOverrun, and its newline arrives alone in the next
  // call. "123456" and its newline also make seven characters, but that line is complete and
  // succeeds. The same rule makes a full buffer at the end of the file an overrun, though nothing
  // follows it.
  struct Case {
    const char* label;
    std::string contents;
    uint64_t size;
    std::vector<Step> steps;
  } cases[] = {
      {"line of size - 1 characters overruns, newline comes next", "1234567\n", 8,
       {{"1234567", vErrOverrun}, {"\n", vErrNone}, {"", vErrEOF}}},
      {"line of size - 2 characters fits with its newline", "123456\n", 8,
       {{"123456\n", vErrNone}, {"", vErrEOF}}},
      {"long line read in pieces", "abcdefghij\nk\n", 5,
       {{"abcd", vErrOverrun}, {"efgh", vErrOverrun}, {"ij\n", vErrNone}, {"k\n", vErrNone}}},
      {"last line without newline", "one\ntwo", 8, {{"one\n", vErrNone}, {"two", vErrNone},
                                                 {"", vErrEOF}}},
      {"full buffer at the end of the file", "1234567", 8, {{"1234567", vErrOverrun},
                                                          {"", vErrEOF}}},
      {"empty file", "", 8, {{"", vErrEOF}}},
      {"buffer for the terminator only", "x\n", 1, {{"", vErrOverrun}}},
      {"buffer for the terminator only at the end", "", 1, {{"", vErrEOF}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir / "lines";
    WriteFile(path, c.contents);
    OpenFile f(vFile_Open(path.c_str(), vFILE_MODE_READ));
    ASSERT_NE(f.file, nullptr);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // One byte more than the size passed to the call. That extra '#' is the guard checked at the
      // end of the step.
      std::vector<char> buffer(c.size + 1, '#');
      uint64_t length = 99;
      EXPECT_EQ(vFile_ReadLine(f.file, buffer.data(), c.size, &length), c.steps[i].result)
          << c.label << ", step " << i;
      // Built from the bare pointer, so it also depends on the terminator being written, even when
      // the result is vErrEOF and the text is empty.
      EXPECT_EQ(std::string(buffer.data()), c.steps[i].text) << c.label << ", step " << i;
      EXPECT_EQ(length, c.steps[i].text.size()) << c.label << ", step " << i;
      EXPECT_EQ(buffer[c.size], '#') << c.label << ": wrote past the buffer";
    }
  }
}

TEST(vFileOpen, FailuresGiveNullAndKeepTheReason) {
  TempDir dir;
  WriteFile(dir / "plain", "x");
  std::string tooLong(vFILE_MAX_PATH + 1, 'a');
  // The mode 3 row names a file that exists, so the mode is the only reason left for its failure.
  // Where errno is expected, it tells a missing directory (ENOENT) from a path running through a
  // regular file (ENOTDIR).
  struct Case {
    const char* label;
    std::string path;
    uint32_t mode;
    int error;  // 0: not checked
  } cases[] = {
      {"missing file for reading", dir / "missing", vFILE_MODE_READ, ENOENT},
      {"empty path", "", vFILE_MODE_READ, 0},
      {"over the length limit", tooLong, vFILE_MODE_WRITE, 0},
      {"mode 3", dir / "plain", 3, 0},
      {"write below a regular file", dir / "plain/inside", vFILE_MODE_WRITE, ENOTDIR},
      {"append below a regular file", dir / "plain/inside", vFILE_MODE_APPEND, ENOTDIR},
      {"write into a missing directory", dir / "nowhere/file", vFILE_MODE_WRITE, ENOENT},
  };
  for (const Case& c : cases) {
    // Cleared first and copied straight after the open, because an old value could pass for the
    // reason and later calls may overwrite it.
    errno = 0;
    vFile* file = vFile_Open(c.path.c_str(), c.mode);
    int error = errno;
    EXPECT_EQ(file, nullptr) << c.label;
    if (c.error) {
      EXPECT_EQ(error, c.error) << c.label;
    }
    if (file) vFile_Close(&file);
  }
  // Kept out of the table because its paths are std::string, which cannot be built from null.
  EXPECT_EQ(vFile_Open(nullptr, vFILE_MODE_READ), nullptr);
}

TEST(vFileHandle, ClosedOrNullHandlesAreRefused) {
  TempDir dir;
  WriteFile(dir / "f", "data");
  vFile* file = vFile_Open((dir / "f").c_str(), vFILE_MODE_APPEND);
  ASSERT_NE(file, nullptr);
  vFile* copy = file;
  // Close gets the address of the handle and sets it to null. That is why the second close below
  // sees a null handle and returns vErrParam instead of reaching freed memory.
  EXPECT_EQ(vFile_Close(&file), vErrNone);
  EXPECT_EQ(file, nullptr);
  EXPECT_FALSE(vVALIDFILE(file));
  EXPECT_EQ(vFile_Close(&file), vErrParam);
  EXPECT_EQ(vFile_Close(nullptr), vErrParam);
  (void)copy;  // freed: never touched again

  char buffer[4];
  // A real output location and buffer are passed throughout, which leaves the null handle as the
  // only thing to refuse.
  uint64_t value = 5;
  EXPECT_EQ(vFile_Read(nullptr, buffer, 4, &value), vErrParam);
  EXPECT_EQ(vFile_Write(nullptr, buffer, 4, &value), vErrParam);
  EXPECT_EQ(vFile_ReadLine(nullptr, buffer, 4, &value), vErrParam);
  EXPECT_EQ(vFile_Printf(nullptr, "x"), vErrParam);
  EXPECT_EQ(vFile_Seek(nullptr, 0, 0), vErrParam);
  EXPECT_EQ(vFile_GetSize(nullptr, &value), vErrParam);
  EXPECT_EQ(vFile_GetPosition(nullptr, &value), vErrParam);
  EXPECT_EQ(vFile_SetUnbuffered(nullptr), vErrParam);
  EXPECT_EQ(vFile_Sync(nullptr), vErrParam);

  // Append mode permits both reading and writing, so vErrParam here can come only from the null
  // argument and not from the direction of the stream.
  OpenFile f(vFile_Open((dir / "f").c_str(), vFILE_MODE_APPEND));
  ASSERT_NE(f.file, nullptr);
  EXPECT_EQ(vFile_Read(f.file, nullptr, 4, nullptr), vErrParam);
  EXPECT_EQ(vFile_Write(f.file, nullptr, 4, nullptr), vErrParam);
  EXPECT_EQ(vFile_GetSize(f.file, nullptr), vErrParam);
}

TEST(vFileSeek, TargetsWithinTheFile) {
  TempDir dir;
  WriteFile(dir / "ten", "0123456789");
  OpenFile f(vFile_Open((dir / "ten").c_str(), vFILE_MODE_READ));
  ASSERT_NE(f.file, nullptr);
  uint64_t size = 0;
  EXPECT_EQ(vFile_GetSize(f.file, &size), vErrNone);
  EXPECT_EQ(size, 10u);

  // At position 0 the output is left as it was.
  uint64_t position = 77;
  EXPECT_EQ(vFile_GetPosition(f.file, &position), vErrNone);
  EXPECT_EQ(position, 77u);

  // Origin 0 counts from the start, 1 from the current position and 2 from the end. The rows
  // depend on their order: after 4, the step {2, 1} reaches 6, and {-3, 2} in a ten-byte file
  // reaches 7. A target outside 0 to 10 gives vErrRange and keeps the old position. INT64_MAX from
  // position 3 must be refused too, although the sum does not fit in an int64_t.
  struct Case {
    int64_t offset;
    int origin;
    vErr result;
    uint64_t position;  // after the call
  } cases[] = {
      {4, 0, vErrNone, 4},    {2, 1, vErrNone, 6},           {-3, 2, vErrNone, 7},
      {10, 0, vErrNone, 10},  {11, 0, vErrRange, 10},        {-1, 0, vErrRange, 10},
      {1, 2, vErrRange, 10},  {-11, 1, vErrRange, 10},       {-10, 2, vErrNone, 0},
      {3, 0, vErrNone, 3},    {INT64_MAX, 1, vErrRange, 3},  {0, 3, vErrParam, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vFile_Seek(f.file, c.offset, c.origin), c.result) << c.offset << "," << c.origin;
    // GetPosition leaves its output alone at position 0, so without this reset the {-10, 2} row
    // would compare the value of the row before it.
    position = 0;
    EXPECT_EQ(vFile_GetPosition(f.file, &position), vErrNone);
    EXPECT_EQ(position, c.position) << c.offset << "," << c.origin;
  }
  // The size is found without losing the position.
  EXPECT_EQ(vFile_GetSize(f.file, &size), vErrNone);
  char byte;
  EXPECT_EQ(vFile_Read(f.file, &byte, 1, nullptr), vErrNone);
  EXPECT_EQ(byte, '3');
}

TEST(vFileSize, CountsBufferedOutput) {
  TempDir dir;
  OpenFile f(vFile_Open((dir / "w").c_str(), vFILE_MODE_WRITE));
  ASSERT_NE(f.file, nullptr);
  EXPECT_EQ(vFile_Write(f.file, "12345", 5, nullptr), vErrNone);
  uint64_t size = 0;
  // Nothing has been synced or closed yet, so the five bytes may still sit in the stream's buffer.
  // The size has to include them.
  EXPECT_EQ(vFile_GetSize(f.file, &size), vErrNone);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(vFile_Write(f.file, "678", 3, nullptr), vErrNone);
  // The file stays open while ReadFile reads it separately, so the output has to leave the
  // stream's buffer first.
  EXPECT_EQ(vFile_Sync(f.file), vErrNone);
  EXPECT_EQ(ReadFile(dir / "w"), "12345678");
}

TEST(vFileDelete, Results) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  std::string tooLong(vFILE_MAX_PATH + 1, 'a');
  EXPECT_EQ(vFile_Delete((dir / "f").c_str()), vErrNone);
  EXPECT_FALSE(vFile_Exists((dir / "f").c_str()));
  // The first delete removed the file; a missing file has its own code, distinct from the null
  // path and the path that is too long.
  EXPECT_EQ(vFile_Delete((dir / "f").c_str()), vErrNotFound);
  EXPECT_EQ(vFile_Delete(nullptr), vErrParam);
  EXPECT_EQ(vFile_Delete(tooLong.c_str()), vErrFileNameLength);
  // A directory is not a file.
  EXPECT_EQ(vFile_Delete(dir.path().c_str()), vErrIO);
  EXPECT_TRUE(vDirectory_Exists(dir.path().c_str()));
}

// Gives the permission bits with setuid, setgid and sticky, without the file type. A failed stat
// yields 0, which cannot match the mode expected below.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(vDirectoryEnsure, CreatesEveryMissingLevelWithTheMode) {
  TempDir dir;
  // The umask takes bits away from the mode of a new directory; with 077, 0750 would come out as
  // 0700. It belongs to the whole process, so it is put back right after the call.
  mode_t saved = umask(0);
  std::string deep = dir / "a/b/c";
  EXPECT_EQ(vDirectory_Ensure(deep.c_str(), 0750), vErrNone);
  umask(saved);
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(vDirectory_Exists((dir / level).c_str())) << level;
    EXPECT_EQ(ModeOf(dir / level), 0750u) << level;
  }
  // Already there: nothing to do.
  EXPECT_EQ(vDirectory_Ensure(deep.c_str(), 0700), vErrNone);
  // Doubled and trailing separators are walked over.
  EXPECT_EQ(vDirectory_Ensure((dir / "x//y/").c_str(), 0700), vErrNone);
  EXPECT_TRUE(vDirectory_Exists((dir / "x/y").c_str()));
  EXPECT_EQ(vDirectory_Ensure(nullptr, 0700), vErrParam);
}

TEST(vDirectoryEnsure, BelowTheRootWithTheFirstLevelMissing) {
  // The process id keeps parallel runs apart. The test needs the right to create a directory
  // directly under the root.
  std::string top = "/updater-ensure-" + std::to_string(getpid());
  // Ends the test if the name is taken, so the tree deletion below can only remove what this test
  // created.
  ASSERT_FALSE(vDirectory_Exists(top.c_str()));
  std::string deep = top + "/one/two";
  EXPECT_EQ(vDirectory_Ensure(deep.c_str(), 0700), vErrNone);
  EXPECT_TRUE(vDirectory_Exists(deep.c_str()));
  EXPECT_EQ(vDirectory_DeleteTree(top.c_str()), vErrNone);
  EXPECT_FALSE(vDirectory_Exists(top.c_str()));
}

TEST(vDirectoryEnsure, RelativePathBelowTheCurrentDirectory) {
  TempDir dir;
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The current directory belongs to the whole process. The result is kept and judged only after
  // the old directory is restored, so a failure here cannot leave later tests in a temporary one.
  vErr result = vDirectory_Ensure("r1/r2/r3", 0700);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(result, vErrNone);
  EXPECT_TRUE(vDirectory_Exists((dir / "r1/r2/r3").c_str()));
}

TEST(vDirectoryEnsure, FileInTheWayIsAFailure) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // The file has the directory's name: "already exists" must not pass for success.
  EXPECT_EQ(vDirectory_Ensure((dir / "file").c_str(), 0700), vErrPermission);
  // Here the file stands in the middle of the path, so the walk has to stop at that level and not
  // only check the last one.
  EXPECT_EQ(vDirectory_Ensure((dir / "file/sub/deeper").c_str(), 0700), vErrPermission);
  EXPECT_EQ(ReadFile(dir / "file"), "x");
}

struct Listing {
  // Keyed by path, so an entry reported twice would collapse into one; the separate call counter
  // reveals that.
  std::map<std::string, std::pair<uint32_t, uint32_t>> entries;  // path -> size, is-directory
  size_t calls = 0;
  // The default is never reached in practice, so a listing runs to its end unless a test lowers
  // it.
  size_t stopAfter = SIZE_MAX;
};

// Callback for vDirectory_List; the context pointer carries the Listing to fill. Returning false
// ends the listing. The counter goes up before the comparison, so stopAfter = 1 records one entry
// and then stops, as 1 < 1 is false.
bool Collect(vDirectoryListData* entry, void* context) {
  auto* listing = static_cast<Listing*>(context);
  listing->entries[entry->path] = {entry->size, entry->isDirectory};
  return ++listing->calls < listing->stopAfter;
}

TEST(vDirectoryList, EveryEntryWithItsFullPath) {
  TempDir dir;
  WriteFile(dir / "five", "12345");
  ASSERT_EQ(vDirectory_Ensure((dir / "sub").c_str(), 0700), vErrNone);
  Listing listing;
  EXPECT_EQ(vDirectory_List(dir.path().c_str(), Collect, &listing), vErrNone);
  // "five", "sub" and the entries "." and "..", which are reported as well; a callback that
  // recurses has to skip those two itself.
  EXPECT_EQ(listing.calls, 4u);
  // Checked before the lookup, because operator[] on a map would insert a missing entry with
  // zeros.
  ASSERT_EQ(listing.entries.count(dir / "five"), 1u);
  EXPECT_EQ(listing.entries[dir / "five"], std::make_pair(5u, 0u));
  // Only the flag is compared for directories, since their size depends on the file system.
  EXPECT_EQ(listing.entries[dir / "sub"].second, 1u);
  EXPECT_EQ(listing.entries[dir / "."].second, 1u);
  EXPECT_EQ(listing.entries[dir / ".."].second, 1u);
}

TEST(vDirectoryList, StopsWhenTheCallbackSaysSo) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) WriteFile(dir / name, "x");
  Listing listing;
  listing.stopAfter = 1;
  // Stopping early counts as success, so a caller cannot tell it from a complete listing by the
  // result.
  EXPECT_EQ(vDirectory_List(dir.path().c_str(), Collect, &listing), vErrNone);
  EXPECT_EQ(listing.calls, 1u);
}

TEST(vDirectoryList, MissingDirectoryCallsNothing) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // A regular file is treated like a missing path: it is not a directory that can be listed.
  for (std::string path : {dir / "missing", dir / "file"}) {
    Listing listing;
    EXPECT_EQ(vDirectory_List(path.c_str(), Collect, &listing), vErrNotFound) << path;
    EXPECT_EQ(listing.calls, 0u);
  }
}

TEST(vDirectoryDeleteTree, RemovesEverythingButFollowsNoLinks) {
  TempDir dir;
  std::string tree = dir / "tree";
  ASSERT_EQ(vDirectory_Ensure((tree + "/a/b").c_str(), 0700), vErrNone);
  ASSERT_EQ(vDirectory_Ensure((tree + "/empty").c_str(), 0700), vErrNone);
  WriteFile(tree + "/top", "1");
  WriteFile(tree + "/a/mid", "2");
  WriteFile(tree + "/a/b/leaf", "3");
  // Links inside the tree to things outside it must go without touching their targets.
  ASSERT_EQ(vDirectory_Ensure((dir / "outside").c_str(), 0700), vErrNone);
  WriteFile(dir / "outside/keep", "kept");
  // One link leads to a directory and one to a file. A walk that followed the first would delete
  // "outside/keep", whose contents are read back afterwards.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside/keep").c_str(), (tree + "/filelink").c_str()), 0);

  // A successful deletion must print nothing to standard output; the failure test further down
  // expects a message there.
  testing::internal::CaptureStdout();
  EXPECT_EQ(vDirectory_DeleteTree(tree.c_str()), vErrNone);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(vDirectory_Exists(tree.c_str()));
  EXPECT_EQ(ReadFile(dir / "outside/keep"), "kept");

  EXPECT_EQ(vDirectory_DeleteTree(tree.c_str()), vErrNotFound);
  // For a missing directory the plain delete answers vErrUnknown, where the tree deletion just
  // above answers vErrNotFound.
  EXPECT_EQ(vDirectory_Delete(tree.c_str()), vErrUnknown);
  // Delete takes only an empty directory.
  EXPECT_EQ(vDirectory_Delete(dir.path().c_str()), vErrUnknown);
  EXPECT_EQ(vDirectory_Delete((dir / "outside").c_str()), vErrUnknown);
}

// Sets or clears the immutable flag, which makes even root's unlink fail.
bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first and only the immutable bit is changed, so the file's other
  // attributes survive. False means the file could not be opened or an ioctl was refused, for
  // instance by a file system without such flags.
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

TEST(vDirectoryDeleteTree, UnlinkFailureIsReportedAndEndsTheWalk) {
  TempDir dir;
  std::string tree = dir / "tree";
  ASSERT_EQ(vDirectory_Ensure(tree.c_str(), 0700), vErrNone);
  std::string stuck = tree + "/stuck";
  WriteFile(stuck, "x");
  // Without the flag the unlink would simply succeed and there would be no failure to observe, so
  // the test is skipped.
  if (!SetImmutable(stuck, true)) GTEST_SKIP() << "the file system has no immutable flag";

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  vErr result = vDirectory_DeleteTree(tree.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // Cleared before the expectations, because until then the file cannot be unlinked by later
  // cleanup either. For the same reason the result and both outputs are collected first.
  SetImmutable(stuck, false);

  EXPECT_EQ(result, vErrUnknown);
  EXPECT_EQ(out, "---error unlink-ing file [" + stuck + "]\n");
  // rfind with position 0 tests for a prefix. The rest of the message is left open, while the text
  // on standard output is compared exactly.
  EXPECT_EQ(err.rfind("vDirectory_DeleteTree: ", 0), 0u) << err;
  EXPECT_TRUE(vFile_Exists(stuck.c_str()));
}

TEST(vDirectoryPlaces, CurrentAndExecutablePaths) {
  char expected[PATH_MAX];
  ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
  char buffer[PATH_MAX];
  EXPECT_EQ(vDirectory_CWD(buffer, sizeof buffer), vErrNone);
  EXPECT_STREQ(buffer, expected);
  EXPECT_EQ(vDirectory_CWD(buffer, strlen(expected)), vErrParam);  // no room for the terminator
  EXPECT_EQ(vDirectory_CWD(nullptr, 10), vErrParam);

  // readlink adds no terminator, so one byte is held back and the end is marked by hand below.
  ssize_t length = readlink("/proc/self/exe", expected, sizeof expected - 1);
  // The cut-off check at the end compares four characters, so the path has to be longer than that.
  ASSERT_GT(length, 4);
  expected[length] = '\0';
  EXPECT_EQ(vDirectory_ExecutableFilePath(buffer, sizeof buffer), vErrNone);
  EXPECT_STREQ(buffer, expected);
  // A small buffer gives a shortened path and still vErrNone, unlike vDirectory_CWD, which refuses
  // one. Size 5 holds four characters and the terminator.
  EXPECT_EQ(vDirectory_ExecutableFilePath(buffer, 5), vErrNone);
  EXPECT_EQ(std::string(buffer), std::string(expected, 4));
}

TEST(vDirectoryHome, PasswordDatabaseComesFirst) {
  struct passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, because getpwuid returns storage that a later lookup may overwrite.
  std::string expected = entry->pw_dir;
  const char* saved = getenv("HOME");
  // Also a copy: the pointer from getenv may no longer be valid once setenv has replaced the
  // variable.
  std::string savedHome = saved ? saved : "";
  // A value unlike the real entry, so a lookup that preferred the environment would show up in the
  // comparison.
  setenv("HOME", "/not/the/home", 1);
  char buffer[2048];
  EXPECT_EQ(vDirectory_GetHomeDirectory(buffer, sizeof buffer), vErrNone);
  if (saved) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(std::string(buffer), expected);

  // Too small: cut and still terminated.
  char small[4];
  EXPECT_EQ(vDirectory_GetHomeDirectory(small, sizeof small), vErrNone);
  EXPECT_EQ(std::string(small), expected.substr(0, 3));
}

// Runs the lookup as a user with no password entry, in a child so the test keeps its identity.
std::string HomeOfUserWithoutEntry(const char* home) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    if (home) setenv("HOME", home, 1); else unsetenv("HOME");
    // A starting guess only; the loop counts upwards until it meets an id the password database
    // does not know.
    uid_t unused = 54321;
    while (getpwuid(unused)) ++unused;
    // A root process that gives up its user this way cannot take it back, hence the child. It
    // leaves through _exit, which skips the exit handlers and stream buffers inherited from the
    // test program.
    if (setuid(unused) != 0) _exit(2);
    char buffer[2048];
    // Filled so that an untouched buffer cannot pass for the empty string expected when HOME is
    // unset.
    memset(buffer, '#', sizeof buffer);
    if (vDirectory_GetHomeDirectory(buffer, sizeof buffer) != vErrNone) _exit(3);
    ssize_t ignored = write(pipeEnds[1], buffer, strlen(buffer));
    (void)ignored;
    _exit(0);
  }
  // The parent must drop its own write end. While that stays open, read would never report the end
  // and the loop below would wait forever.
  close(pipeEnds[1]);
  std::string result;
  char chunk[256];
  ssize_t got;
  while ((got = read(pipeEnds[0], chunk, sizeof chunk)) > 0) result.append(chunk, got);
  close(pipeEnds[0]);
  int status = 0;
  // Collects the child after the pipe is drained. Status 2 means that switching the user failed, 3
  // that the lookup did.
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return result;
}

TEST(vDirectoryHome, EnvironmentWhenTheUserHasNoEntry) {
  // Only a privileged process may switch to an arbitrary user id.
  if (getuid() != 0) GTEST_SKIP() << "needs root to switch to a user without an entry";
  EXPECT_EQ(HomeOfUserWithoutEntry("/from/environment"), "/from/environment");
  EXPECT_EQ(HomeOfUserWithoutEntry(nullptr), "");
}

// One join: the size is the limit told to the function, not the real size of the array. A null
// text means the destination is not compared, because those calls are not expected to leave a
// string in it.
struct JoinCase {
  const char* label;
  uint64_t size;
  std::vector<const char*> components;
  vErr result;
  const char* text;
};

// Calls the variadic join with up to twelve components from a list.
vErr Join(char* destination, uint64_t size, const std::vector<const char*>& c) {
  // Positions past the end of the list become null, and the first null ends the component list for
  // the variadic function. The closing null is cast because no parameter type is there to convert
  // it.
  auto at = [&](size_t i) { return i < c.size() ? c[i] : nullptr; };
  return vDirectory_BuildPath(destination, size, at(0), at(1), at(2), at(3), at(4), at(5), at(6),
                              at(7), at(8), at(9), at(10), at(11), static_cast<const char*>(nullptr));
}

TEST(vDirectoryBuildPath, SeparatorAndOverrunRules) {
  // With size 8, "abc/" uses four bytes and the terminator one, leaving room for three. "def" is
  // three long, not shorter, so it overruns; size 9 leaves four and it fits. The separator follows
  // the same rule: with size 5, "abc" leaves room for one, so none is added. After an overrun the
  // destination keeps what was joined so far, or is empty if the first component failed.
  JoinCase cases[] = {
      {"plain", 64, {"a", "b"}, vErrNone, "a/b"},
      {"first ends with the separator", 64, {"a/", "b"}, vErrNone, "a/b"},
      {"second begins with it", 64, {"a", "/b"}, vErrNone, "a/b"},
      {"both: never collapsed", 64, {"a/", "/b"}, vErrNone, "a//b"},
      {"single component", 64, {"only"}, vErrNone, "only"},
      {"empty first", 64, {"", "b"}, vErrNone, "/b"},
      {"three components", 64, {"/x", "y", "12.bird"}, vErrNone, "/x/y/12.bird"},
      {"component does not fit after the separator", 8, {"abc", "defg"}, vErrOverrun, "abc/"},
      // The last byte before the terminator is never used: a component must be shorter than
      // the room left.
      {"component as long as the room", 8, {"abc", "def"}, vErrOverrun, "abc/"},
      {"component shorter than the room", 9, {"abc", "def"}, vErrNone, "abc/def"},
      {"first of size - 1 characters", 8, {"1234567", "x"}, vErrOverrun, ""},
      {"first of size - 2 characters", 8, {"123456"}, vErrNone, "123456"},
      {"room of one takes no separator", 5, {"abc", "d"}, vErrOverrun, "abc"},
      {"size 0", 0, {"a"}, vErrOverrun, nullptr},
      {"ten components", 64, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, vErrNone,
       "0/1/2/3/4/5/6/7/8/9"},
      {"eleven components", 64, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       vErrParam, ""},
      {"null first", 64, {nullptr}, vErrParam, nullptr},
  };
  for (const JoinCase& c : cases) {
    char destination[80];
    // The filler makes writes beyond the stated size visible. For size 0 the loop below starts at
    // the first byte, so nothing at all may have been written.
    memset(destination, '#', sizeof destination);
    EXPECT_EQ(Join(destination, c.size, c.components), c.result) << c.label;
    if (c.text) {
      EXPECT_EQ(std::string(destination), c.text) << c.label;
    }
    for (size_t i = c.size; i < sizeof destination; ++i) {
      ASSERT_EQ(destination[i], '#') << c.label << ": wrote past the buffer at " << i;
    }
  }
  EXPECT_EQ(vDirectory_BuildPath(nullptr, 8, "a", static_cast<const char*>(nullptr)), vErrParam);
}

TEST(vDirectoryBuildPath, DestinationMayNotBeAComponent) {
  char destination[32] = "abc";
  // Building the path would overwrite this component while it is still needed. The overlap must be
  // noticed before the first byte is written, also when it is the third component, as in the next
  // call.
  EXPECT_EQ(vDirectory_BuildPath(destination, sizeof destination, destination, "x",
                                 static_cast<const char*>(nullptr)),
            vErrParam);
  EXPECT_STREQ(destination, "abc");  // the caller's component is left alone
  EXPECT_EQ(vDirectory_BuildPath(destination, sizeof destination, "x", "y", destination,
                                 static_cast<const char*>(nullptr)),
            vErrParam);
  EXPECT_STREQ(destination, "abc");
  // Points inside the destination instead of at its start, so comparing for equal pointers would
  // not be enough.
  EXPECT_EQ(vDirectory_JoinPath(destination, sizeof destination, "x", destination + 1), vErrParam);
  EXPECT_EQ(vDirectory_JoinPath(destination, sizeof destination, "x", "y"), vErrNone);
  EXPECT_STREQ(destination, "x/y");
}

TEST(vDirectoryJoinPath, TwoComponents) {
  // The two-component form keeps the rules of the variadic one. "abc/" in size 9 leaves room for
  // four, and "defg" is not shorter than that, so it overruns; size 10 is the first that takes it.
  struct Case {
    uint64_t size;
    const char* first;
    const char* second;
    vErr result;
    const char* text;
  } cases[] = {
      {64, "/store", "0000ABCD", vErrNone, "/store/0000ABCD"},
      {64, "/store/", "/.settings", vErrNone, "/store//.settings"},
      {8, "abc", "defg", vErrOverrun, "abc/"},
      {9, "abc", "defg", vErrOverrun, "abc/"},
      {10, "abc", "defg", vErrNone, "abc/defg"},
  };
  for (const Case& c : cases) {
    char destination[64];
    EXPECT_EQ(vDirectory_JoinPath(destination, c.size, c.first, c.second), c.result) << c.text;
    EXPECT_STREQ(destination, c.text);
  }
}

}  // namespace
