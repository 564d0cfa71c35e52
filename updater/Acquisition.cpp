// Firmware acquisition from the update server: download into the store, the server's build
// list, the device token, and loading the bird file that an update or recovery will send.
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/Log.h"
#include "common/vfile.h"
#include "firmware/BirdFile.h"
#include "server/HTTPRequest.h"
#include "server/Printable.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "store/UpdaterStore.h"
#include "updater/FlowSupport.h"
#include "updater/Updater.h"

namespace {

using Level = UpdaterDisplayInterface::Level;

// The server's size cap must let the largest bird file through as base64.
static_assert(HTTPRequest::kLargestBirdFileBytes == BirdFile::MAX_FILE_SIZE);

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Whether downloaded bytes are a bird file that loading would accept: the header, and a body
// that inflates whole (zlib's own checksum catches a damaged or short stream).
bool _is_whole_bird_file(const unsigned char* data, uint64_t length) {
  if (length <= BirdFile::HEADER_SIZE) return false;
  if (GetInt(data) != BIRD_FILE_SIGNATURE || data[4] == 0 || data[5] == 0) return false;
  BirdFile check;
  return check.DecompressData(data + BirdFile::HEADER_SIZE, length - BirdFile::HEADER_SIZE);
}

bool _valid_build(unsigned serialNumber, unsigned build, const char* serverUrl) {
  UpdateServerRequest::BuildList builds;
  if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl)) return false;
  // No release carries build 0; it is what an unreadable number turns into.
  if (build == 0) return false;
  for (const auto& [buildText, version] : builds) {
    unsigned listed = 0;
    if (!Flows::ConvertBuild(buildText, listed)) {
      // An entry that is not a number matches nothing.
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n",
               PrintableText(buildText).c_str());
      continue;
    }
    if (listed == build) return true;
  }
  return false;
}

// Undoes AddDevice for an entry this run made: its fresh attribute file, then the directory,
// which is removed only while empty.
void _remove_new_entry(const UpdaterStoreItem& device) {
  std::remove(device.attributes.Path().c_str());
  vDirectory_Delete(device.Path().c_str());
}

}  // namespace

unsigned Updater::Download_Firmware(unsigned serialNumber, std::string buildText, bool override,
                                    bool noCalibration) {
  unsigned build = 0;
  if (!buildText.empty() && !Flows::ConvertBuild(buildText, build)) {
    m_display.message(Level::Error, "Build number '%s' must be an number", buildText.c_str());
    return 0;
  }
  if (serialNumber == 0) {
    m_display.message(Level::Error, "Serial Number must be non-zero");
    return 0;
  }
  const char* url = m_serverUrl.c_str();
  if (!UpdateServerRequest::ping(url)) {
    m_display.message(Level::Error, "Server request failed for %s", url);
    return 0;
  }
  std::unique_ptr<UpdaterStore> store =
      Flows::_createUpdaterStore(m_display, m_storageDirectory, "Download_Firmware");
  if (!store) return 0;

  // A device seen for the first time gets its entry only once its file is stored: an entry
  // left by a failed download would later be taken for a stored build.
  UpdaterStoreItem device;
  const bool inStore = store->FindDevice(serialNumber, &device);
  if (!inStore) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
  } else if (device.attributes.LoadFailed()) {
    m_display.message(Level::Error, "Could not read attributes file %s",
                      device.attributes.Path().c_str());
    return 0;
  }

  std::string serverBuild, fw;
  if (!UpdateServerRequest::QueryBuild(serialNumber, serverBuild, fw, url)) {
    m_display.message(Level::Error, "No build information for device");
    return 0;
  }
  // The query accepts only a build number; without one nothing may be fetched or stored.
  if (build == 0 && (!Flows::ConvertBuild(serverBuild, build) || build == 0)) {
    m_display.message(Level::Error, "Server build '%s' is not a build number",
                      PrintableText(serverBuild).c_str());
    return 0;
  }

  m_display.message(Level::Info, "Retrieving build %u", build);
  if (override) {
    m_display.message(Level::Info, "Override specified, skipping validation of build %u", build);
  } else {
    m_display.message(Level::Info, "Validating build %u with server", build);
    if (!_valid_build(serialNumber, build, url)) {
      m_display.message(Level::Error, "No valid build %u", build);
      return 0;
    }
    m_display.message(Level::Info, "Build %u is valid", build);
  }

  // The request runs on a worker while this thread keeps the spinner turning. The worker owns
  // copies of what it sends and writes only `result` and the promise; `result` is read here
  // only after the future is ready and the worker joined.
  buildText = std::to_string(build);
  std::string result;
  std::promise<bool> promise;
  std::future<bool> done = promise.get_future();
  std::thread worker([serialNumber, fw, buildText, url = m_serverUrl, noCalibration, &result,
                      promise = std::move(promise)]() mutable {
    // An exception leaving a thread ends the process; out of memory is a failed download.
    bool fetched = false;
    try {
      fetched = UpdateServerRequest::GetBuild(serialNumber, fw, buildText, result, url.c_str(),
                                              noCalibration);
    } catch (const std::exception&) {
      result.clear();
    }
    promise.set_value(fetched);
  });
  m_display.update_spinner(true, "Downloading");
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    m_display.update_spinner(true, "Downloading");
  m_display.update_spinner(false, "Downloading");
  bool fetched = done.get();
  worker.join();
  if (!fetched) m_display.message(Level::Error, "Download failed");
  if (result.empty()) {
    m_display.message(Level::Error, "Failed to retrieve a valid BIRD file");
    return 0;
  }

  // Nothing reaches the store unless it is a whole bird file and was written completely: a bad
  // download must never replace a good file or be recorded as the latest.
  uint64_t length = 0;
  std::unique_ptr<unsigned char, FreeDeleter> bytes(
      base64_decode(result.data(), result.size(), &length));
  if (!bytes || !_is_whole_bird_file(bytes.get(), length)) {
    Log::log(DEBUG_APP, "Download of build %u: %s\n", build,
             bytes ? "data is not a whole bird file" : "text is not base64");
    m_display.message(Level::Error, "Failed to retrieve a valid BIRD file");
    return 0;
  }
  if (!inStore) {
    try {
      device = store->AddDevice(serialNumber);
    } catch (const std::runtime_error&) {
      m_display.message(Level::Error, "Could not create directory for storing BIRD file");
      return 0;
    }
  }
  const std::string timeText = Flows::LocalTimeText();
  const std::string fileName = buildText + ".bird";
  vErr written = device.WriteFile(fileName.c_str(), bytes.get(), length);
  bytes.reset();
  if (written != vErrNone) {
    m_display.message(Level::Error, "Failed to write file with %d", static_cast<int>(written));
    if (!inStore) _remove_new_entry(device);
    return 0;
  }
  device.attributes.Add("LATEST_DOWNLOAD", fileName);
  device.attributes.Add("LAST_DOWNLOAD_DATE", timeText);
  device.attributes.Save(nullptr);
  if (device.attributes.IsChanged()) {
    // The file is whole and in place, but what the attribute file says was not recorded.
    m_display.message(Level::Error, "Failed to record the download in %s",
                      device.attributes.Path().c_str());
    return 0;
  }
  return build;
}

unsigned Updater::Download_Firmware(Fingerprint fingerprint, std::string buildText, bool override) {
  unsigned build = 0;
  if (!buildText.empty() && !Flows::ConvertBuild(buildText, build)) {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
    build = 0;
  }
  uint32_t serialNumber = 0, recoveryBuild = 0;
  if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serialNumber, &recoveryBuild,
                                            m_serverUrl.c_str())) {
    m_display.message(Level::Error,
                      "Failed to retrieve recovery information from Morvane update server");
    return 0;
  }
  if (build == 0) build = recoveryBuild;
  return Download_Firmware(serialNumber, std::to_string(build), override, false);
}

Updater::BuildMap Updater::Get_BuildList(unsigned serialNumber) {
  BuildMap builds;
  Get_BuildList(serialNumber, builds);
  return builds;
}

bool Updater::Get_BuildList(unsigned serialNumber, BuildMap& builds) {
  builds.clear();
  if (!UpdateServerRequest::ping(m_serverUrl.c_str())) {
    m_display.message(Level::Error, "Server request failed for %s", m_serverUrl.c_str());
    return false;
  }
  if (!UpdateServerRequest::GetBuildList(serialNumber, builds, m_serverUrl.c_str())) {
    m_display.message(Level::Error, "Failed to retrieve builds for %08X", serialNumber);
    builds.clear();
    return false;
  }
  return true;
}

std::string Updater::Get_JWT(unsigned serialNumber) {
  std::string jwt;
  if (!UpdateServerRequest::ping(m_serverUrl.c_str())) {
    m_display.message(Level::Error, "Server request failed for %s", m_serverUrl.c_str());
    return jwt;
  }
  if (!UpdateServerRequest::GetDeviceJWT(serialNumber, jwt, m_serverUrl.c_str()))
    m_display.message(Level::Error, "Failed to retrieve jwt for %08X", serialNumber);
  return jwt;
}

std::unique_ptr<BirdFile> Updater::load_bird(const char* action, std::string birdPath,
                                             unsigned serialNumber, unsigned build,
                                             bool downloadIfMissing) {
  std::unique_ptr<UpdaterStore> store = Flows::_createUpdaterStore(m_display, m_storageDirectory, "load_bird");
  if (!store) return std::make_unique<BirdFile>();

  if (!birdPath.empty()) {
    m_display.message(Level::Info, "%s from Birdfile: %s", action, birdPath.c_str());
    // The header is checked before any of the body is read, and only a regular file is opened:
    // a FIFO would block the run, a huge file of anything else would fill the memory.
    std::string problem = BirdFile::FileProblem(birdPath.c_str());
    auto bird = std::make_unique<BirdFile>();
    if (problem.empty() && !bird->Load(birdPath.c_str())) problem = bird->LoadError();
    if (!problem.empty()) {
      m_display.message(Level::Error, "Bird file %s %s", birdPath.c_str(), problem.c_str());
      throw std::runtime_error("Failed to load bird data");
    }
    return bird;
  }

  // Only read here: a download creates the device's entry when it stores the file.
  UpdaterStoreItem device;
  const bool inStore = store->FindDevice(serialNumber, &device);
  m_display.message(Level::Info, "%s firmware with build: %u", action, build);
  const std::string fileName = std::to_string(build) + ".bird";
  try {
    if (inStore) return std::make_unique<BirdFile>(device.ReadBirdFile(fileName.c_str()));
  } catch (const std::runtime_error&) {
  }
  if (!downloadIfMissing) throw std::runtime_error("Error reading birdfile");
  m_display.message(Level::Info, "Downloading firmware build %u", build);
  Download_Firmware(serialNumber, std::to_string(build), false, false);
  if (!store->FindDevice(serialNumber, &device))
    throw std::runtime_error("Error reading birdfile");
  return std::make_unique<BirdFile>(device.ReadBirdFile(fileName.c_str()));
}
