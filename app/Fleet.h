// Several modules in one run: "-U" with "-d SERIAL,SERIAL,..." or "-d all", and "-G" with several
// serial numbers. Modules on links of their own are updated in parallel (a bounded number at
// once); the modules behind one router share its link and are updated one after another.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/CLI_Display.h"
#include "app/Parameters.h"
#include "updater/Updater.h"

namespace Fleet {

// Builds downloaded by -G for each module, which -U then sends.
using Builds = std::map<uint32_t, unsigned>;

// The default number of modules updated at once: every module, as far as the process's limit on
// open files allows (kFilesPerJob each, kFilesKept left over for the rest of the process), and
// at most the largest --jobs.
constexpr unsigned kMostJobs = 64;
constexpr unsigned kFilesPerJob = 8;
constexpr unsigned kFilesKept = 64;
unsigned DefaultJobs(size_t modules);

// -G for each serial number, one after another (a single -d is a list of one). 0 when every
// download succeeded.
int Get(CLI_Display& display, Updater& updater, const Parameters& params, const std::vector<uint32_t>& serials,
        Builds& builds);

// -U for the fleet: finds the modules, updates them, prints one summary row per module (and fills
// the JSON document). 0 only when every module was updated.
int Update(CLI_Display& display, const Parameters& params, const std::string& storage, const Builds& builds,
           const SignaturePolicy& policy);

// The command that runs the update again for `devices` (serial numbers as -d takes them), with
// what the user gave that decides what is sent and where from; `build`, when not 0, in place of -b.
std::string RerunCommand(const Parameters& params, const std::string& devices, unsigned build);

// After an update a signal stopped: what to run next for the modules it left half-way or never began.
void ShowWhatNext(CLI_Display& display, const Parameters& params, const std::vector<UpdateOutcome>& outcomes);

// One module's result as a member of the "modules" array.
nlohmann::json OutcomeJson(const UpdateOutcome& outcome);

}  // namespace Fleet
