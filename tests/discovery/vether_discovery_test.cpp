// Discovery of link-sharing servers. Every case that sends multicast or beacons runs inside a
// private network namespace (scripts/module-network.sh): the outer cases re-run this binary there
// and the inner suites (*Inside) skip themselves anywhere else. Stand-ins for servers are built
// from the server-side pieces and run on threads of the inner process, or, for beacons, in the
// nested namespace at the other end of the veth pair.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/share/vether_discovery_internal.h"
#include "common/vdiscovery.h"
#include "common/vmulticast.h"
#include "common/zbeacon_interface.h"
#include "support/process.h"

using namespace testing_support;
using namespace ShareDiscovery;

namespace {

// RunInside sets this to 1 for the re-run binary. Inside() looks just at whether the variable
// exists, so an empty value counts as being inside too.
const char* kInsideVariable = "TESSELLAR_SHARE_DISCOVERY_TEST";
// The serving test and the finding test run in separate processes of the same binary. Sharing
// these two constants is how the client knows which serial number and port the far end will
// publish.
const uint32_t kBeaconPeerSerial = 0x5EE0BEAC;
const uint32_t kBeaconPeerPort = 7100;

uint32_t Address(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

bool Inside() { return getenv(kInsideVariable) != nullptr; }

// Starting from a zeroed specifier gives the fields not set here a fixed value. That matters
// because several tests compare a received reply with the sent specifier over its whole size.
linkSpec Spec(linkType type, uint32_t serialNumber, const char* address, uint32_t port) {
  linkSpec spec{};
  spec.type = type;
  spec.serialNumber = serialNumber;
  spec.model = 0x13;
  spec.module = 6;
  spec.tcpip.ipAddress = Address(address);
  spec.tcpip.ipPort = port;
  return spec;
}

// Passed to Collect through the enumeration's untyped reference pointer. The specifiers stay in
// the order they were reported, which the tests use to check the order of probing.
struct Found {
  std::vector<linkSpec> specs;
  bool stopAfterFirst = false;
};

// The reference must point at a Found. Returning false asks the enumeration to stop, so with
// stopAfterFirst the first specifier is still stored and counted, but no later offset is probed.
bool Collect(const linkSpec* spec, bool* success, void* reference) {
  auto* found = static_cast<Found*>(reference);
  found->specs.push_back(*spec);
  *success = true;
  return !found->stopAfterFirst;
}

// The failure it records is not fatal and it returns true, so the enumeration runs on to its end
// and the caller's checks on the counts still say something.
bool NeverCalled(const linkSpec*, bool*, void*) {
  ADD_FAILURE() << "callback called";
  return true;
}

// A server's multicast side on a thread: answers each request at its offset with `spec`.
class ServerStandIn {
 public:
  // The thread starts in the body, when the stop flag and the counter are already initialised. If
  // the offset cannot be claimed there is no thread and ready() is false, so a test must check
  // ready() before it relies on answers.
  ServerStandIn(uint32_t offset, const linkSpec& spec)
      : responder_(vDiscoveryResponder_CreateAt(offset)), spec_(spec) {
    if (responder_) thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the thread uses the responder until it has been joined, so the responder
  // can go only afterwards. The join waits for at most about one 50 ms turn of Serve.
  ~ServerStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    vDiscoveryResponder_Destroy(&responder_);
  }
  bool ready() const { return responder_ != nullptr; }
  int answered() const { return answered_; }
  // The client may have its reply before this thread counts it: wait for the count, bounded.
  int AnsweredSoon(int expected) const {
    // On time-out the count reached so far is returned, so the caller's comparison fails and shows
    // the real number. A count already above the expected one is returned at once and fails the
    // comparison too.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answered_ < expected && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return answered_;
  }

 private:
  void Serve() {
    // The short wait is what lets the loop notice stop_, since nothing else wakes the thread. Only
    // a result of 1, a reply sent, is counted; time-outs and ignored datagrams give 0.
    while (!stop_)
      if (vDiscoveryResponder_ServeOnce(responder_, &spec_, 50) == 1) ++answered_;
  }
  vDiscoveryResponder* responder_;
  linkSpec spec_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A peer at one offset that answers anything with the bytes it was given.
class RawReplier {
 public:
  // It plays a server by hand: the receiver holds the request port, so a probing client finds it
  // taken, and the sender uses the matching reply port. With offset 2 it listens on 9852 and
  // answers on 9952.
  RawReplier(uint32_t offset, std::vector<uint8_t> reply) : reply_(std::move(reply)) {
    const uint32_t group = Address(vDISCOVERY_SHARE_GROUP);
    receiver_ = vMulticast_Create(0, group, static_cast<uint16_t>(vDISCOVERY_SHARE_REQUEST_PORT + offset), 0);
    sender_ = vMulticast_Create(0, group, static_cast<uint16_t>(vDISCOVERY_SHARE_REPLY_PORT + offset), 1);
    if (receiver_ && sender_) thread_ = std::thread([this] { Serve(); });
  }
  // The thread uses both endpoints, so it is joined before they are destroyed. If one endpoint was
  // never created its pointer is null, which vMulticast_Destroy answers with an error code.
  ~RawReplier() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    vMulticast_Destroy(&sender_);
    vMulticast_Destroy(&receiver_);
  }
  bool ready() const { return receiver_ && sender_; }

 private:
  // The request's bytes are not looked at; any datagram that is not empty triggers the reply. An
  // empty reply_ still goes out as a datagram of length 0, which one of the tests needs.
  void Serve() {
    uint8_t request[16];
    while (!stop_)
      if (vMulticast_ReceiveWithin(receiver_, request, sizeof request, 50) > 0)
        vMulticast_Send(sender_, reply_.data(), static_cast<uint32_t>(reply_.size()));
  }
  std::vector<uint8_t> reply_;
  vMulticast* receiver_ = nullptr;
  vMulticast* sender_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Watches the loop-back interface for datagrams to the discovery group (each shows there once).
class GroupCapture {
 public:
  struct Datagram {
    uint16_t port;
    size_t length;
  };
  // The capture has to exist before the traffic it should see, since the kernel queues packets for
  // it only from then on. SOCK_DGRAM removes the link-layer header, so what is read starts at the
  // IP header.
  GroupCapture() {
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    // Asking for IP alone delivers a packet when it is received. ETH_P_ALL would show the outgoing
    // pass as well, and each loop-back datagram would then be counted twice.
    local.sll_protocol = htons(ETH_P_IP);
    local.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~GroupCapture() {
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  // Empties the queue of the non-blocking socket: recv fails once nothing is left, and that ends
  // the loop. Call it after the exchange is over; a second call returns only what has arrived
  // since the first.
  std::vector<Datagram> Take() {
    std::vector<Datagram> seen;
    alignas(8) uint8_t packet[2048];
    for (;;) {
      const ssize_t length = recv(fd_, packet, sizeof packet, 0);
      if (length < 0) break;
      if (length < static_cast<ssize_t>(sizeof(iphdr))) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(packet);
      // The header length field counts 32-bit words, so a header without options has 5, or 20
      // bytes. The UDP header is read at that distance, and only after the length check shows that
      // it lies within the packet.
      const size_t header = ip->ihl * 4u;
      if (ip->protocol != IPPROTO_UDP || ip->daddr != Address(vDISCOVERY_SHARE_GROUP) ||
          static_cast<size_t>(length) < header + sizeof(udphdr))
        continue;
      const auto* udp = reinterpret_cast<const udphdr*>(packet + header);
      // The UDP length includes its own 8-byte header. A request is seen with length 12 and
      // recorded as 4, a reply with 136 and recorded as 128.
      seen.push_back({ntohs(udp->dest), ntohs(udp->len) - sizeof(udphdr)});
    }
    return seen;
  }

 private:
  int fd_ = -1;
};

// Re-runs this binary in a private network namespace with the given inner suites. `peer`, when
// given, is a gtest filter run as the module at the far end of the veth pair.
void RunInside(const std::string& filter, const std::string& peer = "") {
  // readlink writes no terminator. The zeroed array, read into for one byte less than its size,
  // makes sure that the path ends in one.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ProcessOptions options;
  // The second setting must be the same text that the peer suite prints once its responder is up.
  // Change one and the other has to follow.
  options.env = {std::string(kInsideVariable) + "=1", "MODULE_NETWORK_READY=peer ready"};
  options.timeout = std::chrono::seconds(180);
  std::vector<std::string> args;
  // The peer's command is a single string after --module, while the client's command follows the
  // double dash as separate arguments. Without a peer the script gets only the second part.
  if (!peer.empty()) args = {"--module", std::string("exec ") + self + " --gtest_filter=" + peer};
  args.insert(args.end(), {"--", self, "--gtest_filter=" + filter});
  ProcessResult result =
      RunProcess(std::string(UPDATER_SOURCE_DIR) + "/scripts/module-network.sh", args, options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ]"), std::string::npos) << result.out;
  // A skipped gtest case still leaves the exit status at 0. If the inside variable got lost on the
  // way, every inner case would skip itself and the run would look like a success without this
  // check.
  EXPECT_EQ(result.out.find("SKIPPED"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("FAILED"), std::string::npos) << result.out;
}

// The signal handler of the peer writes this and the serving loop reads it. volatile sig_atomic_t
// is the type that the language allows a handler to store to.
volatile sig_atomic_t gPeerStop = 0;

}  // namespace

TEST(ShareDiscovery, ConvertIPv4Interface) {
  char buffer[32];
  EXPECT_EQ(vDiscovery_ConvertIPv4Interface(Address("198.51.100.17"), buffer, 16), 13u);
  EXPECT_STREQ(buffer, "198.51.100.17");
  EXPECT_EQ(vDiscovery_ConvertIPv4Interface(Address("255.255.255.255"), buffer, 16), 15u);
  EXPECT_EQ(vDiscovery_ConvertIPv4Interface(Address("127.0.0.1"), buffer, 15), 0u);
  EXPECT_EQ(vDiscovery_ConvertIPv4Interface(Address("127.0.0.1"), nullptr, 16), 0u);
  uint32_t addresses[4];
  EXPECT_EQ(vDiscovery_GetIPv4Interfaces(nullptr, 4), 0u);
  EXPECT_EQ(vDiscovery_GetIPv4Interfaces(addresses, 0), 0u);
}

TEST(ShareDiscovery, EnumerationWithoutACallbackFindsNothing) {
  EXPECT_EQ(vDiscovery_Enumerate_vEtherModules(nullptr, nullptr, Address("127.0.0.1")), 0);
  EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, nullptr, nullptr, Address("127.0.0.1")), 0);
}

TEST(BeaconInterface, ValidTexts) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},          {"*", true},          {"10.0.0.5", true}, {"198.51.100.1", true},
      {"eth0", false},     {"10.0.0", false},    {"256.1.1.1", false}, {"**", false},
      {" 10.0.0.5", false}, {"10.0.0.5/24", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_isValidBeaconConfig(c.text), c.valid) << '"' << c.text << '"';
    // Derives the second expectation from the first: the empty text and the asterisk are valid
    // settings but not addresses, and they are exactly the valid texts shorter than two
    // characters.
    EXPECT_EQ(_isValidIpAddress(c.text), c.valid && strlen(c.text) > 1) << '"' << c.text << '"';
  }
  EXPECT_FALSE(_isValidBeaconConfig(nullptr));
  EXPECT_FALSE(_isValidIpAddress(nullptr));
}

// Another thread that takes the beacon interface lock and lets go at once. Whoever holds the
// lock must release it before the probe ends.
class LockProbe {
 public:
  // The lock is tried from another thread because the test's own thread may be holding it. Forcing
  // launch::async starts that thread at once; a deferred task would never become ready in
  // wait_for.
  LockProbe()
      : taken_(std::async(std::launch::async, [] {
          const std::string seen = zBeaconInterface_getAndLock();
          zBeaconInterface_unlock();
          return seen;
        })) {}
  // Waiting does not consume the result, so this may be called again after a false. Seen() takes
  // the result out of the future and can be called only once.
  bool TookWithin(std::chrono::milliseconds wait) {
    return taken_.wait_for(wait) == std::future_status::ready;
  }
  std::string Seen() { return taken_.get(); }

 private:
  std::future<std::string> taken_;
};

// Call this only when the calling thread does not hold the lock. The temporary probe waits for its
// thread when it is destroyed, so by the time this returns the probe has taken the lock and let it
// go.
bool LockIsFree() { return LockProbe().TookWithin(std::chrono::seconds(10)); }

TEST(BeaconInterface, LockSetAndRestore) {
  // A result of 0 means the text was refused and the lock is not held, so there is nothing to
  // unlock. After a 1 the caller holds the lock and must release it, as the cases below do.
  EXPECT_EQ(zBeaconInterface_setAndLock("eth0"), 0);
  EXPECT_EQ(zBeaconInterface_backupSetAndLock("eth0"), 0);
  EXPECT_TRUE(LockIsFree());

  ASSERT_EQ(zBeaconInterface_setAndLock("*"), 1);
  EXPECT_STREQ(zBeaconInterface_get(), "*");
  {
    LockProbe probe;
    // The probe must still be waiting here, which shows that the set call kept the lock. The same
    // probe then gets through after the unlock and reads the new setting.
    EXPECT_FALSE(probe.TookWithin(std::chrono::milliseconds(200)));
    zBeaconInterface_unlock();
    ASSERT_TRUE(probe.TookWithin(std::chrono::seconds(10)));
    EXPECT_EQ(probe.Seen(), "*");
  }

  // The interface in force before a backup-and-set comes back with the restore.
  ASSERT_EQ(zBeaconInterface_backupSetAndLock("198.51.100.1"), 1);
  EXPECT_STREQ(zBeaconInterface_get(), "198.51.100.1");
  EXPECT_STREQ(zBeaconInterface_getBackup(), "*");
  {
    LockProbe probe;
    EXPECT_FALSE(probe.TookWithin(std::chrono::milliseconds(200)));
    zBeaconInterface_restoreAndUnlock();
    ASSERT_TRUE(probe.TookWithin(std::chrono::seconds(10)));
    EXPECT_EQ(probe.Seen(), "*");
  }
  EXPECT_STREQ(zBeaconInterface_get(), "*");
  EXPECT_STREQ(zBeaconInterface_getBackupAndLock(), "*");
  zBeaconInterface_unlock();
  EXPECT_TRUE(LockIsFree());

  // The setting is shared by the whole process, so the test ends by putting the empty text in
  // place of the asterisk for whatever runs after it.
  ASSERT_EQ(zBeaconInterface_setAndLock(""), 1);
  zBeaconInterface_unlock();
  EXPECT_STREQ(zBeaconInterface_get(), "");
}

TEST(ShareDiscovery, MulticastRunsInsideAPrivateNamespace) {
  if (Inside()) GTEST_SKIP() << "this is the outer test";
  RunInside("ShareMulticastInside.*");
}

TEST(ShareDiscovery, BeaconsRunBetweenTwoNamespaces) {
  if (Inside()) GTEST_SKIP() << "this is the outer test";
  // The first filter is the client, run in the namespace of the script's command. The second is
  // the server, which runs as the module at the other end of the pair.
  RunInside("ShareBeaconInside.*", "ShareBeaconPeerInside.*");
}

TEST(ShareMulticastInside, EndpointsAndTheirErrors) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  const uint32_t group = Address(vDISCOVERY_SHARE_GROUP);
  vMulticast* receiver = vMulticast_Create(Address("127.0.0.1"), group, 9870, 0);
  vMulticast* sender = vMulticast_Create(0, group, 9870, 1);
  ASSERT_NE(receiver, nullptr);
  ASSERT_NE(sender, nullptr);
  // The port is taken: a second receiver cannot have it, which is what probing relies on.
  EXPECT_EQ(vMulticast_Create(0, group, 9870, 0), nullptr);
  // Not a multicast group: joining fails.
  EXPECT_EQ(vMulticast_Create(0, Address("10.0.0.5"), 9871, 0), nullptr);

  EXPECT_EQ(vMulticast_Send(sender, "hello", 5), 5);
  char buffer[16] = {};
  EXPECT_EQ(vMulticast_Receive(receiver, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  // A longer datagram is cut to the buffer.
  EXPECT_EQ(vMulticast_Send(sender, "0123456789", 10), 10);
  // The six bytes that did not fit are dropped with their datagram and not kept for the next call,
  // which is why the receive that follows times out with -1.
  EXPECT_EQ(vMulticast_Receive(receiver, buffer, 4), 4);
  EXPECT_EQ(vMulticast_ReceiveWithin(receiver, buffer, sizeof buffer, 10), -1);  // time-out

  // The codes tell the errors apart: -2 for a missing endpoint, -3 for one made for the other
  // direction. Destroying also sets the caller's pointer to null, so a second destroy gives -2.
  EXPECT_EQ(vMulticast_Send(nullptr, "x", 1), -2);
  EXPECT_EQ(vMulticast_Send(receiver, "x", 1), -3);
  EXPECT_EQ(vMulticast_Receive(nullptr, buffer, sizeof buffer), -2);
  EXPECT_EQ(vMulticast_Receive(sender, buffer, sizeof buffer), -3);
  EXPECT_EQ(vMulticast_Destroy(&sender), 0);
  EXPECT_EQ(sender, nullptr);
  EXPECT_EQ(vMulticast_Destroy(&sender), -2);
  EXPECT_EQ(vMulticast_Destroy(nullptr), -2);
  EXPECT_EQ(vMulticast_Destroy(&receiver), 0);
  // Released: the port can be had again.
  receiver = vMulticast_Create(0, group, 9870, 0);
  EXPECT_NE(receiver, nullptr);
  vMulticast_Destroy(&receiver);
}

TEST(ShareMulticastInside, NoServerMeansFiftyProbesAndNothingSent) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  GroupCapture capture;
  ASSERT_TRUE(capture.ready());
  vDiscoveryMulticastCounts counts{};
  EXPECT_EQ(_findLinkSpecs_multicast(NeverCalled, nullptr, true, &counts), 0);
  // A probe tries to take an offset's request port itself. Here it succeeds at offsets 0 to 49,
  // ports 9850 to 9899, which means that no server is there, and so no request is sent.
  EXPECT_EQ(counts.probes, 50u);
  EXPECT_EQ(counts.requests, 0u);
  EXPECT_EQ(counts.replies, 0u);
  EXPECT_TRUE(capture.Take().empty());
  for (uint32_t type : {4u, 5u, 6u, 7u})
    EXPECT_EQ(vDiscovery_EnumerateModules(type, NeverCalled, nullptr, Address("127.0.0.1")), 0);
}

TEST(ShareMulticastInside, AServerOnOffsetThreeIsAskedOn9853AndAnswersOn9953) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  const linkSpec spec = Spec(VETHER_USB, 0x40F5849A, "127.0.0.1", 40001);
  ServerStandIn server(3, spec);
  ASSERT_TRUE(server.ready());
  GroupCapture capture;
  ASSERT_TRUE(capture.ready());
  vDiscoveryMulticastCounts counts{};
  Found found;
  EXPECT_EQ(_findLinkSpecs_multicast(Collect, &found, true, &counts), 1);
  EXPECT_EQ(counts.probes, 50u);
  // The other 49 offsets were free, so only the taken one got a request. The capture confirms this
  // independently of the client's own counters: one request of 4 bytes, then one reply of 128.
  EXPECT_EQ(counts.requests, 1u);
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(memcmp(&found.specs[0], &spec, sizeof spec), 0);
  EXPECT_EQ(server.AnsweredSoon(1), 1);
  const std::vector<GroupCapture::Datagram> sent = capture.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].port, 9853);
  EXPECT_EQ(sent[0].length, 4u);
  EXPECT_EQ(sent[1].port, 9953);
  EXPECT_EQ(sent[1].length, 128u);
}

TEST(ShareMulticastInside, EveryVEtherTypeFindsTheServers) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  ServerStandIn usb(0, Spec(VETHER_USB, 0x40F5849A, "127.0.0.1", 40001));
  ServerStandIn tcp(7, Spec(VETHER_TCPIP, 0x1234ABCD, "127.0.0.1", 40002));
  ASSERT_TRUE(usb.ready() && tcp.ready());
  // The requested type does not filter the servers: each of the four values reports both, with the
  // type that each server gave for itself. The order follows the offsets, 0 before 7.
  for (uint32_t type : {4u, 5u, 6u, 7u}) {
    Found found;
    EXPECT_EQ(vDiscovery_EnumerateModules(type, Collect, &found, Address("127.0.0.1")), 2) << type;
    ASSERT_EQ(found.specs.size(), 2u);
    EXPECT_EQ(found.specs[0].serialNumber, 0x40F5849Au);
    EXPECT_EQ(found.specs[0].type, VETHER_USB);
    EXPECT_EQ(found.specs[1].serialNumber, 0x1234ABCDu);
    EXPECT_EQ(found.specs[1].tcpip.ipPort, 40002u);
  }
  // Interface 0 is local mode too.
  Found found;
  EXPECT_EQ(vDiscovery_Enumerate_vEtherModules(Collect, &found, 0), 2);

  // The specifier found belongs to the caller and is released with vLinkSpec_Destroy. A serial
  // number that no server reports gives a null pointer and nothing to release.
  linkSpec* spec = vDiscovery_FindModule(VETHER, 0x1234ABCD, Address("127.0.0.1"));
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->type, VETHER_TCPIP);
  EXPECT_EQ(spec->tcpip.ipPort, 40002u);
  vLinkSpec_Destroy(&spec);
  EXPECT_EQ(vDiscovery_FindModule(VETHER, 0x0BADF00D, Address("127.0.0.1")), nullptr);
  // Asking for VETHER_SERIAL returns the USB server at offset 0, since the lookup, like the
  // enumeration above, takes the first server whatever its type.
  spec = vDiscovery_FindFirstModule(VETHER_SERIAL, Address("127.0.0.1"));
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->serialNumber, 0x40F5849Au);
  vLinkSpec_Destroy(&spec);
}

TEST(ShareMulticastInside, RepliesOtherThanOneSpecifierAreIgnored) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  const linkSpec spec = Spec(VETHER_USB, 0x40F5849A, "127.0.0.1", 40001);
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&spec),
                             reinterpret_cast<const uint8_t*>(&spec) + sizeof spec);
  std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
  std::vector<uint8_t> longer(bytes);
  longer.push_back(0);
  // A valid specifier is 128 bytes; these replies have 127, 129 and 0. All three raise the reply
  // count, the empty one too, yet none reaches the callback.
  RawReplier first(2, shorter);
  RawReplier second(4, longer);
  RawReplier third(6, {});
  ASSERT_TRUE(first.ready() && second.ready() && third.ready());
  vDiscoveryMulticastCounts counts{};
  EXPECT_EQ(_findLinkSpecs_multicast(NeverCalled, nullptr, false, &counts), 0);
  EXPECT_EQ(counts.requests, 3u);
  EXPECT_EQ(counts.replies, 3u);
}

TEST(ShareMulticastInside, TheSameServerTwiceIsReportedOnce) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  const linkSpec spec = Spec(VETHER_USB, 0x40F5849A, "127.0.0.1", 40001);
  linkSpec otherModel = spec;  // fields outside the comparison do not make it new
  otherModel.model = 0x2C;
  linkSpec otherPort = spec;
  otherPort.tcpip.ipPort = 40002;
  linkSpec otherType = spec;
  otherType.type = VETHER_SERIAL;
  // Offsets 1, 9 and 12 are reported. The one at 5 differs from the first only in its model and is
  // dropped. The one at 49 repeats the first after others have come between, so a new reply is
  // compared with all those found, not just the last.
  ServerStandIn a(1, spec), b(5, otherModel), c(9, otherPort), d(12, otherType), e(49, spec);
  ASSERT_TRUE(a.ready() && b.ready() && c.ready() && d.ready() && e.ready());
  Found found;
  EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, Collect, &found, Address("127.0.0.1")), 3);
  ASSERT_EQ(found.specs.size(), 3u);
  // Of two equal servers the one at the lower offset is kept: this is the model from offset 1, not
  // the 0x2C from offset 5.
  EXPECT_EQ(found.specs[0].model, 0x13u);
  EXPECT_EQ(found.specs[1].tcpip.ipPort, 40002u);
  EXPECT_EQ(found.specs[2].type, VETHER_SERIAL);
}

TEST(ShareMulticastInside, LocalOnlyDropsServersElsewhere) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  ServerStandIn far(3, Spec(VETHER_TCPIP, 0x40F5849A, "10.0.0.5", 40001));
  ASSERT_TRUE(far.ready());
  EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, NeverCalled, nullptr, Address("127.0.0.1")), 0);
  // The server was asked and did answer. The local rule is applied to the address inside the
  // reply, not to whether a request is sent.
  EXPECT_EQ(far.AnsweredSoon(1), 1);
  Found found;
  EXPECT_EQ(_findLinkSpecs_multicast(Collect, &found, false, nullptr), 1);
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.specs[0].tcpip.ipAddress, Address("10.0.0.5"));
}

TEST(ShareMulticastInside, ACallbackThatStopsEndsTheProbing) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  ServerStandIn first(2, Spec(VETHER_USB, 0x40F5849A, "127.0.0.1", 40001));
  ServerStandIn second(8, Spec(VETHER_USB, 0x1234ABCD, "127.0.0.1", 40002));
  ASSERT_TRUE(first.ready() && second.ready());
  Found found;
  found.stopAfterFirst = true;
  vDiscoveryMulticastCounts counts{};
  EXPECT_EQ(_findLinkSpecs_multicast(Collect, &found, true, &counts), 1);
  EXPECT_EQ(found.specs.size(), 1u);
  // Offsets 0 and 1 are free and offset 2 answers, which makes three probes. The callback then
  // stops the search, so the server at offset 8 is never asked.
  EXPECT_EQ(counts.probes, 3u);
  EXPECT_EQ(second.answered(), 0);
}

TEST(ShareMulticastInside, ResponderClaimsAFreeOffset) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  const uint32_t group = Address(vDISCOVERY_SHARE_GROUP);
  // Holding the first two request ports makes them look like running servers. The responder, which
  // looks for a free offset from the bottom up, must then settle on 2.
  vMulticast* taken0 = vMulticast_Create(0, group, vDISCOVERY_SHARE_REQUEST_PORT, 0);
  vMulticast* taken1 = vMulticast_Create(0, group, vDISCOVERY_SHARE_REQUEST_PORT + 1, 0);
  ASSERT_TRUE(taken0 && taken1);
  vDiscoveryResponder* responder = vDiscoveryResponder_Create();
  ASSERT_NE(responder, nullptr);
  EXPECT_EQ(vDiscoveryResponder_GetOffset(responder), 2);
  // Offset 2 is held by the responder above and offset 1 by the test. Offset 50 is refused because
  // the valid range is 0 to 49.
  EXPECT_EQ(vDiscoveryResponder_CreateAt(2), nullptr);
  EXPECT_EQ(vDiscoveryResponder_CreateAt(1), nullptr);
  EXPECT_EQ(vDiscoveryResponder_CreateAt(50), nullptr);
  EXPECT_EQ(vDiscoveryResponder_GetOffset(nullptr), -1);
  EXPECT_EQ(vDiscoveryResponder_ServeOnce(nullptr, nullptr, 0), -1);
  EXPECT_EQ(vDiscoveryResponder_Destroy(&responder), 0);
  EXPECT_EQ(responder, nullptr);
  EXPECT_EQ(vDiscoveryResponder_Destroy(&responder), -2);
  vMulticast_Destroy(&taken0);
  vMulticast_Destroy(&taken1);
}

// The server side answers exactly the 4-byte request, and only once it knows its specifier.
TEST(ShareMulticastInside, ResponderAnswersOnlyTheRequest) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  const uint32_t group = Address(vDISCOVERY_SHARE_GROUP);
  vDiscoveryResponder* responder = vDiscoveryResponder_CreateAt(5);
  vMulticast* asker = vMulticast_Create(0, group, vDISCOVERY_SHARE_REQUEST_PORT + 5, 1);
  vMulticast* listener = vMulticast_Create(0, group, vDISCOVERY_SHARE_REPLY_PORT + 5, 0);
  ASSERT_TRUE(responder && asker && listener);
  const linkSpec spec = Spec(VETHER_SERIAL, 0x40F5849A, "127.0.0.1", 40001);
  // The fifth byte is used only by the case with the longer datagram. The length in the table cuts
  // this one array into the valid request, one byte too many and one too few.
  const uint8_t request[] = {0xBA, 0xDC, 0xCD, 0xAB, 0x00};
  const uint8_t wrong[] = {0xAB, 0xCD, 0xDC, 0xBA};
  const struct {
    const char* what;
    const uint8_t* bytes;
    uint32_t length;
    const linkSpec* spec;
    int32_t result;
  } cases[] = {
      {"the request", request, 4, &spec, 1},
      {"the other byte order", wrong, 4, &spec, 0},
      {"a longer datagram", request, 5, &spec, 0},
      {"a shorter datagram", request, 3, &spec, 0},
      {"no specifier yet", request, 4, nullptr, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(vMulticast_Send(asker, c.bytes, c.length), static_cast<int32_t>(c.length));
    EXPECT_EQ(vDiscoveryResponder_ServeOnce(responder, c.spec, 2000), c.result) << c.what;
    uint8_t reply[256];
    // Where a reply is due the wait is long, so that a slow machine does not fail the test. Where
    // silence is expected it is short, because that wait always runs to its end.
    const int32_t length = vMulticast_ReceiveWithin(listener, reply, sizeof reply, c.result ? 2000 : 50);
    EXPECT_EQ(length, c.result ? 128 : -1) << c.what;
    if (c.result) {
      EXPECT_EQ(memcmp(reply, &spec, sizeof spec), 0);
    }
  }
  // Nothing came: the wait ends at its bound.
  EXPECT_EQ(vDiscoveryResponder_ServeOnce(responder, &spec, 20), 0);
  vMulticast_Destroy(&listener);
  vMulticast_Destroy(&asker);
  vDiscoveryResponder_Destroy(&responder);
}

// The local bound address of a UDP port, as the kernel's socket table has it (hexadecimal, as
// stored); empty when nothing holds the port.
std::string UdpBoundAddress(uint16_t port) {
  FILE* table = fopen("/proc/net/udp", "r");
  if (table == nullptr) return "";
  char line[512];
  std::string found;
  while (fgets(line, sizeof line, table) != nullptr) {
    char local[16] = {};
    unsigned localPort = 0;
    // The slot number is skipped, then the local address and port are read as hexadecimal. The
    // table's heading line does not match the pattern, so it drops out by itself.
    if (sscanf(line, " %*d: %8[0-9A-F]:%X", local, &localPort) == 2 && localPort == port) found = local;
  }
  fclose(table);
  return found;
}

// A server answers this host's programs only. Its request port is bound to the group, so no
// datagram sent to one of the host's addresses reaches it, and it takes the group's datagrams
// only from the loop-back interface: a request that comes from an address of another network, to
// the host's address or to the group, goes unheard.
TEST(ShareMulticastInside, ServersHearOnlyThisHost) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  vDiscoveryResponder* responder = vDiscoveryResponder_CreateAt(7);
  ASSERT_NE(responder, nullptr);
  const uint16_t port = vDISCOVERY_SHARE_REQUEST_PORT + 7;
  EXPECT_EQ(UdpBoundAddress(port), "070000E0") << "bound to every address";
  const linkSpec spec = Spec(VETHER_SERIAL, 0x40F5849A, "127.0.0.1", 40001);
  const uint8_t request[] = {0xBA, 0xDC, 0xCD, 0xAB};

  int outsider = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(outsider, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = Address("198.51.100.1");
  ASSERT_EQ(bind(outsider, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  in_addr through{};
  through.s_addr = Address("198.51.100.1");
  // This sends group datagrams out through the veth address, and the loop option below has the
  // kernel hand a copy back to this host. The silence then shows that the responder ignores that
  // interface, not that nothing was delivered.
  setsockopt(outsider, IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through);
  unsigned char loop = 1;
  setsockopt(outsider, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  for (const char* to : {"198.51.100.1", vDISCOVERY_SHARE_GROUP}) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    destination.sin_addr.s_addr = Address(to);
    ASSERT_EQ(sendto(outsider, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination),
              static_cast<ssize_t>(sizeof request));
    EXPECT_EQ(vDiscoveryResponder_ServeOnce(responder, &spec, 300), 0) << "a request to " << to << " was heard";
  }
  close(outsider);
  // This host's own request, through the loop-back interface, is answered.
  vMulticast* asker = vMulticast_Create(0, Address(vDISCOVERY_SHARE_GROUP), port, 1);
  ASSERT_NE(asker, nullptr);
  ASSERT_EQ(vMulticast_Send(asker, request, sizeof request), 4);
  EXPECT_EQ(vDiscoveryResponder_ServeOnce(responder, &spec, 2000), 1);
  vMulticast_Destroy(&asker);
  vDiscoveryResponder_Destroy(&responder);
}

// A server learns its model while its responder already waits: a request that comes after that is
// answered, not dropped because the wait began while the server had nothing to say.
TEST(ShareMulticastInside, ResponderTakesTheSpecifierWhenTheRequestHasCome) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  const uint32_t group = Address(vDISCOVERY_SHARE_GROUP);
  vDiscoveryResponder* responder = vDiscoveryResponder_CreateAt(6);
  vMulticast* asker = vMulticast_Create(0, group, vDISCOVERY_SHARE_REQUEST_PORT + 6, 1);
  vMulticast* listener = vMulticast_Create(0, group, vDISCOVERY_SHARE_REPLY_PORT + 6, 0);
  ASSERT_TRUE(responder && asker && listener);
  struct Server {
    // Atomic because the test thread sets it while the serving thread may read it. The specifier
    // itself is filled in before that thread starts and is not changed afterwards.
    std::atomic<bool> known{false};
    linkSpec spec;
  } server;
  server.spec = Spec(VETHER_TCPIP, 0x40F5849B, "127.0.0.1", 40002);
  // Returning false means that there is no specifier yet. The lambda captures nothing, so its
  // state has to come through the reference pointer.
  auto answer = [](linkSpec* out, const void* reference) {
    const auto* served = static_cast<const Server*>(reference);
    if (!served->known) return false;
    *out = served->spec;
    return true;
  };
  // The call returns -1, 0 or 1 in these tests, so a start value of -2 cannot be mistaken for a
  // result it gave.
  std::atomic<int32_t> result{-2};
  std::thread serving([&] { result = vDiscoveryResponder_ServeOnceWith(responder, answer, &server, 3000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the responder is in its wait
  // Set before the request is sent, so the specifier is known by the time the request arrives. A
  // responder that asked for it only at the start of its wait would have seen false and stayed
  // silent.
  server.known = true;
  const uint8_t request[] = {0xBA, 0xDC, 0xCD, 0xAB};
  ASSERT_EQ(vMulticast_Send(asker, request, 4), 4);
  serving.join();
  EXPECT_EQ(result, 1);
  uint8_t reply[256];
  ASSERT_EQ(vMulticast_ReceiveWithin(listener, reply, sizeof reply, 2000), 128);
  EXPECT_EQ(memcmp(reply, &server.spec, sizeof server.spec), 0);
  EXPECT_EQ(vDiscoveryResponder_ServeOnceWith(responder, nullptr, &server, 0), -1);
  vMulticast_Destroy(&listener);
  vMulticast_Destroy(&asker);
  vDiscoveryResponder_Destroy(&responder);
}

// The stand-in server at the far end of the veth pair: publishes its specifier in answer to
// client beacons until it is told to stop (or, at the latest, after two minutes).
TEST(ShareBeaconPeerInside, Serve) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  const char* address = getenv("MODULE_ADDRESS");
  ASSERT_NE(address, nullptr);
  vBeaconResponder* responder = vBeaconResponder_Create(address);
  ASSERT_NE(responder, nullptr);
  EXPECT_EQ(vBeaconResponder_GetHostAddress(responder), Address(address));
  struct sigaction stop {};
  stop.sa_handler = [](int) { gPeerStop = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  linkSpec spec = Spec(VETHER_USB, kBeaconPeerSerial, address, kBeaconPeerPort);
  // Printed only when the responder exists and the signal handlers are in place. The flush is
  // needed because output to a pipe is held in a buffer, and a reader waiting for this line would
  // not see it in time.
  printf("peer ready\n");
  fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The 100 ms bound on each turn lets the loop see the stop flag and the deadline even when no
  // beacon arrives. The deadline ends a peer that never gets a signal.
  while (!gPeerStop && std::chrono::steady_clock::now() < end) {
    if (vBeaconResponder_ServeOnce(responder, &spec, 100) == 1) {
      printf("publishing\n");
      fflush(stdout);
    }
  }
  vBeaconResponder_Destroy(&responder);
}

TEST(ShareBeaconInside, FindsTheServerAcrossTheVeth) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  uint32_t interfaces[vDISCOVERY_MAX_INTERFACES];
  ASSERT_EQ(vDiscovery_GetIPv4Interfaces(interfaces, vDISCOVERY_MAX_INTERFACES), 1u);
  EXPECT_EQ(interfaces[0], Address("198.51.100.1"));
  // Copied into a string because discovery changes the setting while it runs. The comparison after
  // it checks that the old text has been put back, and the probe that the lock was released.
  const std::string before = zBeaconInterface_get();

  Found found;
  EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, Collect, &found, Address("198.51.100.1")), 1);
  // The server publishes every 100 ms while the client listens: one report all the same.
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.specs[0].type, VETHER_USB);
  EXPECT_EQ(found.specs[0].serialNumber, kBeaconPeerSerial);
  EXPECT_EQ(found.specs[0].tcpip.ipAddress, Address("198.51.100.2"));
  EXPECT_EQ(found.specs[0].tcpip.ipPort, kBeaconPeerPort);
  EXPECT_EQ(zBeaconInterface_get(), before);
  EXPECT_TRUE(LockIsFree());

  linkSpec* spec = vDiscovery_FindModule(VETHER_TCPIP, kBeaconPeerSerial, Address("198.51.100.1"));
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->tcpip.ipAddress, Address("198.51.100.2"));
  vLinkSpec_Destroy(&spec);
}

TEST(ShareBeaconInside, LocalModeAsksOnlyThisHost) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  vDiscoveryMulticastCounts counts{};
  EXPECT_EQ(_findLinkSpecs_multicast(NeverCalled, nullptr, true, &counts), 0);
  EXPECT_EQ(counts.requests, 0u);
  // The server across the pair is still running during this test, so finding nothing shows that
  // loop-back discovery does not reach beyond this host.
  EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, NeverCalled, nullptr, Address("127.0.0.1")), 0);
}

TEST(ShareBeaconInside, ABeaconOnAnInterfaceTheHostLacksFindsNothing) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  // A well-formed address that the host does not have passes the text check and fails only later.
  // The lock probe at the end shows that this path, like the refusal of eth0, does not leave the
  // lock held.
  EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, NeverCalled, nullptr, Address("10.9.9.9")), 0);
  EXPECT_EQ(vBeaconResponder_Create("10.9.9.9"), nullptr);
  EXPECT_EQ(vBeaconResponder_Create("eth0"), nullptr);
  EXPECT_TRUE(LockIsFree());
}

// A server's beacon reads the interface setting again whenever it reopens its sockets: while it
// lives, the setting may be set again only to the same text, and comes back free once it ends.
TEST(ShareBeaconInside, TheInterfaceStaysWhileABeaconLives) {
  if (!Inside()) GTEST_SKIP() << "runs only inside a private namespace";
  // Starts from a known setting, so that the address read back below can only have come from
  // creating the responder.
  ASSERT_EQ(zBeaconInterface_setAndLock(""), 1);
  zBeaconInterface_unlock();
  vBeaconResponder* responder = vBeaconResponder_Create("198.51.100.1");
  ASSERT_NE(responder, nullptr);
  EXPECT_STREQ(zBeaconInterface_get(), "198.51.100.1");
  // Even the empty text and the asterisk are refused, so a wider setting is no exception to the
  // rule. Each refusal must also leave the lock free, or the next pass of the loop would hang.
  for (const char* other : {"*", "", "198.51.100.2"}) {
    EXPECT_EQ(zBeaconInterface_setAndLock(other), 0) << other;
    EXPECT_EQ(zBeaconInterface_backupSetAndLock(other), 0) << other;
    EXPECT_TRUE(LockIsFree()) << other;
  }
  ASSERT_EQ(zBeaconInterface_backupSetAndLock("198.51.100.1"), 1);
  zBeaconInterface_restoreAndUnlock();
  EXPECT_STREQ(zBeaconInterface_get(), "198.51.100.1");
  // A beacon discovery on another interface finds nothing rather than moving the server's.
  EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, NeverCalled, nullptr, Address("127.0.0.2")), 0);
  EXPECT_STREQ(zBeaconInterface_get(), "198.51.100.1");

  // Destroying the responder ends its hold on the setting, so a different text is accepted again.
  // The test then leaves the empty text behind, as it was at the start.
  EXPECT_EQ(vBeaconResponder_Destroy(&responder), 0);
  ASSERT_EQ(zBeaconInterface_setAndLock("*"), 1);
  zBeaconInterface_unlock();
  EXPECT_STREQ(zBeaconInterface_get(), "*");
  ASSERT_EQ(zBeaconInterface_setAndLock(""), 1);
  zBeaconInterface_unlock();
}
