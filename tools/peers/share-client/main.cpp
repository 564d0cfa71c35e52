// share-client: one client of a link-sharing server, for tests. It opens a client link to the
// server, runs one exercise against the module behind it and prints what it saw, one line per
// result; exit status 0 when the exercise went as expected.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/share/vshare.h"
#include "common/vdiscovery.h"
#include "common/vlink.h"

namespace {

// Goes to stdout for --help, with exit status 0, and to stderr behind the message when Fail ends
// the program.
const char* kUsage =
    "Usage: share-client (--port PORT [--address A.B.C.D] | --serial HEX [--interface A.B.C.D])\n"
    "                    [--module N] [--keys DIR] EXERCISE\n"
    "  --port PORT            an open server at the address (127.0.0.1 by default) and port\n"
    "  --serial HEX           find the shared link of that module by discovery (this host, or\n"
    "                         beacons on --interface) and reach it as its server lets clients in\n"
    "  --keys DIR             the CURVE key directory (see tessellar-share --keygen)\n"
    "  --spec HEX             reach the server this link specifier names (its 128 bytes in hex)\n"
    "Exercises:\n"
    "  --echo COUNT --tag T   COUNT echo requests in bursts of 8; every reply must be the client's\n"
    "                         own, in order (prints \"echo ok COUNT\")\n"
    "  --set-name LENGTH      sets the module name to LENGTH bytes as one UEI bytes set and waits\n"
    "                         for the acknowledgement (prints \"name ok\")\n"
    "  --stream MS            switches streaming on and counts streamed packets for MS ms\n"
    "  --listen MS            counts every packet that arrives for MS ms, asking nothing\n"
    "  --partial-set          sends the first packet of a three-packet bytes set and ends at once\n"
    "  --echo-timeout         one echo request that must go unanswered (prints \"timed out\")\n"
    "  --run MS               asks the module its serial number every 20 ms for MS ms and prints\n"
    "                         each change: \"link STATUS\", \"answered SERIAL\", \"error CODE in N ms\",\n"
    "                         \"no answer\", \"fault CODE\"; then \"answered N failed M\"\n"
    "  --reboot               sends the module the upgrade reboot command\n"
    "  --rtt COUNT            COUNT echo requests one at a time; prints the median round trip\n"
    "                         (\"rtt median X us\")\n"
    "  --absent COUNT         sends COUNT requests to a module address nobody answers (0x40), at\n"
    "                         once, and counts the answers that come within 3 s (errors only)\n"
    "  --start-at T           begins the exercise when the monotonic clock reaches T (ms), so that\n"
    "                         several clients begin together\n"
    "Lines with \"at T\" carry T, the system's monotonic clock in milliseconds.\n";

// Put addresses its packets to this module, and the stream key and Run's reply filter are built
// from it. --module changes it while arguments are parsed, so it is settled before an exercise
// starts.
uint8_t gModule = 6;

// Filter for vLink_AwaitFirst that takes whatever comes next. Echo relies on this to notice a
// foreign or misplaced packet instead of passing over it.
bool IsAnything(const vPacket*, void*) {
  return true;
}

// True only when the packet could be built and the link accepted it, which says nothing yet about
// an answer. The length is narrowed to 8 bits, so data must stay within 255 bytes; the longest
// built here is a 28-byte name packet. The local pointer keeps ownership and the link is handed a
// plain one.
bool Put(uint32_t id, const std::vector<uint8_t>& data) {
  vPacketPtr packet(vPacket_CreateWithData(gModule, static_cast<uint8_t>(data.size()), data.data()));
  return packet && vLink_PutPacket(id, packet.get()) == vErrNone;
}

// Sends a burst, then collects exactly as many replies before the next one, so no more than 8
// requests are outstanding. Each request carries the tag and the low 16 bits of its number, high
// byte first: number 300 travels as 1, 44. Past 65535 the number wraps, and the comparison still
// holds because both sides use the same casts.
int Echo(uint32_t id, int count, uint8_t tag) {
  auto start = std::chrono::steady_clock::now();
  double slowest = 0;
  int done = 0;
  while (done < count) {
    // The last burst takes what is left: a count of 20 runs as 8, 8 and 4.
    int burst = std::min(8, count - done);
    // Taken once per burst, before its first request, so the slowest time includes the wait behind
    // earlier requests of the same burst and is not a plain round trip.
    auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < burst; ++i) {
      int n = done + i;
      if (!Put(id, {23, tag, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)})) {
        std::printf("echo put failed at %d\n", n);
        return 1;
      }
    }
    for (int i = 0; i < burst; ++i) {
      int n = done + i;
      // The n-th packet to arrive has to be the n-th reply. A lost, swapped or foreign packet
      // therefore ends the exercise as a mismatch, or as a time-out if nothing comes for 3
      // seconds.
      vPacketPtr reply(vLink_AwaitFirst(id, IsAnything, nullptr, 3000));
      if (!reply) {
        std::printf("echo timed out at %d\n", n);
        return 1;
      }
      slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
      if (reply->length != 4 || reply->data[0] != 23 || reply->data[1] != tag ||
          reply->data[2] != static_cast<uint8_t>(n >> 8) || reply->data[3] != static_cast<uint8_t>(n)) {
        std::printf("echo mismatch at %d: tag %u number %u\n", n, reply->data[1],
                    (reply->data[2] << 8) | reply->data[3]);
        return 1;
      }
    }
    done += burst;
  }
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("echo ok %d\n", count);
  std::printf("echo took %.1f ms\n", took);
  std::printf("echo slowest %.1f ms\n", slowest);
  return 0;
}

// The packets of a UEI bytes set of the system entity's name (option 32).
std::vector<std::vector<uint8_t>> NameSet(size_t length) {
  std::vector<std::vector<uint8_t>> packets;
  size_t offset = 0;
  uint8_t sequence = 0;
  bool more = false;
  // The body runs before the test, so a length of 0 still gives one packet, with no text and a
  // closing byte of 0.
  do {
    // At most 24 bytes of text go into a packet; with three leading bytes and the closing one it
    // reaches 28.
    size_t chunk = std::min<size_t>(length - offset, 24);
    more = offset + chunk < length;
    std::vector<uint8_t> data{3, 0x80 | 32, 0x20};
    // The alphabet runs on across packet borders instead of restarting: the second packet begins
    // at offset 24, with 'y'. Pieces joined in the wrong order thus give a visibly different name.
    for (size_t i = 0; i < chunk; ++i) data.push_back(static_cast<uint8_t>('a' + (offset + i) % 26));
    // The top bit says that more packets follow and the low seven bits number them. A 72-byte name
    // closes its three packets with 0x80, 0x81 and 0x02.
    data.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | (sequence & 0x7F)));
    packets.push_back(data);
    offset += chunk;
    ++sequence;
  } while (more);
  return packets;
}

// The acknowledgement repeats the option with both top bits set, where the request had only the
// upper one. The minimum length of 3 is what lets SetName look at the third byte.
bool IsNameAck(const vPacket* packet, void*) {
  return packet->length >= 3 && packet->data[0] == 3 && packet->data[1] == (0xC0 | 32);
}

// Queues the whole set without pausing between packets, then waits for a single acknowledgement
// that stands for all of them.
int SetName(uint32_t id, size_t length) {
  for (const auto& packet : NameSet(length)) {
    if (!Put(id, packet)) {
      std::printf("set put failed\n");
      return 1;
    }
  }
  vPacketPtr ack(vLink_AwaitFirst(id, IsNameAck, nullptr, 3000));
  if (!ack) {
    std::printf("set timed out\n");
    return 1;
  }
  // The top bit of the third byte marks a refusal, and the byte after it is printed as the error
  // code.
  if (ack->data[2] & 0x80) {
    std::printf("set refused %u\n", ack->data[3]);
    return 1;
  }
  std::printf("name ok\n");
  return 0;
}

// Serves both --stream and --listen, which differ only in the request sent first. The total covers
// every packet received, including any acknowledgement of that request, while the second number
// covers streamed ones alone. The result is 0 even if nothing arrived, so a caller has to judge by
// the printed counts.
int Count(uint32_t id, int milliseconds, bool streaming) {
  if (streaming) {
    // cmdSTREAM set of option 1 with the key of the system entity's option 22, index 0.
    uint32_t key = (static_cast<uint32_t>(gModule) << 24) | (3u << 16) | (22u << 8);
    // The key goes out high byte first. For module 6 it is 0x06031600, sent as 06 03 16 00.
    if (!Put(id, {93, 0x81, 0x20, static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                  static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)})) {
      std::printf("stream put failed\n");
      return 1;
    }
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  int packets = 0;
  int streamed = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Short waits let the loop look at the deadline often; it can overrun by about one wait, 50
    // ms.
    vPacketPtr packet(vLink_AwaitPacket(id, 50));
    if (!packet) continue;
    ++packets;
    if (vUEI_isStreamPacket(packet.get())) ++streamed;
  }
  std::printf("received %d streamed %d\n", packets, streamed);
  return 0;
}

int PartialSet(uint32_t id) {
  // 72 bytes make three packets, and the first has its "more" bit set, so the receiver is left
  // expecting the other two.
  auto packets = NameSet(72);
  if (!Put(id, packets[0])) return 1;
  // Give the link's writer time to send it, then vanish without a word.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("gone\n");
  std::fflush(stdout);
  // Leaves without returning to main, so vLink_Destroy is not called and no destructors run. It
  // does not flush stdio either, which is why the line above must.
  _exit(0);
}

const char* StatusName(uint32_t status) {
  switch (status) {
    case kLinkStatusStopped: return "stopped";
    case kLinkStatusStarting: return "starting";
    case kLinkStatusRunning: return "running";
    case kLinkStatusStopping: return "stopping";
    case kLinkStatusSyncing: return "syncing";
    case kLinkStatusIOError: return "io-error";
    case kLinkStatusPacketError: return "packet-error";
    default: return "invalid";
  }
}

// Carries the expected module through the filter's void pointer. Run keeps it on its stack for as
// long as its waits can use it.
struct SerialQuery {
  uint8_t module;
};

// The mask drops the top two bits of the option byte, so a reply matches whatever those bits say.
// Four bytes are required because Run reads data[3], either the first serial byte or an error
// code.
bool IsSerialReply(const vPacket* packet, void* reference) {
  auto* query = static_cast<SerialQuery*>(reference);
  return packet->address == query->module && packet->length >= 4 && packet->data[0] == 3 &&
         (packet->data[1] & 0x3F) == 9;
}

// What the link and the module do over time, one line per change, so that a test can follow a
// module that goes away and comes back.
int Run(uint32_t id, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto end = start + std::chrono::milliseconds(milliseconds);
  // The monotonic clock every process of the host shares, so that a test can set these lines
  // beside what another process said.
  auto elapsed = [] {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  };
  std::string last;
  // Prints a line only when it differs from the previous outcome, so a steady run of equal answers
  // takes one line. Times are part of some outcomes, so "refused in 3 ms" and "refused in 4 ms"
  // count as different.
  auto say = [&](const std::string& line) {
    if (line == last) return;
    last = line;
    std::printf("%s at %ld\n", line.c_str(), elapsed());
    std::fflush(stdout);
  };
  std::printf("running at %ld\n", elapsed());
  // A start value with all bits set makes the first pass report the link's state.
  uint32_t lastStatus = 0xFFFFFFFF;
  int answered = 0, failed = 0;
  SerialQuery query{gModule};
  while (Clock::now() < end) {
    // Kept for the whole pass: the verdict on an early end and the pause at the bottom use the
    // state from before the request, even if it changed during the wait.
    uint32_t status = vLink_GetStatus(id);
    if (status != lastStatus) {
      lastStatus = status;
      // Forgetting the last outcome makes the next one print again after a state change, even if
      // its text is the same.
      last.clear();
      std::printf("link %s at %ld\n", StatusName(status), elapsed());
      std::fflush(stdout);
    }
    // A fault ends the run early. The totals are still printed, and status 3 sets this apart from
    // a failed exercise (1) and bad usage (2).
    if (vErr fault = vLink_GetFault(id); fault != vErrNone) {
      std::printf("fault %s at %ld\n", vError_GetErrorText(fault), elapsed());
      std::printf("answered %d failed %d\n", answered, failed);
      return 3;
    }
    auto asked = Clock::now();
    // Clears serial replies left over from a request that timed out, so that they are not taken
    // for the answer to this one. It has to come before the send, or it could discard the new
    // reply.
    vLink_DrainPackets(id, IsSerialReply, &query);
    bool put = Put(id, {3, 0x40 | 9, 0x20});
    // When the send fails there is no wait, so the elapsed time is near zero and the outcome reads
    // as "refused".
    vPacketPtr reply(put ? vLink_AwaitFirst(id, IsSerialReply, &query, 1000) : nullptr);
    long took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
    char line[96];
    // The link may have left the running state during the wait (which then ends at once): said
    // before the outcome, so that a change that was over by the next look is seen too.
    if (uint32_t after = vLink_GetStatus(id); after != lastStatus) {
      lastStatus = after;
      last.clear();
      std::printf("link %s at %ld\n", StatusName(after), elapsed());
      std::fflush(stdout);
    }
    // A good reply has the error bit clear and exactly 7 bytes: three leading ones and a four-byte
    // serial, high byte first. Bytes 12 34 AB CD print as "answered 1234ABCD". Other matching
    // replies count as failed.
    if (reply && (reply->data[2] & 0x80) == 0 && reply->length == 7) {
      ++answered;
      uint32_t serial = (static_cast<uint32_t>(reply->data[3]) << 24) | (reply->data[4] << 16) | (reply->data[5] << 8) |
                        reply->data[6];
      std::snprintf(line, sizeof line, "answered %08X", serial);
    } else if (reply) {
      ++failed;
      std::snprintf(line, sizeof line, "error %s in %ld ms", vError_GetErrorText(static_cast<vErr>(reply->data[3])), took);
    } else {
      ++failed;
      // A wait that ended well before its time-out was ended by the link: the request failed at once.
      const bool early = status != kLinkStatusRunning || took < 900;
      // On a running link, 40 ms without a reply gives "refused in 40 ms" and 1000 ms gives "no
      // answer". The second format has no conversion, so the extra argument is simply ignored.
      std::snprintf(line, sizeof line, early ? "refused in %ld ms" : "no answer", took);
    }
    say(line);
    // While the link is out of service, ask again soon, as a busy program would.
    std::this_thread::sleep_for(std::chrono::milliseconds(status == kLinkStatusRunning ? 20 : 5));
  }
  std::printf("answered %d failed %d\n", answered, failed);
  return 0;
}

// Checks the first byte alone. RoundTrips has one request outstanding at a time and measures time,
// not content.
bool IsEchoReply(const vPacket* packet, void*) {
  return packet->length >= 1 && packet->data[0] == 23;
}

// Round trips one at a time, as a program that waits for each answer makes them.
int RoundTrips(uint32_t id, int count) {
  std::vector<double> took;
  took.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!Put(id, {23, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)})) return 1;
    vPacketPtr reply(vLink_AwaitFirst(id, IsEchoReply, nullptr, 3000));
    if (!reply) {
      std::printf("rtt timed out at %d\n", i);
      return 1;
    }
    took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(took.begin(), took.end());
  // The middle of the sorted times, so a few slow trips barely move it. With an even count it is
  // the upper of the two middle values: index 2 of 4.
  std::printf("rtt median %.1f us\n", took[took.size() / 2]);
  return 0;
}

int Absent(uint32_t id, int count) {
  for (int i = 0; i < count; ++i) {
    // Built here rather than through Put, which would address gModule.
    vPacketPtr packet(vPacket_CreateWithData(0x40, 3, std::vector<uint8_t>{3, 0x40 | 9, 0x20}.data()));
    if (!packet || vLink_PutPacket(id, packet.get()) != vErrNone) {
      std::printf("put failed at %d\n", i);
      return 1;
    }
  }
  std::printf("sent %d\n", count);
  std::fflush(stdout);
  int answers = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Listens for the full 3 seconds even once enough answers have come, so surplus ones show in the
  // count too. Answers are recognised by address alone; their content is not examined.
  while (std::chrono::steady_clock::now() < end) {
    vPacketPtr packet(vLink_AwaitPacket(id, 100));
    if (packet && packet->address == 0x40) ++answers;
  }
  std::printf("answers %d\n", answers);
  return 0;
}

// Success means that the link took the command; nothing here confirms that the module restarted.
int Reboot(uint32_t id) {
  if (!Put(id, {95, 6})) return 1;
  // The writer sends it; the module goes away without a reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("reboot sent\n");
  return 0;
}

int EchoTimeout(uint32_t id) {
  if (!Put(id, {23, 0xEE, 0, 0})) return 1;
  vPacketPtr reply(vLink_AwaitFirst(id, IsAnything, nullptr, 3000));
  std::printf(reply ? "answered\n" : "timed out\n");
  // Silence is the expected result, so a reply of any kind gives the failing status.
  return reply ? 1 : 0;
}

// Ends the program with status 2. Callers rely on it not returning: the argument parser steps past
// the end of argv otherwise.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "share-client: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Both addresses are kept in network byte order, the form inet_pton also delivers.
  uint32_t address = htonl(INADDR_LOOPBACK);
  uint32_t interfaceAddress = htonl(INADDR_LOOPBACK);
  linkSpec given{};
  bool haveSpec = false;
  long long startAt = 0;
  long port = 0;
  uint32_t serial = 0;
  std::string exercise;
  long amount = 0;
  uint8_t tag = 1;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Takes the next argument and moves the loop's own index past it, so the value is not read as
    // an option afterwards.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail("missing value for " + option);
      return argv[++i];
    };
    if (option == "--port") {
      port = std::strtol(value(), nullptr, 10);
    } else if (option == "--serial") {
      serial = static_cast<uint32_t>(std::strtoul(value(), nullptr, 16));
    } else if (option == "--address") {
      in_addr parsed{};
      if (inet_pton(AF_INET, value(), &parsed) != 1) Fail("bad address");
      address = parsed.s_addr;
    } else if (option == "--module") {
      gModule = static_cast<uint8_t>(std::strtol(value(), nullptr, 10));
    } else if (option == "--tag") {
      tag = static_cast<uint8_t>(std::strtol(value(), nullptr, 10));
    } else if (option == "--interface") {
      in_addr parsed{};
      if (inet_pton(AF_INET, value(), &parsed) != 1) Fail("bad address");
      interfaceAddress = parsed.s_addr;
    } else if (option == "--keys") {
      vShare_SetKeyDirectory(value());
    } else if (option == "--start-at") {
      startAt = std::strtoll(value(), nullptr, 10);
    } else if (option == "--spec") {
      std::string hex = value();
      // Checked before decoding, so that each byte of the structure gets its own pair of digits: a
      // text starting 0A1F fills the first two bytes with 0x0A and 0x1F.
      if (hex.size() != 2 * sizeof(linkSpec)) Fail("a specifier is 256 hexadecimal digits");
      auto* bytes = reinterpret_cast<uint8_t*>(&given);
      for (size_t at = 0; at < sizeof(linkSpec); ++at) {
        bytes[at] = static_cast<uint8_t>(std::stoul(hex.substr(2 * at, 2), nullptr, 16));
      }
      haveSpec = true;
    } else if (option == "--echo" || option == "--set-name" || option == "--stream" || option == "--listen" ||
               option == "--run" || option == "--absent" || option == "--rtt") {
      // A later exercise option replaces an earlier one. The amount is a count, a length or
      // milliseconds, depending on the exercise.
      exercise = option;
      amount = std::strtol(value(), nullptr, 10);
    } else if (option == "--partial-set" || option == "--echo-timeout" || option == "--reboot") {
      exercise = option;
    } else if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      Fail("unknown option " + option);
    }
  }
  uint32_t id = 0;
  // A specifier takes precedence over a serial number, and a serial number over address and port.
  if (haveSpec) {
    if (exercise.empty()) Fail("an exercise is needed");
    vErr why = vErrNone;
    id = vLink_CreateClientFor(&given, 0, true, &why);
    if (id == 0) {
      std::printf("refused %s\n", vError_GetErrorText(why));
      return 1;
    }
  } else if (serial != 0) {
    if (exercise.empty()) Fail("an exercise is needed");
    // Discovery ports are fixed and shared by everyone on the host: a run that collides with
    // another prober's gets no answer, so ask a few times.
    linkSpec* found = nullptr;
    for (int attempt = 0; attempt < 4 && found == nullptr; ++attempt) {
      found = vDiscovery_FindModule(VETHER, serial, interfaceAddress);
    }
    if (found == nullptr) {
      std::printf("not found\n");
      return 1;
    }
    port = found->tcpip.ipPort;
    std::printf("found type %u model %u module %u port %ld access %s\n", found->type, found->model, found->module,
                port, vLinkSpec_ShareAccessName(vLinkSpec_ShareAccess(found)));
    std::fflush(stdout);
    vErr why = vErrNone;
    id = vLink_CreateClientFor(found, 0, true, &why);
    // The specifier is released before the result is looked at, so both outcomes free it; its
    // fields must not be used below this point.
    vLinkSpec_Destroy(&found);
    if (id == 0) {
      std::printf("refused %s\n", vError_GetErrorText(why));
      return 1;
    }
  } else {
    // The range is tested before the cast to 16 bits, which would otherwise turn 70000 into 4464.
    if (port <= 0 || port > 65535 || exercise.empty()) Fail("a port and an exercise are needed");
    id = vLink_CreateClient(address, static_cast<uint16_t>(port), 0);
  }
  if (id == 0) {
    std::printf("no client link\n");
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  if (startAt > 0) {
    // Reads T on the same clock as Run's "at T" lines. The link is already open by now, so
    // connecting does not delay the common start; a T in the past starts at once.
    auto at = std::chrono::steady_clock::time_point(std::chrono::milliseconds(startAt));
    std::this_thread::sleep_until(at);
  }
  // The parser admits only the names compared below, so one of them matches and replaces this
  // value.
  int status = 1;
  if (exercise == "--echo") status = Echo(id, static_cast<int>(amount), tag);
  if (exercise == "--set-name") status = SetName(id, static_cast<size_t>(amount));
  if (exercise == "--stream") status = Count(id, static_cast<int>(amount), true);
  if (exercise == "--listen") status = Count(id, static_cast<int>(amount), false);
  if (exercise == "--partial-set") status = PartialSet(id);
  if (exercise == "--echo-timeout") status = EchoTimeout(id);
  if (exercise == "--run") status = Run(id, static_cast<int>(amount));
  if (exercise == "--reboot") status = Reboot(id);
  if (exercise == "--absent") status = Absent(id, static_cast<int>(amount));
  if (exercise == "--rtt") status = RoundTrips(id, static_cast<int>(amount));
  std::fflush(stdout);
  vLink_Destroy(&id);
  return status;
}
