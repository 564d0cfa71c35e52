// Firmware acquisition from the update server: download into the store, the server's build
// list, the device token, and loading the bird file that an update or recovery will send.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "common/vfile.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdSignature.h"
#include "server/HTTPRequest.h"
#include "server/Printable.h"
#include "server/UpdateServerRequest.h"
#include "store/BuildPath.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"
#include "updater/FlowSupport.h"
#include "updater/Updater.h"

namespace {

using Level = UpdaterDisplayInterface::Level;
using BirdDownload = UpdateServerRequest::BirdDownload;

// The server's size cap must let the largest bird file through as base64.
static_assert(HTTPRequest::kLargestBirdFileBytes == BirdFile::MAX_FILE_SIZE);

// What a failed request's message adds: the reason it failed.
std::string _why(const char* what) {
  return std::string(what) + ": " + UpdateServerRequest::LastFailure().Describe();
}

bool _server_has_nothing() { return UpdateServerRequest::LastFailure().kind == ServerFailure::Kind::Refused; }

bool _valid_build(unsigned serialNumber, unsigned build, const char* serverUrl, bool& asked) {
  UpdateServerRequest::BuildList builds;
  asked = UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl) || _server_has_nothing();
  if (!asked) return false;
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

// The device's entry when it has one (`inStore`); false after a message when its attribute file
// cannot be read. A device seen for the first time gets its entry only once its file is stored:
// an entry left by a failed download would later be taken for a stored build.
bool _find_download_entry(UpdaterDisplayInterface& display, UpdaterStore& store, unsigned serialNumber,
                          UpdaterStoreItem& device, bool& inStore) {
  inStore = store.FindDevice(serialNumber, &device);
  if (!inStore) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
  } else if (device.attributes.LoadFailed()) {
    display.message(Level::Error, "Could not read attributes file %s", device.attributes.Path().c_str());
    return false;
  }
  return true;
}

// The server's current build for the device, unless one was asked for; the fw text comes with it.
bool _query_build(UpdaterDisplayInterface& display, unsigned serialNumber, const char* url, unsigned& build,
                  std::string& fw) {
  std::string serverBuild;
  if (!UpdateServerRequest::QueryBuild(serialNumber, serverBuild, fw, url)) {
    if (_server_has_nothing())
      display.message(Level::Error, "The update server has no firmware for device %08X: %s", serialNumber,
                      UpdateServerRequest::LastFailure().Describe().c_str());
    else
      display.message(Level::Error, "%s", _why("No build information for device").c_str());
    return false;
  }
  // The query accepts only a build number; without one nothing may be fetched or stored.
  if (build == 0 && (!Flows::ConvertBuild(serverBuild, build) || build == 0)) {
    display.message(Level::Error, "Server build '%s' is not a build number", PrintableText(serverBuild).c_str());
    return false;
  }
  return true;
}

bool _confirm_build(UpdaterDisplayInterface& display, unsigned serialNumber, unsigned build, bool override,
                    const char* url) {
  display.message(Level::Info, "Retrieving build %u", build);
  if (override) {
    display.message(Level::Info, "Override specified, skipping validation of build %u", build);
    return true;
  }
  display.message(Level::Info, "Validating build %u with server", build);
  bool asked = false;
  if (!_valid_build(serialNumber, build, url, asked)) {
    if (asked)
      display.message(Level::Error, "No valid build %u", build);
    else
      display.message(Level::Error, "No valid build %u: the server's list of builds could not be had: %s", build,
                      UpdateServerRequest::LastFailure().Describe().c_str());
    return false;
  }
  display.message(Level::Info, "Build %u is valid", build);
  return true;
}

// The request runs on a worker while this thread keeps the console going: a spinner until the
// first bytes or the announced size arrive, then the bytes. The worker owns copies of what it
// sends and writes only `bytes`, the promise, the two counters and `failure`; `bytes` and
// `failure` are read here only after the future is ready and the worker joined.
BirdDownload _fetch_bird_file(UpdaterDisplayInterface& display, unsigned serialNumber, const std::string& fw,
                              const std::string& buildText, const std::string& url, bool noCalibration,
                              std::vector<unsigned char>& bytes, std::optional<std::string>& signature,
                              ServerFailure& failure) {
  std::promise<BirdDownload> promise;
  std::future<BirdDownload> done = promise.get_future();
  std::atomic<uint64_t> received{0}, expected{0};
  std::thread worker([serialNumber, fw, buildText, url, noCalibration, &bytes, &signature, &received, &expected,
                      &failure, promise = std::move(promise)]() mutable {
    // An exception leaving a thread ends the process; out of memory is a failed download.
    BirdDownload outcome = BirdDownload::RequestFailed;
    try {
      const UpdateServerRequest::Progress progress = [&received, &expected](uint64_t got, uint64_t size) {
        received.store(got);
        expected.store(size);
      };
      outcome = UpdateServerRequest::GetBirdFile(serialNumber, fw, buildText, bytes, url.c_str(), noCalibration,
                                                 progress);
      failure = UpdateServerRequest::LastFailure();
      // The signature is asked for with the same keys; a server without one (or one that does
      // not know the request) answers "error": no signature, never a failed download.
      std::string text;
      if (outcome == BirdDownload::Done &&
          UpdateServerRequest::GetSignature(serialNumber, fw, buildText, text, url.c_str(), noCalibration))
        signature = std::move(text);
    } catch (const std::exception&) {
      if (outcome != BirdDownload::Done) bytes.clear();
      signature.reset();
    }
    promise.set_value(outcome);
  });
  auto show = [&] {
    const uint64_t got = received.load(), size = expected.load();
    if (got == 0 && size == 0)
      display.update_spinner(true, "Downloading");
    else
      display.update_transfer(got, size, "Downloading");
  };
  show();
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) show();
  display.update_spinner(false, "Downloading");
  const BirdDownload outcome = done.get();
  worker.join();
  // Why the download failed, as if it had been asked for on this thread.
  UpdateServerRequest::SetLastFailure(failure);
  return outcome;
}

// Nothing reaches the store unless it is a whole bird file and was written completely: a bad
// download must never replace a good file or be recorded as the latest. The file is loaded from
// the downloaded bytes, under the name it is stored with.
bool _store_download(Updater& updater, UpdaterStore& store, unsigned serialNumber, UpdaterStoreItem& device,
                     bool inStore, unsigned build, std::vector<unsigned char>& bytes,
                     const std::optional<std::string>& signature, BirdFile& bird, SignatureVerdict& verdict) {
  UpdaterDisplayInterface& display = updater.display();
  const std::string fileName = std::to_string(build) + ".bird";
  const std::string signatureName = SignaturePathFor(fileName);
  char entryName[16];
  std::snprintf(entryName, sizeof entryName, "%08X", serialNumber);
  const std::string storedPath = BuildPath(store.BasePath().c_str(), entryName, fileName.c_str(), nullptr);
  if (!bird.LoadBytes(bytes.data(), bytes.size(), storedPath)) {
    Log::log(DEBUG_APP, "Download of build %u: %s\n", build, "data is not a whole bird file");
    display.message(Level::Error, "Failed to retrieve a valid BIRD file");
    return false;
  }
  if (!bird.LayoutProblem().empty()) {
    Log::log(DEBUG_APP, "Download of build %u: the container %s\n", build, bird.LayoutProblem().c_str());
    display.message(Level::Error, "Failed to retrieve a valid BIRD file: the server's file for build %u is damaged (it %s)",
                    build, bird.LayoutProblem().c_str());
    return false;
  }
  verdict = CheckBirdBytes(bytes.data(), bytes.size(), bird, updater.signaturePolicy().Keys(), signature,
                           "the update server's signature of build " + std::to_string(build));
  if (!signature) verdict.reason = "the update server has no signature for it";
  // Under a policy, what may not go to the device never replaces what the store holds.
  Flows::SignatureVerdictUse use;
  use.refused = "Refusing to store";
  use.allowed = "storing";
  use.download = true;
  char image[64];
  std::snprintf(image, sizeof image, "build %u for [%08X]", build, serialNumber);
  if (!Flows::_accept_image(updater, verdict, image, serialNumber == kUnknownSerialNumber ? 0 : serialNumber,
                            nullptr, use))
    return false;
  if (!inStore) {
    try {
      device = store.AddDevice(serialNumber);
    } catch (const std::runtime_error&) {
      display.message(Level::Error, "Could not create directory for storing BIRD file");
      return false;
    }
  }
  const std::string timeText = KeyValueStore::TimeText();
  vErr written = device.WriteFile(fileName.c_str(), bytes.data(), bytes.size());
  std::vector<unsigned char>().swap(bytes);
  if (written != vErrNone) {
    display.message(Level::Error, "Failed to write file with %d", static_cast<int>(written));
    if (!inStore) _remove_new_entry(device);
    return false;
  }
  // The signature follows the file it belongs to; one left from an earlier download of the build
  // would no longer match it.
  const vErr signed_ = signature ? device.WriteFile(signatureName.c_str(), signature->data(), signature->size())
                                 : device.RemoveFile(signatureName.c_str());
  if (signed_ != vErrNone) {
    device.RemoveFile(signatureName.c_str());
    display.message(Level::Error, "Failed to %s the signature %s: %s", signature ? "store" : "remove",
                    SignaturePathFor(storedPath).c_str(), vError_GetErrorText(signed_));
    return false;
  }
  if (!device.attributes.Record({{"LATEST_DOWNLOAD", fileName}, {"LAST_DOWNLOAD_DATE", timeText}})) {
    // The file is whole and in place, but what the attribute file says was not recorded.
    display.message(Level::Error, "Failed to record the download in %s", device.attributes.Path().c_str());
    return false;
  }
  return true;
}

}  // namespace

unsigned Updater::Download_Firmware(unsigned serialNumber, std::string buildText, bool override,
                                    bool noCalibration, BirdFile* loaded, SignatureVerdict* signatureVerdict) {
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
    m_display.message(Level::Error, "Server request failed for %s: %s", url,
                      UpdateServerRequest::LastFailure().Describe().c_str());
    return 0;
  }
  std::unique_ptr<UpdaterStore> store =
      Flows::_createUpdaterStore(m_display, m_storageDirectory, "Download_Firmware");
  if (!store) return 0;

  UpdaterStoreItem device;
  bool inStore = false;
  if (!_find_download_entry(m_display, *store, serialNumber, device, inStore)) return 0;
  std::string fw;
  if (!_query_build(m_display, serialNumber, url, build, fw)) return 0;
  if (!_confirm_build(m_display, serialNumber, build, override, url)) return 0;

  std::vector<unsigned char> bytes;
  std::optional<std::string> signature;
  ServerFailure failure;
  const BirdDownload outcome = _fetch_bird_file(m_display, serialNumber, fw, std::to_string(build), m_serverUrl,
                                                noCalibration, bytes, signature, failure);
  if (outcome == BirdDownload::RequestFailed)
    m_display.message(Level::Error, "Download failed: %s", failure.Describe().c_str());
  if (outcome == BirdDownload::NotBase64) Log::log(DEBUG_APP, "Download of build %u: %s\n", build, "text is not base64");
  if (outcome != BirdDownload::Done) {
    m_display.message(Level::Error, "Failed to retrieve a valid BIRD file");
    return 0;
  }
  BirdFile bird;
  SignatureVerdict verdict;
  const bool stored = _store_download(*this, *store, serialNumber, device, inStore, build, bytes, signature, bird, verdict);
  if (signatureVerdict) *signatureVerdict = verdict;
  if (!stored) return 0;
  // The last word of a download is where it went, not the check made before it.
  m_display.message(Level::Info, "Stored build %u in %s", build, bird.Path().c_str());
  if (loaded) *loaded = std::move(bird);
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
    m_display.message(Level::Error, "%s",
                      _why("Failed to retrieve recovery information from Morvane update server").c_str());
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
    m_display.message(Level::Error, "Server request failed for %s: %s", m_serverUrl.c_str(),
                      UpdateServerRequest::LastFailure().Describe().c_str());
    return false;
  }
  if (!UpdateServerRequest::GetBuildList(serialNumber, builds, m_serverUrl.c_str())) {
    builds.clear();
    // The server was asked and has no builds for the device: an empty list, not a failure.
    if (_server_has_nothing()) {
      m_display.message(Level::Error, "The update server has no builds for device %08X: %s", serialNumber,
                        UpdateServerRequest::LastFailure().Describe().c_str());
      return true;
    }
    m_display.message(Level::Error, "Failed to retrieve builds for %08X: %s", serialNumber,
                      UpdateServerRequest::LastFailure().Describe().c_str());
    return false;
  }
  return true;
}

std::string Updater::Get_JWT(unsigned serialNumber) {
  std::string jwt;
  if (!UpdateServerRequest::ping(m_serverUrl.c_str())) {
    m_display.message(Level::Error, "Server request failed for %s: %s", m_serverUrl.c_str(),
                      UpdateServerRequest::LastFailure().Describe().c_str());
    return jwt;
  }
  if (!UpdateServerRequest::GetDeviceJWT(serialNumber, jwt, m_serverUrl.c_str())) {
    if (_server_has_nothing())
      m_display.message(Level::Error, "The update server has no token for device %08X: %s", serialNumber,
                        UpdateServerRequest::LastFailure().Describe().c_str());
    else
      m_display.message(Level::Error, "Failed to retrieve jwt for %08X: %s", serialNumber,
                        UpdateServerRequest::LastFailure().Describe().c_str());
  }
  return jwt;
}

std::unique_ptr<BirdFile> Updater::load_bird(const char* action, std::string birdPath,
                                             unsigned serialNumber, unsigned build,
                                             bool downloadIfMissing, SignatureVerdict* signature) {
  std::unique_ptr<UpdaterStore> store = Flows::_createUpdaterStore(m_display, m_storageDirectory, "load_bird");
  if (!store) return std::make_unique<BirdFile>();
  const TrustedKeys* keys = m_signaturePolicy.Keys();

  if (!birdPath.empty()) {
    m_display.message(Level::Info, "%s from Birdfile: %s", action, birdPath.c_str());
    // The header is checked before any of the body is read, and only a regular file is opened:
    // a FIFO would block the run, a huge file of anything else would fill the memory.
    std::string problem = BirdFile::FileProblem(birdPath.c_str());
    auto bird = std::make_unique<BirdFile>();
    SignatureVerdict verdict;
    if (problem.empty() && !LoadSignedBirdFile(*bird, birdPath, keys, verdict)) problem = bird->LoadError();
    if (signature) *signature = verdict;
    // Blocks missing from a container that still inflates: sending the rest would leave the
    // module running part of a release.
    if (problem.empty() && !bird->LayoutProblem().empty())
      problem = "is damaged (it " + bird->LayoutProblem() + "): nothing is sent";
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
    SignatureVerdict verdict;
    if (inStore) {
      auto bird = std::make_unique<BirdFile>(device.ReadBirdFile(fileName.c_str(), keys, verdict));
      if (bird->LayoutProblem().empty()) {
        if (signature) *signature = verdict;
        return bird;
      }
      m_display.message(Level::Error, "Stored bird file %s is damaged (it %s)", bird->Path().c_str(),
                        bird->LayoutProblem().c_str());
    }
  } catch (const std::runtime_error&) {
  }
  if (!downloadIfMissing) throw std::runtime_error("Error reading birdfile");
  m_display.message(Level::Info, "Downloading firmware build %u", build);
  // The downloaded file comes back loaded: it is not read from the store again.
  auto downloaded = std::make_unique<BirdFile>();
  if (Download_Firmware(serialNumber, std::to_string(build), false, false, downloaded.get(), signature) != build)
    throw std::runtime_error("Error reading birdfile");
  return downloaded;
}
