// Link sharing in the link engine: client links to a link-sharing server, and a running device
// link turned into a server with a client link in front of it.
#include <arpa/inet.h>

#include <thread>

#include "common/share/vserver.h"
#include "common/vlink_internal.h"

namespace {

constexpr int kDetailAttempts = 5;
constexpr int kDetailPauseMs = 10;
constexpr uint64_t kDetailTimeoutMs = 1000;

// `_clientCount`: every client link gets a number of its own.
std::atomic<uint32_t> _clientCount{0};

vErr sMakeClientStream(const vLinkStreamRecipe* recipe, vStream** stream) {
  return vStream_CreateClient(recipe->identifier[0], static_cast<uint16_t>(recipe->identifier[1]), stream);
}

void sDestroyServer(void** server) {
  auto* typed = static_cast<vServer*>(*server);
  vServer_Destroy(&typed);
  *server = nullptr;
}

vErr _vLink_GetModuleAddress(uint32_t id, uint8_t* address) {
  const uint8_t none = 0;
  vPacketPtr query(vPacket_CreateWithData(cmdMAGIC, 0, &none));
  if (!query) return vErrMemory;
  vErr result = vLink_PutPacket(id, query.get());
  if (result != vErrNone) return result;
  vPacketPtr reply(vLink_AwaitPacket(id, kDetailTimeoutMs));
  if (!reply) return vErrTimeout;
  if (reply->length != 0 || reply->address == 0) return vErrIO;
  *address = reply->address;
  return vErrNone;
}

vErr _vLink_GetModel(uint32_t id, uint8_t address, uint8_t* model) {
  const uint8_t request[3] = {cmdSYSTEM, vUEI_OPTION_GET | 8, vUEI_INDEX_REQUEST};
  vPacketPtr query(vPacket_CreateWithData(address, sizeof request, request));
  if (!query) return vErrMemory;
  vErr result = vLink_PutPacket(id, query.get());
  if (result != vErrNone) return result;
  vPacketPtr reply(vLink_AwaitPacket(id, kDetailTimeoutMs));
  if (!reply) return vErrTimeout;
  if (reply->address != address || reply->length != 4 || reply->data[0] != cmdSYSTEM) return vErrIO;
  *model = reply->data[3];
  return vErrNone;
}

// Tells the server its module's address and model, which discovery reports.
vErr _vLink_ConfigureServerDetails(uint32_t clientId, vServer* server) {
  vErr result = vErrUnknown;
  for (int attempt = 0; attempt < kDetailAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kDetailPauseMs));
    uint8_t address = 0;
    result = _vLink_GetModuleAddress(clientId, &address);
    vServer_SetModuleAddress(server, address);
    uint8_t model = 0;
    if (result == vErrNone) result = _vLink_GetModel(clientId, address, &model);
    if (result == vErrNone) {
      vServer_SetModel(server, model);
      return vErrNone;
    }
    // A reply that came too late would otherwise go to the next question.
    vServer_FlushFIFO(server);
    vLink_DrainPackets(clientId, [](const vPacket*, void*) { return true; }, nullptr);
  }
  return result;
}

}  // namespace

uint32_t vLink_CreateClient(uint32_t address, uint16_t port, uint32_t referenceId) {
  if (referenceId != 0) return vLink_AddUser(referenceId);
  vLinkStreamRecipe recipe{};
  recipe.type = VETHER;
  recipe.identifier[0] = address;
  recipe.identifier[1] = port;
  recipe.identifier[2] = _clientCount++;
  return vLink_CreateUnshared(&recipe, sMakeClientStream);
}

uint32_t vLink_CreateServer(uint32_t deviceLinkId, uint16_t* port, uint32_t* interfaceAddress,
                            bool loopbackOnly) {
  if (port == nullptr || interfaceAddress == nullptr) return 0;
  vServer* server = vServer_Create(deviceLinkId, *interfaceAddress, loopbackOnly);
  if (server == nullptr) return 0;
  uint16_t serverPort = 0;
  uint32_t serverAddress = 0;
  if (vServer_Start(server) != vErrNone || vServer_GetPort(server, &serverPort) != vErrNone ||
      vServer_GetInterface(server, &serverAddress) != vErrNone ||
      vLink_AttachServer(deviceLinkId, server, sDestroyServer) != vErrNone) {
    vServer_Destroy(&server);
    return 0;
  }
  uint32_t client = vLink_CreateClient(serverAddress, serverPort, 0);
  if (client == 0 || _vLink_ConfigureServerDetails(client, server) != vErrNone) {
    if (client != 0) vLink_Destroy(&client);
    vLink_AttachServer(deviceLinkId, nullptr, nullptr);
    vServer_Destroy(&server);
    return 0;
  }
  vLink_SetPaired(client, deviceLinkId);
  *port = serverPort;
  *interfaceAddress = serverAddress;
  return client;
}
