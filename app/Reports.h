// The front end's printed texts: version banner, copyright line, usage screens and the reports
// of -D, -B, -L, -N and -J.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/UpdaterDisplayInterface.h"
#include "common/vlinkspec.h"
#include "updater/Updater.h"

namespace Reports {

// The version number alone ("2.12.0"), and "NAME VERSION" as --version prints it.
extern const char kVersionNumber[];
void _display_version(UpdaterDisplayInterface& display, const std::string& name);
void _display_app_version(UpdaterDisplayInterface& display);
void _display_copyright(UpdaterDisplayInterface& display);
// Written straight to standard error: the short text always, the rest with `full`.
void _display_usage(bool extended, bool full);
void _display_builds(UpdaterDisplayInterface& display,
                     const std::map<std::string, std::string>& builds, uint32_t serialNumber);
// The store's builds (-L): the build list with a third column, each build's signature.
void _display_local_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                           const std::map<std::string, SignatureVerdict>& signatures, uint32_t serialNumber);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t linkType);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& text);
// When a device was found that this user may not open, says which and how to grant access
// (the udev rule); prints nothing otherwise. `executable` locates the installed rule.
void _display_access_denied(UpdaterDisplayInterface& display, const std::string& executable);
// The udev rule installed beside an executable (<prefix>/lib/udev/rules.d/ for <prefix>/bin/).
std::string _installed_udev_rule(const std::string& executable);

}  // namespace Reports
