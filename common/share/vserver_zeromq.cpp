// The link-sharing server: a ROUTER frontend for the clients, a broker thread that routes and alone
// talks to the device link, and the discovery that lets clients find it.
//
// Threads and sockets: the broker owns the frontend and the broker end of the streaming pipe. It
// is also the sync worker: it takes the forwarded requests from an in-memory queue one at a time
// and routes the worker's commands and replies to the waiting clients, so that an exchange costs
// no hand-off between threads of the server. The device link's reader (or the broker, when it
// reads the device link itself) writes the streaming pipe from the user packet filter, under the
// link's filter lock; discovery runs on a thread of its own. The pipes are in-process: nothing but
// the frontend is reachable from outside the process.
#include "common/share/vserver.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/share/vconnect_probe_internal.h"
#include "common/share/vserver_internal.h"
#include "common/vlink_internal.h"
#include "common/vplatform.h"

namespace {

constexpr int kPollMs = 1000;
constexpr int kSignalFlush = 5;
// While it waits for the module, the broker serves its sockets this often.
constexpr uint64_t kReplySliceMs = 10;
// Messages served between two slices of a wait, so that a flood cannot hold up the reply.
constexpr int kServedWhileWaiting = 64;
// Requests queued for the module at most, as a pipe's high-water mark would hold them.
constexpr size_t kSyncQueueLimit = 1000;
// ZeroMQ closes a listening socket in the background: a stopped server waits this long at most
// until its port is closed, looking this often.
constexpr int kCloseWaitMs = 2000;
constexpr int kCloseProbeMs = 100;
constexpr int kCloseStepMs = 2;

using Identity = std::string;

struct Pool {
  Identity client;
  std::vector<vPacketPtr> packets;
  uint8_t lastSequence = 0;
  int life = vSERVER_POOL_LIFE;
};

std::string sFrameText(zframe_t* frame) {
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

void sPacketBytes(const vPacket* packet, uint8_t* bytes, size_t* length) {
  vPacket_GetBytes(packet, bytes, vPACKET_MAX_DATA + 2, length);
}

bool sDrainAll(const vPacket*, void*) {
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

// ---------------------------------------------------------------------------------------------
// The server record

struct vServer {
  uint16_t tag = vSERVER_CHECK;
  uint32_t deviceLinkId = 0;
  uint32_t serialNumber = 0;
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  uint32_t linkType = 0;
  uint32_t loopbackOnly = 1;
  uint32_t interfaceAddress = 0;
  uint32_t hostAddress = 0;
  uint16_t frontendPort = 0;

  zsock_t* frontend = nullptr;     // broker
  zsock_t* streamBroker = nullptr; // broker
  zsock_t* streamWriter = nullptr; // the device link's reader, in the packet filter
  // Control pipes: the owner's end (guarded by controlLock) and the thread's end.
  std::mutex controlLock;
  zsock_t* brokerControl = nullptr;
  zsock_t* brokerPipe = nullptr;

  std::thread broker;
  std::thread discovery;
  std::atomic<bool> stopping{false};
  vServerDiscovery* discoveryState = nullptr;
  bool filterInstalled = false;

  // The streaming batch: the device link's reader alone, under the link's filter lock.
  uint8_t batch[vSERVER_STREAM_BATCH] = {};
  uint16_t batchLength = 0;
};

namespace {

bool sValid(const vServer* server) {
  return server != nullptr && server->tag == vSERVER_CHECK;
}

// ---------------------------------------------------------------------------------------------
// Broker

bool sAcceptAny(const vPacket*, void*) {
  return true;
}

struct Broker {
  explicit Broker(vServer* owner) : server(owner) {}

  vServer* server;
  zpoller_t* poller = nullptr;
  std::vector<Identity> subscribers;
  std::deque<Identity> waiting;  // the head gets the next reply
  std::list<Pool> pools;
  uint32_t expectedReplies = 0;
  // Requests for the module in the order they were forwarded: the sync pipe. The broker is also
  // the sync worker and takes them one at a time, so that a request costs no hand-off between
  // threads while the module still sees one request at a time.
  std::deque<vPacketPtr> syncQueue;

  // Forwards the packet to the sync worker; false when its queue is full (the packet is lost, as
  // on a full pipe).
  bool sendToSyncQueue(const vPacket* packet) {
    if (syncQueue.size() >= kSyncQueueLimit) return false;
    vPacketPtr copy(vPacket_Copy(packet));
    if (!copy) return false;
    syncQueue.push_back(std::move(copy));
    return true;
  }

  void sendToSync(const Identity& client, const vPacket* packet, bool answered) {
    if (answered) waiting.push_back(client);
    if (!sendToSyncQueue(packet) && answered) waiting.pop_back();
  }

  void _handleStreamEnable(const Identity& client, const vPacket* packet) {
    if (packet->length != 7 || packet->data[0] != cmdSTREAM || packet->data[1] != (vUEI_OPTION_SET | 1)) return;
    for (const Identity& known : subscribers) {
      if (known == client) return;
    }
    subscribers.push_back(client);
  }

  // One client's multi-packet bytes set is held back until it is complete and then forwarded back
  // to back, so that no other client's request lands in the middle of it.
  bool _handleSetUEIBytes(const Identity& client, const vPacket* packet) {
    for (auto it = pools.begin(); it != pools.end();) {
      if (it->life == 0) {
        it = pools.erase(it);
      } else {
        --it->life;
        ++it;
      }
    }
    for (auto it = pools.begin(); it != pools.end(); ++it) {
      if (it->client != client) continue;
      if (packet->length < 4) return true;  // no sequence byte: not part of the set
      if (vUEI_getBytesSequence(packet) != ((it->lastSequence + 1) & 0x7F)) return true;
      it->packets.emplace_back(vPacket_Copy(packet));
      if (vUEI_getBytesFullPacket(packet) && vUEI_getBytesContinue(packet)) {
        it->lastSequence = static_cast<uint8_t>((it->lastSequence + 1) & 0x7F);
        return true;
      }
      waiting.push_back(client);
      bool sent = syncQueue.size() + it->packets.size() <= kSyncQueueLimit;
      for (const vPacketPtr& pooled : it->packets) {
        sent = sent && pooled && sendToSyncQueue(pooled.get());
      }
      if (!sent) waiting.pop_back();
      pools.erase(it);
      return true;
    }
    if (packet->length == vPACKET_MAX_DATA && vUEI_getBytesContinue(packet) &&
        vUEI_getBytesSequence(packet) == 0) {
      Pool pool;
      pool.client = client;
      pool.packets.emplace_back(vPacket_Copy(packet));
      pools.push_back(std::move(pool));
      return true;
    }
    return false;
  }

  void frontendMessage() {
    zmsg_t* message = zmsg_recv(server->frontend);
    if (message == nullptr) return;
    if (zmsg_size(message) == 2) {
      zframe_t* identity = zmsg_first(message);
      zframe_t* body = zmsg_next(message);
      vPacketPtr packet(vPacket_Create());
      if (packet && vServer_FrameToPacket(zframe_data(body), zframe_size(body), packet.get())) {
        Identity client = sFrameText(identity);
        _handleStreamEnable(client, packet.get());
        bool pooled = vUEI_isUEIPayload(packet.get()) && _handleSetUEIBytes(client, packet.get());
        if (!pooled && !vServer_IsBlacklistedPacket(packet.get())) {
          // Only a request the sync worker answers waits for a reply, so that the waiting
          // clients stay in step with the answers.
          sendToSync(client, packet.get(), vServer_IsResponseRequired(packet.get()));
        }
      }
    }
    zmsg_destroy(&message);
  }

  void sendToClient(const Identity& client, const uint8_t* data, size_t size) {
    // ZMQ_SNDMORE and ZMQ_DONTWAIT: a client that cannot take the frame loses it.
    if (zmq_send(zsock_resolve(server->frontend), client.data(), client.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
      return;
    }
    zmq_send(zsock_resolve(server->frontend), data, size, ZMQ_DONTWAIT);
  }

  // Reply routing: one frame of the sync worker, a 3-byte command or a reply packet.
  void _serverWorker_broker_sync(const uint8_t* data, size_t size) {
    if (waiting.empty()) return;
    Identity client = waiting.front();
    waiting.pop_front();
    // While announced replies are due, a 3-byte frame is a reply packet of one data byte.
    if (size == 3 && expectedReplies == 0) {
      if (data[0] == 1) {
        uint32_t count = (static_cast<uint32_t>(data[1]) << 8) | data[2];
        for (uint32_t i = 0; i < count; ++i) waiting.push_front(client);
        expectedReplies = count;
      }
      return;
    }
    if (expectedReplies > 0) --expectedReplies;
    sendToClient(client, data, size);
  }

  void syncCommand(uint8_t code, uint16_t count) {
    const uint8_t command[3] = {code, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    _serverWorker_broker_sync(command, sizeof command);
  }

  // [0, 0, 0]: the request failed, nothing follows.
  void _sendServerCmd_DroppedPacket() {
    syncCommand(0, 0);
  }

  // [1, n high, n low]: n reply frames follow.
  void _sendServerCmd_IncomingPackets(uint16_t count) {
    syncCommand(1, count);
  }

  void syncReply(const vPacket* reply) {
    uint8_t bytes[vPACKET_MAX_DATA + 2];
    size_t length = 0;
    sPacketBytes(reply, bytes, &length);
    _serverWorker_broker_sync(bytes, length);
  }

  void _serverWorker_broker_streaming() {
    zframe_t* frame = zframe_recv(server->streamBroker);
    if (frame == nullptr) return;
    for (const Identity& client : subscribers) sendToClient(client, zframe_data(frame), zframe_size(frame));
    zframe_destroy(&frame);
  }

  // False when the broker is to end.
  bool control() {
    zmsg_t* message = zmsg_recv(server->brokerPipe);
    if (message == nullptr) return !server->stopping;
    int signal = zmsg_signal(message);
    zmsg_destroy(&message);
    if (signal == kSignalFlush) {
      waiting.clear();
      expectedReplies = 0;
      return true;
    }
    return false;
  }

  // Handles what one socket has; false when the broker is to end.
  bool serve(void* which) {
    if (which == server->brokerPipe) return control();
    if (which == server->frontend) {
      frontendMessage();
    } else if (which == server->streamBroker) {
      _serverWorker_broker_streaming();
    }
    return true;
  }

  // While the module takes its time over a reply, streamed batches, control and new requests are
  // still served. False when the broker is to end.
  bool serveWhileWaiting() {
    for (int i = 0; i < kServedWhileWaiting; ++i) {
      void* which = nullptr;
      for (zsock_t* socket : {server->brokerPipe, server->frontend, server->streamBroker}) {
        if (zsock_events(socket) & ZMQ_POLLIN) {
          which = socket;
          break;
        }
      }
      if (which == nullptr) break;
      if (!serve(which)) return false;
    }
    return !server->stopping;
  }

  // Waits up to the reply time-out for the next inbound packet.
  vPacketPtr awaitReply(bool* running) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(vSERVER_REPLY_TIMEOUT_MS);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      uint64_t slice = std::min<uint64_t>(static_cast<uint64_t>(left.count()), kReplySliceMs);
      if (vPacket* reply = vLink_AwaitFirst(server->deviceLinkId, sAcceptAny, nullptr, slice)) return vPacketPtr(reply);
      if (!serveWhileWaiting()) {
        *running = false;
        return nullptr;
      }
    }
  }

  // The sync worker's part: the next request onto the device link, and its replies routed. False
  // when the broker is to end.
  bool _serverWorker_syncCommands_syncBackend() {
    vPacketPtr request = std::move(syncQueue.front());
    syncQueue.pop_front();
    // Whatever is still queued answers an earlier request that was given up: it must not be taken
    // for the answer to this one.
    vLink_DrainPackets(server->deviceLinkId, sDrainAll, nullptr);
    if (vLink_PutPacket(server->deviceLinkId, request.get()) != vErrNone) {
      _sendServerCmd_DroppedPacket();
      return true;
    }
    if (!vServer_IsResponseRequired(request.get())) return true;
    // The module is at work: what clients sent meanwhile is taken in now, not after the reply.
    if (!serveWhileWaiting()) return false;
    std::vector<vPacketPtr> replies;
    bool running = true;
    while (replies.size() < 0xFFFF) {
      vPacketPtr reply = awaitReply(&running);
      if (!reply) break;
      bool more = vServer_DoesPacketContinue(reply.get());
      replies.push_back(std::move(reply));
      if (!more) break;
    }
    if (!running) return false;
    if (replies.empty()) {
      _sendServerCmd_DroppedPacket();
      return true;
    }
    _sendServerCmd_IncomingPackets(static_cast<uint16_t>(replies.size()));
    for (const vPacketPtr& reply : replies) syncReply(reply.get());
    return true;
  }

  void run() {
    poller = zpoller_new(server->brokerPipe, server->frontend, server->streamBroker, nullptr);
    if (poller == nullptr) return;
    zpoller_set_nonstop(poller, true);
    while (!server->stopping) {
      void* which = zpoller_wait(poller, syncQueue.empty() ? kPollMs : 0);
      if (!serve(which)) break;
      if (!syncQueue.empty() && !_serverWorker_syncCommands_syncBackend()) break;
    }
    zpoller_destroy(&poller);
  }
};

// ---------------------------------------------------------------------------------------------
// Streaming: on whichever thread reads the device link, with the link's filter lock held.

void sFlushBatch(vServer* server) {
  if (server->batchLength == 0) return;
  zframe_t* frame = zframe_new(server->batch, server->batchLength);
  if (frame != nullptr && zframe_send(&frame, server->streamWriter, ZFRAME_DONTWAIT) != 0) {
    zframe_destroy(&frame);
  }
  server->batchLength = 0;
}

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

// ---------------------------------------------------------------------------------------------
// Start and stop

zsock_t* sNewDealer() {
  return zsock_new(ZMQ_DEALER);
}

// A pipe between two threads of this process: the bound end and the connected end.
bool sMakePipe(vServer* server, const char* name, zsock_t** bound, zsock_t** connected) {
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "inproc://vserver-%p-%s", static_cast<void*>(server), name);
  *bound = sNewDealer();
  *connected = sNewDealer();
  if (*bound == nullptr || *connected == nullptr) return false;
  if (zsock_bind(*bound, "%s", endpoint) != 0) return false;
  return zsock_connect(*connected, "%s", endpoint) == 0;
}

bool sMakeControl(vServer* server, const char* name, zsock_t** owner, zsock_t** thread) {
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "inproc://vserver-%p-%s", static_cast<void*>(server), name);
  *owner = zsock_new(ZMQ_PAIR);
  *thread = zsock_new(ZMQ_PAIR);
  if (*owner == nullptr || *thread == nullptr) return false;
  if (zsock_bind(*owner, "%s", endpoint) != 0) return false;
  return zsock_connect(*thread, "%s", endpoint) == 0;
}

void sDestroySocket(zsock_t** socket) {
  if (*socket != nullptr) zsock_destroy(socket);
}

void _deinitServer(vServer* server) {
  if (server->filterInstalled) {
    vLink_InstallUserPacketFilter(server->deviceLinkId, nullptr, nullptr);
    server->filterInstalled = false;
  }
  {
    std::scoped_lock guard(server->controlLock);
    server->stopping = true;
    if (server->broker.joinable()) zstr_send(server->brokerControl, "$TERM");
  }
  if (server->broker.joinable()) server->broker.join();
  vServerDiscovery_Stop(&server->discoveryState);
  bool listening = server->frontend != nullptr && server->frontendPort != 0;
  for (zsock_t** socket : {&server->frontend, &server->streamBroker, &server->streamWriter,
                           &server->brokerControl, &server->brokerPipe}) {
    sDestroySocket(socket);
  }
  // Whoever stopped the server may start another on the same port, or tell its users the module is
  // no longer shared: the port is closed before the stop returns.
  if (listening) {
    uint32_t address = server->loopbackOnly ? htonl(INADDR_LOOPBACK) : server->interfaceAddress;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
    // A connection still being set up counts as taken: the port is not closed yet.
    while (vProbeConnect(address, server->frontendPort, kCloseProbeMs) != ConnectProbe::Refused &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kCloseStepMs));
    }
  }
}

bool _initServer(vServer* server) {
  server->discoveryState = vServerDiscovery_Create(server->loopbackOnly != 0, &server->interfaceAddress,
                                                   &server->hostAddress);
  if (server->discoveryState == nullptr) return false;
  server->frontend = zsock_new(ZMQ_ROUTER);
  if (server->frontend == nullptr) return false;
  char address[INET_ADDRSTRLEN] = "127.0.0.1";
  if (!server->loopbackOnly) {
    in_addr bind{};
    bind.s_addr = server->interfaceAddress;
    if (inet_ntop(AF_INET, &bind, address, sizeof address) == nullptr) return false;
  }
  // _findPortAndBindSocket: the system picks a free port.
  int port = zsock_bind(server->frontend, "tcp://%s:*", address);
  if (port <= 0) return false;
  server->frontendPort = static_cast<uint16_t>(port);
  if (!sMakePipe(server, "stream", &server->streamBroker, &server->streamWriter)) return false;
  if (!sMakeControl(server, "broker-control", &server->brokerControl, &server->brokerPipe)) return false;

  try {
    server->broker = std::thread([server] {
      Broker broker(server);
      broker.run();
    });
  } catch (const std::system_error&) {
    return false;
  }
  if (vLink_InstallUserPacketFilter(server->deviceLinkId, _streamingPacketFilter, server) != vErrNone) return false;
  server->filterInstalled = true;
  vLink_DrainPackets(server->deviceLinkId, sDrainAll, nullptr);
  return vServerDiscovery_Begin(server->discoveryState, server);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Interface

vServer* vServer_Create(uint32_t deviceLinkId, uint32_t interfaceAddress, bool loopbackOnly) {
  uint32_t type = 0;
  uint32_t identifier[3] = {0, 0, 0};
  if (vLink_GetIdentity(deviceLinkId, &type, identifier) != vErrNone) return nullptr;
  if (type != USB && type != TCPIP && type != SERIAL) return nullptr;
  auto* server = new (std::nothrow) vServer;
  if (server == nullptr) return nullptr;
  server->deviceLinkId = deviceLinkId;
  server->serialNumber = identifier[0];
  server->linkType = type + (VETHER_USB - USB);
  server->loopbackOnly = loopbackOnly ? 1 : 0;
  server->interfaceAddress = interfaceAddress != 0 ? interfaceAddress : htonl(INADDR_LOOPBACK);
  if (loopbackOnly) server->interfaceAddress = htonl(INADDR_LOOPBACK);
  return server;
}

vErr vServer_Start(vServer* server) {
  if (!sValid(server)) return vErrParam;
  if (_initServer(server)) return vErrNone;
  _deinitServer(server);
  return vErrResource;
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
  std::scoped_lock guard(server->controlLock);
  if (!server->broker.joinable() || server->stopping) return vErrNotReady;
  return zsock_signal(server->brokerControl, kSignalFlush) == 0 ? vErrNone : vErrIO;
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
  return vErrNone;
}

bool vServer_IsDiscoveryConfigured(const vServer* server) {
  return sValid(server) && server->model != 0;
}
