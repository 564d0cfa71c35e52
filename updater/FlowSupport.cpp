/*
 * Carries the steps that the update and inventory code have in common, from opening the store and
 * judging an image's signature to waiting for a module's return and logging the attempt. The
 * helpers keep no state between calls; what they share travels in the arguments. _accept_image
 * notes the verdict, the policy and any override in the UpdateOutcome, and _record_history copies
 * those fields into the device's history, so both need the same outcome, in that order.
 */
#include "updater/FlowSupport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/Interrupt.h"
#include "base/Log.h"
#include "base/ModuleWaits.h"
#include "firmware/BirdSignature.h"
#include "classes/Module.h"
#include "common/vbyteorder.h"
#include "common/vdiscovery.h"
#include "common/vplatform.h"
#include "common/vusb.h"
#include "store/BuildPath.h"
#include "store/History.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"

namespace Flows {

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storageDirectory,
                                                  const char* callerName) {
  try {
    // The constructor reports failure by throwing; turning that into null here lets callers test a
    // pointer. Exceptions not derived from std::runtime_error still pass through to the caller.
    return std::make_unique<UpdaterStore>(storageDirectory.c_str());
  } catch (const std::runtime_error& error) {
    display.message(UpdaterDisplayInterface::Error,
                    "Failed to Create UpdaterStore in: %s - Exception: %s", callerName,
                    error.what());
    return nullptr;
  }
}

bool ConvertBuild(const std::string& text, unsigned& build) {
  const char* start = text.c_str();
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so a stale ERANGE from an earlier call
  // would reject a good number.
  errno = 0;
  unsigned long long value = std::strtoull(start, &end, 10);
  // A build beyond 32 bits is no build of ours, never the one its low bits happen to name.
  if (end == start || errno == ERANGE || value > 0xFFFFFFFFull) return false;
  // Written only on success, so a caller's earlier value survives a refused text. Parsing stops at
  // the first character that is no digit: "812-x" gives 812.
  build = static_cast<unsigned>(value);
  return true;
}

UpgradeProgressCallback _console_progress(UpdaterDisplayInterface& display) {
  // The display is captured by reference and must outlive the returned callback.
  return [&display](const UpgradeProgress& progress) {
    using Stage = UpgradeProgress::Stage;
    // In the firmware phase a Step moves the bar, Begin opens it and any other stage closes it. In
    // other phases Begin shows nothing, a Step turns the spinner and the closing stage stops it.
    if (progress.phase == UpgradeProgress::Phase::Firmware) {
      if (progress.stage == Stage::Step)
        display.update_transfer(progress.done, progress.total, nullptr);
      else
        display.display_progress(progress.stage == Stage::Begin);
    } else if (progress.stage != Stage::Begin) {
      display.update_spinner(progress.stage == Stage::Step, "Verifying Update");
    }
  };
}

vErr _disableEther(Morvane::Tessellar::Module& module, UpdaterDisplayInterface& display) {
  vEtherConfig config;
  config.enabled = 0;
  config.fallback = 0;
  config.loopbackOnly = 1;
  config.port = 0;
  config.address = 0x0100007F;
  vErr result = module.setConfig(config);
  if (result != vErrNone) display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
  return result;
}

std::string _local_share_of(unsigned serialNumber) {
  // Loopback discovery: a request goes only to a request port that a server of this host holds,
  // and never leaves the host.
  linkSpec* found = vDiscovery_FindModule(VETHER, serialNumber, htonl(INADDR_LOOPBACK));
  // From here on the specifier belongs to this function, so both branches below copy out what they
  // need before it is destroyed.
  if (found == nullptr) return {};
  std::string text;
  if (vLinkSpec_ShareAccess(found) == vSHARE_ACCESS_PRIVATE) {
    // A private share has no port: its clients reach it through this socket.
    text.assign(found->share.localPath, strnlen(found->share.localPath, sizeof found->share.localPath));
  } else {
    char address[64];
    // The address is kept in network order, so reading it byte by byte prints the parts in the
    // right order whatever the host's endianness.
    const auto* ip = reinterpret_cast<const uint8_t*>(&found->share.ipAddress);
    snprintf(address, sizeof address, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], unsigned(found->share.ipPort));
    text = address;
  }
  vLinkSpec_Destroy(&found);
  return text;
}

// Zero stands for every failure as well: no link, a failed send or receive, or a reply of
// unexpected length. Callers can't tell these apart.
uint32_t _read_build_number(Morvane::Tessellar::Module& module) {
  Morvane::Tessellar::Link* link = module.getLink();
  if (link == nullptr) return 0;
  const uint8_t request[1] = {0xFF};
  if (link->sendPacket(module.getModuleAddress(), 0x49, 1, request) != vErrNone) return 0;
  const uint8_t match[2] = {0x49, 0xFF};
  uint8_t reply[32] = {};
  // Goes in as the number of bytes to match and comes back as the length of the reply.
  uint8_t length = sizeof match;
  if (link->receivePacket(module.getModuleAddress(), match, &length, reply) != vErrNone) return 0;
  // A full answer is the two matched bytes followed by a four-byte big-endian build: 49 FF 00 00
  // 03 2C gives 0x32C, build 812.
  if (length != 6) return 0;
  return vByteOrder_GetBE32(reply + 2);
}

bool _await_module(Morvane::Tessellar::Module& module, unsigned serialNumber, linkType transport, bool shareContext) {
  // Nothing tells of a module's return but looking: a failed look is cheap (a refused connection,
  // a walk of the USB devices), so the next comes soon after.
  constexpr unsigned kPauseMs = 10;
  // A USB context can miss a device that came back; a fresh one is made this often.
  constexpr uint64_t kUsbRefreshMs = 3000;
  // The bound is tested only after a look, so even a bound of zero gives the module one chance.
  const unsigned bound = ModuleWaits::ModuleReturnMs();
  const uint64_t start = vTime_GetMSTicks();
  uint64_t refreshed = start;
  for (int attempt = 1;; ++attempt) {
    // Checked before each look, so a user's interrupt ends the wait within about one look and one
    // pause.
    if (Interrupt::Requested()) return false;
    if (transport == TCPIP) {
      Log::log(DEBUG_Updater, "Looking for module [%08X] at its TCP/IP address, try %d\n", serialNumber, attempt);
      if (module.reconnect() == vErrNone && module.isConnected()) return true;
      // A connection made to a module still starting is let go, so the next try is a fresh one.
      module.disconnect();
    } else {
      if (vTime_GetMSTicks() - refreshed >= kUsbRefreshMs && !shareContext) {
        Log::log(DEBUG_APP, "Failed enumeration for %llu ms, refreshing libusb context.\n",
                 static_cast<unsigned long long>(vTime_GetMSTicks() - start));
        Tessellar_libusb_exit();
        // Restarts the interval, so the next refresh is again kUsbRefreshMs away instead of
        // following on every later try.
        refreshed = vTime_GetMSTicks();
      }
      module.discoverAndConnect(USB, serialNumber);
      if (module.isConnected()) return true;
    }
    const uint64_t waited = vTime_GetMSTicks() - start;
    if (waited >= bound) return false;
    // The pause is cut to the time left: with a bound of 15000 ms and 14995 waited, it sleeps 5
    // ms, then looks one last time.
    vTime_MSSleep(static_cast<uint32_t>(std::min<uint64_t>(kPauseMs, bound - waited)));
  }
}

namespace {

// What a user can do about an image the policy refuses.
std::string _how_to_proceed(const SignatureVerdict& verdict, bool deviceMismatch, bool download) {
  // Tested first because a user who downloads can't place a signature file beside the image; the
  // server has to offer it.
  if (download && verdict.status == SignatureStatus::None)
    return "Ask the server's keeper to publish its signature, or give --allow-unsigned to store it unsigned.";
  if (deviceMismatch)
    return "Use the image signed for this device, or give --allow-unsigned to override the signature check.";
  switch (verdict.status) {
    case SignatureStatus::None:
      return "Put the maker's signature beside it (" + (verdict.source.empty() ? std::string("NAME.minisig") : verdict.source) +
             "), or give --allow-unsigned to send it unsigned.";
    case SignatureStatus::Unverified:
      return "If key " + verdict.keyId +
             " is the maker's, trust it (--trusted-key FILE, or its .pub in ~/.config/tessellar/trusted-keys/); "
             "or give --allow-unsigned to override the signature check.";
    default:
      return "Get the image and its signature again from the maker; --allow-unsigned overrides the signature "
             "check, which is not advised.";
  }
}

}  // namespace

bool _accept_image(Updater& updater, const SignatureVerdict& verdict, const std::string& image, uint32_t serialNumber,
                   UpdateOutcome* outcome, SignatureVerdictUse use) {
  const SignaturePolicy& policy = updater.signaturePolicy();
  // Noted before any decision, so the outcome shows the verdict even when the policy is off or the
  // image is refused.
  if (outcome) {
    outcome->signature = verdict;
    outcome->signaturePolicy = policy.Enforced();
  }
  if (!policy.Enforced()) return true;
  std::string why;
  // An image for any device (a recovery loader) needs only a valid signature.
  const bool accepted = (serialNumber == 0 && verdict.IsValid()) || SignatureAllowsDevice(verdict, serialNumber, why);
  // A valid signature that was still not accepted can only have failed on the device, which calls
  // for different advice than a bad signature.
  const bool deviceMismatch = !accepted && verdict.IsValid();
  if (accepted) {
    Log::log(DEBUG_Updater, "Signature of %s: valid, key %s\n", image.c_str(), verdict.keyId.c_str());
    return true;
  }
  UpdaterDisplayInterface& display = updater.display();
  if (policy.allowUnsigned) {
    display.message(UpdaterDisplayInterface::Error, "Warning: %s %s although %s (--allow-unsigned)", use.allowed,
                    image.c_str(), why.c_str());
    // Set only when the override was really needed; an image that passes the check leaves it
    // untouched, even with --allow-unsigned given.
    if (outcome) outcome->allowedUnsigned = true;
    return true;
  }
  display.message(UpdaterDisplayInterface::Error, "%s %s: %s. %s", use.refused, image.c_str(), why.c_str(),
                  _how_to_proceed(verdict, deviceMismatch, use.download).c_str());
  if (outcome) outcome->code = vErrPermission;
  return false;
}

void _record_history(Updater& updater, const char* kind, const UpdateOutcome& outcome, const std::string& message) {
  HistoryRecord record;
  record.time = History::TimeText();
  record.kind = kind;
  record.result = outcome.ResultName();
  record.fromVersion = outcome.fromVersion;
  record.fromBuild = outcome.fromBuild;
  record.toVersion = outcome.toVersion;
  record.toBuild = outcome.toBuild;
  record.transport = outcome.transport;
  record.seconds = outcome.seconds;
  record.error = outcome.error;
  record.message = message;
  record.signature = SignatureStatusName(outcome.signature.status);
  record.keyId = outcome.signature.keyId;
  // The override is tested first, since it occurs only under an enforced policy and would
  // otherwise be logged as plain "enforced". An empty text means no policy applied.
  record.policy = outcome.allowedUnsigned ? "allowed-unsigned" : outcome.signaturePolicy ? "enforced" : "";
  char name[16];
  // Eight upper-case hex digits with leading zeros give each device one fixed directory name:
  // serial 0x1A2B becomes "00001A2B".
  snprintf(name, sizeof name, "%08X", outcome.serialNumber);
  const std::string directory = BuildPath(updater.storageDirectory().c_str(), name, nullptr);
  const vErr result = History::Append(directory, record);
  // A failure here is only shown: nothing is returned and the outcome is const, so the attempt's
  // result can't change.
  if (result != vErrNone)
    updater.display().message(UpdaterDisplayInterface::Error, "Could not add the attempt to the history %s/%s: %s",
                              directory.c_str(), History::kFileName,
                              result == vErrPermission ? "it is a link or not a regular file, or may not be written"
                                                       : vError_GetErrorText(result));
}

}  // namespace Flows
