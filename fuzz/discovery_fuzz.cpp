// TCP/IP discovery replies of any length and content, as the receive loop hands them on, then
// the two ready-made callbacks that pick a module from the specifier.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/vdiscovery.h"
#include "common/vlinkspec.h"

namespace {

// The reply byte at `index`, 0 past the end as for a short datagram.
uint32_t At(const std::vector<uint8_t>& reply, size_t index) {
  return index < reply.size() && index < vDISCOVERY_TCPIP_DATAGRAM_SIZE ? reply[index] : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first four bytes are the sender's address; the rest is the datagram, copied to the heap
  // at its exact size so that a read past it is caught.
  uint32_t sender = 0;
  if (size >= 4) std::memcpy(&sender, data, 4);
  std::vector<uint8_t> reply(data + (size >= 4 ? 4 : size), data + size);

  linkSpec* spec = vLinkSpec_Create(USB);
  if (!spec) abort();
  vDiscovery_ParseTCPIPReply(reply.data(), static_cast<uint32_t>(reply.size()), sender, spec);

  uint32_t serial = At(reply, 4) | At(reply, 5) << 8 | At(reply, 6) << 16 | At(reply, 7) << 24;
  if (spec->type != TCPIP || spec->module != At(reply, 1) || spec->router != At(reply, 1)) abort();
  if (spec->tcpip.ipPort != (At(reply, 2) | At(reply, 3) << 8) || spec->tcpip.ipAddress != sender) abort();
  if (spec->serialNumber != serial || spec->routerSerialNumber != serial) abort();
  if (spec->model != (reply.size() < 13 ? 0xFFu : At(reply, 12))) abort();

  // The finders copy the whole specifier into the caller's record.
  linkSpec* wanted = vLinkSpec_Create(TCPIP);
  if (!wanted) abort();
  wanted->serialNumber = size > 0 ? data[0] : 0;
  bool success = false;
  bool goOn = cbSNCallback(spec, &success, wanted);
  if (goOn == success || (success && std::memcmp(wanted, spec, sizeof *spec) != 0)) abort();
  success = false;
  goOn = cbFirstCallback(spec, &success, wanted);
  if (goOn == success || success != (spec->serialNumber != 0)) abort();

  linkSpec* copy = vLinkSpec_Copy(spec);
  if (!copy || std::memcmp(copy, spec, sizeof *spec) != 0) abort();
  vLinkSpec_Destroy(&copy);
  vLinkSpec_Destroy(&wanted);
  vLinkSpec_Destroy(&spec);
  return 0;
}
