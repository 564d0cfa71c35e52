// Link sharing in the link engine: client links to a link-sharing server, and a running device
// link turned into a server with a client link in front of it.
#include <arpa/inet.h>

#include <thread>

#include <cstring>

#include "common/share/vserver.h"
#include "common/share/vserver_internal.h"
#include "common/share/vshare.h"
#include "common/share/vstream_client_internal.h"
#include "common/vlink_internal.h"

namespace {

// Together these limit how long _vLink_ConfigureServerDetails can take: an attempt waits for up to
// two replies of 1000 ms, so five attempts with four pauses between them come to about 5 x 2000 +
// 4 x 10 = 10040 ms.
constexpr int kDetailAttempts = 5;
constexpr int kDetailPauseMs = 10;
constexpr uint64_t kDetailTimeoutMs = 1000;

// `_clientCount`: every client link gets a number of its own.
std::atomic<uint32_t> _clientCount{0};

// Unpacks the recipe as the client functions below fill it: identifier[0] is the address and
// identifier[1] the port, which was 16 bits wide before, so the cast loses nothing. identifier[2]
// only numbers the link and is not part of the endpoint.
vErr sMakeClientStream(const vLinkStreamRecipe* recipe, vStream** stream) {
  share_access::Endpoint endpoint;
  endpoint.access = recipe->access;
  endpoint.address = recipe->identifier[0];
  endpoint.port = static_cast<uint16_t>(recipe->identifier[1]);
  endpoint.path = recipe->path;
  std::memcpy(endpoint.serverKey, recipe->serverKey, sizeof endpoint.serverKey);
  return vStream_CreateClientAt(endpoint, stream);
}

// The stream's own result, which vLink_CreateUnshared does not pass on.
thread_local vErr tLastClientError = vErrNone;

// Handed to vLink_CreateUnshared in place of sMakeClientStream, so that sCreateClient can read the
// stream's error afterwards. The note is per thread, so clients made on different threads do not
// overwrite each other's result.
vErr sMakeClientStreamNoting(const vLinkStreamRecipe* recipe, vStream** stream) {
  tLastClientError = sMakeClientStream(recipe, stream);
  return tLastClientError;
}

uint32_t sCreateClient(vLinkStreamRecipe* recipe, vErr* why) {
  recipe->type = VETHER;
  // Two clients of the same address and port still get different recipes through this number.
  recipe->identifier[2] = _clientCount++;
  // Cleared first, or an error left by an earlier client on this thread would be reported for this
  // one.
  tLastClientError = vErrNone;
  uint32_t id = vLink_CreateUnshared(recipe, sMakeClientStreamNoting);
  // When no link came about although the stream itself reported no error, the reason given is
  // vErrConnection.
  if (why != nullptr) *why = id != 0 ? vErrNone : (tLastClientError != vErrNone ? tLastClientError : vErrConnection);
  return id;
}

// Fits vServer_Destroy to the untyped pointer of vLink_AttachServer, so that the device link can
// destroy the server attached to it.
void sDestroyServer(void** server) {
  auto* typed = static_cast<vServer*>(*server);
  vServer_Destroy(&typed);
  *server = nullptr;
}

// Sends an empty packet to address 0 and takes the address from the reply's own header. `address`
// is written only on success.
vErr _vLink_GetModuleAddress(uint32_t id, uint8_t* address) {
  const uint8_t none = 0;
  vPacketPtr query(vPacket_CreateWithData(cmdMAGIC, 0, &none));
  if (!query) return vErrMemory;
  vErr result = vLink_PutPacket(id, query.get());
  if (result != vErrNone) return result;
  vPacketPtr reply(vLink_AwaitPacket(id, kDetailTimeoutMs));
  if (!reply) return vErrTimeout;
  // The reply must be empty as well and come from a real address; 0 is what the question itself
  // was sent to.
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
  // The length must be checked before data[3], which holds the model, is read. Comparing the
  // address and the command keeps a reply to some other question from passing as the model.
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
    // Done even after a failed question: `address` is then 0, which replaces what an earlier
    // attempt may have set.
    vServer_SetModuleAddress(server, address);
    uint8_t model = 0;
    if (result == vErrNone) result = _vLink_GetModel(clientId, address, &model);
    if (result == vErrNone) {
      vServer_SetModel(server, model);
      return vErrNone;
    }
    // A reply that came too late would otherwise go to the next question.
    vServer_FlushFIFO(server);
    // The function says true to every packet, so whatever is waiting on the client link is dropped
    // before the next attempt.
    vLink_DrainPackets(clientId, [](const vPacket*, void*) { return true; }, nullptr);
  }
  return result;
}

}  // namespace

uint32_t vLink_CreateClient(uint32_t address, uint16_t port, uint32_t referenceId) {
  // With a reference, the existing link gets one more user and `address` and `port` are not looked
  // at.
  if (referenceId != 0) return vLink_AddUser(referenceId);
  vLinkStreamRecipe recipe{};
  recipe.access = vSHARE_ACCESS_OPEN;
  recipe.identifier[0] = address;
  recipe.identifier[1] = port;
  return sCreateClient(&recipe, nullptr);
}

uint32_t vLink_CreateClientFor(const linkSpec* spec, uint32_t referenceId, bool allowOpen, vErr* why) {
  vErr ignored = vErrNone;
  if (why == nullptr) why = &ignored;
  // A reference is dealt with before `spec` is looked at, so `spec` may be null in that case.
  if (referenceId != 0) {
    uint32_t id = vLink_AddUser(referenceId);
    *why = id != 0 ? vErrNone : vErrParam;
    return id;
  }
  if (spec == nullptr) {
    *why = vErrParam;
    return 0;
  }
  // The check comes before anything is built from the specifier, and its own error reaches the
  // caller through `why`.
  if (*why = vShare_CheckServer(spec, allowOpen); *why != vErrNone) return 0;
  vLinkStreamRecipe recipe{};
  recipe.access = vLinkSpec_ShareAccess(spec);
  recipe.identifier[0] = spec->share.ipAddress;
  recipe.identifier[1] = spec->share.ipPort;
  if (recipe.access == vSHARE_ACCESS_PRIVATE) {
    std::memcpy(recipe.path, spec->share.localPath, sizeof spec->share.localPath);
    // `localPath` may fill its field without a terminating zero, so one is put behind the copied
    // bytes.
    recipe.path[sizeof spec->share.localPath] = '\0';
  }
  std::memcpy(recipe.serverKey, spec->share.serverKey, sizeof recipe.serverKey);
  return sCreateClient(&recipe, why);
}

uint32_t vLink_CreateServerWith(uint32_t deviceLinkId, const vShareOptions* options, linkSpec* advertised,
                                vErr* why) {
  vErr ignored = vErrNone;
  if (why == nullptr) why = &ignored;
  *why = vErrParam;
  if (options == nullptr) return 0;
  vServer* server = vServer_CreateWith(deviceLinkId, options);
  if (server == nullptr) return 0;
  linkSpec spec{};
  *why = vServer_Start(server);
  // The device link takes the server only once it runs and can describe itself. `spec` serves just
  // for this test; the caller's copy is read at the end.
  if (*why == vErrNone && (vServer_GetNetworkSpec(server, &spec) != vErrNone ||
                           vLink_AttachServer(deviceLinkId, server, sDestroyServer) != vErrNone)) {
    *why = vErrResource;
  }
  if (*why != vErrNone) {
    vServer_Destroy(&server);
    return 0;
  }
  // The server's own client link, in-process: let in whatever the server asks of others.
  vLinkStreamRecipe recipe{};
  recipe.access = share_access::kInProcess;
  uint32_t client = 0;
  if (vServer_GetInProcessEndpoint(server, recipe.path, sizeof recipe.path) == vErrNone) {
    client = sCreateClient(&recipe, why);
  }
  // The details are asked through the new client link, so the server must already be running. The
  // test below counts on vLink_Destroy setting `client` to 0.
  if (client != 0 && (*why = _vLink_ConfigureServerDetails(client, server)) != vErrNone) vLink_Destroy(&client);
  if (client == 0) {
    // The device link lets go of the server before it is destroyed here, so that it keeps no
    // pointer to a freed one.
    vLink_AttachServer(deviceLinkId, nullptr, nullptr);
    vServer_Destroy(&server);
    return 0;
  }
  vLink_SetPaired(client, deviceLinkId);
  // Read only now, because the module's address and model were not known to the server when `spec`
  // was taken.
  if (advertised != nullptr) vServer_GetNetworkSpec(server, advertised);
  *why = vErrNone;
  return client;
}

// `interfaceAddress` is read and written, `port` is only written. Both change only on success, to
// where the server really serves.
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
  // Unlike vLink_CreateServerWith, this one reaches its own server over the network address, as
  // any other client would.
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

vErr vLink_GetShareState(uint32_t id, uint8_t* state, uint32_t* moduleSerial, uint32_t* otherSerial,
                         uint32_t* wentAway) {
  // Goes from the client link to its paired device link and from there to the attached server, so
  // it depends on the vLink_SetPaired call made when the server was created.
  auto* server = static_cast<vServer*>(vLink_GetServer(vLink_GetPaired(id)));
  if (server == nullptr) return vErrNotFound;
  return vServer_GetModule(server, state, moduleSerial, otherSerial, wentAway);
}
