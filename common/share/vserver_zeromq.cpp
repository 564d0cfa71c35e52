// The link-sharing server: a ROUTER frontend for the clients, a broker thread that routes and alone
// talks to the device link while the module is there, a supervisor thread that opens the module
// again when it went away, and the discovery that lets clients find the server.
//
// Threads: the broker owns the frontend. It is also the sync worker: it takes the clients'
// requests one at a time, the client that has had the module for the least time first, and sends
// the replies to the client that asked, so that an exchange costs no hand-off between threads of
// the server. The device link's reader (or the broker, when it reads the device link itself)
// queues streamed batches from the user packet filter, under the link's filter lock; they, a
// flush and a change of the module's state reach the broker through one event counter. The
// supervisor watches the device link's status; while the module is away it alone uses the device
// link. Discovery runs on a thread of its own. Nothing but the frontend is reachable from outside
// the process (its in-process endpoint is for the server's own client link).
#include "common/share/vserver.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/share/vconnect_probe_internal.h"
#include "common/share/vserver_internal.h"
#include "common/share/vserver_record_internal.h"
#include "common/share/vshare_access_internal.h"
#include "common/share/vshare_protocol_internal.h"
#include "common/vlink_internal.h"
#include "common/vplatform.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 1000;
// While it waits for the module, the broker serves its clients this often. A slice this long
// sleeps in the device link's receive itself (see the TCP stream), one system call per reply.
constexpr uint64_t kReplySliceMs = 25;
// Streamed batches waiting for the broker at most; a broker that falls behind loses the oldest, as
// a client that cannot take a frame loses it.
constexpr size_t kBatchQueueLimit = 64;
// Messages taken from the frontend at a time, so that a flood cannot hold up the replies.
constexpr int kServedWhileWaiting = 64;
// Requests waiting for the module at most, of all clients, as a pipe's high-water mark would hold
// them; and of one client: the others are served in turn, so one client's requests to a module
// that does not answer cost each of the others one request's wait at most.
constexpr size_t kSyncQueueLimit = 1000;
constexpr size_t kClientQueueLimit = 64;
// Requests of different clients with the module at once, at most. Each client has one there at a
// time, so its requests reach the module in order, one after the other, as before; the module
// answers in the order they came, and each reply goes to the request it answers.
constexpr size_t kPipelineDepth = 8;
// Clients the broker remembers before it looks which of them are gone; the bound doubles with the
// clients that are still there.
constexpr size_t kPruneFloor = 64;
// ZeroMQ closes a listening socket in the background: a stopped server waits this long at most
// until its port is closed, looking this often.
constexpr int kCloseWaitMs = 2000;
constexpr int kCloseProbeMs = 100;
constexpr int kCloseStepMs = 2;
// Network clients that vanish without a word are found by ZeroMQ's heartbeats.
constexpr int kHeartbeatMs = 10000;
constexpr int kHeartbeatTimeoutMs = 30000;

using Identity = std::string;

struct Pool {
  Identity client;
  std::vector<vPacket> packets;
  uint8_t lastSequence = 0;
  int life = vSERVER_POOL_LIFE;
};

// Packets of one client that go to the module back to back: one request, or a whole bytes set.
struct Request {
  std::vector<vPacket> packets;
  bool answered = false;
};

// A request with the module, waiting for its reply.
struct InFlight {
  Identity client;
  vPacket request;  // the packet the reply answers (the last of a bytes set)
  Clock::time_point sent;
  Clock::time_point deadline;
};

// Whether a packet from the module answers the request: the module's address query is answered
// by an empty packet; a UEI request by a reply on the same command, option and index (a value or
// an error for a get, an acknowledgement for a set); the debug echo by the same bytes; any other
// command by a reply on that command from that module.
bool sAnswers(const vPacket* request, const vPacket* reply) {
  if ((reply->address & 1) != 0) return false;
  if (request->address == cmdMAGIC) return reply->length == 0;
  if (reply->address != request->address) return false;
  if (request->length == 0 || reply->length == 0) return request->length == reply->length;
  if (reply->data[0] != request->data[0]) return false;
  if (!vUEI_isUEIPayload(request)) {
    if (request->data[0] != cmdDEBUG) return true;
    return reply->length == request->length && std::memcmp(reply->data, request->data, request->length) == 0;
  }
  if (request->length < 3 || reply->length < 3) return false;
  if ((reply->data[1] & vUEI_OPTION_MASK) != (request->data[1] & vUEI_OPTION_MASK)) return false;
  if ((reply->data[2] & vUEI_INDEX_MASK) != (request->data[2] & vUEI_INDEX_MASK)) return false;
  switch (request->data[1] & vUEI_OPTION_ACK) {
    case vUEI_OPTION_GET: return (reply->data[1] & vUEI_OPTION_ACK) == 0;
    case vUEI_OPTION_SET: return (reply->data[1] & vUEI_OPTION_ACK) == vUEI_OPTION_ACK;
    default: return true;
  }
}

struct Client {
  bool notices = false;    // said hello: gets the welcome and every change of state
  bool streaming = false;  // switched streaming on
  std::deque<Request> queue;
  bool inTurn = false;     // among the broker's clients with requests
  double used = 0;         // the module's time it has had, in ms (see the broker's turns)
  bool unanswered = false; // its last request got no reply
  bool inFlight = false;   // a request of its is with the module
  uint64_t requests = 0;   // requests taken from it
  uint64_t refused = 0;    // requests refused for its full queue or a module away
  Clock::time_point since = Clock::now();
  std::string address;     // as ZeroMQ names the peer
};

std::string sHex(const Identity& identity) {
  std::string text;
  char pair[3];
  for (unsigned char byte : identity) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

// A client as users read it: the peer's address over TCP; over a local socket, ZeroMQ names the
// peer's credentials ("localhost:UID:GID:PID"), shown as its user and process.
std::string sPeerText(const char* address) {
  // No address: the in-process link of the server's own program.
  if (address == nullptr || *address == '\0') return "the share's own link";
  unsigned uid = 0, gid = 0, pid = 0;
  if (std::sscanf(address, "localhost:%u:%u:%u", &uid, &gid, &pid) == 3) {
    char text[96];
    const passwd* entry = getpwuid(uid);
    if (entry != nullptr && entry->pw_name != nullptr) {
      std::snprintf(text, sizeof text, "user %s pid %u", entry->pw_name, pid);
    } else {
      std::snprintf(text, sizeof text, "user %u pid %u", uid, pid);
    }
    return text;
  }
  return address;
}

bool sDrainAll(const vPacket*, void*) {
  return true;
}

bool sAcceptAny(const vPacket*, void*) {
  return true;
}

// A module's error reply to a UEI get or set request: [command, option as answered, index with
// the error bit, code]. False for any other packet.
bool sErrorReply(const vPacket* request, uint8_t code, vPacket* reply) {
  if (!vUEI_isUEIPayload(request) || request->length < 3) return false;
  const uint8_t option = request->data[1];
  const bool get = (option & vUEI_OPTION_ACK) == vUEI_OPTION_GET;
  const bool set = (option & vUEI_OPTION_ACK) == vUEI_OPTION_SET;
  if (!get && !set) return false;
  const uint8_t data[4] = {request->data[0],
                           static_cast<uint8_t>(get ? (option & vUEI_OPTION_MASK) : (option | vUEI_OPTION_ACK)),
                           static_cast<uint8_t>((request->data[2] & vUEI_INDEX_MASK) | vUEI_INDEX_ERROR), code};
  *reply = vPacket{};
  reply->check = vPACKET_CHECK;
  reply->address = request->address;
  reply->length = sizeof data;
  reply->count = sizeof data + 2;
  std::memcpy(reply->data, data, sizeof data);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Packet rules

bool vServer_FrameToPacket(const uint8_t* frame, size_t size, vPacket* packet) {
  if (frame == nullptr || packet == nullptr || size < 2 || size > vPACKET_MAX_DATA + 2) return false;
  // The frame must end where its length byte says: the assembler alone would take an empty
  // packet's next byte for a new length.
  if (size != frame[1] + 2u) return false;
  if (vPacket_Reset(packet) != vErrNone) return false;
  for (size_t i = 0; i < size; ++i) {
    if (vPacket_AddByte(packet, frame[i]) != vErrNone) return false;
  }
  return vPacket_IsComplete(packet);
}

bool vServer_IsBlacklistedPacket(const vPacket* packet) {
  return packet->address == cmdFORCEROUTE && packet->length == 1;
}

// A UEI bytes packet of a set that more packets follow.
static bool sIsContinuedBytes(const vPacket* packet) {
  return vUEI_isUEIPayload(packet) && packet->length >= 4 && vUEI_getBytesFullPacket(packet) &&
         vUEI_getBytesContinue(packet);
}

bool vServer_IsResponseRequired(const vPacket* packet) {
  return packet->address != cmdFORCEROUTE && !sIsContinuedBytes(packet);
}

bool vServer_DoesPacketContinue(const vPacket* packet) {
  return sIsContinuedBytes(packet);
}

namespace {

bool sValid(const vServer* server) {
  return server != nullptr && server->tag == vSERVER_CHECK;
}

// ---------------------------------------------------------------------------------------------
// Broker

struct Broker {
  explicit Broker(vServer* owner) : server(owner), socket(zsock_resolve(owner->frontend)) {}

  vServer* server;
  void* socket;
  std::unordered_map<Identity, Client> clients;
  std::vector<Identity> subscribers;
  std::deque<Identity> turns;  // clients with requests
  double virtualTime = 0;      // the module time of the client served last, in ms
  size_t queued = 0;           // requests of all clients
  std::list<Pool> pools;
  size_t pruneAt = kPruneFloor;
  std::deque<InFlight> inFlight;  // requests with the module, oldest first
  // A request went unanswered (or none was made yet): its reply may still come, and could be taken
  // for the reply to a like request. Until a request is answered again, one goes to the module at
  // a time, after what the device link holds has been dropped.
  bool staleReplies = true;
  uint32_t awaySeen = 0;  // the server's count of absences, as far as the clients were told

  // One message to a client: false when the client is gone (its connection closed). A client
  // that cannot take it now loses it.
  bool sendParts(const Identity& client, const uint8_t* first, size_t firstSize, const uint8_t* second,
                 size_t secondSize, bool twoParts) {
    if (zmq_send(socket, client.data(), client.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
      return zmq_errno() != EHOSTUNREACH;
    }
    if (!twoParts) return zmq_send(socket, first, firstSize, ZMQ_DONTWAIT) >= 0 || zmq_errno() != EHOSTUNREACH;
    zmq_send(socket, first, firstSize, ZMQ_SNDMORE | ZMQ_DONTWAIT);
    zmq_send(socket, second, secondSize, ZMQ_DONTWAIT);
    return true;
  }

  bool sendToClient(const Identity& client, const uint8_t* data, size_t size) {
    return sendParts(client, data, size, nullptr, 0, false);
  }

  bool sendPacket(const Identity& client, const vPacket* packet) {
    uint8_t bytes[vPACKET_MAX_DATA + 2];
    size_t length = 0;
    vPacket_GetBytes(packet, bytes, sizeof bytes, &length);
    return sendToClient(client, bytes, length);
  }

  bool sendNotice(const Identity& client, const std::string& body) {
    return sendParts(client, nullptr, 0, reinterpret_cast<const uint8_t*>(body.data()), body.size(), true);
  }

  std::string welcome(uint8_t state) const {
    share_protocol::Welcome content;
    content.state = state;
    content.access = server->access;
    content.module = server->moduleAddress;
    content.model = server->model;
    content.serialNumber = server->moduleSerial;
    uint8_t body[share_protocol::kWelcomeSize];
    share_protocol::EncodeWelcome(content, body);
    return std::string(reinterpret_cast<const char*>(body), sizeof body);
  }

  std::string status(const Identity& asker) const {
    std::string text(1, static_cast<char>(share_protocol::kStatus));
    text += static_cast<char>(share_protocol::kVersion);
    char line[256];
    std::snprintf(line, sizeof line, "serial %08X\nstate %s\naccess %s\nmodule %02X\nmodel %u\nrequests %llu\n",
                  server->moduleSerial.load(), vLinkSpec_ShareStateName(server->state),
                  vLinkSpec_ShareAccessName(server->access), server->moduleAddress.load(), server->model.load(),
                  static_cast<unsigned long long>(server->requests.load()));
    text += line;
    if (server->state == vSHARE_STATE_OTHER_MODULE) {
      std::snprintf(line, sizeof line, "other %08X\n", server->otherSerial.load());
      text += line;
    }
    std::snprintf(line, sizeof line, "reopened %u\nclients %zu\n", server->reopened.load(),
                  clients.size() - (clients.count(asker) ? 1 : 0));
    text += line;
    auto now = Clock::now();
    for (const auto& [identity, client] : clients) {
      if (identity == asker) continue;
      // A status notice is one message of at most kLargestServerMessage bytes.
      if (text.size() + 160 > static_cast<size_t>(share_protocol::kLargestServerMessage)) break;
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - client.since).count();
      std::snprintf(line, sizeof line, "client %s %s requests %llu refused %llu connected %llds%s\n",
                    sHex(identity).c_str(), client.address.c_str(),
                    static_cast<unsigned long long>(client.requests), static_cast<unsigned long long>(client.refused),
                    static_cast<long long>(seconds), client.streaming ? " streaming" : "");
      text += line;
    }
    return text;
  }

  void forget(const Identity& identity) {
    auto found = clients.find(identity);
    if (found == clients.end()) return;
    inFlight.erase(std::remove_if(inFlight.begin(), inFlight.end(), [&](const InFlight& f) { return f.client == identity; }),
                   inFlight.end());
    queued -= found->second.queue.size();
    clients.erase(found);
    subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), identity), subscribers.end());
    turns.erase(std::remove(turns.begin(), turns.end(), identity), turns.end());
    pools.remove_if([&](const Pool& pool) { return pool.client == identity; });
  }

  // The clients whose connections have closed are forgotten: each is sent an empty message, which
  // is no packet and no batch, and ZeroMQ says which of them are gone.
  void prune() {
    std::vector<Identity> gone;
    for (const auto& entry : clients) {
      if (entry.second.inFlight) continue;
      if (!sendToClient(entry.first, nullptr, 0)) gone.push_back(entry.first);
    }
    for (const Identity& identity : gone) forget(identity);
    pruneAt = std::max(kPruneFloor, 2 * clients.size());
  }

  Client& clientOf(const Identity& identity, zmq_msg_t* message) {
    auto found = clients.find(identity);
    if (found != clients.end()) return found->second;
    if (clients.size() >= pruneAt) prune();
    Client& client = clients[identity];
    client.address = sPeerText(zmq_msg_gets(message, "Peer-Address"));
    return client;
  }

  void _handleStreamEnable(const Identity& identity, Client& client, const vPacket* packet) {
    if (packet->length != 7 || packet->data[0] != cmdSTREAM || packet->data[1] != (vUEI_OPTION_SET | 1)) return;
    if (client.streaming) return;
    client.streaming = true;
    subscribers.push_back(identity);
  }

  // A request that cannot reach the module now is answered at once when it is a UEI request (its
  // error reply carries the code), and dropped otherwise.
  void refuse(const Identity& identity, Client& client, const vPacket* last, vErr code) {
    ++client.refused;
    vPacket reply;
    if (sErrorReply(last, static_cast<uint8_t>(code), &reply)) sendPacket(identity, &reply);
  }

  void enqueue(const Identity& identity, Client& client, Request request) {
    if (server->state != vSHARE_STATE_SERVING) {
      refuse(identity, client, &request.packets.back(), vErrConnection);
      return;
    }
    if (client.queue.size() >= kClientQueueLimit || queued + 1 > kSyncQueueLimit) {
      refuse(identity, client, &request.packets.back(), vErrBusy);
      return;
    }
    client.queue.push_back(std::move(request));
    ++queued;
    if (!client.inTurn) {
      // A client that had nothing waiting joins at the time the others are at: what it did not
      // use while it asked nothing is not owed to it.
      client.used = std::max(client.used, virtualTime);
      client.inTurn = true;
      turns.push_back(identity);
    }
  }

  // One client's multi-packet bytes set is held back until it is complete and then forwarded back
  // to back, so that no other client's request lands in the middle of it.
  bool _handleSetUEIBytes(const Identity& identity, Client& client, const vPacket* packet) {
    for (auto it = pools.begin(); it != pools.end();) {
      if (it->life == 0) {
        it = pools.erase(it);
      } else {
        --it->life;
        ++it;
      }
    }
    for (auto it = pools.begin(); it != pools.end(); ++it) {
      if (it->client != identity) continue;
      if (packet->length < 4) return true;  // no sequence byte: not part of the set
      if (vUEI_getBytesSequence(packet) != ((it->lastSequence + 1) & 0x7F)) return true;
      it->packets.push_back(*packet);
      if (vUEI_getBytesFullPacket(packet) && vUEI_getBytesContinue(packet)) {
        it->lastSequence = static_cast<uint8_t>((it->lastSequence + 1) & 0x7F);
        return true;
      }
      Request request;
      request.packets = std::move(it->packets);
      request.answered = true;
      pools.erase(it);
      enqueue(identity, client, std::move(request));
      return true;
    }
    if (packet->length == vPACKET_MAX_DATA && vUEI_getBytesContinue(packet) &&
        vUEI_getBytesSequence(packet) == 0) {
      Pool pool;
      pool.client = identity;
      pool.packets.push_back(*packet);
      pools.push_back(std::move(pool));
      return true;
    }
    return false;
  }

  // Takes one message from the frontend without waiting; false when none was there.
  bool _serverWorker_broker_frontend() {
    zmq_msg_t identity, body;
    zmq_msg_init(&identity);
    zmq_msg_init(&body);
    if (zmq_msg_recv(&identity, socket, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&identity);
      zmq_msg_close(&body);
      return false;
    }
    bool whole = zmq_msg_more(&identity) && zmq_msg_recv(&body, socket, ZMQ_DONTWAIT) >= 0;
    // A message of more parts is no packet: the rest is dropped with it.
    bool more = whole && zmq_msg_more(&body);
    while (more) {
      zmq_msg_t rest;
      zmq_msg_init(&rest);
      more = zmq_msg_recv(&rest, socket, ZMQ_DONTWAIT) >= 0 && zmq_msg_more(&rest);
      zmq_msg_close(&rest);
      whole = false;
    }
    if (whole) handle(Identity(static_cast<const char*>(zmq_msg_data(&identity)), zmq_msg_size(&identity)), &body);
    zmq_msg_close(&identity);
    zmq_msg_close(&body);
    return true;
  }

  void handle(const Identity& identity, zmq_msg_t* message) {
    const auto* data = static_cast<const uint8_t*>(zmq_msg_data(message));
    const size_t size = zmq_msg_size(message);
    if (size == 0) {  // hello
      Client& client = clientOf(identity, message);
      client.notices = true;
      if (!sendNotice(identity, welcome(server->state))) forget(identity);
      return;
    }
    if (size == 1 && data[0] == share_protocol::kStatusRequest) {
      clientOf(identity, message);
      if (!sendNotice(identity, status(identity))) forget(identity);
      return;
    }
    vPacket packet{};
    packet.check = vPACKET_CHECK;
    if (!vServer_FrameToPacket(data, size, &packet)) return;
    Client& client = clientOf(identity, message);
    _handleStreamEnable(identity, client, &packet);
    if (vUEI_isUEIPayload(&packet) && _handleSetUEIBytes(identity, client, &packet)) return;
    if (vServer_IsBlacklistedPacket(&packet)) return;
    Request request;
    request.packets.push_back(packet);
    // Only a request the module answers waits for a reply.
    request.answered = vServer_IsResponseRequired(&packet);
    enqueue(identity, client, std::move(request));
  }

  void _serverWorker_broker_streaming() {
    for (;;) {
      std::vector<uint8_t> batch;
      {
        std::scoped_lock guard(server->batchLock);
        if (server->batches.empty()) return;
        batch = std::move(server->batches.front());
        server->batches.pop_front();
      }
      std::vector<Identity> gone;
      for (const Identity& client : subscribers) {
        if (!sendToClient(client, batch.data(), batch.size())) gone.push_back(client);
      }
      for (const Identity& identity : gone) forget(identity);
    }
  }

  // Every client that said hello hears of the new state; requests waiting for a module that went
  // away fail at once. A module that went away and came back before the broker looked (it was
  // away for less than a reply wait) went all the same: its clients hear of both, and what they
  // had with it is failed, since the module that came back never saw it.
  void stateChanged() {
    const uint8_t state = server->state;
    const uint32_t away = server->wentAway;
    const bool missed = away != awaySeen && state == vSHARE_STATE_SERVING;
    awaySeen = away;
    if (missed) notifyAll(vSHARE_STATE_AWAY);
    notifyAll(state);
    if (state == vSHARE_STATE_SERVING && !missed) return;
    for (const InFlight& waiting : inFlight) {
      auto client = clients.find(waiting.client);
      if (client == clients.end()) continue;
      client->second.inFlight = false;
      refuse(waiting.client, client->second, &waiting.request, vErrConnection);
    }
    inFlight.clear();
    staleReplies = true;
    for (auto& [identity, client] : clients) {
      for (const Request& request : client.queue) refuse(identity, client, &request.packets.back(), vErrConnection);
      client.queue.clear();
      client.inTurn = false;
    }
    turns.clear();
    queued = 0;
  }

  void notifyAll(uint8_t state) {
    const std::string notice = welcome(state);
    std::vector<Identity> gone;
    for (const auto& [identity, client] : clients) {
      if (client.notices && !sendNotice(identity, notice)) gone.push_back(identity);
    }
    for (const Identity& identity : gone) forget(identity);
  }

  // What came through the event counter: a flush, a change of state, streamed batches. False when
  // the broker is to end.
  bool control() {
    if (server->flushRequested.exchange(false)) {
      // Forget the requests that wait; the one with the module keeps its client.
      for (auto& entry : clients) {
        entry.second.queue.clear();
        entry.second.inTurn = false;
      }
      turns.clear();
      queued = 0;
    }
    if (server->stateChanged.exchange(false)) stateChanged();
    _serverWorker_broker_streaming();
    return !server->stopping;
  }

  // Takes what the event counter holds (without waiting) and handles it; false when the broker is
  // to end.
  bool signalled() {
    uint64_t count = 0;
    ssize_t taken = read(server->signal, &count, sizeof count);
    (void)taken;  // nothing there: the flags are looked at all the same
    return control();
  }

  // Handles the frontend's messages that are there, a few at most; false when the broker is to
  // end.
  bool serveFrontend(int most) {
    for (int i = 0; i < most && _serverWorker_broker_frontend(); ++i) {}
    return !server->stopping;
  }

  void charge(Client& client, Clock::time_point sent) {
    client.used += std::max(0.01, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }

  // The sync worker's part: requests onto the device link, the client that has had the module for
  // the least time first, while there is room for them; a client whose requests take the module's
  // whole reply time-out (a module that is not there) has its next one only after the others'
  // requests that came meanwhile. False when the broker is to end.
  bool _serverWorker_syncCommands_syncBackend() {
    while (server->state == vSHARE_STATE_SERVING && inFlight.size() < kPipelineDepth &&
           !(staleReplies && !inFlight.empty())) {
      auto next = turns.end();
      for (auto it = turns.begin(); it != turns.end(); ++it) {
        const Client& candidate = clients[*it];
        if (candidate.inFlight) continue;
        if (next == turns.end() || candidate.used < clients[*next].used) next = it;
      }
      if (next == turns.end()) break;
      Identity identity = *next;
      turns.erase(next);
      auto found = clients.find(identity);
      if (found == clients.end() || found->second.queue.empty()) continue;
      Client& client = found->second;
      // A client whose last request went unanswered may have given up and gone: its requests are
      // not taken to the module for nobody.
      if (client.unanswered && !sendToClient(identity, nullptr, 0)) {
        forget(identity);
        continue;
      }
      Request request = std::move(client.queue.front());
      client.queue.pop_front();
      --queued;
      ++client.requests;
      ++server->requests;
      if (client.queue.empty()) {
        client.inTurn = false;
      } else {
        turns.push_back(identity);
      }
      virtualTime = std::max(virtualTime, client.used);
      std::unique_lock device(server->deviceLock);
      if (server->state != vSHARE_STATE_SERVING) {
        refuse(identity, client, &request.packets.back(), vErrConnection);
        continue;
      }
      // Whatever is queued before a request goes with nothing else at the module answers an earlier
      // one that was given up, and is dropped. Only after a request went unanswered may such a reply
      // still be on its way, and only then is the device link read for it first.
      if (inFlight.empty()) {
        if (staleReplies) {
          vLink_DrainPackets(server->deviceLinkId, sDrainAll, nullptr);
        } else {
          vLink_DrainQueued(server->deviceLinkId, sDrainAll, nullptr);
        }
      }
      const auto sent = Clock::now();
      if (vLink_PutPackets(server->deviceLinkId, request.packets.data(), static_cast<uint32_t>(request.packets.size())) !=
          vErrNone) {
        charge(client, sent);
        continue;  // the dropped command: the client times out on its own
      }
      if (!request.answered) {
        charge(client, sent);
        continue;
      }
      client.inFlight = true;
      inFlight.push_back({identity, request.packets.back(), sent,
                          sent + std::chrono::milliseconds(vSERVER_REPLY_TIMEOUT_MS)});
    }
    return !server->stopping;
  }

  // A packet from the module goes to the request it answers, the oldest such; one that answers none
  // answers a request that was given up, and is dropped.
  void route(const vPacket* reply) {
    for (auto it = inFlight.begin(); it != inFlight.end(); ++it) {
      if (!sAnswers(&it->request, reply)) continue;
      const Identity identity = it->client;
      auto client = clients.find(identity);
      if (vServer_DoesPacketContinue(reply)) {
        // More packets of the reply follow: the request waits for them.
        it->deadline = Clock::now() + std::chrono::milliseconds(vSERVER_REPLY_TIMEOUT_MS);
      } else {
        if (client != clients.end()) {
          client->second.inFlight = false;
          client->second.unanswered = false;
          charge(client->second, it->sent);
        }
        inFlight.erase(it);
        staleReplies = false;
      }
      if (client != clients.end() && !sendPacket(identity, reply)) forget(identity);
      return;
    }
  }

  // Requests whose replies did not come in time are given up: their clients time out on their own.
  void expire() {
    auto now = Clock::now();
    for (auto it = inFlight.begin(); it != inFlight.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      if (auto client = clients.find(it->client); client != clients.end()) {
        client->second.inFlight = false;
        client->second.unanswered = true;
        charge(client->second, it->sent);
      }
      it = inFlight.erase(it);
      staleReplies = true;
    }
  }

  // Waits for the module's next packet while requests are with it, a slice at a time, and sends
  // it on. False when the broker is to end.
  bool awaitReplies() {
    auto deadline = inFlight.front().deadline;
    for (const InFlight& waiting : inFlight) deadline = std::min(deadline, waiting.deadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    uint64_t slice = static_cast<uint64_t>(std::clamp<int64_t>(left, 0, static_cast<int64_t>(kReplySliceMs)));
    vPacketPtr reply;
    {
      std::unique_lock device(server->deviceLock);
      if (server->state == vSHARE_STATE_SERVING) reply.reset(vLink_AwaitFirst(server->deviceLinkId, sAcceptAny, nullptr, slice));
    }
    if (reply) route(reply.get());
    expire();
    if (!control()) return false;
    // Requests that came meanwhile join those with the module; the look costs a system call, and a
    // broker whose requests are all answered polls for the next ones anyway.
    if (!inFlight.empty() && (zsock_events(server->frontend) & ZMQ_POLLIN)) return serveFrontend(kServedWhileWaiting);
    return !server->stopping;
  }

  void run() {
    zmq_pollitem_t items[2] = {{socket, 0, ZMQ_POLLIN, 0}, {nullptr, server->signal, ZMQ_POLLIN, 0}};
    while (!server->stopping) {
      if (!_serverWorker_syncCommands_syncBackend()) break;
      if (!inFlight.empty()) {
        if (!awaitReplies()) break;
        continue;
      }
      if (zmq_poll(items, 2, kPollMs) < 0 && zmq_errno() != EINTR) break;
      if ((items[1].revents & ZMQ_POLLIN) && !signalled()) break;
      if ((items[0].revents & ZMQ_POLLIN) && !serveFrontend(kServedWhileWaiting)) break;
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Streaming: on whichever thread reads the device link, with the link's filter lock held.

void sFlushBatch(vServer* server) {
  if (server->batchLength == 0) return;
  {
    std::scoped_lock guard(server->batchLock);
    if (server->batches.size() >= kBatchQueueLimit) server->batches.pop_front();
    server->batches.emplace_back(server->batch, server->batch + server->batchLength);
  }
  server->batchLength = 0;
  sSignalBroker(server);
}

}  // namespace

bool _streamingPacketFilter(const vPacket* packet, void* reference) {
  auto* server = static_cast<vServer*>(reference);
  bool consumed = false;
  if (vUEI_isStreamPacket(packet)) {
    size_t length = 0;
    if (server->batchLength + packet->length + 2u > sizeof server->batch) sFlushBatch(server);
    vPacket_GetBytes(packet, server->batch + server->batchLength, sizeof server->batch - server->batchLength,
                     &length);
    server->batchLength = static_cast<uint16_t>(server->batchLength + length);
    consumed = true;
  }
  bool heartbeat = packet->length == 2 && packet->data[0] == cmdHEARTBEAT;
  if (heartbeat || server->batchLength > vSERVER_STREAM_FLUSH) sFlushBatch(server);
  return consumed;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Start and stop

void sDestroySocket(zsock_t** socket) {
  if (*socket != nullptr) zsock_destroy(socket);
}

void _deinitServer(vServer* server) {
  vLink_SetStatusWatcher(server->deviceLinkId, nullptr, nullptr);
  {
    std::scoped_lock guard(server->watchLock);
    server->stopping = true;
  }
  server->watchChanged.notify_all();
  if (server->supervisor.joinable()) server->supervisor.join();
  if (server->filterInstalled) {
    vLink_InstallUserPacketFilter(server->deviceLinkId, nullptr, nullptr);
    server->filterInstalled = false;
  }
  if (server->broker.joinable()) {
    sSignalBroker(server);  // `stopping` is set: the broker ends
    server->broker.join();
  }
  vServerDiscovery_Stop(&server->discoveryState);
  bool listening = server->frontend != nullptr && server->frontendPort != 0;
  sDestroySocket(&server->frontend);
  if (server->signal >= 0) close(server->signal);
  server->signal = -1;
  if (server->serverKeys) {
    share_access::ReleaseServerKeys();
    server->serverKeys = false;
  }
  // A private server's socket goes with its directory: nobody can connect once it is unlinked.
  share_access::RemovePrivatePlace(server->place);
  server->place = {};
  // Whoever stopped the server may start another on the same port, or tell its users the module is
  // no longer shared: the port is closed before the stop returns.
  if (listening) {
    uint32_t address = server->loopbackOnly ? htonl(INADDR_LOOPBACK) : server->interfaceAddress;
    auto deadline = Clock::now() + std::chrono::milliseconds(kCloseWaitMs);
    // A connection still being set up counts as taken: the port is not closed yet.
    while (vProbeConnect(address, server->frontendPort, kCloseProbeMs) != ConnectProbe::Refused &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kCloseStepMs));
    }
  }
}

std::string sInProcessEndpoint(const vServer* server) {
  char name[64];
  std::snprintf(name, sizeof name, "inproc://vserver-%p-frontend", static_cast<const void*>(server));
  return name;
}

// The frontend: who may connect, where it listens. False when it cannot be set up.
bool sOpenFrontend(vServer* server) {
  server->frontend = zsock_new(ZMQ_ROUTER);
  if (server->frontend == nullptr) return false;
  // Nothing larger than a packet is read from a client: a bigger message ends its connection
  // before it takes any memory.
  zsock_set_maxmsgsize(server->frontend, static_cast<int>(share_protocol::kLargestClientMessage));
  // A send to a client that is gone says so, and the client is forgotten.
  zsock_set_router_mandatory(server->frontend, 1);
  zsock_set_linger(server->frontend, 0);
  // The client link of the server's own process comes in-process: it needs no key, no file mode,
  // and no system call of the transport's.
  if (zsock_bind(server->frontend, "%s", sInProcessEndpoint(server).c_str()) != 0) return false;
  if (server->access == vSHARE_ACCESS_PRIVATE) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X", server->serialNumber != 0 ? server->serialNumber : server->moduleSerial.load());
    if ((server->startError = share_access::MakePrivatePlace(name, server->group, &server->place)) != vErrNone) {
      server->place = {};
      return false;
    }
    if (zsock_bind(server->frontend, "ipc://%s", server->place.socket.c_str()) != 0) return false;
    server->startError = share_access::SecureSocket(server->place);
    return server->startError == vErrNone;
  }
  zsock_set_heartbeat_ivl(server->frontend, kHeartbeatMs);
  zsock_set_heartbeat_timeout(server->frontend, kHeartbeatTimeoutMs);
  if (server->access == vSHARE_ACCESS_CURVE) {
    if ((server->startError = share_access::ApplyServerKeys(server->frontend, server->serverKey)) != vErrNone) {
      return false;
    }
    server->serverKeys = true;
  }
  char address[INET_ADDRSTRLEN] = "127.0.0.1";
  if (!server->loopbackOnly) {
    in_addr bind{};
    bind.s_addr = server->interfaceAddress;
    if (inet_ntop(AF_INET, &bind, address, sizeof address) == nullptr) return false;
  }
  // _findPortAndBindSocket: the system picks a free port, unless one was asked for.
  int port = server->requestedPort != 0 ? zsock_bind(server->frontend, "tcp://%s:%u", address, server->requestedPort)
                                        : zsock_bind(server->frontend, "tcp://%s:*", address);
  if (port <= 0) {
    server->startError = vErrBusy;
    return false;
  }
  server->frontendPort = static_cast<uint16_t>(port);
  return true;
}

bool _initServer(vServer* server) {
  // What the module is, before anyone is served: a module that comes back after a restart must
  // be this one.
  {
    ModuleFacts found;
    std::scoped_lock device(server->deviceLock);
    if (vServerModule_Ask(server->deviceLinkId, &found, 1)) {
      server->moduleSerial = found.serial;
      server->moduleAddress = found.address;
      server->model = found.model;
    }
  }
  server->discoveryState = vServerDiscovery_Create(server->loopbackOnly != 0, &server->interfaceAddress,
                                                   &server->hostAddress);
  if (server->discoveryState == nullptr) return false;
  if (!sOpenFrontend(server)) return false;
  server->signal = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (server->signal < 0) return false;

  try {
    server->broker = std::thread([server] {
      Broker broker(server);
      broker.run();
    });
  } catch (const std::system_error&) {
    return false;
  }
  vServerModule_InstallFilter(server);
  if (!server->filterInstalled) return false;
  if (vLink_SetStatusWatcher(server->deviceLinkId, vServerModule_Watch, server) != vErrNone) return false;
  try {
    server->supervisor = std::thread(vServerModule_Supervise, server);
  } catch (const std::system_error&) {
    return false;
  }
  return vServerDiscovery_Begin(server->discoveryState, server);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Interface

vServer* vServer_Create(uint32_t deviceLinkId, uint32_t interfaceAddress, bool loopbackOnly) {
  vShareOptions options;
  options.access = vSHARE_ACCESS_OPEN;
  vServer* server = vServer_CreateWith(deviceLinkId, &options);
  if (server == nullptr) return nullptr;
  server->loopbackOnly = loopbackOnly ? 1 : 0;
  server->interfaceAddress = interfaceAddress != 0 && !loopbackOnly ? interfaceAddress : htonl(INADDR_LOOPBACK);
  return server;
}

vServer* vServer_CreateWith(uint32_t deviceLinkId, const vShareOptions* options) {
  if (options == nullptr || options->access > vSHARE_ACCESS_CURVE) return nullptr;
  uint32_t type = 0;
  uint32_t identifier[3] = {0, 0, 0};
  if (vLink_GetIdentity(deviceLinkId, &type, identifier) != vErrNone) return nullptr;
  if (type != USB && type != TCPIP && type != SERIAL) return nullptr;
  auto* server = new (std::nothrow) vServer;
  if (server == nullptr) return nullptr;
  server->deviceLinkId = deviceLinkId;
  server->serialNumber = identifier[0];
  server->linkType = type + (VETHER_USB - USB);
  server->access = options->access;
  server->group = options->group;
  server->requestedPort = options->port;
  uint32_t interfaceAddress = options->interfaceAddress;
  bool local = interfaceAddress == 0 || interfaceAddress == htonl(INADDR_LOOPBACK);
  // A private server is reached through its local socket; discovery finds it on this host.
  server->loopbackOnly = local || options->access == vSHARE_ACCESS_PRIVATE ? 1 : 0;
  server->interfaceAddress = server->loopbackOnly ? htonl(INADDR_LOOPBACK) : interfaceAddress;
  return server;
}

vErr vServer_Start(vServer* server) {
  if (!sValid(server)) return vErrParam;
  server->startError = vErrNone;
  if (_initServer(server)) return vErrNone;
  _deinitServer(server);
  // A reason of its own (a module shared there already, a directory or keys it may not use) is
  // said as it is.
  return server->startError != vErrNone ? server->startError : vErrResource;
}

vErr vServer_Destroy(vServer** server) {
  if (server == nullptr || !sValid(*server)) {
    if (server) *server = nullptr;
    return vErrParam;
  }
  _deinitServer(*server);
  (*server)->tag = 0;
  delete *server;
  *server = nullptr;
  return vErrNone;
}

vErr vServer_GetPort(const vServer* server, uint16_t* port) {
  if (!sValid(server) || port == nullptr) return vErrParam;
  *port = server->frontendPort;
  return vErrNone;
}

vErr vServer_GetInterface(const vServer* server, uint32_t* address) {
  if (!sValid(server) || address == nullptr) return vErrParam;
  *address = server->loopbackOnly ? htonl(INADDR_LOOPBACK) : server->interfaceAddress;
  return vErrNone;
}

vErr vServer_SetModuleAddress(vServer* server, uint8_t address) {
  if (!sValid(server)) return vErrParam;
  server->moduleAddress = address;
  return vErrNone;
}

vErr vServer_SetModel(vServer* server, uint8_t model) {
  if (!sValid(server)) return vErrParam;
  server->model = model;
  return vErrNone;
}

vErr vServer_FlushFIFO(vServer* server) {
  if (!sValid(server)) return vErrParam;
  if (!server->broker.joinable() || server->stopping) return vErrNotReady;
  server->flushRequested = true;
  sSignalBroker(server);
  return vErrNone;
}

vErr vServer_GetNetworkSpec(const vServer* server, linkSpec* spec) {
  if (!sValid(server) || spec == nullptr) return vErrParam;
  // _createNetworkSpec
  std::memset(spec, 0, sizeof *spec);
  spec->type = static_cast<linkType>(server->linkType);
  spec->model = server->model;
  spec->module = server->moduleAddress;
  spec->serialNumber = server->serialNumber;
  spec->tcpip.ipAddress = server->hostAddress;
  spec->tcpip.ipPort = server->frontendPort;
  // An open server's specifier is what every peer expects, byte for byte.
  if (server->access == vSHARE_ACCESS_OPEN) return vErrNone;
  spec->share.marker = vLINKSPEC_SHARE_MARKER;
  spec->share.access = server->access;
  spec->share.state = server->state;
  if (server->access == vSHARE_ACCESS_CURVE) std::memcpy(spec->share.serverKey, server->serverKey, sizeof server->serverKey);
  if (server->access == vSHARE_ACCESS_PRIVATE) {
    std::snprintf(spec->share.localPath, sizeof spec->share.localPath, "%s", server->place.socket.c_str());
  }
  return vErrNone;
}

vErr vServer_GetInProcessEndpoint(const vServer* server, char* buffer, size_t size) {
  if (!sValid(server) || buffer == nullptr) return vErrParam;
  std::string name = sInProcessEndpoint(server);
  if (name.size() + 1 > size) return vErrSize;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return vErrNone;
}

uint8_t vServer_GetState(const vServer* server) {
  return sValid(server) ? server->state.load() : static_cast<uint8_t>(vSHARE_STATE_UNKNOWN);
}

vErr vServer_GetModule(const vServer* server, uint8_t* state, uint32_t* moduleSerial, uint32_t* otherSerial,
                       uint32_t* wentAway) {
  if (!sValid(server)) return vErrParam;
  if (wentAway != nullptr) *wentAway = server->wentAway;
  if (state != nullptr) *state = server->state;
  if (moduleSerial != nullptr) *moduleSerial = server->moduleSerial;
  if (otherSerial != nullptr) *otherSerial = server->otherSerial;
  return vErrNone;
}

bool vServer_IsDiscoveryConfigured(const vServer* server) {
  return sValid(server) && server->model != 0;
}
