// birdtool: builds bird files from their parts and shows what a bird file holds.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/BirdFile.h"
#include "firmware/BirdFileReport.h"
#include "firmware/BirdSignature.h"
#include "tools/programs/birdtool/BirdWriter.h"

namespace {

// Turns a command line into one of four actions on a bird file: build it, show it, print its
// trusted comment or check its signature. The entry point picks the handler by the first argument
// and passes it the rest; what the handler returns becomes the exit status, 0 for success and 1
// otherwise. Building gathers the parts first and gives them to the writer only once every option
// has parsed, while the other actions lean on the firmware readers. Results go to standard output
// and complaints to standard error. The program name is shared state, set before any message or
// usage text is made.
const char* kUsageTemplate =
    "Usage:\n"
    "  birdtool build -o FILE [options]   write a bird file\n"
    "  birdtool show FILE                 show what a bird file holds\n"
    "  birdtool comment [--generic] FILE  print the trusted comment to sign FILE with\n"
    "                                     (minisign -S -m FILE -t \"$(birdtool comment FILE)\")\n"
    "  birdtool verify -p KEY [-x SIG] FILE\n"
    "                                     check FILE's signature (SIG, else FILE.minisig) with the\n"
    "                                     public key KEY, and that its trusted comment names FILE\n"
    "  birdtool --version                 print the name and version\n"
    "\n"
    "Options of build (numbers are decimal, or hexadecimal with 0x):\n"
    "  -o, --output FILE          the bird file to write\n"
    "  --build N                  descriptor build number (default 0)\n"
    "  --version TEXT             descriptor version text (default empty)\n"
    "  --serial HEX               descriptor serial number, hexadecimal (default 00000000)\n"
    "  --model NAME               descriptor model name (default empty)\n"
    "  --no-descriptor            write no descriptor block\n"
    "  --loader ADDR:FILE         a loader block: FILE's bytes to be loaded at ADDR\n"
    "  --firmware ADDR:FILE       a firmware block: FILE's bytes to be loaded at ADDR\n"
    "  --block TYPE:FILE          a block of any type 0 to 31 with FILE's bytes as content\n"
    "  --flags N                  flags 0 to 7 of the block given just before\n"
    "  --serial-offsets WORD:TEXT addresses of the serial-number word and text; makes the\n"
    "                             file a generic image that takes any device's serial number\n"
    "  --scramble W0,W1,W2,W3    scramble the firmware images with an LPC part's fingerprint\n"
    "                             (hexadecimal words), as recovery images for that part travel\n"
    "  --start ADDR               start address of the recovery loader\n"
    "  --container-only           write the inflated block container alone, without the\n"
    "                             header and compression (fuzzing seeds, inspection)\n"
    "  --keep-blocks N            write a damaged file, for tests: only the first N blocks and\n"
    "                             no checksum, while the block count still names them all\n"
    "\n"
    "Blocks are written as: descriptor, serial offsets, start address, then the loader,\n"
    "firmware and extra blocks in the order given. The container ends with the CRC-32 of\n"
    "its bytes before the checksum.\n";

// The name it was run as (tessellar-bird once installed), in its messages and usage.
const char* g_name = "birdtool";

// Fills the running name into the template by replacing each "birdtool", whose 8 letters are the
// fixed length below. The search resumes after the inserted name, so a name that itself contains
// "birdtool" is not replaced again without end.
std::string Usage() {
  std::string usage = kUsageTemplate;
  for (size_t at = 0; (at = usage.find("birdtool", at)) != std::string::npos; at += strlen(g_name))
    usage.replace(at, 8, g_name);
  return usage;
}

// Accepts the whole text or nothing, and leaves `value` untouched on failure. Base 0 is this
// function's own rule, not strtoull's: "010" is decimal 10 rather than octal 8, and "0x10" is 16.
// A caller that wants one fixed base passes 10 or 16.
bool ParseNumber(const std::string& text, uint32_t& value, int base = 0) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  if (base == 0) {
    base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      begin += 2;
      base = 16;
    }
  }
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
  // these are refused first. The check looks at what follows a stripped 0x, so "0x-5" fails too.
  if (*begin == '\0' || *begin == '-' || *begin == '+' || isspace(static_cast<unsigned char>(*begin)))
    return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = strtoull(begin, &end, base);
  // Three ways to fail: overflow of the 64-bit result, characters left after the digits ("12k"
  // stops at 'k'), and a number that does not fit in 32 bits.
  if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
  value = uint32_t(parsed);
  return true;
}

// Replaces `out` with the file's bytes and reports failures itself, so callers only need to
// return. An empty file succeeds with no bytes.
bool ReadWholeFile(const std::string& path, birdtool::Bytes& out) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    fprintf(stderr, "%s: cannot open %s: %s\n", g_name, path.c_str(), strerror(errno));
    return false;
  }
  out.clear();
  unsigned char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) out.insert(out.end(), buffer, buffer + got);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart. It
  // has to be asked before the file is closed.
  bool ok = !ferror(file);
  fclose(file);
  if (!ok) fprintf(stderr, "%s: cannot read %s\n", g_name, path.c_str());
  return ok;
}

// "NUMBER:FILE": the number before the first colon, the file name after it.
bool SplitNumberAndFile(const std::string& option, const std::string& argument, uint32_t& number,
                        std::string& file) {
  // "0x8000:a:b.bin" gives 32768 and the file "a:b.bin", since later colons belong to the name. An
  // empty name is refused here, an empty number by ParseNumber.
  std::string::size_type colon = argument.find(':');
  if (colon == std::string::npos || colon + 1 == argument.size() ||
      !ParseNumber(argument.substr(0, colon), number)) {
    fprintf(stderr, "%s: %s needs NUMBER:FILE, got '%s'\n", g_name, option.c_str(), argument.c_str());
    return false;
  }
  file = argument.substr(colon + 1);
  return true;
}

// Works in two passes: the loop parses options and reads the named files, then the blocks are
// passed to the writer and the output is made. Any mistake returns 1 before the output file is
// touched.
int Build(const std::vector<std::string>& args) {
  birdtool::BirdWriter writer;
  std::string output;
  uint32_t build = 0, serial = 0;
  std::string version, model;
  bool descriptor = true;
  bool containerOnly = false;
  bool damaged = false;
  uint32_t keepBlocks = 0;
  // True while --flags still has a block to apply to.
  bool lastWasBlock = false;
  // Flags land on the most recent block, which lives in the writer in the same order.
  struct Pending {
    uint8_t type;
    uint32_t address;
    birdtool::Bytes content;
    uint8_t flags;
  };
  std::vector<Pending> blocks;
  uint32_t scrambleKey[4] = {0, 0, 0, 0};
  bool scramble = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Takes the next argument as the option's value and moves `i` past it, so the loop does not
    // read the value as an option.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        fprintf(stderr, "%s: %s needs a value\n", g_name, option.c_str());
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string argument;
    bool isBlock = false;
    if (option == "--no-descriptor") {
      descriptor = false;
    } else if (option == "--container-only") {
      // The options without a value must be tested before the `value(argument)` branch, which
      // consumes the next argument for whatever option reaches it. A new switch without a value
      // belongs above that branch.
      containerOnly = true;
    } else if (!value(argument)) {
      return 1;
    } else if (option == "-o" || option == "--output") {
      output = argument;
    } else if (option == "--keep-blocks") {
      if (!ParseNumber(argument, keepBlocks, 10)) {
        fprintf(stderr, "%s: --keep-blocks needs a decimal number, got '%s'\n", g_name, argument.c_str());
        return 1;
      }
      damaged = true;
    } else if (option == "--build") {
      if (!ParseNumber(argument, build, 10)) {
        fprintf(stderr, "%s: --build needs a decimal number, got '%s'\n", g_name, argument.c_str());
        return 1;
      }
    } else if (option == "--version") {
      version = argument;
    } else if (option == "--serial") {
      std::string hex = argument;
      // ParseNumber drops a 0x prefix itself only for base 0, so it is removed here before parsing
      // in base 16.
      if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2);
      if (!ParseNumber(hex, serial, 16)) {
        fprintf(stderr, "%s: --serial needs a hexadecimal number, got '%s'\n", g_name,
                argument.c_str());
        return 1;
      }
    } else if (option == "--model") {
      model = argument;
    } else if (option == "--loader" || option == "--firmware" || option == "--block") {
      uint32_t number = 0;
      std::string file;
      if (!SplitNumberAndFile(option, argument, number, file)) return 1;
      Pending block{0, 0, {}, 0};
      if (!ReadWholeFile(file, block.content)) return 1;
      if (option == "--block") {
        if (number > 31) {
          fprintf(stderr, "%s: block type must be 0 to 31, got %u\n", g_name, number);
          return 1;
        }
        block.type = uint8_t(number);
      } else {
        // Loader blocks have type 0 and firmware blocks type 1; the second pass chooses the
        // writer's method by these numbers. For these options the number before the colon is an
        // address, for --block it is the type.
        block.type = option == "--loader" ? 0 : 1;
        block.address = number;
      }
      blocks.push_back(std::move(block));
      isBlock = true;
    } else if (option == "--flags") {
      uint32_t flags = 0;
      if (!lastWasBlock) {
        fprintf(stderr, "%s: --flags must follow --loader, --firmware or --block\n", g_name);
        return 1;
      }
      if (!ParseNumber(argument, flags) || flags > 7) {
        fprintf(stderr, "%s: flags must be 0 to 7, got '%s'\n", g_name, argument.c_str());
        return 1;
      }
      blocks.back().flags = uint8_t(flags);
    } else if (option == "--serial-offsets") {
      std::string::size_type colon = argument.find(':');
      uint32_t word = 0, text = 0;
      if (colon == std::string::npos || !ParseNumber(argument.substr(0, colon), word) ||
          !ParseNumber(argument.substr(colon + 1), text)) {
        fprintf(stderr, "%s: --serial-offsets needs WORD:TEXT addresses, got '%s'\n", g_name,
                argument.c_str());
        return 1;
      }
      writer.SetSerialOffsets(word, text);
    } else if (option == "--scramble") {
      std::string rest = argument;
      for (int w = 0; w < 4; ++w) {
        std::string::size_type comma = rest.find(',');
        std::string word = rest.substr(0, comma);
        if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word = word.substr(2);
        // The second test demands exactly four words: a comma must follow each of the first three
        // and none the fourth. With "1,2,3" the third word has no comma and fails; with
        // "1,2,3,4,5" the fourth still has one and fails.
        if (!ParseNumber(word, scrambleKey[w], 16) || (w < 3) == (comma == std::string::npos)) {
          fprintf(stderr, "%s: --scramble needs four hexadecimal words W0,W1,W2,W3, got '%s'\n", g_name,
                  argument.c_str());
          return 1;
        }
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
      // Only noted here and applied when the blocks are passed on, so --scramble works before or
      // after the --firmware options it affects.
      scramble = true;
    } else if (option == "--start") {
      uint32_t start = 0;
      if (!ParseNumber(argument, start)) {
        fprintf(stderr, "%s: --start needs an address, got '%s'\n", g_name, argument.c_str());
        return 1;
      }
      writer.SetStartAddress(start);
    } else {
      fprintf(stderr, "%s: unknown option %s\n%s", g_name, option.c_str(), Usage().c_str());
      return 1;
    }
    // A --flags right after a block keeps the block open, so a second --flags replaces the first.
    // Any other option closes it, and a later --flags is then refused.
    lastWasBlock = isBlock || (option == "--flags" && lastWasBlock);
  }
  if (output.empty()) {
    fprintf(stderr, "%s: build needs an output file (-o FILE)\n", g_name);
    return 1;
  }
  // Set after the loop because its four fields come from separate options in any order. The writer
  // puts the descriptor first in the file whenever it is set.
  if (descriptor) writer.SetDescriptor(build, version, serial, model);
  for (const Pending& block : blocks) {
    if (block.type == 0)
      writer.AddLoader(block.address, block.content, block.flags);
    else if (block.type == 1)
      writer.AddFirmware(block.address, scramble ? birdtool::ScrambleImage(block.content, scrambleKey) : block.content,
                         block.flags);
    else
      writer.AddBlock(block.type, block.content, block.flags);
  }
  std::string error;
  birdtool::Bytes container = writer.ContainerBytes();
  // The cut is made on the plain container, before compression, so the result is a well-formed
  // compressed stream around a damaged container.
  if (damaged) container = birdtool::CutContainer(container, keepBlocks);
  bool written = birdtool::WriteBytes(output, containerOnly ? container : birdtool::WrapContainer(container), &error);
  if (!written) {
    fprintf(stderr, "%s: %s\n", g_name, error.c_str());
    return 1;
  }
  // Counts the blocks given to the writer; with --keep-blocks that is the number the damaged file
  // still claims, not the number it holds.
  printf("Wrote %s (%zu blocks)\n", output.c_str(), writer.Blocks().size());
  return 0;
}

int Show(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    fprintf(stderr, "%s: show needs exactly one bird file\n%s", g_name, Usage().c_str());
    return 1;
  }
  // The lines are collected first and printed only after success, so a file that cannot be
  // described prints no partial report.
  std::vector<std::string> lines;
  std::string error;
  if (!DescribeBirdFile(args[0].c_str(), lines, error)) {
    fprintf(stderr, "%s: %s\n", g_name, error.c_str());
    return 1;
  }
  for (const std::string& line : lines) printf("%s\n", line.c_str());
  return 0;
}

// The trusted comment a maker signs the file with, from its own descriptor; --generic for an image
// that may go to any module.
int Comment(const std::vector<std::string>& args) {
  bool generic = false;
  std::vector<std::string> files;
  for (const std::string& arg : args) {
    if (arg == "--generic")
      generic = true;
    else
      files.push_back(arg);
  }
  if (files.size() != 1) {
    fprintf(stderr, "%s: comment needs exactly one bird file\n%s", g_name, Usage().c_str());
    return 1;
  }
  BirdFile bird;
  if (!bird.Load(files[0].c_str())) {
    fprintf(stderr, "%s: %s %s\n", g_name, files[0].c_str(), bird.LoadError().c_str());
    return 1;
  }
  if (bird.FindBlocks(BirdFile::BLOCK_DESCRIPTOR).empty()) {
    fprintf(stderr, "%s: %s has no descriptor to name in a trusted comment\n", g_name, files[0].c_str());
    return 1;
  }
  // Standard output carries this one line and nothing else, because the usage text has the shell
  // insert it into the minisign command.
  printf("%s\n", BirdCommentFor(bird, generic).c_str());
  return 0;
}

// What `minisign -V` checks, and that the trusted comment names the image: a maker checks a
// release before publishing it. Exit 0 only for a valid signature.
int Verify(const std::vector<std::string>& args) {
  // Each -p adds its file to this set, so several keys can be given; of several -x the last one
  // counts.
  TrustedKeys keys;
  std::string signature;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-p" || arg == "-x") {
      if (i + 1 >= args.size()) {
        fprintf(stderr, "%s: %s needs a file\n", g_name, arg.c_str());
        return 1;
      }
      const std::string& value = args[++i];
      std::string error;
      if (arg == "-x") {
        signature = value;
      } else if (!keys.AddFile(value, error)) {
        fprintf(stderr, "%s: %s\n", g_name, error.c_str());
        return 1;
      }
    } else {
      files.push_back(arg);
    }
  }
  // Checked after all arguments are read, so options and the file name can come in any order.
  if (files.size() != 1 || keys.Empty()) {
    fprintf(stderr, "%s: verify needs a public key (-p KEY) and exactly one bird file\n%s", g_name, Usage().c_str());
    return 1;
  }
  const std::string& file = files[0];
  if (signature.empty()) {
    signature = SignaturePathFor(file);
  } else if (FILE* named = fopen(signature.c_str(), "rb")) {
    fclose(named);
  } else {
    // A signature named on the command line that is not there is a mistake, not an unsigned file.
    fprintf(stderr, "%s: cannot read the signature %s: %s\n", g_name, signature.c_str(), strerror(errno));
    return 1;
  }
  SignatureVerdict verdict;
  std::string error;
  // A false return means the check could not be carried out. A completed check returns true even
  // for a bad signature, and the verdict then decides the exit status.
  if (!VerifyBirdFile(file, signature, keys, verdict, error)) {
    fprintf(stderr, "%s: %s %s\n", g_name, file.c_str(), error.c_str());
    return 1;
  }
  for (const std::string& line : DescribeSignature(verdict)) printf("%s\n", line.c_str());
  if (verdict.IsValid()) return 0;
  std::string why;
  // Called for the explanation it puts in `why`; its return value is not needed, as the verdict is
  // already known not to be valid.
  SignatureAllowsDevice(verdict, 0, why);
  fprintf(stderr, "%s: %s cannot be trusted: %s\n", g_name, file.c_str(), why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Keeps the last part of the path, so "/usr/bin/tessellar-bird" gives "tessellar-bird". An empty
  // or absent argv[0] leaves the default name.
  if (argc > 0 && argv[0] && *argv[0]) {
    const char* slash = strrchr(argv[0], '/');
    g_name = slash ? slash + 1 : argv[0];
  }
  if (argc < 2) {
    fprintf(stderr, "%s", Usage().c_str());
    return 1;
  }
  std::string command = argv[1];
  // Relies on the argc check above: with fewer than two arguments this range would run backwards.
  // With exactly two it is empty.
  std::vector<std::string> args(argv + 2, argv + argc);
  // Here --version is the command itself; after `build` the same word is an option that takes the
  // descriptor's version text.
  if (command == "--version") {
    printf("%s %s\n", g_name, UPDATER_VERSION);
    return 0;
  }
  if (command == "-h" || command == "--help" || command == "help") {
    printf("%s", Usage().c_str());
    return 0;
  }
  if (command == "build") return Build(args);
  if (command == "show") return Show(args);
  if (command == "comment") return Comment(args);
  if (command == "verify") return Verify(args);
  fprintf(stderr, "%s: unknown command '%s'\n%s", g_name, command.c_str(), Usage().c_str());
  return 1;
}
