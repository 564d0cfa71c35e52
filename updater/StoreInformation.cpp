// Checking a bird file ("-C") and viewing what the store holds for a device ("-I").
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware/BirdFileReport.h"
#include "firmware/BirdSignature.h"
#include "server/Printable.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"

// Examines single bird files and reports what the local store holds for a device. Each task has a
// method that gathers facts into a structure and one that prints them, so callers can take the
// data without the output. This overload reads the signature first, lets the check hash the image
// while ExamineBirdFile loads it, and finishes the verdict once the image's names are known. It
// returns false only when the file cannot be examined; a damaged layout or an invalid signature is
// left for the caller to judge from facts and signature.
bool Updater::Check_BirdFile(const std::string& birdPath, BirdFileFacts& facts, SignatureVerdict& signature) {
  const std::string signaturePath = SignaturePathFor(birdPath);
  std::string error;
  const std::optional<std::string> signatureFile = ReadSignatureFile(signaturePath, error);
  SignatureCheck check(m_signaturePolicy.Keys(), signatureFile, signaturePath);
  // An unreadable signature file does not end the check: it becomes part of the verdict, and the
  // image is still examined.
  if (!error.empty()) check.SetUnreadable(error);
  // Hashed in the read that loads the file: only when a trusted key can check the signature.
  if (!ExamineBirdFile(birdPath.c_str(), facts, error, check.WantsBytes() ? &check : nullptr)) {
    m_display.message(UpdaterDisplayInterface::Error, "Error: %s", error.c_str());
    return false;
  }
  // The verdict also takes in what the image says about itself, which is known only after the
  // examination above has filled facts.
  ImageNames names;
  names.hasDescriptor = facts.hasDescriptor;
  names.build = facts.build;
  names.version = facts.version;
  names.model = facts.model;
  names.serialNumber = facts.serialNumber;
  signature = check.Finish(names);
  return true;
}

bool Updater::Check_BirdFile(const std::string& birdPath, BirdFileFacts& facts) {
  SignatureVerdict signature;
  return Check_BirdFile(birdPath, facts, signature);
}

// Prints the facts and turns them into a pass or fail. The description comes before the tests, so
// the user also sees what a rejected file contains.
bool Updater::Check_BirdFile(const std::string& birdPath) {
  BirdFileFacts facts;
  SignatureVerdict signature;
  if (!Check_BirdFile(birdPath, facts, signature)) return false;
  // The descriptor's texts are the file's: their control bytes never reach the terminal.
  for (const std::string& line : DescribeBirdFile(facts))
    m_display.message(UpdaterDisplayInterface::Info, "%s", PrintableText(line).c_str());
  for (const std::string& line : DescribeSignature(signature))
    m_display.message(UpdaterDisplayInterface::Info, "%s", PrintableText(line).c_str());
  // Tested before the signature: a file with both problems is reported for its layout alone.
  if (!facts.LayoutConsistent()) {
    m_display.message(UpdaterDisplayInterface::Error, "Error: %s", DamagedLayoutText(facts).c_str());
    return false;
  }
  // Only an Invalid verdict fails the check; any other status is just shown in the lines above.
  if (signature.status == SignatureStatus::Invalid) {
    m_display.message(UpdaterDisplayInterface::Error, "Error: the signature of %s is invalid: %s", birdPath.c_str(),
                      signature.reason.c_str());
    return false;
  }
  return true;
}

// Fills information only after the store, the device entry and its attributes have all been read,
// so a false return leaves it as it was. Each failure has already been shown to the user.
bool Updater::Read_DeviceInformation(unsigned serialNumber, StoredDeviceInformation& information) {
  std::unique_ptr<UpdaterStore> store;
  try {
    store = std::make_unique<UpdaterStore>(m_storageDirectory.c_str());
  } catch (const std::runtime_error& error) {
    m_display.message(UpdaterDisplayInterface::Error,
                      "Failed to Create UpdaterStore in: %s - Exception: %s",
                      "Show_DeviceInformation", error.what());
    return false;
  }
  UpdaterStoreItem device;
  if (!store->FindDevice(serialNumber, &device)) {
    m_display.message(UpdaterDisplayInterface::Error,
                      "No stored information for device [%08X] in %s", serialNumber,
                      m_storageDirectory.c_str());
    return false;
  }
  // Keeps an attributes file that could not be read apart from a device that simply has no
  // attributes.
  if (device.attributes.LoadFailed()) {
    m_display.message(UpdaterDisplayInterface::Error, "Could not read attributes file %s",
                      device.attributes.Path().c_str());
    return false;
  }
  information.directory = device.Path();
  information.attributes = device.attributes.Entries();
  // Opens the store a second time by itself and fills signatures under the same keys as the
  // builds.
  information.builds = Get_BuildListLocal(serialNumber, &information.signatures);
  return true;
}

bool Updater::Show_DeviceInformation(unsigned serialNumber) {
  StoredDeviceInformation information;
  if (!Read_DeviceInformation(serialNumber, information)) return false;
  m_display.message(UpdaterDisplayInterface::Info, "Stored information for device [%08X]: %s",
                    serialNumber, information.directory.c_str());
  m_display.message(UpdaterDisplayInterface::Info, "Attributes:");
  // What the files hold is shown, never their control bytes.
  for (const auto& [key, value] : information.attributes)
    m_display.message(UpdaterDisplayInterface::Info, "    %s=%s", PrintableText(key).c_str(),
                      PrintableText(value).c_str());

  if (information.builds.empty()) {
    m_display.message(UpdaterDisplayInterface::Info, "No builds stored for device [%08X]",
                      serialNumber);
    // A known device without builds is a valid answer, not a failure.
    return true;
  }
  m_display.message(UpdaterDisplayInterface::Info, "Stored builds:");
  // The header and the rows share one format: 15 characters, padded or cut. "1400" gets 11 spaces
  // after it, and a longer version text loses its end instead of shifting the columns.
  m_display.message(UpdaterDisplayInterface::Info, "    %-15.15s\t%-15.15s\t%s", "Build", "Version", "Signature");
  for (const auto& [build, version] : information.builds) {
    // Looked up with find so that a build without an entry shows "none" and the map gains no empty
    // verdict.
    auto signature = information.signatures.find(build);
    m_display.message(UpdaterDisplayInterface::Info, "    %-15.15s\t%-15.15s\t%s", PrintableText(build).c_str(),
                      PrintableText(version).c_str(),
                      signature == information.signatures.end() ? "none" : SignatureSummary(signature->second).c_str());
  }
  return true;
}
