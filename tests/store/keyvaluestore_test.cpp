// Attribute files: the reading rules, typed access, the changed flag and saving without loss.
#include "store/KeyValueStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/process.h"

using testing_support::FileSizeLimit;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using Entries = std::map<std::string, std::string>;

namespace {

// Runs KeyValueStore on real files in temporary directories and compares the entries, the changed
// flag, the log and the bytes on disk. LoadText covers plain reading: it writes a text, loads it
// through the constructor and returns the entries. Further tests go through load, change and save.
// Save writes the set held in memory, while Record applies its changes to what the file holds at
// that moment. Failures are brought about with unusual kinds of file, a file size limit and child
// processes.
Entries LoadText(const TempDir& dir, const std::string& text) {
  std::string path = dir / "attributes";
  WriteFile(path, text);
  KeyValueStore store(path.c_str());
  // Loading is not a change, whatever the text holds.
  EXPECT_FALSE(store.IsChanged());
  return store.Entries();
}

TEST(KeyValueStoreRead, ReadingRules) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    Entries expected;
  };
  // A '#' starts a comment only in the first column, and the first '=' splits the line. The
  // short-line rule counts the newline: "x=\n" has three characters and is read, "x\n" has two and
  // is skipped, and two spaces with a newline have three and trim to an empty key. The last case
  // passes its length, 9, because a string made from the literal alone would end at the NUL.
  const Case cases[] = {
      {"comment, spaces and a value holding '='",
       "# a comment\n   key   =   value  \nlink=a=b==c\n",
       {{"key", "value"}, {"link", "a=b==c"}}},
      {"a number sign after white space is no comment", "  #k=v\n", {{"#k", "v"}}},
      {"three characters with the newline are read", "x=\n", {{"x", ""}}},
      {"two characters with the newline are skipped", "=\nx\n", {}},
      {"empty key", "=v\n", {{"", "v"}}},
      {"carriage returns and tabs trimmed", "k\t=\tv w \r\n", {{"k", "v w"}}},
      {"white space inside key and value stays", "my key = my  value\n", {{"my key", "my  value"}}},
      {"later line replaces an earlier one", "k=1\nk=2\n", {{"k", "2"}}},
      {"last line without newline", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"line without '=' is a key with an empty value", "  lonely word  \n", {{"lonely word", ""}}},
      {"short blank lines skipped, a longer one is an empty key", "\n\n\na=1\n  \n", {{"a", "1"}, {"", ""}}},
      {"text after a NUL byte is not read", std::string("ab=c\0d=e\n", 9), {{"ab", "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text replaces the previous one in the same file and is read by a new store, so no
    // entries carry over between cases.
    EXPECT_EQ(LoadText(dir, c.text), c.expected);
  }
}

// No line is too long: every entry after a long line is read, and a save keeps them all.
TEST(KeyValueStoreRead, LinesOfAnyLengthAreRead) {
  TempDir dir;
  // The line is six characters longer than its value, counting "long=" and the newline, so 2044
  // makes a line of 2050. Neighbouring lengths would show an off-by-one where a reader joins
  // pieces.
  const size_t lengths[] = {2044, 2045, 2046, 2047, 4095, 4096, 5000, 100000};
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::string value(length, 'y');
    const std::string path = dir / "a";
    WriteFile(path, "first=1\nlong=" + value + "\nafter=2\nLATEST_TRANSFER=1300.bird\n");
    KeyValueStore store(path.c_str());
    // Comparing inside EXPECT_TRUE keeps a failure from printing values of up to 100000
    // characters.
    EXPECT_TRUE(store.Entries() == (Entries{{"first", "1"},
                                            {"long", value},
                                            {"after", "2"},
                                            {"LATEST_TRANSFER", "1300.bird"}}));
    store.Add("LATEST_DOWNLOAD", "1400.bird");
    // A save writes the file from the set in memory, so an entry missed while loading would vanish
    // from disk here. The second store then checks the file itself.
    store.Save(nullptr);
    KeyValueStore again(path.c_str());
    EXPECT_EQ(again.GetString("long"), value);
    EXPECT_EQ(again.GetString("after"), "2");
    EXPECT_EQ(again.GetString("LATEST_TRANSFER"), "1300.bird");
    EXPECT_EQ(again.GetString("LATEST_DOWNLOAD"), "1400.bird");
  }
  // A long line that holds a NUL ends there, as a short one does, and the next line is read.
  WriteFile(dir / "b", "k=" + std::string(3000, 'x') + std::string(1, '\0') + std::string(3000, 'z') +
                           "\nnext=1");
  KeyValueStore store((dir / "b").c_str());
  EXPECT_EQ(store.GetString("k"), std::string(3000, 'x'));
  EXPECT_EQ(store.GetString("next"), "1");
  // Two entries: the 3000 characters after the NUL neither lengthen "k" nor turn into a key of
  // their own.
  EXPECT_EQ(store.Entries().size(), 2u);
}

// Runs `body` in a child process, as a user that does not own the test's files when this runs
// as root; its result is the child's exit status.
int AsAnotherUser(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    // The group has to go first: once the user is no longer root, setgid would be refused. Exit
    // status 99 stays apart from the values the body returns. Without root the body runs as the
    // same user.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    // _exit ends the child here, so it cannot carry on with the parent's tests. A failed
    // expectation in the child would not reach the parent either, so the body reports through its
    // result.
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // 128 marks a child that did not exit normally, for example one ended by a signal, so it cannot
  // pass for a 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Only a file that does not exist is created. One that is there but cannot be read is an error,
// and no later save replaces it: the set does not hold what it holds.
TEST(KeyValueStoreFile, ExistingFileThatCannotBeReadIsLeftAlone) {
  TempDir dir;
  // The other user must be able to create files in this directory. Otherwise a save could fail for
  // lack of permission there, and the test would not show that the store itself refuses.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir / ".settings";
  const std::string kept = "CREATED_TIME=then\nLATEST_TRANSFER=1300.bird\nmine=1\n";
  // Loads, changes and saves the way a flow does; 0 when the load was refused and the save too.
  auto loadAndSave = [&path]() {
    LogCapture log(DEBUG_Attributes);
    KeyValueStore store;
    bool loaded = store.Load(path.c_str());
    store.Add("LATEST_DOWNLOAD", "1400.bird");
    store.Save(nullptr);
    // The load must fail, and the flag must still be set after the save, which shows that the save
    // was refused too. The result is 1 if either is missing and 2 if only the log line is.
    if (loaded || !store.LoadFailed() || !store.IsChanged()) return 1;
    return log.Text().find("Attibutes: Error - ") == std::string::npos ? 2 : 0;
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> check;
    bool asAnotherUser;
  };
  const Case cases[] = {
      {"no read permission",
       [&] {
         WriteFile(path, kept);
         ASSERT_EQ(chmod(path.c_str(), 0600), 0);
         // Root may read a file whatever its mode, so for root the file stays 0600 and
         // AsAnotherUser changes the user instead. Any other user loses access through mode 0.
         if (geteuid() != 0) {
           ASSERT_EQ(chmod(path.c_str(), 0), 0);
         }
       },
       [&] {
         // Mode 0 would stop this check from reading the file as well.
         chmod(path.c_str(), 0600);
         EXPECT_EQ(ReadFile(path), kept);
       },
       true},
      {"a loop of links",
       [&] { ASSERT_EQ(symlink(".settings", path.c_str()), 0); },
       [&] {
         // lstat looks at the link itself; stat would follow the loop and fail.
         struct stat info {};
         ASSERT_EQ(lstat(path.c_str(), &info), 0);
         EXPECT_TRUE(S_ISLNK(info.st_mode));
       },
       false},
      {"a directory",
       [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
       [&] { EXPECT_TRUE(std::filesystem::is_directory(path)); },
       false},
      {"a FIFO, which would block the open",
       [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
       [&] {
         struct stat info {};
         ASSERT_EQ(lstat(path.c_str(), &info), 0);
         EXPECT_TRUE(S_ISFIFO(info.st_mode));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path must be free, since mkdir, symlink and mkfifo fail on an existing name. remove_all
    // deletes a link itself and does not follow it.
    std::filesystem::remove_all(path);
    c.make();
    EXPECT_EQ(c.asAnotherUser ? AsAnotherUser(loadAndSave) : loadAndSave(), 0);
    c.check();
    // Nothing was left beside it either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// A load that may not create: a missing file gives the fresh times in memory, and nothing is
// written.
TEST(KeyValueStoreFile, LoadWithoutCreatingWritesNothing) {
  TempDir dir;
  KeyValueStore store;
  // A missing file does not count as a failed load, even when creating it is not allowed: Load
  // returns true and LoadFailed stays false.
  EXPECT_TRUE(store.Load((dir / ".settings").c_str(), false));
  EXPECT_FALSE(store.LoadFailed());
  EXPECT_FALSE(store.IsChanged());
  EXPECT_EQ(store.Entries().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / ".settings"));
}

TEST(KeyValueStoreFile, MissingFileIsCreatedWithBothTimes) {
  TempDir dir;
  std::string path = dir / ".settings";
  LogCapture log(DEBUG_Attributes);
  KeyValueStore store(path.c_str());
  EXPECT_FALSE(store.IsChanged());
  EXPECT_EQ(store.Path(), path);
  // The 2 is errno ENOENT. The line is logged although the file is then created, and the spelling
  // "Attibutes" is part of the text being matched.
  EXPECT_NE(log.Text().find("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"),
            std::string::npos);
  std::string text = ReadFile(path);
  // Each line has 13 characters of key and '=', 24 of time and a newline, 38 in all, so two lines
  // make 76 and the second starts at 38. The check is an ASSERT because substr(38) throws on a
  // shorter text.
  ASSERT_EQ(text.size(), 2 * 13 + 2 * 24 + 2) << text;
  EXPECT_EQ(text.substr(0, 13), "CREATED_TIME=");
  EXPECT_EQ(text.substr(38, 13), "UPDATED_TIME=");
  // 24 characters is the length of a ctime text without its newline, such as "Wed Dec 16 21:03:05
  // 2026", where the year starts at index 20.
  EXPECT_EQ(store.GetString("CREATED_TIME").size(), 24u);
  EXPECT_EQ(store.GetString("CREATED_TIME").substr(20).size(), 4u);  // the year ends it
}

TEST(KeyValueStoreFile, UncreatableFileKeepsTimesInMemoryOnly) {
  TempDir dir;
  std::string path = dir / "no-such-directory/.settings";
  // The parent directory is missing, so the file can be neither opened nor created. The set still
  // gets its two times and keeps the path it was given.
  KeyValueStore store(path.c_str());
  EXPECT_FALSE(store.IsChanged());
  EXPECT_EQ(store.Entries().size(), 2u);
  EXPECT_EQ(store.Path(), path);
}

TEST(KeyValueStoreFile, SaveWritesEntriesInByteOrderOfKeys) {
  TempDir dir;
  std::string path = dir / "a";
  WriteFile(path, "# comment\n key = value \nlink = x=y\n");
  KeyValueStore store(path.c_str());
  store.Save(nullptr);  // unchanged: the same entries, no UPDATED_TIME
  // Even an unchanged save rewrites the file from the entries, so the comment and the spaces
  // around '=' are gone.
  EXPECT_EQ(ReadFile(path), "key=value\nlink=x=y\n");

  store.Add("LATEST_DOWNLOAD", "101.bird");
  store.Add("LAST_DOWNLOAD_DATE", "today");
  store.Add("Zed", "1");
  store.Add("alpha", "2");
  ASSERT_TRUE(store.IsChanged());
  store.Save(nullptr);
  EXPECT_FALSE(store.IsChanged());
  // The save puts UPDATED_TIME into the set as well, so the expected text can take the time from
  // there and need not guess the clock.
  std::string time = store.GetString("UPDATED_TIME");
  // Byte order puts capitals before small letters, so "Zed" comes before "alpha", and "LAST_"
  // before "LATEST_" because S is below T.
  EXPECT_EQ(ReadFile(path),
            "LAST_DOWNLOAD_DATE=today\nLATEST_DOWNLOAD=101.bird\nUPDATED_TIME=" + time +
                "\nZed=1\nalpha=2\nkey=value\nlink=x=y\n");

  KeyValueStore again(path.c_str());
  EXPECT_EQ(again.Entries(), store.Entries());
}

TEST(KeyValueStoreFile, SaveWithoutPathUsesDefaultInCurrentDirectory) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process. The checks up to the second chdir are
  // EXPECTs, so a failing one still lets the test change back.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  LogCapture log(DEBUG_Attributes);
  KeyValueStore store;
  store.Add("k", "v");
  store.Save(nullptr);
  // The default name becomes the store's path, as if it had been passed in.
  EXPECT_EQ(store.Path(), ".settings");
  EXPECT_NE(log.Text().find("Attibutes: no filename given for attributes, using default:[.settings]\n"),
            std::string::npos);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_NE(ReadFile(dir / ".settings").find("k=v\n"), std::string::npos);
}

TEST(KeyValueStoreFlag, ChangedOnlyByRealChanges) {
  TempDir dir;
  std::string path = dir / "a";
  WriteFile(path, "k=v\nn=5\n");
  KeyValueStore store(path.c_str());
  struct Step {
    const char* name;
    std::function<void(KeyValueStore&)> action;
    bool changes;
  };
  KeyValueStore empty;
  KeyValueStore other;
  other.Add("o", "1");
  // Adding a value equal to the one held leaves the flag alone. So does a new key with an empty
  // value, and so does the entry that a typed read makes for a missing key.
  const Step steps[] = {
      {"same text", [](KeyValueStore& s) { s.Add("k", "v"); }, false},
      {"same number", [](KeyValueStore& s) { s.Add("n", 5); }, false},
      {"typed read of a missing key", [](KeyValueStore& s) { s.GetInt("missing", 3); }, false},
      {"empty other set", [&](KeyValueStore& s) { s.Add(empty); }, false},
      {"new value", [](KeyValueStore& s) { s.Add("k", std::string("w")); }, true},
      {"new key", [](KeyValueStore& s) { s.AddHex("h", 1); }, true},
      {"empty value for a new key", [](KeyValueStore& s) { s.Add("fresh", ""); }, false},
      {"other set", [&](KeyValueStore& s) { s.Add(other); }, true},
      {"clear", [](KeyValueStore& s) { s.Clear(); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step works on its own copy of the unchanged store, so a flag set by one step cannot
    // hide the result of the next. This relies on a copy taking over both the entries and the
    // flag.
    KeyValueStore copy = store;
    ASSERT_FALSE(copy.IsChanged());
    step.action(copy);
    EXPECT_EQ(copy.IsChanged(), step.changes);
  }
}

TEST(KeyValueStoreFlag, UnchangedSaveKeepsUpdatedTime) {
  TempDir dir;
  std::string path = dir / "a";
  WriteFile(path, "UPDATED_TIME=long ago\nk=v\n");
  KeyValueStore store(path.c_str());
  // The value equals the one loaded, so the flag stays unset and the save leaves the old time in
  // place. The second Add below is a real change and brings a new time.
  store.Add("k", "v");
  store.Save(nullptr);
  EXPECT_EQ(ReadFile(path), "UPDATED_TIME=long ago\nk=v\n");
  store.Add("k", "w");
  store.Save(nullptr);
  EXPECT_NE(store.GetString("UPDATED_TIME"), "long ago");
}

TEST(KeyValueStoreTyped, ReadsAndWrites) {
  KeyValueStore store;
  // A missing key gives a null pointer here, so a caller must check before using the text.
  EXPECT_EQ(store["missing"], nullptr);
  EXPECT_EQ(store.GetString("missing", "fallback"), "fallback");
  EXPECT_EQ(store.GetString("missing"), "");
  // Reading text does not add the key, unlike GetInt, which leaves an empty entry behind.
  EXPECT_EQ(store.Entries().count("missing"), 0u);

  store.AddHex("hex", 255);
  EXPECT_STREQ(store["hex"], "0x000000FF");
  EXPECT_EQ(store.GetHex("hex", 7), 255u);
  // The 0x prefix and capital digits are written by AddHex but are not needed for reading.
  store.Add("plainhex", "ff");
  EXPECT_EQ(store.GetHex("plainhex", 7), 255u);
  // The highest 32-bit value checks that the top bit survives; a parse into a signed 32-bit number
  // could not hold it.
  store.AddHex("top", 0xFFFFFFFF);
  EXPECT_EQ(store.GetHex("top", 0), 0xFFFFFFFFu);
  store.Add("int", -42);
  EXPECT_STREQ(store["int"], "-42");
  EXPECT_EQ(store.GetInt("int", 0), -42);
  // Leading white space is skipped and reading stops at the first character that is no digit, so "
  // 12abc" gives 12.
  store.Add("lead", " 12abc");
  EXPECT_EQ(store.GetInt("lead", 0), 12);
  store.Add("word", "abc");
  // A value without digits reads as 0, not as the default 9. The default is for a key that is
  // missing or has an empty value.
  EXPECT_EQ(store.GetInt("word", 9), 0);
  store.Add("double", 2.5);
  EXPECT_STREQ(store["double"], "2.500000");
  EXPECT_DOUBLE_EQ(store.GetDouble("double", 0), 2.5);
  EXPECT_DOUBLE_EQ(store.GetDouble("nothing", 1.25), 1.25);
  store.Add("std", std::string("text"));
  EXPECT_EQ(store.GetString("std", "x"), "text");

  struct BoolCase {
    const char* value;
    bool expected;
  };
  // Only a leading decimal number other than 0 counts as true. "true" and "yes" have no digits and
  // give 0, and "0x1" stops at the x.
  const BoolCase bools[] = {{"1", true},      {"2", true},     {"-1", true},    {"0", false},
                            {"false", false}, {"true", false}, {"yes", false}, {"0x1", false}};
  for (const BoolCase& b : bools) {
    store.Add("b", b.value);
    // The default passed is the opposite of the expected answer, so falling back to it would fail
    // the test.
    EXPECT_EQ(store.GetBOOL("b", !b.expected), b.expected) << b.value;
  }
  store.Add("b", "");
  // An empty value gives the default, whichever it is.
  EXPECT_TRUE(store.GetBOOL("b", true));
  EXPECT_FALSE(store.GetBOOL("b", false));
}

TEST(KeyValueStoreTyped, TypedReadOfMissingKeyIsSavedEmpty) {
  TempDir dir;
  std::string path = dir / "a";
  WriteFile(path, "k=v\n");
  {
    KeyValueStore store(path.c_str());
    // Returns the default but also enters COUNT with an empty value. The flag stays unset, so the
    // save writes "COUNT=" without adding UPDATED_TIME.
    EXPECT_EQ(store.GetInt("COUNT", 17), 17);
    store.Save(nullptr);
  }
  EXPECT_EQ(ReadFile(path), "COUNT=\nk=v\n");
  KeyValueStore store(path.c_str());
  // The key now exists but is empty. GetInt still falls back to its default, while GetString
  // returns the empty text because the key is present.
  EXPECT_EQ(store.GetInt("COUNT", 17), 17);
  EXPECT_EQ(store.GetString("COUNT", "default"), "");
}

TEST(KeyValueStoreFile, LoadAddsToTheEntriesAlreadyHeld) {
  TempDir dir;
  WriteFile(dir / "a", "a=1\nshared=a\n");
  WriteFile(dir / "b", "b=2\nshared=b\n");
  KeyValueStore store((dir / "a").c_str());
  // The second load merges into the set: its value for "shared" wins, "a" stays, and the path
  // moves to the file loaded last.
  store.Load((dir / "b").c_str());
  EXPECT_EQ(store.Entries(), (Entries{{"a", "1"}, {"b", "2"}, {"shared", "b"}}));
  EXPECT_EQ(store.Path(), dir / "b");
}

TEST(KeyValueStoreFile, FailedSaveKeepsFileEntriesAndFlag) {
  TempDir dir;
  std::string path = dir / ".settings";
  const std::string original = "CREATED_TIME=then\nk=v\n";
  WriteFile(path, original);
  KeyValueStore store(path.c_str());
  store.Add("big", std::string(64 * 1024, 'z'));
  {
    // The disk fills up half way through the write.
    FileSizeLimit limit(4096);
    LogCapture log(DEBUG_Attributes);
    store.Save(nullptr);
    EXPECT_NE(log.Text().find("Attibutes: Error"), std::string::npos) << log.Text();
  }
  // The old bytes are all there, so a save must not cut or overwrite the file before the new text
  // is complete.
  EXPECT_EQ(ReadFile(path), original);
  // The flag stays set after a failure, so the change still counts as unsaved and the next save
  // can write it.
  EXPECT_TRUE(store.IsChanged());
  EXPECT_EQ(store.GetString("big").size(), 64u * 1024);
  // Nothing half-written is left beside it.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  // One entry, the settings file itself: a failed save also has to remove any temporary file it
  // made.
  EXPECT_EQ(entries, 1);
  // The next save, with room again, writes everything.
  store.Save(nullptr);
  EXPECT_FALSE(store.IsChanged());
  EXPECT_NE(ReadFile(path).find("big=zzz"), std::string::npos);
}

TEST(KeyValueStoreFile, SaveIntoMissingDirectoryFailsWithLogLine) {
  TempDir dir;
  std::string path = dir / "gone/.settings";
  KeyValueStore store;
  store.Add("k", "v");
  LogCapture log(DEBUG_Attributes);
  store.Save(path.c_str());
  // Save does not create the missing directory, and the 2 is ENOENT again. The text is matched
  // letter by letter, including "writting".
  EXPECT_NE(log.Text().find("Attibutes: Error - cannot open attributes file for writting: '" +
                            path + "' (2)\n"),
            std::string::npos)
      << log.Text();
  EXPECT_TRUE(store.IsChanged());
}

}  // namespace

namespace {

// A record is made to the file as it is now, not to the copy read at the start: a run that read
// the file before another run recorded something never undoes that by writing its stale copy.
TEST(KeyValueStoreRecord, ChangesWhatTheFileHoldsNow) {
  TempDir dir;
  const std::string path = dir / ".settings";
  WriteFile(path, "CREATED_TIME=then\nLATEST_DOWNLOAD=1300.bird\n");
  KeyValueStore update(path.c_str());    // a long -U reads the file first...
  KeyValueStore download(path.c_str());  // ...then a -G reads, records and ends
  ASSERT_TRUE(download.Record({{"LATEST_DOWNLOAD", "1400.bird"}, {"LAST_DOWNLOAD_DATE", "now"}}));
  // This store still holds 1300.bird as LATEST_DOWNLOAD from its early load. Record must write
  // only the key it is given on top of the file's present content, or 1400.bird would be lost.
  ASSERT_TRUE(update.Record({{"LATEST_TRANSFER", "1300.bird"}}));
  KeyValueStore after(path.c_str());
  EXPECT_EQ(after.GetString("LATEST_DOWNLOAD"), "1400.bird");
  EXPECT_EQ(after.GetString("LAST_DOWNLOAD_DATE"), "now");
  EXPECT_EQ(after.GetString("LATEST_TRANSFER"), "1300.bird");
  EXPECT_EQ(after.GetString("CREATED_TIME"), "then");
  EXPECT_EQ(update.GetString("LATEST_DOWNLOAD"), "1400.bird") << "the set holds what was written";
}

// Processes recording at the same moment take turns: every key of every one is in the file.
TEST(KeyValueStoreRecord, ConcurrentRecordsAreNeverLost) {
  TempDir dir;
  const std::string path = dir / ".settings";
  WriteFile(path, "CREATED_TIME=then\n");
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t child = fork();
    if (child == 0) {
      // The copy soon lacks the keys that the other children add, so writing it back whole would
      // erase them. Record has to read and replace the file as one turn: 4 x 25 = 100 keys must
      // remain.
      KeyValueStore mine(path.c_str());  // read once, at the start, as a flow does
      for (int i = 0; i < kEach; ++i)
        if (!mine.Record({{"W" + std::to_string(w) + "_" + std::to_string(i), "1"}})) _exit(1);
      _exit(0);
    }
    children.push_back(child);
  }
  // All children must have ended before the file is read, or keys still to come would look lost. A
  // child whose Record failed exits with 1 and is noticed here.
  for (pid_t child : children) {
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  KeyValueStore after(path.c_str());
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(after.GetString(("W" + std::to_string(w) + "_" + std::to_string(i)).c_str()), "1") << w << " " << i;
}

// A file that cannot be read (or replaced) is not recorded into: false, and the file as it was.
TEST(KeyValueStoreRecord, AFileThatCannotBeReadIsNotRecordedInto) {
  TempDir dir;
  const std::string path = dir / ".settings";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
      {"a loop of links", [&] { ASSERT_EQ(symlink(".settings", path.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
      {"a link to a file", [&] {
         WriteFile(dir / "elsewhere", "A=1\n");
         // The target could be read, yet a link is refused as well: recording through it would
         // change a file elsewhere, and replacing it would lose the link.
         ASSERT_EQ(symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    KeyValueStore target(path.c_str());
    EXPECT_TRUE(target.LoadFailed());
    EXPECT_FALSE(target.Record({{"LATEST_TRANSFER", "1.bird"}}));
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    // The path must still be the directory, link or FIFO made above. lstat does not follow links,
    // so a regular file here would mean that the entry had been replaced.
    EXPECT_FALSE(S_ISREG(info.st_mode));
  }
  // Still there after the loop, since remove_all never touches a link's target, and unchanged by
  // the refused Record.
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "A=1\n");
}

}  // namespace
