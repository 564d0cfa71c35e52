// Recovery through the processors' boot loaders (LPC serial ISP, i.MX serial download), and the
// fingerprint that identifies a processor in boot mode.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/StringPrintf.h"
#include "classes/Entity.h"
#include "classes/Module.h"
#include "common/vbyteorder.h"
#include "common/verror.h"
#include "common/vplatform.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdSignature.h"
#include "recovery/NXPSerialClass.h"
#include "recovery/SDPLoader.h"
#include "server/UpdateServerRequest.h"
#include "store/UpdaterStore.h"
#include "updater/FlowSupport.h"
#include "updater/Updater.h"

using Morvane::Tessellar::Module;
using Morvane::Tessellar::SystemClass;

namespace {

using Level = UpdaterDisplayInterface::Level;

// Identifies a processor in boot mode and writes firmware back to it. Recover_Firmware wraps
// _recover with timing, error text and history; _recover takes the fingerprint, settles serial
// number and build, loads and vets the image, then hands it to the LPC or the i.MX route.
// Get_Fingerprint picks that route and leaves it in m_recoveryChipFamily, so it has to run before
// the transfer. On the i.MX route it also starts a loader in the part, and the later transfer
// talks to that loader. The LPC route works on the serial port directly, chunk by chunk through
// the part's RAM.
constexpr int kDeviceTries = 15;
constexpr unsigned kDevicePauseMs = 1000;
// Used when the image carries no start address block of at least four bytes.
constexpr uint32_t kDefaultLoaderStart = 0x20000400;
constexpr uint16_t kBootRomVendor = 0x1FC9;
constexpr uint16_t kBootRomProduct = 0x0130;
// Sector ranges are inclusive, so 0 to 29 covers 30 sectors.
constexpr uint32_t kLastFlashSector = 29;
// Upper limit for one pass through the part's RAM; longer blocks are cut into pieces of this size.
constexpr uint32_t kFlashChunk = 4096;

// Doubles as the test for the LPC family: Get_Fingerprint takes a false from here as the cue to
// try the i.MX route. Failures are therefore only logged, not shown to the user. out is written
// only after the chip has answered, so a failed attempt leaves it untouched.
bool _get_fingerprint_lpc(const std::string& port, unsigned baudRate, Fingerprint& out) {
  NXPSerialClass chip;
  vErr result = chip.Connect(port.c_str(), baudRate);
  if (result != vErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(result));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  result = chip.Sync();
  if (result != vErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
             static_cast<int>(result));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (chip.GetDeviceID() != vErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  std::copy(chip.DeviceID(), chip.DeviceID() + 4, out.words);
  return true;
}

// Sends the loader blocks to the part's boot ROM and starts them. The port name "USB" selects the
// HID transport; any other text is opened as a serial port. A port that cannot be initialised
// gives vErrNotReady, a block that fails gives vErrConnection, and in both cases nothing is
// started.
vErr _transfer_recovery_loader(const BirdFile& birdFile, const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader loader;
  if (port == "USB") {
    loader.setLoader(new HID_SDPLoader(kBootRomVendor, kBootRomProduct));
  } else {
    loader.setLoader(new Serial_SDPLoader(port));
  }
  if (loader.init() != SDPResult::Done) return vErrNotReady;

  int counter = 0;
  for (const BirdBlock& block : birdFile.FindBlocks(BirdFile::BLOCK_LOADER)) {
    // The address takes the first four bytes, so a shorter block has none and is passed over
    // without ending the transfer.
    if (block.length < 4) continue;
    // The address is stored big-endian ahead of the payload: the bytes 20 00 04 00 give
    // 0x20000400, and a block of 1028 bytes leaves 1024 bytes of image.
    const uint32_t address = vByteOrder_GetBE32(block.data);
    std::vector<uint8_t> image(block.data + 4, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", counter, image.size(),
             static_cast<int>(address));
    // The image is moved out here, so its size has to be logged before this call.
    if (loader.writeLoader(std::move(image), address) != SDPResult::Done) return vErrConnection;
    ++counter;
  }
  uint32_t start = kDefaultLoaderStart;
  // The first block long enough to hold an address wins; later ones are not looked at.
  for (const BirdBlock& block : birdFile.FindBlocks(BirdFile::BLOCK_START_ADDRESS)) {
    if (block.length >= 4) {
      start = vByteOrder_GetBE32(block.data);
      break;
    }
  }
  loader.startLoader(start);
  return vErrNone;
}

// The entry's latest download. An entry without a loadable one is no better than none: a
// failed earlier download must not stop every later run from fetching the loader.
bool _read_stored_loader(UpdaterStoreItem& device, BirdFile& birdFile, const TrustedKeys* keys,
                         SignatureVerdict& signature) {
  // An entry that has never recorded a download gives an empty name, which counts as having no
  // loader.
  const std::string latest = device.attributes.GetString("LATEST_DOWNLOAD", "");
  if (latest.empty()) return false;
  try {
    birdFile = device.ReadBirdFile(latest.c_str(), keys, signature);
    return true;
  } catch (const std::runtime_error& error) {
    // The error stops here instead of reaching the caller's handler, so the caller goes on to its
    // download branch.
    Log::log(DEBUG_APP, "Stored loader not usable: %s\n", error.what());
    return false;
  }
}

// Gets a recovery loader, starts it in the part and reads the identifier from the running loader.
// The loader comes from the given file, else from the store, else from a download. Success with
// resetAfter false leaves the loader running, which _recover_firmware_imx depends on.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          unsigned serialNumber, const std::string& birdPath, Fingerprint& out,
                          bool resetAfter) {
  std::unique_ptr<UpdaterStore> store =
      Flows::_createUpdaterStore(display, updater.storageDirectory(), "_get_fingerprint_imx");
  if (!store) return false;
  // Zero and "unknown" are folded into one value, so the store lookup, the check on birdPath and
  // the wait for the module all see the same marker.
  if (serialNumber == 0) serialNumber = kUnknownSerialNumber;
  UpdaterStoreItem device;
  const bool inStore = store->FindDevice(serialNumber, &device);

  BirdFile birdFile;
  SignatureVerdict signature;
  const TrustedKeys* keys = updater.signaturePolicy().Keys();
  try {
    if (!birdPath.empty()) {
      // A file given by hand needs a real serial number with it; without one the request is
      // refused before anything is sent to the part.
      if (serialNumber == kUnknownSerialNumber) {
        display.message(Level::Error,
                        "Add serial number or remove the bird filename to use a default recovery image.");
        return false;
      }
      if (!LoadSignedBirdFile(birdFile, birdPath, keys, signature)) throw std::runtime_error("Failed to load bird data");
    } else if (inStore && _read_stored_loader(device, birdFile, keys, signature)) {
      Log::log(DEBUG_APP, "Using the stored loader %s.\n", birdFile.Path().c_str());
    } else {
      // The download's own messages are kept from the user; the flag must be cleared again on each
      // way out of this branch.
      display.mute_messages(true);
      Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
      // The download hands the file back loaded: it is not read from the store again.
      unsigned build = updater.Download_Firmware(serialNumber, "", false, false, &birdFile, &signature);
      display.mute_messages(false);
      // Build 0 means that nothing was downloaded; throwing sends it down the same failure path as
      // a file that does not load.
      if (build == 0) throw std::runtime_error("No recovery image could be downloaded");
    }
  } catch (const std::runtime_error& error) {
    // A download that throws skips the unmute after it, so messages are switched back on here as
    // well. Otherwise the display would stay silent for the rest of the run.
    display.mute_messages(false);
    Log::log(DEBUG_APP, "%s\n", error.what());
    return false;
  }
  // The recovery loader runs on the part like any firmware: the same policy holds for it.
  if (!Flows::_accept_image(updater, signature, birdFile.Path(), 0, nullptr)) return false;

  if (_transfer_recovery_loader(birdFile, port) != vErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(uint8_t{0}, uint8_t{0});
  if (Flows::_disableEther(module, display) != vErrNone) return false;
  // The started loader is awaited on USB, even when it was sent through a serial port.
  if (!Flows::_await_module(module, serialNumber, USB)) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }
  SystemClass system;
  system.init(&module, 0);
  for (uint8_t i = 0; i < 4; ++i) {
    // The four words are stored in reverse: index 0 goes to words[3] and index 3 to words[0]. The
    // server lookup in _recover receives the words in this order, so the order must not change on
    // its own.
    if (system.getUEI32(39, i, &out.words[3 - i]) != vErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
      // From here on the module is connected, so the failure path has to disconnect just as the
      // normal one does.
      module.disconnect();
      return false;
    }
  }
  // The reset has to go out before the disconnect, since it travels over the module's connection.
  if (resetAfter) system.reset();
  module.disconnect();
  return true;
}

// Expects the loader started by _get_fingerprint_imx to be running still. It connects over USB and
// passes the whole image to the shared transfer helper; unlike the LPC route, it does no chunking
// of its own.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& birdFile, unsigned serialNumber,
                           bool ueiBytes) {
  Module module(uint8_t{0}, uint8_t{0});
  vErr result = Flows::_disableEther(module, display);
  if (result == vErrNone) {
    bool connected = false;
    // Each try looks for a module under the unknown serial number first and under the given one
    // second. The pause follows every failed try, the last included, so 15 tries add 15 x 1000 ms
    // = 15 seconds of waiting to the time the discovery takes.
    for (int attempt = 1; attempt <= kDeviceTries && !connected; ++attempt) {
      module.discoverAndConnect(USB, kUnknownSerialNumber);
      connected = module.isConnected();
      if (!connected) {
        module.discoverAndConnect(USB, serialNumber);
        connected = module.isConnected();
      }
      if (!connected) vTime_MSSleep(kDevicePauseMs);
    }
    if (!connected) {
      display.message(Level::Error, "Could not connect to device");
      return false;
    }
    result = Flows::_transfer_firmware(display, module, birdFile, false, ueiBytes);
  }
  // Reached after a finished or failed transfer and also when _disableEther failed; in that last
  // case no connection was attempted, yet the user sees the same transfer message.
  module.disconnect();
  if (result == vErrNone) return true;
  display.message(Level::Error, "Failed to transfer firmware");
  return false;
}

// Tells the user which step failed and why: the chip's own word for it when it gave one.
void _report_lpc_failure(UpdaterDisplayInterface& display, const NXPSerialClass& chip, vErr code,
                         const std::string& what) {
  const std::string reason = chip.LastError().empty() ? vError_GetErrorText(code) : chip.LastError();
  display.message(Level::Error, "%s ==> [%d, %s]", what.c_str(), static_cast<int>(code), reason.c_str());
}

// Belongs to failures between the completed erase and the last copy to flash, when the old
// firmware is gone and the new one is incomplete.
constexpr const char* kErasedNote =
    "The part's flash is erased; reset the part into its boot loader and run the recovery again";
// Belongs to failures after the last copy, when running the recovery again is not needed.
constexpr const char* kNotStartedNote =
    "The firmware image is in flash, but the part was not started: reset the part to run it";

// Whether the image holds anything to write: the blocks past their address, end marker aside.
bool _has_lpc_firmware(const BirdFile& birdFile) {
  for (const BirdBlock& block : birdFile.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
    // A length of 4 is an address alone, and 8 is an address plus the four bytes of the end
    // marker; neither counts as firmware. A length of 1028 does. Testing for more than 4 first
    // keeps shorter blocks out of the subtraction.
    if (block.length > 4 && block.length - 4 != 4) return true;
  }
  return false;
}

// Rewrites the whole flash in a fixed order: connect, unlock, prepare, erase, echo off, then write
// to RAM, prepare and copy for each chunk, and finally echo on and start. The firmware blocks must
// already be decoded for this part, because their bytes are sent as they stand. Any failing step
// ends the run; the notes shown after the erase tell the user what state the part is in.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& birdFile, const std::string& port,
                           unsigned baudRate) {
  // Checked before the erase: an empty image would leave an erased part behind a reported success.
  if (!_has_lpc_firmware(birdFile)) {
    display.message(Level::Error, "The recovery image [%s] holds no firmware to write", birdFile.Path().c_str());
    return false;
  }
  NXPSerialClass chip;
  vErr result = chip.Connect(port.c_str(), baudRate);
  if (result != vErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    _report_lpc_failure(display, chip, result, "Could not connect to " + port);
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  // Prepare, erase and copy are refused by the boot loader while it is locked, so this comes
  // before all of them.
  if ((result = chip.Unlock()) != vErrNone) {
    Log::log(DEBUG_Network, "Could not unlock\n");
    _report_lpc_failure(display, chip, result, "Could not unlock the part's flash");
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  // The boot loader erases only sectors that have been prepared, so both calls must name the same
  // range.
  if ((result = chip.Prepare(0, kLastFlashSector)) != vErrNone) {
    Log::log(DEBUG_Network, "Could not prepare\n");
    _report_lpc_failure(display, chip, result, "Could not prepare the part's flash for erasing");
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if ((result = chip.Erase(0, kLastFlashSector)) != vErrNone) {
    Log::log(DEBUG_Network, "Could not erase\n");
    _report_lpc_failure(display, chip, result, "Could not erase the part's flash");
    return false;
  }

  // With the echo left on every byte sent would come back; a part that will not switch it off is
  // not in the state the transfer needs.
  if ((result = chip.SetEcho(false)) != vErrNone) {
    _report_lpc_failure(display, chip, result, "Could not switch off the part's echo");
    display.message(Level::Error, "%s", kErasedNote);
    return false;
  }
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", birdFile.Path().c_str());
  const std::vector<BirdBlock> blocks = birdFile.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  // Leaves the end marker out of the number shown to the user: three data blocks and a marker give
  // 4 - 1 = 3.
  const int announced = static_cast<int>(blocks.size()) - 1;
  unsigned total = 0;
  int n = 1;
  // A copy always moves a whole copy length; what the image does not fill is sent as erased
  // flash, not left as whatever the previous chunk put in RAM.
  std::vector<uint8_t> staged;
  for (const BirdBlock& block : blocks) {
    // Without this test the subtraction below would wrap to a huge length for a block shorter than
    // its address.
    if (block.length < 4) continue;
    const uint32_t imageLength = block.length - 4;
    // A block that holds only its address marks the end of the image.
    if (imageLength == 4) break;
    // The four address bytes are skipped, not written; the flash address is taken from the block's
    // own field.
    const uint8_t* image = block.data + 4;
    uint32_t flashAddress = block.address;
    display.message(Level::Info, "Transferring firmware block %d of %d, %d bytes", n, announced,
                    static_cast<int>(imageLength));
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
             static_cast<int>(imageLength), flashAddress);
    uint32_t offset = 0;
    while (offset < imageLength) {
      // A block of 10000 bytes goes out as 4096, 4096 and 1808 bytes, at offsets 0, 4096 and 8192.
      const uint32_t chunk = std::min(kFlashChunk, imageLength - offset);
      const uint32_t copyLength = NXPSerialClass::CopyLength(chunk);
      const uint8_t* ram = image + offset;
      // When the lengths match, the chunk is sent straight from the image. Otherwise CopyLength
      // must be the larger of the two, since staged is sized by it and the whole chunk is copied
      // in.
      if (copyLength != chunk) {
        staged.assign(copyLength, 0xFF);
        std::copy(image + offset, image + offset + chunk, staged.begin());
        ram = staged.data();
      }
      Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(chunk),
               flashAddress);
      Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copyLength),
               NXPSerialClass::WRITE_ADDRESS);
      if ((result = chip.Write(NXPSerialClass::WRITE_ADDRESS, copyLength, ram)) != vErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        display.display_progress(false);
        _report_lpc_failure(display, chip, result,
                            StringPrintf("Could not write %u bytes for flash address 0x%08X to the part's RAM", chunk,
                                      flashAddress));
        display.message(Level::Error, "%s", kErasedNote);
        return false;
      }
      const uint32_t first = NXPSerialClass::SectorFromAddress(flashAddress);
      // The range covers the padding too, as the copy writes copyLength bytes. The - 1 names the
      // last byte written: 4096 bytes at 0x1000 end at 0x1FFF, and 0x2000 could already lie in the
      // next sector.
      const uint32_t last = NXPSerialClass::SectorFromAddress(flashAddress + copyLength - 1);
      Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
               static_cast<int>(last));
      // Needed again for every chunk, because the boot loader protects sectors again after a
      // successful erase or copy.
      if ((result = chip.Prepare(first, last)) != vErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        display.display_progress(false);
        _report_lpc_failure(display, chip, result,
                            StringPrintf("Could not prepare flash sectors %u to %u for writing", first, last));
        display.message(Level::Error, "%s", kErasedNote);
        return false;
      }
      Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copyLength),
               NXPSerialClass::WRITE_ADDRESS, flashAddress);
      if ((result = chip.CopyToFlash(flashAddress, NXPSerialClass::WRITE_ADDRESS, copyLength)) != vErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        display.display_progress(false);
        _report_lpc_failure(display, chip, result,
                            StringPrintf("Could not copy %u bytes to flash address 0x%08X", copyLength, flashAddress));
        display.message(Level::Error, "%s", kErasedNote);
        return false;
      }
      // Moves on by the image bytes, not by the padded length, so address and offset stay in step
      // and the progress below ends exactly at imageLength.
      flashAddress += chunk;
      offset += chunk;
      display.update_transfer(offset, imageLength, nullptr);
    }
    display.display_progress(false);
    total += imageLength;
    ++n;
  }
  display.message(Level::Info, "Transferred %d blocks, %d total bytes", announced, static_cast<int>(total));

  // The image is in flash from here on: a failure now leaves a part that only needs a reset.
  if ((result = chip.SetEcho(true)) != vErrNone) {
    display.message(Level::Error, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(result),
                    chip.LastError().empty() ? vError_GetErrorText(result) : chip.LastError().c_str());
    display.message(Level::Error, "%s", kNotStartedNote);
    return false;
  }
  display.message(Level::Info, "Rebooting Device");
  // Address 0 is the start of the flash that was just written.
  if ((result = chip.ExecuteFrom(0)) != vErrNone) {
    _report_lpc_failure(display, chip, result, "Could not start the part");
    display.message(Level::Error, "%s", kNotStartedNote);
    return false;
  }
  return true;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& out, std::string port, unsigned serialNumber, std::string birdPath,
                              unsigned baudRate, bool resetAfter) {
  if (_get_fingerprint_lpc(port, baudRate, out)) {
    m_recoveryChipFamily = ChipLPC;
    return true;
  }
  // Set before the attempt, so the family reads i.MX even when the fingerprint then fails; the
  // return value has to be checked first.
  m_recoveryChipFamily = ChipIMX;
  return _get_fingerprint_imx(m_display, *this, port, serialNumber, birdPath, out, resetAfter);
}

// Runs the recovery and fills outcome as facts become known, so a failure part way still reports
// what was found by then. Without birdPath the server decides which device this is from the
// fingerprint; with it, the caller's serial number and build are used.
bool Updater::_recover(const std::string& port, unsigned build, unsigned baudRate, const std::string& birdPath,
                       UpdateOutcome& outcome) {
  unsigned serialNumber = outcome.serialNumber;
  const uint64_t start = vTime_GetMSTicks();
  Fingerprint fingerprint;
  // Identification uses a fixed 115200 baud; the caller's rate applies to the LPC transfer only.
  // The final false keeps an i.MX loader running for the transfer that follows.
  if (!Get_Fingerprint(fingerprint, port, serialNumber, birdPath, 115200, false)) {
    m_display.message(Level::Error, "Could not get Device Identifier");
    return false;
  }
  unsigned recoveryBuild = build;
  if (birdPath.empty()) {
    uint32_t serverSerial = 0, serverBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serverSerial, &serverBuild, m_serverUrl.c_str())) {
      m_display.message(Level::Error, "Failed to retrieve recovery information from Morvane server");
      return false;
    }
    // The server's serial number replaces the caller's, also in outcome, where Recover_Firmware
    // later reads it to file the history.
    serialNumber = serverSerial;
    outcome.serialNumber = serverSerial;
    // A build asked for by the caller wins: 1350 stays 1350 whatever the server says, while 0
    // takes the server's build.
    recoveryBuild = build != 0 ? build : serverBuild;
  }

  std::unique_ptr<BirdFile> birdFile;
  SignatureVerdict signature;
  try {
    birdFile = load_bird("Recovering", birdPath, serialNumber, recoveryBuild, true, &signature);
  } catch (const std::runtime_error&) {
    m_display.message(Level::Error, "Failed to load bird file");
    return false;
  }
  // Recorded before the policy check, so a refused image still appears in the outcome with its
  // build and version.
  outcome.toBuild = birdFile->GetBuild();
  outcome.toVersion = birdFile->GetVersion();
  if (!Flows::_accept_image(*this, signature, birdFile->Path(), serialNumber, &outcome)) return false;
  if (birdFile->IsSerialReplaceable()) {
    m_display.message(Level::Error, "Updater does not support offline recovery");
    return false;
  }

  bool result = false;
  if (m_recoveryChipFamily == ChipIMX) {
    outcome.transport = port.empty() ? "HID" : "SERIAL";
    result = _recover_firmware_imx(m_display, *birdFile, serialNumber, m_ueiBytesLoad);
  } else if (m_recoveryChipFamily == ChipLPC) {
    outcome.transport = "SERIAL";
    // Decoding depends on this part's fingerprint and has to come before the transfer, which does
    // not decode anything itself.
    birdFile->DecodeFirmwareBlocks(fingerprint.words);
    result = _recover_firmware_lpc(m_display, *birdFile, port, baudRate);
  } else {
    m_display.message(Level::Error, "Unknown device");
  }
  // Shown after failed transfers as well; the time includes taking the fingerprint and loading the
  // image.
  m_display.message(Level::Info, "Update time: %.4f sec", static_cast<double>(vTime_GetMSTicks() - start) / 1000.0);
  return result;
}

// Public entry point: runs _recover and completes the outcome with time, error and history. The
// caller may pass no outcome, in which case a local one takes its place, and whatever a passed one
// held before is discarded.
bool Updater::Recover_Firmware(std::string port, unsigned build, unsigned baudRate, unsigned serialNumber,
                               std::string birdPath, bool, UpdateOutcome* outcome) {
  UpdateOutcome local;
  UpdateOutcome& o = outcome ? *outcome : local;
  o = UpdateOutcome{};
  o.serialNumber = serialNumber;
  // The error text below is read back from the display, so a message left from an earlier
  // operation must not be taken for this one's.
  m_display.clear_last_error();
  const uint64_t start = vTime_GetMSTicks();
  o.ok = _recover(port, build, baudRate, birdPath, o);
  o.seconds = static_cast<double>(vTime_GetMSTicks() - start) / 1000.0;
  if (!o.ok) {
    o.code = vErrUnknown;
    o.error = m_display.last_error().empty() ? std::string("Recovery failed") : m_display.last_error();
  }
  // Only a device the store knows has a history; a recovery by a fingerprint alone has no serial
  // number to file it under.
  if (o.serialNumber != 0 && o.serialNumber != kUnknownSerialNumber) {
    std::unique_ptr<UpdaterStore> store = Flows::_createUpdaterStore(m_display, m_storageDirectory, "Recover_Firmware");
    UpdaterStoreItem device;
    // The entry itself is not used, only whether it exists. Failed recoveries of a known device
    // are recorded too.
    if (store && store->FindDevice(o.serialNumber, &device))
      Flows::_record_history(*this, "recovery", o, m_historyMessage);
  }
  return o.ok;
}
