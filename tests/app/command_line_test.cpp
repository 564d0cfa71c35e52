// The Updater program run as a process: option scanning, dispatch order, messages, usage screens
// and the storage directory, checked on standard output, standard error and the exit status.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <string>
#include <vector>

#include "support/process.h"
#include "usage_texts.h"

using namespace testing_support;
using namespace expected_texts;

namespace {

// Printed on standard output ahead of a usage screen. Runs that get past the option scan to a
// command do not print it, which is why Stopped expects empty output.
const std::string kCopyright = "Copyright (c) 2025 Morvane. All rights reserved.\n";
// The usage texts are expected on standard error, not on standard output. The first piece is
// turned into a std::string so that the others can be appended with +.
const std::string kHelp = std::string(kShortUsage) + kParametersAndCommands + kSamples;
// Differs from kHelp by one section, placed between the commands and the samples. It is expected
// when -X was scanned before the help option.
const std::string kExtendedHelp =
    std::string(kShortUsage) + kParametersAndCommands + kExtended + kSamples;
const std::string kShort = kShortUsage;

// False for a missing path as well as for a file. stat follows symbolic links, so a link to a
// directory counts as one.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each run gets its own home and store base; "@BASE@" in an argument stands for the base and
// "@SERVER@" for an update-server URL on a loopback port where nothing listens.
class UpdaterRun {
 public:
  // The URL is fixed for the life of the object, so several runs of one UpdaterRun address the
  // same dead port. A download then fails on this machine without reaching any outside server.
  UpdaterRun() : m_server("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/cgi/u") {}

  // Takes the arguments by value, since the placeholders are replaced in place and the case tables
  // must keep theirs. The result still holds the banner; callers strip it with AfterBanner. With
  // isolateNetwork the caller has to be root, which PartialOutput checks before it gets here.
  ProcessResult Run(std::vector<std::string> args, bool isolateNetwork = false) {
    for (auto& a : args) {
      Substitute(a, "@BASE@", m_base.path());
      Substitute(a, "@SERVER@", m_server);
    }
    ProcessOptions options;
    // HOME is only the fallback behind the password database, so it does not by itself keep a run
    // out of the real home directory. Cases that get as far as preparing the store therefore pass
    // -i @BASE@ too.
    options.env = {"HOME=" + m_home.path()};
    if (!isolateNetwork) return RunUpdater(args, options);
    // Discovery sends multicast on every interface: keep it inside a namespace of its own.
    args.insert(args.begin(), {"-n", UPDATER_BINARY});
    // The vector now reads -n, the updater's path, then the original arguments. unshare replaces
    // itself with the updater, so the exit status and both streams are still the updater's own.
    return RunProcess("/usr/bin/unshare", args, options);
  }

  // Every run starts with the banner; returns standard output without it.
  static std::string AfterBanner(const std::string& out) {
    // "Updater (Version: 2.12.0 Mmm dd yyyy)": the build date, day padded with a space.
    static const std::string prefix = "Updater (Version: 2.12.0 ";
    // The prefix has 25 characters, the date 11, and the closing parenthesis with its line end 2,
    // so the banner is 38 characters long.
    const size_t length = prefix.size() + 11 + 2;
    // The size is tested first: with shorter output, compare could be given a start beyond the end
    // of the string, which throws. The && stops before that happens.
    bool ok = out.size() >= length && out.compare(0, prefix.size(), prefix) == 0 &&
              out.compare(prefix.size() + 11, 2, ")\n") == 0;
    if (ok) {
      const std::string date = out.substr(prefix.size(), 11);
      // Checks the shape of the date and not its value, because it changes with each build. In
      // "Jan  5 2025" index 3 is the separator, index 4 the padding blank, index 5 the day, index
      // 6 a blank, and 7 to 10 hold the year.
      ok = isupper(date[0]) && islower(date[1]) && islower(date[2]) && date[3] == ' ' &&
           (date[4] == ' ' || isdigit(date[4])) && isdigit(date[5]) && date[6] == ' ' &&
           isdigit(date[7]) && isdigit(date[8]) && isdigit(date[9]) && isdigit(date[10]);
    }
    // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string. The test goes on with the whole output, so the caller's
    // comparison shows it too.
    if (!ok) {
      ADD_FAILURE() << "no version banner at the start of: " << out;
      return out;
    }
    return out.substr(length);
  }

  // For tests that look into the store or build an expected message from its path. Valid as long
  // as the UpdaterRun lives.
  const std::string& base() const { return m_base.path(); }

 private:
  // Searches from the start again after each replacement until the key is gone. The value must
  // therefore not contain the key, or the loop would never end; a directory path and a loopback
  // URL do not.
  static void Substitute(std::string& text, const std::string& key, const std::string& value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }

  // Both directories belong to the object and not to a single run: a second call of Run finds the
  // store that the first one made. LogFile below relies on that.
  TempDir m_home;
  TempDir m_base;
  std::string m_server;
};

// Placeholders are replaced in args only. out and err are compared as they stand, so a message
// that names the temporary base cannot be checked through this table; BaseThatIsAFileFails builds
// its text by hand for that reason.
struct ExactCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // after the banner
  std::string err;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class ExactOutput : public testing::TestWithParam<ExactCase> {};

// Each case gets a new UpdaterRun, so no store is carried over from one case to the next. A
// timeout ends the test at once, because the status and the streams of an unfinished run would
// only add misleading failures.
TEST_P(ExactOutput, Streams) {
  const ExactCase& c = GetParam();
  UpdaterRun run;
  ProcessResult result = run.Run(c.args);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, c.status);
  // AfterBanner reports a failure of its own when the banner is missing, so the banner is required
  // of rejected and stopped runs too.
  EXPECT_EQ(UpdaterRun::AfterBanner(result.out), c.out);
  EXPECT_EQ(result.err, c.err);
}

// The names in these tables are already plain identifiers, so unlike ScenarioName nothing has to
// be replaced. They must stay unique within each instantiation.
std::string CaseName(const testing::TestParamInfo<ExactCase>& info) { return info.param.name; }

// What a run that only shows usage prints.
ExactCase Usage(const char* name, std::vector<std::string> args, const std::string& err = kShort) {
  // Showing usage counts as success, status 0, whether it was asked for or follows from the lack
  // of a command. err is the short usage unless the case gives a help screen or puts a scan
  // message in front.
  return {name, std::move(args), 0, kCopyright, err};
}
// A scan rejected by a handler: the errors, then the short usage, status 1.
ExactCase Rejected(const char* name, std::vector<std::string> args, const std::string& errors) {
  return {name, std::move(args), 1, kCopyright, errors + kShort};
}
// A run that stops with an error after the storage directory was prepared.
ExactCase Stopped(const char* name, std::vector<std::string> args, const std::string& err) {
  // The base goes in last, behind the case's own options. It is needed because the store is
  // prepared before the command checks its arguments; without it these runs would create a store
  // in the home directory of whoever runs the tests.
  args.push_back("-i");
  args.push_back("@BASE@");
  return {name, std::move(args), 1, "", err};
}

// Three outcomes are told apart: the short usage when no command was given, the help screen, and
// the extended help when -X came before the help option. HelpHidesLaterErrors uses -Y and -d xyz
// because both are rejected when they are scanned, as the Rejections table shows, so status 0
// proves that the scan had ended. The last case gives many options a value and still ends in the
// short usage, since none of them is a command.
INSTANTIATE_TEST_SUITE_P(
    Help, ExactOutput,
    testing::Values(Usage("NoArguments", {}),
                    Usage("ShortH", {"-h"}, kHelp),
                    Usage("UpperH", {"-H"}, kHelp),
                    Usage("LongHelp", {"--help"}, kHelp),
                    Usage("AbbreviatedLongHelp", {"--hel"}, kHelp),
                    Usage("ShortestLongHelp", {"--h"}, kHelp),
                    Usage("ExtendedHelp", {"-X", "1", "-h"}, kExtendedHelp),
                    Usage("ExtendedHelpWithEquals", {"-X=0x20", "--help"}, kExtendedHelp),
                    // The scan ends at the help option: later options are never seen.
                    Usage("HelpStopsTheScan", {"-h", "-X", "1"}, kHelp),
                    Usage("HelpHidesLaterErrors", {"-h", "-Y", "-d", "xyz"}, kHelp),
                    Usage("HelpBeatsCommands", {"-D", "-h"}, kHelp),
                    Usage("LogMaskAloneIsNotHelp", {"-X", "1"}),
                    Usage("OverrideIsNoCommand", {"-OVERRIDE"}),
                    Usage("OverrideAbbreviated", {"-OV"}),
                    Usage("EchoAndFlagsAreNoCommand", {"-e", "-n", "-m", "0", "-s", "tty",
                                                       "-o", "9600", "-l", "msg", "-k", "f.log",
                                                       "-u", "http://127.0.0.1:1/", "-f", "x"})),
    CaseName);

// These arguments are passed over, which leaves no command and so ends in the short usage with
// status 0. -D=1 shows that a command given a value it does not take is not run either. A missing
// value is dropped for -d, -r and -t, while -b and -f reject it (see Rejections). For a log mask
// the message names the part that was not read: 12abc leaves abc, and 0x1G leaves G.
INSTANTIATE_TEST_SUITE_P(
    Ignored, ExactOutput,
    testing::Values(Usage("UnknownOption", {"-Q"}),
                    Usage("BareWords", {"hello", "world", "D"}),
                    Usage("SingleDashHelpIsUnknown", {"-help"}),
                    Usage("LoneHyphenIsAmbiguous", {"-"}),
                    Usage("AmbiguousWithEquals", {"-=1"}),
                    Usage("LookupIsCaseSensitive", {"-overRIDE", "-x", "1"}),
                    // An attached value is taken by no option; only for -b, -d and -f does that stop
                    // the run (below).
                    Usage("AttachedArgumentIsNoOption", {"-X1", "-r40F5849A", "-Q1"}),
                    Usage("EqualsOnOptionWithoutArgument", {"-D=1", "-h=1"}),
                    Usage("SerialNumberLast", {"-d"}),
                    Usage("MissingArgumentsAreIgnored", {"-d", "-r", "-t"}),
                    // 12abc: the error is shown, the run goes on.
                    Usage("LogMaskWithTrailingText", {"-X", "12abc"},
                          "Invalid format for \"-X\" parameter, unprocessed characters [abc]\n" +
                              kShort),
                    Usage("HexLogMaskWithTrailingText", {"-X", "0x1G"},
                          "Invalid format for \"-X\" parameter, unprocessed characters [G]\n" +
                              kShort)),
    CaseName);

// Messages quote a serial number after its prefix has been removed, so 0X0 is reported as 0 and 0x
// as an empty text. A word that starts with a hyphen is not taken as the value of -b or -f: in "-f
// -U" the bird file is missing. Cases that also hold -D, -U or -G show that one rejected option
// keeps the commands from running. In ErrorsAreCollected the unknown -Q adds no line, and the log
// mask error, which alone would leave status 0, is listed among the others.
INSTANTIATE_TEST_SUITE_P(
    Rejections, ExactOutput,
    testing::Values(
        Rejected("SerialZero", {"-d", "0", "-D"},
                 "Invalid serial number obtained from argument [0]\n"),
        Rejected("SerialNotHex", {"-d", "xyz"},
                 "Invalid serial number obtained from argument [xyz]\n"),
        Rejected("SerialPrefixedZero", {"-d", "0X0"},
                 "Invalid serial number obtained from argument [0]\n"),
        Rejected("SerialPrefixOnly", {"-d", "0x"},
                 "Invalid serial number obtained from argument []\n"),
        Rejected("SerialEmptyAfterEquals", {"-d="},
                 "Invalid serial number obtained from argument []\n"),
        Rejected("SerialWithTrailingText", {"-d", "40F5849G"},
                 "Invalid serial number obtained from argument [40F5849G]\n"),
        Rejected("RouterZero", {"-r", "0", "-D"},
                 "Invalid router serial number obtained from argument [0]\n"),
        Rejected("RouterNotHex", {"-r=0xZZ"},
                 "Invalid router serial number obtained from argument [ZZ]\n"),
        Rejected("TransportIsCaseSensitive", {"-t", "usb", "-D"},
                 "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, "
                 "RECOVER\n"),
        Rejected("TransportEmpty", {"-t="},
                 "Invalid transport type:[]\nMust be one of the following: USB, TCPIP, "
                 "RECOVER\n"),
        // An empty base is refused, not taken for the home store.
        Rejected("StorageBaseEmpty", {"-L", "-d", "1", "-i", ""},
                 "Invalid storage directory obtained from argument []\n"),
        Rejected("StorageBaseEmptyAfterEquals", {"-G", "-d", "1", "-i="},
                 "Invalid storage directory obtained from argument []\n"),
        Rejected("UnhandledCommand", {"-Y"}, "Unhandled command: [-Y]\n"),
        // What a module receives is never a build, file or device other than the one typed.
        Rejected("AttachedBuild", {"-U", "-d", "40F5849A", "-b1350"},
                 "Unrecognised option [-b1350]: write its value apart, as in -b 1350, or as -b=1350\n"),
        Rejected("AttachedSerialNumber", {"-d40F5849A"},
                 "Unrecognised option [-d40F5849A]: write its value apart, as in -d 40F5849A, or as -d=40F5849A\n"),
        Rejected("AttachedBirdFile", {"-U", "-d", "1", "-ffirmware.bird"},
                 "Unrecognised option [-ffirmware.bird]: write its value apart, as in -f firmware.bird, or as "
                 "-f=firmware.bird\n"),
        Rejected("BuildWithALetter", {"-U", "-d", "40F5849A", "-b", "14OO"},
                 "Invalid build number obtained from argument [14OO]: a build is a decimal number such as 1400\n"),
        Rejected("BuildNotNumeric", {"-G", "-d", "40F5849A", "-b", "abc"},
                 "Invalid build number obtained from argument [abc]: a build is a decimal number such as 1400\n"),
        Rejected("BuildZero", {"-G", "-d", "40F5849A", "-b", "0"},
                 "Invalid build number obtained from argument [0]: builds start at 1 (leave -b out for the latest)\n"),
        Rejected("BuildMissing", {"-U", "-d", "40F5849A", "-b"},
                 "-b needs a build number (-b=VALUE for a value that begins with -)\n"),
        Rejected("BirdFileBeforeAnOption", {"-f", "-U", "-d", "40F5849A"},
                 "-f needs a bird file (-f=VALUE for a value that begins with -)\n"),
        Rejected("BirdFileEmpty", {"-U", "-d", "1", "-f="}, "Invalid bird file obtained from argument []\n"),
        Rejected("UnhandledCommandWithOthers", {"-D", "-Y", "-U"}, "Unhandled command: [-Y]\n"),
        // Every handler error is shown, in command-line order, before the usage.
        Rejected("ErrorsAreCollected",
                 {"-Y", "-d", "xyz", "-Q", "-t", "serial", "-r", "0", "-X", "1z"},
                 "Unhandled command: [-Y]\n"
                 "Invalid serial number obtained from argument [xyz]\n"
                 "Invalid transport type:[serial]\nMust be one of the following: USB, TCPIP, "
                 "RECOVER\n"
                 "Invalid router serial number obtained from argument [0]\n"
                 "Invalid format for \"-X\" parameter, unprocessed characters [z]\n")),
    CaseName);

// A number that does not fit in 32 bits is refused, never taken for the number its low bits make
// (140F5849A is not device 40F5849A, and 4294967297 jobs are not 1).
INSTANTIATE_TEST_SUITE_P(
    NumbersThatDoNotFit, ExactOutput,
    testing::Values(
        Rejected("SerialBeyond32Bits", {"-L", "-d", "140F5849A"},
                 "Invalid serial number obtained from argument [140F5849A]\n"),
        // Nine digits were once cut to their low 32 bits: device 23456789 was another device.
        Rejected("NineDigits", {"-G", "-d", "123456789"},
                 "Invalid serial number obtained from argument [123456789]\n"),
        Rejected("BuildLow32Bits", {"-G", "-d", "40F5849A", "-b", "4294967297"},
                 "Invalid build number [4294967297]: larger than 4294967295\n"),
        Rejected("SerialBeyond32BitsAfterPrefix", {"-I", "-d", "0x100000000"},
                 "Invalid serial number obtained from argument [100000000]\n"),
        Rejected("SerialBeyond32BitsInAList", {"-U", "-d", "40F5849A,140F5849A"},
                 "Invalid serial number obtained from argument [140F5849A]\n"),
        Rejected("RouterBeyond32Bits", {"-r", "1D272031D", "-D"},
                 "Invalid router serial number obtained from argument [1D272031D]\n"),
        Rejected("JobsBeyond32Bits", {"-U", "-d", "all", "--jobs", "4294967297"},
                 "Invalid number of jobs [4294967297]: must be 1 to 64\n"),
        Rejected("BuildBeyond32Bits", {"-G", "-d", "1", "-b", "4294967296"},
                 "Invalid build number [4294967296]: larger than 4294967295\n"),
        Rejected("BaudRateBeyond32Bits", {"-N", "-s", "/dev/null", "-o", "99999999999"},
                 "Invalid baud rate [99999999999]: larger than 4294967295\n"),
        Usage("LogMaskBeyond32Bits", {"-X", "4294967296"},
              "Invalid format for \"-X\" parameter, unprocessed characters [4294967296]\n" + kShort),
        Usage("HexLogMaskBeyond32Bits", {"-X", "0x100000000"},
              "Invalid format for \"-X\" parameter, unprocessed characters [100000000]\n" + kShort)),
    CaseName);

// Several serial numbers, or "all", are a fleet: only -U and -G take one ("all" only -U), and
// everywhere else -d refuses them as it refuses any text that is not one serial number.
INSTANTIATE_TEST_SUITE_P(
    FleetRejections, ExactOutput,
    testing::Values(
        Rejected("ListForBuilds", {"-B", "-d", "40F5849A,11223344"},
                 "Invalid serial number obtained from argument [40F5849A,11223344]\n"),
        Rejected("ListForDiscovery", {"-D", "-d", "40F5849A,11223344"},
                 "Invalid serial number obtained from argument [40F5849A,11223344]\n"),
        Rejected("AllForInfo", {"-I", "-d", "all"}, "Invalid serial number obtained from argument [all]\n"),
        Rejected("AllForDownload", {"-G", "-d", "all"}, "Invalid serial number obtained from argument [all]\n"),
        Rejected("AllIsCaseSensitive", {"-U", "-d", "ALL"}, "Invalid serial number obtained from argument [ALL]\n"),
        Rejected("BadItemInList", {"-U", "-d", "40F5849A,xyz"}, "Invalid serial number obtained from argument [xyz]\n"),
        Rejected("ZeroInList", {"-U", "-d", "40F5849A,0"}, "Invalid serial number obtained from argument [0]\n"),
        Rejected("EmptyItemInList", {"-U", "-d", "40F5849A,,11223344"},
                 "Invalid serial number obtained from argument [40F5849A,,11223344]\n"),
        Rejected("TrailingComma", {"-U", "-d", "40F5849A,"},
                 "Invalid serial number obtained from argument [40F5849A,]\n"),
        Rejected("ListForRecovery", {"-U", "-t", "RECOVER", "-d", "40F5849A,11223344"},
                 "Modules are recovered one at a time: -t RECOVER takes one serial number\n"),
        Rejected("JobsZero", {"-U", "-d", "all", "--jobs", "0"}, "Invalid number of jobs [0]: must be 1 to 64\n"),
        Rejected("JobsTooMany", {"-U", "-d", "all", "--jobs=65"}, "Invalid number of jobs [65]: must be 1 to 64\n"),
        Rejected("JobsNotANumber", {"-U", "-d", "all", "--jobs", "4x"}, "Invalid number of jobs [4x]: must be 1 to 64\n"),
        Rejected("ModelEmpty", {"-U", "-d", "all", "--model="}, "Invalid model name obtained from argument []\n"),
        Rejected("LogFileIsADirectory", {"-D", "-k", "/"}, "Cannot write the log to /: Is a directory\n"),
        Rejected("LogFileIsADevice", {"-D", "-k", "/dev/null"},
                 "Cannot write the log to /dev/null: not a regular file\n"),
        Rejected("LogFileInAMissingDirectory", {"-D", "-k", "/nonexistent/dir/u.log"},
                 "Cannot write the log to /nonexistent/dir/u.log: No such file or directory\n"),
        // The new long options are matched in full only: their prefixes change nothing.
        Usage("JobsAbbreviationIsNoOption", {"--job", "3"}),
        Usage("ModelAbbreviationIsNoOption", {"--mod", "Oak"})),
    CaseName);

// Each command checks its own requirements once the store exists. The endings differ and are part
// of what is checked: -B, -L, -J, -I and -C add the short usage, -G points to --help, and -U and
// -N print a single line. The order is the program's: -N is checked before -G, and -G before
// discovery. The -Z cases are written out as ExactCase because they succeed and print nothing;
// later tests use -Z to prepare the store and do nothing else.
INSTANTIATE_TEST_SUITE_P(
    Commands, ExactOutput,
    testing::Values(
        Stopped("GetWithoutSerial", {"-G"},
                "-G must specify a specific device via -d\n--help for usage information\n"),
        // -G stops the run before any later command.
        Stopped("GetWithoutSerialStopsDiscovery", {"-G", "-D"},
                "-G must specify a specific device via -d\n--help for usage information\n"),
        Stopped("BuildsWithoutSerial", {"-B"},
                "Error must supply a serial number for the List Builds command\n" + kShort),
        Stopped("LocalBuildsWithoutSerial", {"-L"},
                "Error must supply a serial number for the List Local Builds command\n" + kShort),
        Stopped("JwtWithoutSerial", {"-J"},
                "Error must supply a serial number for the Get JWT command\n" + kShort),
        Stopped("UpdateWithoutSerial", {"-U"},
                "Must specify the specific device to be updated\n"),
        // -d without its argument is dropped, and -U after it still counts.
        Stopped("SerialFollowedByUpdate", {"-d", "-U"},
                "Must specify the specific device to be updated\n"),
        Stopped("FingerprintWithoutPort", {"-N"},
                "Must specify the serial port used for connecting\n"),
        Stopped("FingerprintWithoutPortStopsDownload", {"-N", "-G", "-d", "40F5849A"},
                "Must specify the serial port used for connecting\n"),
        Stopped("InfoWithoutSerial", {"-I"},
                "Error must supply a serial number for the View Device Information command\n" +
                    kShort),
        Stopped("CheckWithoutBirdFile", {"-C"},
                "Error must supply a bird file (-f) for the Check command\n" + kShort),
        // A command without a bound operation: the banner, the store directory, status 0.
        ExactCase{"ZAlone", {"-Z", "5", "-i", "@BASE@"}, 0, "", ""},
        ExactCase{"ZWithEquals", {"-Z=anything", "-i", "@BASE@"}, 0, "", ""}),
    CaseName);

// Checks fragments instead of whole streams, for runs whose remaining output depends on the
// network or the device. Texts in outHas and errHas may appear anywhere and in any order; those in
// errLacks must not appear at all.
struct ContainsCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> outHas;
  std::vector<std::string> errHas;
  std::vector<std::string> errLacks;
  // Defaults to false, so a case that cannot start discovery leaves it out. Setting it makes the
  // case depend on root.
  bool isolateNetwork = false;
};

void PrintTo(const ContainsCase& c, std::ostream* os) { *os << c.name; }

class PartialOutput : public testing::TestWithParam<ContainsCase> {};

// Cases that reach the device or the server: only the front end's own part is checked.
TEST_P(PartialOutput, Streams) {
  const ContainsCase& c = GetParam();
  // The flag is tested first, so cases without isolation also run for an ordinary user. GTEST_SKIP
  // returns from the test here, before any process is started.
  if (c.isolateNetwork && geteuid() != 0)
    GTEST_SKIP() << "discovery runs in a network namespace of its own, which needs root";
  UpdaterRun run;
  ProcessResult result = run.Run(c.args, c.isolateNetwork);
  ASSERT_FALSE(result.timedOut);
  // Both streams are added to the message, because the fragment checks below do not show why a run
  // ended with another status.
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  const std::string out = UpdaterRun::AfterBanner(result.out);
  for (const auto& text : c.outHas) EXPECT_NE(out.find(text), std::string::npos) << text << "\n---\n" << out;
  for (const auto& text : c.errHas)
    EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n---\n" << result.err;
  // find must come back with npos here: the text is forbidden. An empty string in this list would
  // fail every time, as it is found in any text.
  for (const auto& text : c.errLacks)
    EXPECT_EQ(result.err.find(text), std::string::npos) << text << "\n---\n" << result.err;
}

std::string PartialName(const testing::TestParamInfo<ContainsCase>& info) {
  return info.param.name;
}

// Holds the serial number in upper case and without a prefix. Every spelling tried in the
// SerialNumbers table, such as 0X40F5849A or 40f5849a, has to be brought to this form to match.
const std::string kRetrieveLatest =
    "Retrieving firmware for device with serial number 40F5849A\nNo build specified\nUsing "
    "Latest build\n";

// Builds a download that gets past the option scan and then fails at the dead server, hence status
// 1. The expected text is printed before that failure, so it shows how the arguments were read
// without needing a server.
ContainsCase Download(const char* name, std::vector<std::string> serialArgs,
                      const std::string& expected) {
  std::vector<std::string> args{"-G", "-i", "@BASE@", "-u", "@SERVER@"};
  args.insert(args.end(), serialArgs.begin(), serialArgs.end());
  return {name, args, 1, {expected}, {}, {}};
}

// LastOneWins passes because the expected text names 40F5849A and not 1234. BuildLeadingZeros
// makes sure that 00042 is read as decimal 42; read as octal it would be 34.
INSTANTIATE_TEST_SUITE_P(
    SerialNumbers, PartialOutput,
    testing::Values(Download("Plain", {"-d", "40F5849A"}, kRetrieveLatest),
                    Download("LowerCase", {"-d", "40f5849a"}, kRetrieveLatest),
                    Download("Prefix", {"-d", "0x40F5849A"}, kRetrieveLatest),
                    Download("UpperPrefix", {"-d", "0X40F5849A"}, kRetrieveLatest),
                    Download("Equals", {"-d=40F5849A"}, kRetrieveLatest),
                    Download("EqualsAndPrefix", {"-d=0x40F5849A"}, kRetrieveLatest),
                    Download("LastOneWins", {"-d", "1234", "-d", "40F5849A"}, kRetrieveLatest),
                    Download("BuildLeadingZeros", {"-d", "40F5849A", "-b", "00042"},
                             "Retrieving firmware build 42\n")),
    PartialName);

// The list starts with the path of the program itself and then has one bracketed argument to a
// line. -Q and word appear although the scan ignores them: the log shows what was typed, not what
// was understood.
const std::string kParameterLog = "\nApplication parameters:[Updater]\n\t[" +
                                  std::string(UPDATER_BINARY) +
                                  "]\n\t[-X]\n\t[0x10000]\n\t[-Q]\n\t[word]\n";

// 0x10000 and 65536 are the same bit, so the first two cases switch on the same log through both
// notations. Options are handled from left to right: -d behind -X 1 logs its removed prefix, -d in
// front of it does not. In MasksAccumulate the second -X would silence that line if it replaced
// the first mask instead of adding to it. The download cases end with status 1 because of the dead
// server, not because of the log.
INSTANTIATE_TEST_SUITE_P(
    DebugLog, PartialOutput,
    testing::Values(
        ContainsCase{"ParametersLogged", {"-X", "0x10000", "-Q", "word"}, 0, {}, {kParameterLog}, {}},
        ContainsCase{"DecimalMask", {"-X", "65536"}, 0, {}, {"\nApplication parameters:[Updater]\n"}, {}},
        // A mask with trailing text activates nothing.
        ContainsCase{"RejectedMaskActivatesNothing", {"-X", "65536abc"}, 0, {}, {},
                     {"Application parameters"}},
        // Help ends the scan before the parameters are logged.
        ContainsCase{"HelpSkipsParameterLog", {"-X", "0x10000", "-h"}, 0, {}, {},
                     {"Application parameters"}},
        ContainsCase{"PrefixDiscardLogged",
                     {"-X", "1", "-G", "-d", "0x40F5849A", "-i", "@BASE@", "-u", "@SERVER@"}, 1,
                     {kRetrieveLatest}, {"Discarding '0x' serial number prefix\n"}, {}},
        // Lines logged before the -X that switches them on are lost.
        ContainsCase{"LogBeforeMaskIsLost",
                     {"-G", "-d", "0x40F5849A", "-X", "1", "-i", "@BASE@", "-u", "@SERVER@"}, 1,
                     {kRetrieveLatest}, {}, {"Discarding"}},
        // Masks accumulate.
        ContainsCase{"MasksAccumulate",
                     {"-X", "1", "-X", "0x10000", "-d", "0X40F5849A", "-G", "-i", "@BASE@", "-u",
                      "@SERVER@"},
                     1, {kRetrieveLatest},
                     {"Discarding '0x' serial number prefix\n", "Application parameters"}, {}}),
    PartialName);

// Which command runs is decided by the program and not by the command line: in
// DiscoverBeforeUpdate -U is typed first, yet discovery is what runs. -G and -N come before it and
// let the run go on after a failed attempt, so FailedFingerprintThenDiscover ends with 0 and
// FailedFingerprintAlone with 1. TCP and TCPIPX both select TCPIP. A router without -t leaves the
// transport Unknown, and -t USB sets it. Every case here asks for the isolated network and is
// skipped without root.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, PartialOutput,
    testing::Values(
        ContainsCase{"DiscoverUsbByDefault", {"-D", "-i", "@BASE@"}, 0,
                     {"Searching for Tessellar devices\n", "Discovered Devices: (USB)\n"}, {}, {},
                     true},
        ContainsCase{"DiscoverTcpipPrefix", {"-D", "-t", "TCPIPX", "-i", "@BASE@"}, 0,
                     {"Discovered Devices: (TCPIP)\n"}, {}, {}, true},
        ContainsCase{"DiscoverTcp", {"-D", "-t=TCP", "-i", "@BASE@"}, 0,
                     {"Discovered Devices: (TCPIP)\n"}, {}, {}, true},
        ContainsCase{"DiscoverRecoverMeansUsb", {"-D", "-t", "RECOVER", "-i", "@BASE@"}, 0,
                     {"Discovered Devices: (USB)\n"}, {}, {}, true},
        ContainsCase{"DiscoverThroughRouter", {"-D", "-r", "D272031D", "-i", "@BASE@"}, 0,
                     {"Searching for Tessellar Network devices connected to D272031D\n",
                      "Discovered Devices: (Unknown)\n"},
                     {}, {}, true},
        ContainsCase{"DiscoverThroughRouterOverUsb",
                     {"-D", "-r", "0xD272031D", "-t", "USB", "-i", "@BASE@"}, 0,
                     {"connected to D272031D\n", "Discovered Devices: (USB)\n"}, {}, {}, true},
        // Only the first of -D, -U, -B, -L, -J runs.
        ContainsCase{"DiscoverBeforeUpdate",
                     {"-U", "-D", "-B", "-d", "40F5849A", "-i", "@BASE@", "-u", "@SERVER@"}, 0,
                     {"Discovered Devices: (USB)\n"}, {}, {"Build"}, true},
        // A failed download does not stop the run; discovery decides the status.
        ContainsCase{"FailedDownloadThenDiscover",
                     {"-G", "-D", "-d", "40F5849A", "-i", "@BASE@", "-u", "@SERVER@"}, 0,
                     {kRetrieveLatest, "Discovered Devices: (USB)\n"}, {}, {}, true},
        ContainsCase{"FailedFingerprintThenDiscover",
                     {"-N", "-s", "/nonexistent/tty", "-D", "-i", "@BASE@", "-u", "@SERVER@"}, 0,
                     {"Discovered Devices: (USB)\n"}, {"Got no response from chip\n"}, {}, true},
        ContainsCase{"FailedFingerprintAlone",
                     {"-N", "-s", "/nonexistent/tty", "-i", "@BASE@", "-u", "@SERVER@"}, 1, {},
                     {"Got no response from chip\n"}, {}, true},
        // Recovery needs no serial number.
        ContainsCase{"RecoverWithoutSerial",
                     {"-U", "-t", "RECOVER", "-s", "/nonexistent/tty", "-i", "@BASE@", "-u",
                      "@SERVER@"},
                     1, {}, {}, {"Must specify the specific device to be updated"}, true}),
    PartialName);

// -k: the debug log goes to the file, after what it held; standard error stays free of it.
TEST(LogFile, IsAppendedToAndTakesTheLogOffStandardError) {
  UpdaterRun run;
  TempDir dir;
  const std::string path = dir / "updater.log";
  // The file starts with known text, so the test can tell appending from overwriting.
  WriteFile(path, "earlier run\n");
  // The mask switches on the parameter list, which gives the log something to hold, and -Z ends
  // the run with status 0 without touching a device or server.
  ProcessResult result = run.Run({"-X", "0x10000", "-k", path, "-Z", "1", "-i", "@BASE@"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string log = ReadFile(path);
  // With position 0, rfind can match only at the very start, so this asks whether the log still
  // begins with the old text.
  EXPECT_EQ(log.rfind("earlier run\n", 0), 0u) << log;
  EXPECT_NE(log.find("\nApplication parameters:[Updater]\n"), std::string::npos) << log;
  EXPECT_EQ(result.err.find("Application parameters"), std::string::npos) << result.err;

  // A missing file is created.
  const std::string fresh = dir / "fresh.log";
  // The same UpdaterRun is used again, so this run also meets a store that already exists and must
  // accept it.
  result = run.Run({"-X", "0x10000", "-k", fresh, "-Z", "1", "-i", "@BASE@"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(ReadFile(fresh).find("Application parameters"), std::string::npos);
}

// None of a, b and c exists beforehand, so three levels and the updater directory below them have
// to be made in one run.
TEST(StorageDirectory, MissingLevelsOfTheBaseAreCreated) {
  UpdaterRun run;
  ProcessResult result = run.Run({"-Z", "0", "-i", "@BASE@/a/b/c"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(IsDirectory(run.base() + "/a/b/c/updater"));
}

TEST(StorageDirectory, BaseThatIsAFileFails) {
  UpdaterRun run;
  // A plain file stands where the base should be, so no updater directory can be created below it,
  // whatever rights the user has.
  WriteFile(run.base() + "/file", "not a directory");
  ProcessResult result = run.Run({"-Z", "0", "-i", "@BASE@/file"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(UpdaterRun::AfterBanner(result.out), "");
  // What is in the way, and what to do.
  EXPECT_EQ(result.err, "Could not find updater directory at " + run.base() + "/file/updater: " + run.base() +
                            "/file is not a directory. Give a directory you may write with -i DIR (the store is then DIR/updater)\n");
}

TEST(StorageDirectory, ExistingDirectoryIsKept) {
  UpdaterRun run;
  // Asserted because the test would prove nothing without a store already in place: the updater
  // would simply create one.
  ASSERT_EQ(mkdir((run.base() + "/updater").c_str(), 0700), 0);
  // A store that was removed and made anew would lose this file, so its content shows that the
  // directory was left as it was.
  WriteFile(run.base() + "/updater/keep", "x");
  ProcessResult result = run.Run({"-Z", "0", "-i", "@BASE@"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(ReadFile(run.base() + "/updater/keep"), "x");
}

// Without -i the base is ~/.morvane. The home directory comes from the password database first,
// so these runs use a user id that has no entry there, where HOME is the fallback.
class HomeDirectory : public testing::Test {
 protected:
  // The same number is written out in the setpriv options of RunAsUser. Change both together, or
  // the password check in SetUp would look at a different user from the one that runs.
  static constexpr uid_t kUser = 54321;
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a home entry";
    // With an entry the home directory would come from the database, and the HOME set by these
    // tests would have no effect.
    if (getpwuid(kUser)) GTEST_SKIP() << "user id " << kUser << " has a password entry";
    // The directory was made by root, and the updater runs as another user that has to create
    // .morvane in it.
    ASSERT_EQ(chmod(m_home.path().c_str(), 0777), 0);
  }
  // Chains three programs: env changes the environment, setpriv drops to the unprivileged ids, and
  // the updater runs last. The first two replace themselves with the next, so the status and
  // output are the updater's. The env argument has to come first, because env reads its options
  // and assignments before the command name.
  ProcessResult RunAsUser(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> all = env;
    // The supplementary groups are cleared as well; otherwise the process would keep root's and
    // could have rights that the plain user lacks.
    all.insert(all.end(), {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                           UPDATER_BINARY});
    all.insert(all.end(), args.begin(), args.end());
    return RunProcess("/usr/bin/env", all);
  }
  TempDir m_home;
};

TEST_F(HomeDirectory, StoreGoesUnderDotMorvane) {
  // There is no -i here, so the base has to come from HOME. Neither .morvane nor updater exists
  // yet, and both must be created.
  ProcessResult result = RunAsUser({"HOME=" + m_home.path()}, {"-Z", "0"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(IsDirectory(m_home.path() + "/.morvane/updater"));
}

TEST_F(HomeDirectory, HomeThatIsAFileFails) {
  WriteFile(m_home.path() + "/file", "x");
  ProcessResult result = RunAsUser({"HOME=" + m_home.path() + "/file"}, {"-Z", "0"});
  EXPECT_EQ(result.status, 1);
  // The message names two paths: first the store that was wanted, then the part that stands in the
  // way, which is two levels higher.
  EXPECT_EQ(result.err, "Could not find updater directory at " + m_home.path() + "/file/.morvane/updater: " +
                            m_home.path() + "/file is not a directory. Give a directory you may write with -i DIR (the store is then DIR/updater)\n");
}

TEST_F(HomeDirectory, NoHomeAtAllFailsWithoutTouchingTheRoot) {
  // These two words are read by env, where -u removes a variable. They stand before the updater's
  // path and so are not its own -u option, which takes a server URL.
  ProcessResult result = RunAsUser({"-u", "HOME"}, {"-Z", "0"});
  EXPECT_EQ(result.status, 1);
  // The path is shown with a literal ~ because there is no directory to put in its place. An empty
  // home used as a prefix would have given /.morvane/updater, directly under the root.
  EXPECT_EQ(result.err,
            "Could not find updater directory at ~/.morvane/updater: this user has no home directory (none in the "
            "password database, and HOME is not set). Give a directory you may write with -i DIR (the store is then DIR/updater)\n");
}

}  // namespace
