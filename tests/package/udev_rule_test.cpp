// The shipped udev rule, evaluated against device records the way udev matches them: it must
// grant access to Tessellar modules on USB, the i.MX boot ROM's HID node and the kernel driver's
// nodes, and to nothing else. udevadm cannot run here (no udev, no real sysfs), so the rule file
// is read by a small matcher of the keys it uses; a key the matcher does not know fails the test
// rather than being passed over.
#include <fnmatch.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// Reads the shipped rule file and evaluates it against hand-written device records. ParseRules
// splits each line into keys that test and keys that assign, and Apply tries them on a chain of
// devices and collects what the matching rules set. The table in Cases says for each chain whether
// access is expected, and the UdevRule test compares that with the outcome. Two more tests check
// the matcher itself, because a rule it misread could otherwise pass for one that simply does not
// match.
struct DeviceRecord {
  std::string subsystem;
  std::string kernel;  // the node's kernel name
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> attributes;
};
// The device first, then its parents outwards, as udev walks them for ATTRS.
using DeviceChain = std::vector<DeviceRecord>;

// ATTRS{idVendor}=="1fc9" is stored as name ATTRS, argument idVendor, op == and value 1fc9.
// Without braces the argument is empty.
struct Key {
  std::string name;  // SUBSYSTEM, KERNEL, ENV, ATTR, ATTRS, MODE, GROUP, TAG
  std::string argument;
  std::string op;
  std::string value;
};

struct Rule {
  std::vector<Key> matches;
  std::vector<Key> assignments;
};

// Collects over all matching rules: a later mode or group replaces an earlier one, while tags add
// up.
struct Outcome {
  bool matched = false;
  std::string mode;
  std::string group;
  std::vector<std::string> tags;
};

// udev patterns: shell globs, with "|" between alternatives.
bool GlobMatches(const std::string& pattern, const std::string& value) {
  // "a|b" is tried as "a" and then "b", each against the whole value. An empty pattern yields no
  // alternative at all and so matches nothing, not even an empty value.
  std::stringstream alternatives(pattern);
  for (std::string each; std::getline(alternatives, each, '|');)
    if (fnmatch(each.c_str(), value.c_str(), 0) == 0) return true;
  return false;
}

// On failure the result is empty and error says why. On success error is left untouched, so
// callers pass in an empty string and check it afterwards.
std::vector<Rule> ParseRules(const std::string& text, std::string& error) {
  // Groups 1, 3, 4 and 5 are the name, the text in braces, the operator and the quoted value. A
  // key must end in a comma or at the end of the line, so two keys without a comma between them
  // are not accepted.
  static const std::regex kKey(R"re(\s*([A-Z]+)(\{([^}]*)\})?\s*(==|!=|\+=|=)\s*"([^"]*)"\s*(,|$))re");
  std::vector<Rule> rules;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
      continue;
    Rule rule;
    auto at = line.cbegin();
    std::smatch key;
    // match_continuous ties each key to the spot where the last one ended. Without it the search
    // would skip over text it cannot read and the rule would seem complete.
    while (at != line.cend() && std::regex_search(at, line.cend(), key, kKey, std::regex_constants::match_continuous)) {
      Key parsed{key[1], key[3], key[4], key[5]};
      bool isMatch = parsed.op == "==" || parsed.op == "!=";
      static const std::vector<std::string> kMatchKeys{"SUBSYSTEM", "KERNEL", "ENV", "ATTR", "ATTRS"};
      static const std::vector<std::string> kAssignKeys{"MODE", "GROUP", "TAG"};
      // The operator picks the list, so a known name with the wrong kind of operator, such as MODE
      // with ==, is refused too.
      const auto& known = isMatch ? kMatchKeys : kAssignKeys;
      if (std::find(known.begin(), known.end(), parsed.name) == known.end()) {
        error = "key the matcher does not know: " + parsed.name + parsed.op + " in: " + line;
        return {};
      }
      (isMatch ? rule.matches : rule.assignments).push_back(parsed);
      at = key[0].second;
    }
    // The loop stops at the first text that is not a key. Whatever remains makes the whole file
    // fail instead of being ignored.
    if (at != line.cend()) {
      error = "cannot read: " + std::string(at, line.cend());
      return {};
    }
    rules.push_back(rule);
  }
  return rules;
}

bool KeyMatches(const Key& key, const DeviceRecord& device) {
  std::optional<std::string> value;
  if (key.name == "SUBSYSTEM") value = device.subsystem;
  if (key.name == "KERNEL") value = device.kernel;
  if (key.name == "ENV" && device.env.count(key.argument)) value = device.env.at(key.argument);
  // ATTR and ATTRS read the same map here. The difference, the device itself or any one in its
  // chain, is made by Apply through the records it passes in.
  if ((key.name == "ATTR" || key.name == "ATTRS") && device.attributes.count(key.argument))
    value = device.attributes.at(key.argument);
  bool equal = value && GlobMatches(key.value, *value);
  // A missing attribute or variable fails both operators: != needs a value that is present and
  // different.
  if (key.op == "!=") return value && !equal;
  return equal;
}

Outcome Apply(const std::vector<Rule>& rules, const DeviceChain& chain) {
  Outcome outcome;
  for (const Rule& rule : rules) {
    bool matched = true;
    std::vector<Key> parentKeys;
    for (const Key& key : rule.matches) {
      if (key.name == "ATTRS") {
        parentKeys.push_back(key);
      } else if (!KeyMatches(key, chain.front())) {
        matched = false;
      }
    }
    // All ATTRS keys of a rule must hold on one and the same device of the chain.
    if (matched && !parentKeys.empty()) {
      matched = false;
      for (const DeviceRecord& device : chain) {
        bool all = true;
        for (const Key& key : parentKeys) all = all && KeyMatches(key, device);
        if (all) {
          matched = true;
          break;
        }
      }
    }
    if (!matched) continue;
    outcome.matched = true;
    // There is no stop after a match, so further rules can still change the outcome.
    for (const Key& key : rule.assignments) {
      if (key.name == "MODE") outcome.mode = key.value;
      if (key.name == "GROUP") outcome.group = key.value;
      if (key.name == "TAG") outcome.tags.push_back(key.value);
    }
  }
  return outcome;
}

DeviceRecord UsbDevice(const std::string& vendor, const std::string& product) {
  return {"usb", "1-2", {{"DEVTYPE", "usb_device"}}, {{"idVendor", vendor}, {"idProduct", product}}};
}
// Has no idVendor or idProduct, so a rule reaches those only through the USB device further up the
// chain.
DeviceRecord UsbInterface() { return {"usb", "1-2:1.0", {{"DEVTYPE", "usb_interface"}}, {{"bInterfaceClass", "ff"}}}; }
DeviceRecord HidParent(const std::string& name) { return {"hid", name, {}, {}}; }
// The node comes first and the USB device last. The vendor and product ids are attributes of that
// last entry alone, so only ATTRS keys can find them.
DeviceChain Hidraw(const std::string& vendor, const std::string& product) {
  return {{"hidraw", "hidraw0", {}, {}}, HidParent("0003:" + vendor + ":" + product + ".0001"), UsbInterface(),
          UsbDevice(vendor, product)};
}

struct Case {
  const char* what;
  DeviceChain chain;
  bool granted;
};

const std::vector<Case>& Cases() {
  // Product ids 7fff and 8000 sit on either side of the limit for modules. Several refused cases
  // differ from a granted one in a single detail, so a pattern that is too wide shows up by name.
  static const std::vector<Case> cases = {
      {"a module (Oak, product 0x0013)", {UsbDevice("24ff", "0013")}, true},
      {"a module with the highest product id", {UsbDevice("24ff", "7fff")}, true},
      {"a vendor device that is not a module (bit 15 set)", {UsbDevice("24ff", "8000")}, false},
      {"a module's interface, which has no node", {UsbInterface(), UsbDevice("24ff", "0013")}, false},
      {"another vendor's USB device", {UsbDevice("046d", "c52b")}, false},
      {"a vendor id that only starts like ours", {UsbDevice("24ff0", "0013")}, false},
      {"the i.MX boot ROM as a USB device (reached through hidraw only)", {UsbDevice("1fc9", "0130")}, false},
      {"the i.MX boot ROM's hidraw node", Hidraw("1fc9", "0130"), true},
      {"another NXP boot ROM's hidraw node", Hidraw("1fc9", "0135"), false},
      {"a keyboard's hidraw node", Hidraw("046d", "c52b"), false},
      {"a hidraw node of a Tessellar vendor device", Hidraw("24ff", "0013"), false},
      {"the kernel driver's node", {{"tessellar", "tessellar.40F5849A", {}, {}}}, true},
      {"a kernel node that only starts like the driver's", {{"misc", "tessellarx", {}, {}}}, false},
      {"a serial port", {{"tty", "ttyUSB0", {}, {}}, UsbInterface(), UsbDevice("0403", "6001")}, false},
  };
  return cases;
}

class UdevRule : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text = testing_support::ReadFile(UPDATER_SOURCE_DIR "/packaging/udev/70-tessellar.rules");
    ASSERT_FALSE(text.empty());
    std::string error;
    rules = ParseRules(text, error);
    ASSERT_TRUE(error.empty()) << error;
    // A fixed count makes an added or lost rule fail here, even if no case in the table would
    // notice it.
    ASSERT_EQ(rules.size(), 3u);
  }
  std::vector<Rule> rules;
};

TEST_F(UdevRule, GrantsTessellarDevicesAndNothingElse) {
  for (const Case& c : Cases()) {
    Outcome outcome = Apply(rules, c.chain);
    EXPECT_EQ(outcome.matched, c.granted) << c.what;
    // A refused device has no mode or group to check, and a wrong match has already been reported,
    // so further messages would add nothing.
    if (!c.granted || !outcome.matched) continue;
    // Owner and group may read and write; others get nothing.
    EXPECT_EQ(outcome.mode, "0660") << c.what;
    EXPECT_EQ(outcome.group, "plugdev") << c.what;
    // Compares the whole list, so a device caught by two rules that both add the tag fails as
    // well.
    EXPECT_EQ(outcome.tags, std::vector<std::string>{"uaccess"}) << c.what;
  }
}

TEST(UdevRuleMatcher, RejectsKeysItCannotEvaluate) {
  std::string error;
  // PROGRAM is well formed but not in the list of known match keys, so the error names it.
  ParseRules("SUBSYSTEM==\"usb\", PROGRAM==\"/bin/true\", MODE=\"0666\"\n", error);
  EXPECT_NE(error.find("PROGRAM"), std::string::npos);
  error.clear();
  // With no comma after "usb", even the first key is not accepted and the whole line is reported
  // as unreadable.
  ParseRules("SUBSYSTEM==\"usb\" MODE=\"0660\" stray\n", error);
  EXPECT_FALSE(error.empty());
}

TEST(UdevRuleMatcher, ParentAttributesMustHoldOnOneDevice) {
  std::string error;
  auto rules = ParseRules("ATTRS{idVendor}==\"1fc9\", ATTRS{idProduct}==\"0130\", MODE=\"0660\"\n", error);
  ASSERT_TRUE(error.empty()) << error;
  // The two parents together supply both wanted ids, but neither has both. A matcher that looked
  // up each key separately along the chain would wrongly accept them.
  DeviceRecord vendorOnly{"usb", "1-1", {}, {{"idVendor", "1fc9"}, {"idProduct", "0001"}}};
  DeviceRecord productOnly{"usb", "1", {}, {{"idVendor", "1d6b"}, {"idProduct", "0130"}}};
  EXPECT_FALSE(Apply(rules, {{"hidraw", "hidraw0", {}, {}}, vendorOnly, productOnly}).matched);
  // The USB device at the end of this chain carries both ids, so the same rule matches.
  EXPECT_TRUE(Apply(rules, Hidraw("1fc9", "0130")).matched);
}

}  // namespace
