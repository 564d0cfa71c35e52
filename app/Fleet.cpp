#include "app/Fleet.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Json.h"
#include "base/Interrupt.h"
#include "base/Log.h"
#include "base/UpdaterDisplayInterface.h"
#include "common/verror.h"
#include "firmware/BirdFile.h"
#include "server/UpdateServerRequest.h"

namespace Fleet {

namespace {

using Level = UpdaterDisplayInterface::Level;


std::string _version_build(const std::string& version, uint32_t build) {
  if (version.empty() && build == 0) return "-";
  return (version.empty() ? std::string("?") : version) + " (" + (build ? std::to_string(build) : "?") + ")";
}

bool _same_model(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return tolower(x) == tolower(y); });
}

// One module of the fleet, as found before the update.
struct Target {
  uint32_t serial = 0;
  uint32_t router = 0;   // the router whose link it shares, 0 when it has a link of its own
  uint8_t address = 0;   // its address on the router's network
  DeviceInfo info;       // what the inventory read from it
  bool found = false;
  std::string ambiguous;  // why it is left alone: more than one module answers with its serial number
  size_t row = 0;        // its line on the console and in the summary
  UpdateOutcome outcome;
};

// The module whose update runs on this thread, so that its log lines can carry its serial number.
thread_local uint32_t t_logSerial = 0;

class LogOwner {
 public:
  explicit LogOwner(uint32_t serial) { t_logSerial = serial; }
  ~LogOwner() { t_logSerial = 0; }
  LogOwner(const LogOwner&) = delete;
  LogOwner& operator=(const LogOwner&) = delete;
};

// The text's lines, without empty ones (log lines begin with a line end to break off a bar).
std::vector<std::string> _lines_of(const char* text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char* c = text; *c; ++c) {
    if (*c != '\n') {
      line += *c;
      continue;
    }
    if (!line.empty()) lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

class FleetConsole;

// The log's way into the fleet console. It lives as long as the program, so that a thread that
// logs while a run ends never reaches a console that is gone; without a console the lines go to
// the log's stream as they came.
class FleetLogSink : public LogSink {
 public:
  static FleetLogSink& Instance() {
    static FleetLogSink sink;
    return sink;
  }
  void Attach(FleetConsole* console) {
    std::scoped_lock guard(m_lock);
    m_console = console;
  }
  void write(const char* text) override;

 private:
  FleetLogSink() = default;
  ~FleetLogSink() = default;
  std::mutex m_lock;
  FleetConsole* m_console = nullptr;
};

// The console shared by the workers, the one place that writes while they run. On a terminal each
// module has one line, redrawn in place and never longer than the terminal is wide; the log and
// the errors a module met before its last are printed above those lines, each once. Otherwise
// every line, log lines included, goes out as a plain line with the module's serial number in
// front.
class FleetConsole {
 public:
  FleetConsole(CLI_Display& display, const std::vector<Target>& targets)
      : m_display(display), m_terminal(!display.jsonMode() && isatty(STDOUT_FILENO) == 1) {
    for (const Target& t : targets) m_lines.push_back(Json::Serial(t.serial) + "  waiting");
    m_errors.resize(targets.size());
  }
  ~FleetConsole() { Stop(); }
  FleetConsole(const FleetConsole&) = delete;
  FleetConsole& operator=(const FleetConsole&) = delete;

  void Start() {
    // The log keeps its own file (-k) to itself.
    if (Log::Output() == stderr) {
      FleetLogSink::Instance().Attach(this);
      Log::SetSink(&FleetLogSink::Instance());
    }
    std::scoped_lock guard(m_lock);
    if (!m_terminal) return;
    for (const std::string& line : m_lines) fprintf(stdout, "%s\n", Fit(line).c_str());
    m_drawn = true;
  }

  void Message(size_t row, uint32_t serial, Level level, const char* text) {
    std::scoped_lock guard(m_lock);
    const std::vector<std::string> lines = _lines_of(text);
    if (!m_terminal) {
      for (const std::string& line : lines) m_display.message(level, "%08X: %s", serial, line.c_str());
      return;
    }
    if (lines.empty()) return;
    std::string all;
    for (const std::string& line : lines) all += (all.empty() ? "" : " ") + line;
    if (level == Level::Error) m_errors[row].push_back(all);
    SetLocked(row, Json::Serial(serial) + "  " + all);
  }

  void Progress(size_t row, uint32_t serial, double fraction) {
    std::scoped_lock guard(m_lock);
    if (!m_terminal) return;
    const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
    const std::string head = Json::Serial(serial) + "  firmware ";
    const std::string tail = std::to_string(percent) + "%";
    // A bar of up to 20 columns, where the line has room for at least 5.
    const int bar = std::min(20, Room() - int(head.size()) - 3 - int(tail.size()));
    if (bar < 5) {
      SetLocked(row, head + tail);
      return;
    }
    const int filled = std::min(bar - 1, percent * bar / 100);
    SetLocked(row, head + "[" + std::string(size_t(filled), '=') + ">" + std::string(size_t(bar - filled - 1), ' ') +
                       "] " + tail);
  }

  void Done(size_t row, const UpdateOutcome& outcome) {
    std::scoped_lock guard(m_lock);
    if (!m_terminal) return;
    // The last error is the module's result, shown on its line and in the summary; the ones
    // before it would be lost with the line's earlier texts.
    std::vector<std::string> earlier;
    for (const std::string& error : m_errors[row])
      if (outcome.ok || error != outcome.error) earlier.push_back(Json::Serial(outcome.serialNumber) + ": " + error);
    m_errors[row].clear();
    AboveLocked(earlier);
    std::string state = outcome.ok ? "updated" : outcome.result == UpdateResult::Current ? "current" : "";
    if (state.empty()) state = std::string(outcome.ResultName()) + ": " + outcome.error;
    SetLocked(row, Json::Serial(outcome.serialNumber) + "  " + state);
  }

  // A piece of the log, from any thread.
  void LogText(const char* text) {
    std::scoped_lock guard(m_lock);
    std::vector<std::string> lines = _lines_of(text);
    if (t_logSerial != 0)
      for (std::string& line : lines) line = Json::Serial(t_logSerial) + ": " + line;
    if (!m_terminal || !m_drawn) {
      for (const std::string& line : lines) fprintf(stderr, "%s\n", line.c_str());
      return;
    }
    AboveLocked(lines);
  }

  // The module lines stay as they are, the cursor below them; the log goes back to its stream.
  void Stop() {
    if (Log::Output() == stderr) Log::SetSink(nullptr);
    FleetLogSink::Instance().Attach(nullptr);
  }

 private:
  // The columns a line may take: one less than the terminal's, so that no line wraps.
  int Room() const {
    const int columns = CLI_Display::TerminalColumns(stdout);
    return columns > 1 ? columns - 1 : 79;
  }
  std::string Fit(std::string text) const {
    const size_t room = size_t(Room());
    if (text.size() > room) text.resize(room);
    return text;
  }

  void SetLocked(size_t row, std::string text) {
    m_lines[row] = std::move(text);
    if (!m_drawn) return;
    // Up to the module's line, rewrite it, and back down below the block.
    const size_t up = m_lines.size() - row;
    fprintf(stdout, "\033[%zuA\r\033[K%s\033[%zuB\r", up, Fit(m_lines[row]).c_str(), up);
    fflush(stdout);
  }

  // Lines that stay: printed where the block was, with the block drawn again below them.
  void AboveLocked(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    std::string text = "\033[" + std::to_string(m_lines.size()) + "A\r\033[J";
    for (const std::string& line : lines) text += line + "\n";
    for (const std::string& line : m_lines) text += Fit(line) + "\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
  }

  std::mutex m_lock;
  CLI_Display& m_display;
  const bool m_terminal;
  bool m_drawn = false;
  std::vector<std::string> m_lines;
  std::vector<std::vector<std::string>> m_errors;  // each module's error messages, until it is done
};

void FleetLogSink::write(const char* text) {
  std::scoped_lock guard(m_lock);
  if (m_console) {
    m_console->LogText(text);
    return;
  }
  if (FILE* out = Log::Output()) fputs(text, out);
}

// The console of one module's Updater: its messages and progress, handed to the shared console.
class ModuleDisplay : public UpdaterDisplayInterface {
 public:
  ModuleDisplay(FleetConsole& console, size_t row, uint32_t serial) : m_console(console), m_row(row), m_serial(serial) {}
  ~ModuleDisplay() = default;
  ModuleDisplay(const ModuleDisplay&) = delete;
  ModuleDisplay& operator=(const ModuleDisplay&) = delete;

  void display_progress(bool) override {}
  void update_progress(double fraction, const char*) override { m_console.Progress(m_row, m_serial, fraction); }
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override { m_console.Message(m_row, m_serial, Level::Info, text); }
  void error_message(const char* text) override { m_console.Message(m_row, m_serial, Level::Error, text); }

 private:
  FleetConsole& m_console;
  size_t m_row;
  uint32_t m_serial;
};

// Asking a module that is no router for its network fails; nobody needs to read why.
class QuietDisplay : public UpdaterDisplayInterface {
 public:
  QuietDisplay() = default;
  ~QuietDisplay() = default;
  QuietDisplay(const QuietDisplay&) = delete;
  QuietDisplay& operator=(const QuietDisplay&) = delete;
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

// Where a row of the inventory was seen, for the user.
std::string _seen_at(const DeviceInfo& d, bool throughRouter) {
  char text[96];
  if (throughRouter) {
    snprintf(text, sizeof text, "behind router %08X at address 0x%02X", d.spec.routerSerialNumber,
             unsigned(d.networkAddress & 0xFF));
  } else if (d.spec.type == TCPIP) {
    const auto* ip = reinterpret_cast<const uint8_t*>(&d.spec.tcpip.ipAddress);
    snprintf(text, sizeof text, "TCP/IP %u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], unsigned(d.spec.tcpip.ipPort));
  } else if (d.spec.type == USB) {
    snprintf(text, sizeof text, "USB");
  } else {
    snprintf(text, sizeof text, "link type %u", unsigned(d.spec.type));
  }
  return text;
}

// Two rows read alike: nothing the inventory read tells them apart (a row that could not be read
// tells nothing).
bool _read_alike(const DeviceInfo& a, const DeviceInfo& b) {
  if (a.error != 0 || b.error != 0) return true;
  return a.spec.model == b.spec.model && a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
         a.buildNumber == b.buildNumber && a.deviceName == b.deviceName;
}

// The rows of the inventory with one row per serial number. A module that is plugged in and on
// the network is seen once on USB and once over TCP/IP: it is one module, reached over USB (a
// cable depends on no network, and its loader is looked for there when it re-enumerates). Rows
// that cannot be one module (two on one transport, or rows that read differently) are two
// modules with one serial number: which of them an update would reach cannot be told, so none
// is touched; their serial numbers and where each was seen go to `ambiguous`.
struct Ambiguous {
  std::string places;               // where each module was seen
  std::vector<std::string> models;  // the model each said it is
};
std::vector<DeviceInfo> _one_row_per_module(CLI_Display& display, const std::vector<DeviceInfo>& rows, bool throughRouter,
                                            std::map<uint32_t, Ambiguous>& ambiguous) {
  std::vector<DeviceInfo> out;
  std::vector<bool> done(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (done[i]) continue;
    std::vector<size_t> same;
    for (size_t j = i; j < rows.size(); ++j)
      if (rows[j].spec.serialNumber == rows[i].spec.serialNumber) same.push_back(j);
    for (size_t j : same) done[j] = true;
    if (same.size() == 1) {
      out.push_back(rows[i]);
      continue;
    }
    bool oneModule = !throughRouter && same.size() == 2 && rows[same[0]].spec.type != rows[same[1]].spec.type &&
                     _read_alike(rows[same[0]], rows[same[1]]);
    std::string places;
    for (size_t j : same) places += (places.empty() ? "" : ", ") + _seen_at(rows[j], throughRouter);
    if (oneModule) {
      const size_t usb = rows[same[0]].spec.type == USB ? same[0] : same[1];
      display.message(Level::Info, "Module %08X is seen twice (%s): it is updated over %s", rows[i].spec.serialNumber,
                      places.c_str(), rows[usb].spec.type == USB ? "USB" : "its first link");
      out.push_back(rows[usb]);
      continue;
    }
    Ambiguous& seen = ambiguous[rows[i].spec.serialNumber];
    seen.places += (seen.places.empty() ? "" : ", ") + places;
    for (size_t j : same) seen.models.push_back(rows[j].modelName);
  }
  return out;
}

// The modules to update: those of the list (or every module found, with -d all), each with the
// route to it. Modules behind a router are looked for on the network of every module found
// directly, since nothing but asking tells a router from another module.
std::vector<Target> _find_targets(CLI_Display& display, Updater& finder, const Parameters& params,
                                  std::vector<Target>& direct) {
  std::vector<DeviceInfo> found, routed;
  std::map<uint32_t, Ambiguous> ambiguous;
  const linkType type = static_cast<linkType>(
      params.transportGiven && params.transport != TRANSPORT_RECOVER ? params.transport : 0);
  if (params.routerSerialNumber != 0) {
    display.message(Level::Info, "Searching for Tessellar Network devices connected to %08X", params.routerSerialNumber);
    routed = finder.Discover_SPNetwork_Devices(params.routerSerialNumber, type);
  } else {
    display.message(Level::Info, "Searching for Tessellar devices");
    const std::vector<uint32_t> listed = params.allModules ? std::vector<uint32_t>{} : params.serialNumbers;
    found = _one_row_per_module(display, finder.Discover_Devices(type, listed), false, ambiguous);
    bool missing = params.allModules;
    for (uint32_t serial : params.serialNumbers) {
      bool seen = false;
      for (const DeviceInfo& d : found) seen = seen || d.spec.serialNumber == serial;
      missing = missing || !seen;
    }
    if (missing) {
      // Each module is asked on its own link, several at once: one after another, the questions
      // to a large fleet would add up to seconds.
      std::vector<std::vector<DeviceInfo>> behind(found.size());
      std::atomic<size_t> next{0};
      auto ask = [&] {
        QuietDisplay quiet;
        Updater prober(finder.serverUrl().c_str(), finder.storageDirectory().c_str(), quiet);
        for (size_t i; (i = next.fetch_add(1)) < found.size();) {
          const DeviceInfo& d = found[i];
          if (d.error != 0 || ambiguous.count(d.spec.serialNumber) || !prober.Has_Module_Network(d)) continue;
          behind[i] = prober.Discover_SPNetwork_Devices(d.spec.serialNumber, d.spec.type);
        }
      };
      std::vector<std::thread> askers;
      for (unsigned i = 1; i < Fleet::DefaultJobs(found.size()); ++i) askers.emplace_back(ask);
      ask();
      for (std::thread& asker : askers) asker.join();
      for (const std::vector<DeviceInfo>& rows : behind) routed.insert(routed.end(), rows.begin(), rows.end());
    }
  }
  auto make = [](const DeviceInfo& d, bool throughRouter) {
    Target t;
    t.serial = d.spec.serialNumber;
    t.router = throughRouter ? d.spec.routerSerialNumber : 0;
    t.address = throughRouter ? static_cast<uint8_t>(d.networkAddress & 0xFF) : 0;
    t.info = d;
    t.found = true;
    return t;
  };
  routed = _one_row_per_module(display, routed, true, ambiguous);
  std::vector<Target> reachable;
  for (const DeviceInfo& d : found)
    if (!ambiguous.count(d.spec.serialNumber)) reachable.push_back(make(d, false));
  direct = reachable;
  for (const DeviceInfo& d : routed) {
    if (ambiguous.count(d.spec.serialNumber)) continue;
    // A module reached both ways keeps its own link.
    bool known = false;
    for (const Target& t : reachable) known = known || t.serial == d.spec.serialNumber;
    if (!known) reachable.push_back(make(d, true));
  }

  // A serial number that more than one module answers with: reported, never updated.
  auto leftAlone = [&ambiguous](uint32_t serial) {
    Target t;
    t.serial = serial;
    t.ambiguous = "More than one module answers with serial number " + Json::Serial(serial) + " (seen at " +
                  ambiguous[serial].places + "): none of them was updated; give each module its own serial number";
    return t;
  };
  std::vector<Target> targets;
  if (params.allModules) {
    for (const Target& t : reachable)
      if (params.modelFilter.empty() || _same_model(t.info.modelName, params.modelFilter)) targets.push_back(t);
    for (const auto& [serial, seen] : ambiguous) {
      bool wanted = params.modelFilter.empty();
      for (const std::string& model : seen.models) wanted = wanted || _same_model(model, params.modelFilter);
      if (wanted) targets.push_back(leftAlone(serial));
    }
  } else {
    for (uint32_t serial : params.serialNumbers) {
      auto it = std::find_if(reachable.begin(), reachable.end(), [serial](const Target& t) { return t.serial == serial; });
      Target t;
      if (it != reachable.end()) t = *it;
      if (ambiguous.count(serial)) t = leftAlone(serial);
      t.serial = serial;
      targets.push_back(t);
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) targets[i].row = i;
  return targets;
}

// The groups of modules that share a link, each to be updated in order: a router after the modules
// behind it, since updating it restarts the link they use.
std::vector<std::vector<Target*>> _group_by_link(std::vector<Target>& targets) {
  std::vector<std::vector<Target*>> groups;
  std::map<uint32_t, size_t> byRouter;
  for (Target& t : targets) {
    if (!t.found || t.router == 0) continue;
    auto [it, added] = byRouter.emplace(t.router, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&t);
  }
  for (Target& t : targets) {
    if (!t.found || t.router != 0) continue;
    auto it = byRouter.find(t.serial);
    if (it != byRouter.end()) {
      groups[it->second].push_back(&t);
    } else {
      groups.push_back({&t});
    }
  }
  return groups;
}

void _update_target(Target& t, FleetConsole& console, const Parameters& params, const std::string& storage,
                    const Builds& builds, const std::vector<linkSpec>& links, const SignaturePolicy& policy) {
  ModuleDisplay display(console, t.row, t.serial);
  const LogOwner owner(t.serial);
  Updater updater(params.serverUrl.c_str(), storage.c_str(), display);
  updater.Set_SignaturePolicy(policy);
  updater.Set_UEIBytes_Load(params.ueiBytesLoad);
  updater.Set_HistoryMessage(params.historyMessage);
  updater.Set_ParallelUpdates(true);
  updater.Set_KnownLinks(links);
  // A module already on the target build, or on a newer one, is left as it is unless asked.
  updater.Set_InstallPolicy({!params.reinstall, !params.allowOlder});
  if (t.info.buildNumber != 0 || t.info.major != 0 || t.info.minor != 0 || t.info.patch != 0)
    updater.Set_RunningFirmware(std::to_string(t.info.major) + "." + std::to_string(t.info.minor) + "." +
                                    std::to_string(t.info.patch),
                                t.info.buildNumber);
  // Once a stop is asked for, modules not yet begun are not begun.
  if (const int signal = Interrupt::Requested()) {
    t.outcome.result = UpdateResult::Interrupted;
    t.outcome.signal = signal;
    t.outcome.code = vErrCancel;
    t.outcome.error = "Interrupted before its update began: nothing was sent";
    console.Done(t.row, t.outcome);
    return;
  }
  unsigned build = params.buildText.empty() ? 0u : unsigned(strtoul(params.buildText.c_str(), nullptr, 10));
  auto downloaded = builds.find(t.serial);
  if (downloaded != builds.end()) build = downloaded->second;
  updater.Update_Firmware(t.serial, build, params.birdFilePath, t.address, t.router, params.override, &t.outcome);
  // With -OVERRIDE the module is not asked before the update; the inventory knows.
  if (t.outcome.model.empty()) t.outcome.model = t.info.modelName;
  if (t.outcome.fromBuild == 0 && t.outcome.fromVersion.empty()) {
    t.outcome.fromBuild = t.info.buildNumber;
    if (t.info.buildNumber != 0 || t.info.major != 0 || t.info.minor != 0 || t.info.patch != 0)
      t.outcome.fromVersion = std::to_string(t.info.major) + "." + std::to_string(t.info.minor) + "." +
                              std::to_string(t.info.patch);
  }
  console.Done(t.row, t.outcome);
}

void _print_summary(CLI_Display& display, const std::vector<Target>& targets) {
  display.message(Level::Info, "%-8s  %-16s  %-18s  %-18s  %-11s  %s", "Serial", "Model", "From", "To", "Result",
                  "Time");
  for (const Target& t : targets) {
    const UpdateOutcome& o = t.outcome;
    display.message(Level::Info, "%08X  %-16s  %-18s  %-18s  %-11s  %.1f s", t.serial,
                    o.model.empty() ? "-" : o.model.c_str(), _version_build(o.fromVersion, o.fromBuild).c_str(),
                    _version_build(o.toVersion, o.toBuild).c_str(), o.ResultName(), o.seconds);
  }
  for (const Target& t : targets)
    if (!t.outcome.Done())
      display.message(Level::Error, "%08X %s: %s", t.serial, t.outcome.ResultName(), t.outcome.error.c_str());
}

}  // namespace

namespace {

// A word as a shell reads it back: quoted when it holds anything but plain characters.
std::string _shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./-_") ==
                           std::string::npos)
    return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string RerunCommand(const Parameters& params, const std::string& devices, unsigned build) {
  std::string command = _shell_word(params.applicationName.empty() ? "Updater" : params.applicationName) + " -U -d " + devices;
  if (!params.birdFilePath.empty())
    command += " -f " + _shell_word(params.birdFilePath);
  else if (build != 0)
    command += " -b " + std::to_string(build);
  else if (!params.buildText.empty())
    command += " -b " + params.buildText;
  if (params.routerSerialNumber != 0) command += " -r " + Json::Serial(params.routerSerialNumber);
  if (params.transportGiven && params.transport == TRANSPORT_TCPIP) command += " -t TCPIP";
  if (params.transportGiven && params.transport == TRANSPORT_USB) command += " -t USB";
  if (params.override) command += " -OVERRIDE";
  if (!params.storageBaseDirectory.empty()) command += " -i " + _shell_word(params.storageBaseDirectory);
  if (params.serverUrl != UPDATE_SERVER_DEFAULT_URL) command += " -u " + _shell_word(params.serverUrl);
  for (const std::string& key : params.trustedKeyFiles) command += " --trusted-key " + _shell_word(key);
  if (params.allowUnsigned) command += " --allow-unsigned";
  if (params.reinstall) command += " --reinstall";
  if (params.allowOlder) command += " --allow-older";
  return command;
}

void ShowWhatNext(CLI_Display& display, const Parameters& params, const std::vector<UpdateOutcome>& outcomes) {
  std::string devices, leftInLoader;
  unsigned build = 0;
  for (const UpdateOutcome& o : outcomes) {
    if (o.result != UpdateResult::Interrupted) continue;
    devices += (devices.empty() ? "" : ",") + Json::Serial(o.serialNumber);
    if (o.changed) leftInLoader += (leftInLoader.empty() ? "" : ", ") + Json::Serial(o.serialNumber);
    build = outcomes.size() == 1 ? o.toBuild : 0;
  }
  if (devices.empty()) return;
  const std::string command = RerunCommand(params, devices, build);
  if (leftInLoader.empty()) {
    display.message(Level::Error, "Nothing was changed. To update, run: %s", command.c_str());
    return;
  }
  display.message(Level::Error,
                  "Module %s needs the update finished before it runs firmware again. Run: %s  "
                  "(if a module no longer answers, recover it through its boot ROM: -U -t RECOVER -s PORT)",
                  leftInLoader.c_str(), command.c_str());
}

nlohmann::json OutcomeJson(const UpdateOutcome& o) {
  nlohmann::json module = {
      {"serial", Json::Serial(o.serialNumber)},
      {"model", Json::ModelCode(o.model)},
      {"modelName", o.model.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.model)},
      {"fromVersion", o.fromVersion.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.fromVersion)},
      {"fromBuild", o.fromBuild ? nlohmann::json(o.fromBuild) : nlohmann::json(nullptr)},
      {"toVersion", o.toVersion.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.toVersion)},
      {"toBuild", o.toBuild ? nlohmann::json(o.toBuild) : nlohmann::json(nullptr)},
      {"transport", o.transport.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.transport)},
      {"result", o.ResultName()},
      {"seconds", o.seconds},
      {"signature", Json::Signature(o.signature)},
      {"allowedUnsigned", o.allowedUnsigned},
  };
  if (!o.Done()) module["error"] = Json::Error(static_cast<vErr>(o.code), o.error);
  return module;
}

int Get(CLI_Display& display, Updater& updater, const Parameters& params, const std::vector<uint32_t>& serials,
        Builds& builds) {
  int status = 0;
  nlohmann::json downloads = nlohmann::json::array();
  for (uint32_t serial : serials) {
    display.message(Level::Info, "Retrieving firmware for device with serial number %08X", serial);
    if (params.buildText.empty()) {
      display.message(Level::Info, "No build specified");
      display.message(Level::Info, "Using Latest build");
    } else {
      display.message(Level::Info, "Retrieving firmware build %s", params.buildText.c_str());
    }
    display.clear_last_error();
    UpdateServerRequest::SetLastFailure({});
    BirdFile loaded;
    SignatureVerdict signature;
    const unsigned build = updater.Download_Firmware(serial, params.buildText, params.override, false,
                                                     display.jsonMode() ? &loaded : nullptr, &signature);
    nlohmann::json item = {{"serial", Json::Serial(serial)},
                           {"result", build ? "ok" : "failed"},
                           {"signature", Json::Signature(signature)}};
    if (build != 0) {
      builds[serial] = build;
      item["build"] = build;
      item["version"] = loaded.GetVersion();
      item["path"] = loaded.Path();
    } else {
      status = 1;
      item["error"] =
          Json::ServerError(display.last_error().empty() ? std::string("Download failed") : display.last_error());
    }
    downloads.push_back(item);
  }
  if (display.jsonMode()) {
    display.document()["command"] = "get";
    display.document()["downloads"] = downloads;
  }
  return status;
}

unsigned DefaultJobs(size_t modules) {
  rlimit files{};
  size_t allowed = kMostJobs;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    allowed = files.rlim_cur > kFilesKept + kFilesPerJob ? (files.rlim_cur - kFilesKept) / kFilesPerJob : 1;
  return static_cast<unsigned>(std::max<size_t>(1, std::min({modules, allowed, size_t{kMostJobs}})));
}

int Update(CLI_Display& display, const Parameters& params, const std::string& storage, const Builds& builds,
           const SignaturePolicy& policy) {
  std::vector<Target> targets, found;
  {
    Updater finder(params.serverUrl.c_str(), storage.c_str(), display);
    targets = _find_targets(display, finder, params, found);
  }
  if (targets.empty()) {
    if (params.modelFilter.empty())
      display.message(Level::Error, "No modules found to update");
    else
      display.message(Level::Error, "No modules of model %s found to update", params.modelFilter.c_str());
    if (display.jsonMode()) {
      display.document()["command"] = "update";
      display.document()["modules"] = nlohmann::json::array();
    }
    return 1;
  }
  for (Target& t : targets) {
    t.outcome.serialNumber = t.serial;
    if (!t.ambiguous.empty()) {
      t.outcome.code = vErrDuplicate;
      t.outcome.error = t.ambiguous;
    } else if (!t.found) {
      t.outcome.code = vErrNotFound;
      t.outcome.error = "Module not found";
    }
  }
  std::vector<std::vector<Target*>> groups = _group_by_link(targets);
  // Modules found directly are reached again through what the inventory found: parallel searches
  // for each of them would be slower and would compete for the same answers.
  std::vector<linkSpec> links;
  for (const Target& t : found) links.push_back(t.info.spec);
  const unsigned jobs = static_cast<unsigned>(std::min<size_t>(
      params.jobs ? params.jobs : DefaultJobs(targets.size()), std::max<size_t>(groups.size(), 1)));
  display.message(Level::Info, "Updating %zu modules, %u at once", targets.size(), jobs);

  FleetConsole console(display, targets);
  console.Start();
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t g; (g = next.fetch_add(1)) < groups.size();)
      for (Target* t : groups[g]) _update_target(*t, console, params, storage, builds, links, policy);
  };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < jobs; ++i) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
  console.Stop();

  int status = 0;
  nlohmann::json modules = nlohmann::json::array();
  for (const Target& t : targets) {
    if (!t.outcome.Done()) status = 1;
    modules.push_back(OutcomeJson(t.outcome));
  }
  _print_summary(display, targets);
  if (Interrupt::Requested()) {
    std::vector<UpdateOutcome> outcomes;
    for (const Target& t : targets) outcomes.push_back(t.outcome);
    ShowWhatNext(display, params, outcomes);
  }
  if (display.jsonMode()) {
    display.document()["command"] = "update";
    display.document()["modules"] = modules;
    if (status != 0) {
      size_t failed = 0;
      for (const Target& t : targets) failed += t.outcome.Done() ? 0 : 1;
      display.document()["error"] =
          Json::Error(std::to_string(failed) + " of " + std::to_string(targets.size()) + " modules not updated");
    }
  }
  return status;
}

}  // namespace Fleet
