/*
 * Drives a module's loader over the upgrade command: it starts the loader, announces an image,
 * sends it in pieces, has each piece written and reboots the module. Nearly all steps run through
 * _exchange or its halves _request and _reply, which keep late answers apart from current ones by
 * means of m_replyMissed. init() must come first, since it sets the target and resets the transfer
 * mode; CheckUEIDataSupport can then switch _block_transfer from small chunks to one bulk send.
 * TransferPrepare supplies the block size that FirmwareTransfer needs. Blocks begin with a
 * four-byte address, followed by the image bytes.
 */
#include "classes/UpdaterEntity.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/Log.h"
#include "base/ModuleWaits.h"
#include "common/vbyteorder.h"
#include "common/vplatform.h"

using namespace Morvane::Tessellar;

namespace {
// Applies to each of the two rounds in _reconnect, so up to ten attempts in all.
constexpr int kReconnectAttempts = 5;
// Tried over USB in the second round of _reconnect, once the link's own target has not come back.
constexpr uint32_t kDefaultSerial = 0xDEADDEAD;
// The link's drop is looked for this often after the reboot command: no event tells of it, and the
// module is back in its new firmware within a few hundred milliseconds.
constexpr unsigned kRebootPollMs = 10;
// The spinner is moved on this often while the wait goes on.
constexpr unsigned kRebootStepMs = 250;
// Image bytes per data packet; the sub-command byte is added in front. A piece of 100 bytes goes
// out as 26, 26, 26 and 22.
constexpr uint8_t kDataChunk = 26;
// Markers on the debug echo after a missed reply, each waited for as long as a reply.
constexpr int kMarkerTries = 3;
// Sets marker echoes apart from other debug echoes, so that draining the late ones leaves the rest
// in the queue.
constexpr uint8_t kMarkerTag[2] = {0xE5, 'U'};

// Reads the first four bytes without a check, so callers must have made sure that length is at
// least 4.
uint32_t _block_address(const uint8_t* block) {
  return vUEI_RetrieveInt(block);
}
}  // namespace

void UpdaterEntity::_report(UpgradeProgress::Phase phase, UpgradeProgress::Stage stage, uint64_t done,
                            uint64_t total) const {
  if (m_progress) m_progress(UpgradeProgress{phase, stage, done, total});
}

// Bulk sending is off after each init and has to be found again with CheckUEIDataSupport.
// m_markerCount is left running, so markers sent after a new init don't start over with numbers
// used shortly before.
void UpdaterEntity::init(Module* target, uint8_t index, bool validateSums, bool router) {
  EntityClass::init(target, cmdUPGRADE, index);
  module = target;
  validate = validateSums;
  throughRouter = router;
  useUEIData = false;
  m_replyMissed = false;
}

// Before a request, no upgrade reply may be left over from an earlier one. Replies already queued
// are dropped. When an earlier reply did not come in time it may still be on its way: the module
// answers in order, so once it has echoed a marker sent now, every late reply has arrived too.
// Until one does, nothing on the upgrade command can be told from a late answer, so no request
// goes out: a marker whose echo does not come in time is followed by a new one (an echo can be
// lost like any reply), and after the last the request fails.
vErr UpdaterEntity::_dropStaleReplies() {
  bool caughtUp = !m_replyMissed;
  for (int attempt = 0; attempt < kMarkerTries && !caughtUp; ++attempt) {
    // The count gives each marker its own echo. If marker 7 times out and 8 is sent, a late echo
    // of 7 does not match and the wait goes on for 8; the echo of 7 is drained further down.
    const uint8_t marker[3] = {kMarkerTag[0], kMarkerTag[1], ++m_markerCount};
    uint8_t reply[vPACKET_MAX_DATA] = {cmdDEBUG, marker[0], marker[1], marker[2]};
    uint8_t length = 4;
    caughtUp = sendPacket(cmdDEBUG, sizeof marker, marker) == vErrNone &&
               receivePacket(reply, &length, reply) == vErrNone;
  }
  if (!caughtUp) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Module did not echo the marker after a missed reply\n");
    return vErrTimeout;
  }
  if (m_replyMissed) {
    // Cleared only after a matching echo. If all markers fail the flag stays set, and the next
    // request tries to catch up again.
    m_replyMissed = false;
    // Echoes of the markers before the last one, when they came late.
    const uint8_t echoes[3] = {cmdDEBUG, kMarkerTag[0], kMarkerTag[1]};
    drainPackets(echoes, sizeof echoes);
  }
  const uint8_t upgrade[1] = {cmdUPGRADE};
  drainPackets(upgrade, sizeof upgrade);
  return vErrNone;
}

vErr UpdaterEntity::_request(uint8_t sub, const uint8_t* extra, uint8_t extraLength) {
  // The reboot command has no answer to mix up: it goes out even to a module that is behind.
  if (vErr stale = _dropStaleReplies(); stale != vErrNone && sub != val_UPGRADE_REBOOT) return stale;
  uint8_t data[vPACKET_MAX_DATA] = {sub};
  // The sub-command takes the first byte, so extraLength must stay below vPACKET_MAX_DATA. The
  // callers here pass at most 26 bytes.
  if (extraLength > 0) std::memcpy(data + 1, extra, extraLength);
  return sendPacket(cmdUPGRADE, static_cast<uint8_t>(extraLength + 1), data);
}

// Waits for an upgrade packet with the given sub-command. On failure reply and length are left
// alone, and on success only the received bytes are copied. Callers rely on this: what they put in
// reply beforehand stands in for bytes a short reply lacks.
vErr UpdaterEntity::_reply(uint8_t sub, uint8_t* reply, uint8_t* length) {
  uint8_t buffer[vPACKET_MAX_DATA] = {cmdUPGRADE, sub};
  uint8_t count = 2;
  vErr result = receivePacket(buffer, &count, buffer);
  if (result != vErrNone) {
    // The answer may still arrive later, so the next _request has to send a marker before its own
    // command.
    m_replyMissed = true;
    return result;
  }
  std::memcpy(reply, buffer, count);
  *length = count;
  return vErrNone;
}

// Callers need to tell a request that never went out from one whose answer is missing, because
// LoaderStart and _block_transfer treat the two differently. The sent flag makes that difference;
// result alone would not.
UpdaterEntity::Exchange UpdaterEntity::_exchange(const char* name, uint8_t sub, const uint8_t* extra,
                                                 uint8_t extraLength, uint8_t replySub, uint8_t* reply,
                                                 uint8_t* length) {
  Exchange done;
  done.result = _request(sub, extra, extraLength);
  if (done.result != vErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending %s (%d)\n", name, done.result);
    return done;
  }
  done.sent = true;
  done.result = _reply(replySub, reply, length);
  return done;
}

vErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  uint8_t reply[vPACKET_MAX_DATA] = {};
  uint8_t length = 0;
  vErr result = _exchange("UPGRADE_INIT", val_UPGRADE_INIT, nullptr, 0, val_UPGRADE_INIT, reply, &length).result;
  if (result != vErrNone) return result;
  // Command, sub-command and a four-byte load base need at least 6 bytes. The base is only logged.
  if (length <= 5) return vErrPacket;
  uint32_t base = vUEI_RetrieveInt(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return vErrNone;
}

// Announces the image by its address and flags; only the first four bytes of block are used.
// blockSize is written only when the module accepts, so a caller must check the result before
// passing it to FirmwareTransfer.
vErr UpdaterEntity::TransferPrepare(const uint8_t* block, unsigned length, uint8_t flags,
                                    uint16_t& blockSize) {
  if (block == nullptr || length < 4) return vErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
           blockSize);
  uint32_t address = _block_address(block);
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
           block[0], block[1], block[2], block[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));
  uint8_t request[5] = {flags, block[0], block[1], block[2], block[3]};
  // A reply too short to hold a byte counts as refused; a missing block size reads as 0.
  uint8_t reply[vPACKET_MAX_DATA] = {cmdUPGRADE, val_UPGRADE_STATUS, 0xFF, 0, 0};
  uint8_t replyLength = 0;
  vErr result =
      _exchange("UPGRADE_PREPARE", val_UPGRADE_PREPARE, request, 5, val_UPGRADE_STATUS, reply, &replyLength).result;
  if (result != vErrNone) return result;
  if (reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return vErrInvalidOption;
  }
  blockSize = vUEI_RetrieveShort(reply + 3);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
  return vErrNone;
}

vErr UpdaterEntity::LoaderTransfer(const uint8_t* block, unsigned length) {
  if (block == nullptr || length < 4) return vErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", _block_address(block),
           static_cast<int>(length - 4));
  unsigned blocks = 0;
  // The address was announced by TransferPrepare, so only the bytes after it are sent.
  return _block_transfer(block + 4, length - 4, blocks);
}

vErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* image, unsigned size, unsigned& blocks,
                                               unsigned& sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
           static_cast<int>(size));
  vErr result = _dropStaleReplies();
  if (result == vErrNone) result = setUEIBytes(val_UPGRADE_DATA_UEI, image, size);
  // setUEIBytes does not pass through _reply, so a missed answer has to be noted here for the next
  // request.
  if (result == vErrTimeout) m_replyMissed = true;
  if (result != vErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", result);
    return result;
  }
  // The chunk loop is skipped in this mode, so the sum that the validation step compares is built
  // here. The whole image counts as one block.
  for (unsigned i = 0; i < size; ++i) sum += image[i];
  blocks = 1;
  return vErrNone;
}

// Sends one piece and, if validate is set, compares byte sums with the module. Both ways of
// sending meet at the validation step. The sum starts at 0 in each call, so it covers this piece
// alone and not the image so far.
vErr UpdaterEntity::_block_transfer(const uint8_t* image, unsigned size, unsigned& blocks) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  unsigned remaining = size;
  unsigned sum = 0;
  vErr result = vErrNone;
  if (useUEIData) {
    result = _block_transfer_uei_helper(image, size, blocks, sum);
    if (result != vErrNone) return result;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(size));
    // Nothing is left for the chunk loop, so control goes straight to validation.
    remaining = 0;
  }
  const uint8_t* at = image;
  int sends = 0;
  while (remaining > 0 && result == vErrNone) {
    if (_cancelled()) return vErrCancel;
    uint8_t chunk = static_cast<uint8_t>(std::min<unsigned>(remaining, kDataChunk));
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", chunk);
    uint8_t reply[vPACKET_MAX_DATA] = {};
    uint8_t replyLength = 0;
    Exchange data = _exchange("UPGRADE_DATA", val_UPGRADE_DATA, at, chunk, val_UPGRADE_DATA, reply, &replyLength);
    if (!data.sent) return data.result;
    ++sends;
    if (data.result != vErrNone) {
      Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
      // A missing reply ends the transfer without a resend, since it is unknown whether the module
      // took the chunk. Only a reply with the wrong count leads to another try.
      result = vErrPacket;
      break;
    }
    // The module answers with the number of bytes it took. The zeroed buffer makes a reply without
    // that byte read as 0, which never matches because a chunk holds at least 1 byte.
    if (reply[2] != chunk) {
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2], chunk);
      if (sends >= kMaxChunkSends) {
        Log::log(DEBUG_Always, "\nNETWORK: Module did not confirm %d bytes after %d tries.\n", chunk, sends);
        result = vErrInvalidOption;
      }
      // Neither at nor remaining has moved, so the same chunk is sent again. Once the limit is
      // reached, result is set and the loop condition ends the loop here.
      continue;
    }
    // Bytes enter the sum only after they are confirmed, so a chunk that was sent twice is counted
    // once.
    for (uint8_t i = 0; i < chunk; ++i) sum += at[i];
    at += chunk;
    remaining -= chunk;
    blocks += 1;
    // The limit on sends holds for each chunk, not for the whole piece.
    sends = 0;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", chunk,
             static_cast<int>(remaining), static_cast<int>(size));
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(size - remaining),
           static_cast<int>(size));
  if (result == vErrNone && validate) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    uint8_t reply[vPACKET_MAX_DATA] = {};
    uint8_t replyLength = 0;
    Exchange check = _exchange("UPGRADE_SUM", val_UPGRADE_SUM, nullptr, 0, val_UPGRADE_STATUS, reply, &replyLength);
    if (!check.sent) return check.result;
    if (check.result != vErrNone) {
      Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
      return vErrPacket;
    }
    uint8_t status = reply[2];
    uint32_t moduleSum = vUEI_RetrieveInt(reply + 3);
    // The status must be 0 and the sums must agree. Both are 32-bit byte sums that wrap on
    // overflow: bytes 1, 2 and 255 give 258, or 00000102 in the log.
    if (status == 0 && moduleSum == sum) {
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
               moduleSum, static_cast<int>(blocks));
      return vErrNone;
    }
    Log::log(DEBUG_Always, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
             moduleSum);
    return vErrInvalidOption;
  }
  return result;
}

// Drops the link and tries to get the module back, first on the link's own target and then over
// USB with the default serial. Each failed attempt is followed by the delay: with delayMs at 200,
// ten failures cost 2 seconds of pauses on top of the attempts. A stop request is noticed only
// between attempts.
vErr UpdaterEntity::_reconnect(unsigned delayMs) {
  if (module == nullptr) return vErrResource;
  module->disconnect();
  vErr result = vErrConnection;
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    if (_cancelled()) return vErrCancel;
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt, kReconnectAttempts);
    result = module->reconnect();
    if (result == vErrNone) {
      Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
      return vErrNone;
    }
    // A link that was made but never ran stays held; let it go so the next attempt is a fresh one.
    module->disconnect();
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
    vTime_MSSleep(delayMs);
  }
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    if (_cancelled()) return vErrCancel;
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
             kReconnectAttempts);
    result = module->connect(USB, kDefaultSerial);
    if (result == vErrNone) {
      Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
      return vErrNone;
    }
    // connect() can fail in its address step with the link already up, so the link is released
    // here too.
    module->disconnect();
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
    vTime_MSSleep(delayMs);
  }
  return result;
}

// Tells the loader to start. A missing reply is not yet a failure, because the link may have gone
// down with the start; the call then reconnects and listens once more. A command that could not be
// sent returns at once. After a reconnect, failures other than a cancel are reported as
// vErrTimeout.
vErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  uint8_t reply[vPACKET_MAX_DATA] = {};
  uint8_t length = 0;
  Exchange load = _exchange("UPGRADE_LOAD", val_UPGRADE_LOAD, nullptr, 0, val_UPGRADE_LOAD, reply, &length);
  if (!load.sent) return load.result;
  if (load.result == vErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return vErrNone;
  }
  vErr result = _reconnect(m_reconnectDelayMs);
  if (result == vErrCancel) return result;
  if (result != vErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", result,
             vError_GetErrorText(result));
    return vErrTimeout;
  }
  // The command is not repeated; only its reply is awaited on the new link. m_replyMissed stays
  // set from the first miss even if this succeeds, so the next request begins with a marker.
  result = _reply(val_UPGRADE_LOAD, reply, &length);
  if (result == vErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return vErrNone;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", result,
           vError_GetErrorText(result));
  return vErrTimeout;
}

vErr UpdaterEntity::CheckUEIDataSupport() {
  if (module == nullptr) return vErrResource;
  vErr result = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, getIndex(), 0x80);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", result);
  // An error leaves useUEIData as it was, which is false after init, so an unsupported mode simply
  // means sending in chunks. Callers need not treat that result as fatal.
  if (result == vErrNone) useUEIData = true;
  return result;
}

vErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (module == nullptr) return vErrResource;
  SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  vErr result = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), result);
  if (result != vErrNone) return result;
  // The top bit of the feature word announces pooled packets. Without it the link is left as it is
  // and the call still succeeds.
  if (features & 0x80000000u) {
    Link* link = module->getLink();
    if (link == nullptr) return vErrConnection;
    return link->enablePooledPackets(true);
  }
  return vErrNone;
}

// Sends the image in pieces of blockSize and has each one written before the next is sent. With
// length 2504 and blockSize 1024, the 2500 image bytes go as 1024, 1024 and 452. Progress counts
// the four address bytes too: after the first piece, remaining is 1476 and the step reports 1028
// of 2504.
vErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, unsigned length, uint16_t blockSize) {
  using Stage = UpgradeProgress::Stage;
  constexpr auto kPhase = UpgradeProgress::Phase::Firmware;
  if (block == nullptr || length < 4) return vErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", _block_address(block),
           static_cast<int>(length - 4));
  // A block that holds only its address has nothing to send, so a block size of 0 is accepted for
  // it.
  if (blockSize == 0 && length > 4) {
    // Pieces of 0 bytes would never finish.
    Log::log(DEBUG_Always, "NETWORK: Module gave a block size of 0; cannot transfer firmware\n");
    return vErrSize;
  }
  unsigned remaining = length - 4;
  const uint8_t* at = block + 4;
  vErr result = vErrNone;
  _report(kPhase, Stage::Begin, 0, length);
  while (remaining > 0 && result == vErrNone) {
    if (_cancelled()) {
      result = vErrCancel;
      break;
    }
    unsigned piece = std::min<unsigned>(remaining, blockSize);
    unsigned blocks = 0;
    result = _block_transfer(at, piece, blocks);
    if (result == vErrNone) {
      remaining -= piece;
      at += piece;
      // Steps count bytes transferred; the write of this piece follows only afterwards.
      _report(kPhase, Stage::Step, length - remaining, length);
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
               static_cast<int>(piece), static_cast<int>(remaining), static_cast<int>(length));
    }
    if (result == vErrNone) result = FirmwareWrite(piece);
  }
  // Reached after success, failure and cancel alike, so a Begin report is matched by an End.
  _report(kPhase, Stage::End, length - remaining, length);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  if (result != vErrNone && result != vErrCancel) Log::log(DEBUG_Always, "NETWORK: Failed to transfer firmware\n");
  return result;
}

vErr UpdaterEntity::FirmwareWrite(unsigned count) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
           static_cast<int>(count));
  uint8_t request[2];
  // The count travels as two bytes, high byte first: 1024 becomes 04 00. It must fit in 16 bits,
  // which holds for FirmwareTransfer because its pieces are no larger than the 16-bit block size.
  vByteOrder_PutBE16(request, static_cast<uint16_t>(count));
  vErr result = _request(val_UPGRADE_WRITE, request, 2);
  if (result != vErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", result,
             vError_GetErrorText(result));
    return result;
  }
  uint8_t reply[vPACKET_MAX_DATA] = {cmdUPGRADE, val_UPGRADE_STATUS, 0xFF};
  uint8_t length = 0;
  // The preset 0xFF makes a reply without a status byte count as refused. A missing reply and a
  // refusal both come back as vErrInvalidOption.
  if (_reply(val_UPGRADE_STATUS, reply, &length) != vErrNone || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return vErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return vErrNone;
}

vErr UpdaterEntity::LoaderReboot() {
  using Stage = UpgradeProgress::Stage;
  constexpr auto kPhase = UpgradeProgress::Phase::Reboot;
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  // A TCP link whose module restarts may reconnect before it is seen to drop; a new connection
  // since the command counts as the drop.
  Link* link = module != nullptr ? module->getLink() : nullptr;
  // Read before the command goes out; read afterwards, it could already include the new connection
  // and the drop would be missed.
  const uint32_t connection = link != nullptr ? link->getConnectionCount() : 0;
  vErr result = _request(val_UPGRADE_REBOOT, nullptr, 0);
  // A failed send does not end the call: the wait and its reports still run, and the error is
  // returned at the end.
  if (result != vErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  _report(kPhase, Stage::Begin, 0, 0);
  const auto start = std::chrono::steady_clock::now();
  auto waited = [&start] {
    return static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  const unsigned bound = ModuleWaits::RebootDropMs();
  unsigned stepped = 0;
  while (module != nullptr && module->isConnected() && (link == nullptr || link->getConnectionCount() == connection)) {
    // The link belongs to the path through the router and need not drop when this module restarts,
    // so waiting for that would tell nothing.
    if (throughRouter) break;
    // The bound is read off the clock: on a loaded machine each pause runs long.
    const unsigned elapsed = waited();
    // The command is sent: a stop no longer changes what the module does.
    if (_cancelled()) break;
    // This check also protects the subtraction in the pause below: elapsed is under bound there,
    // so the unsigned difference cannot wrap. With 4 ms left, the pause is 4 ms instead of 10.
    if (elapsed >= bound) {
      Log::log(DEBUG_Always, "NETWORK: Link still up %u ms after the reboot command; not waiting longer\n", elapsed);
      break;
    }
    if (elapsed >= stepped + kRebootStepMs) {
      // The next step is counted from the time actually seen: a step reported at 263 ms puts the
      // next at 513 ms or later.
      stepped = elapsed;
      _report(kPhase, Stage::Step, elapsed, 0);
      Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    }
    vTime_MSSleep(std::min(kRebootPollMs, bound - elapsed));
  }
  _report(kPhase, Stage::End, waited(), 0);
  // Only the send decides the result. A link that is still up at the bound, or a stop during the
  // wait, does not turn it into an error.
  return result;
}
