/*
 * Turns device paths into numbered COM entries and back. ListedPortDiscovery splits a colon list
 * into paths numbered in the order given. NumberPorts sorts entries by device file name, comparing
 * digit runs by value, and then renumbers them. EnumComPorts only reorders entries by their text
 * for display, so each keeps its number. PortMap keeps the number-to-path pairs, so a COM number
 * picked from that list leads back to its device path.
 */
#include "serial/port_map.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "serial/port_sources.h"

namespace q7r4 {

namespace {

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Compares two texts without regard to ASCII letter case.
bool CaseInsensitiveLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

ListedPortDiscovery::ListedPortDiscovery(std::string_view colonSeparatedPaths) {
  std::size_t pos = 0;
  // The `<=` lets the text after the last colon be read. Empty pieces are skipped, so
  // "/dev/a::/dev/b:" yields two paths.
  while (pos <= colonSeparatedPaths.size()) {
    std::size_t colon = colonSeparatedPaths.find(':', pos);
    if (colon == std::string_view::npos) colon = colonSeparatedPaths.size();
    if (colon > pos) paths_.emplace_back(colonSeparatedPaths.substr(pos, colon - pos));
    pos = colon + 1;
  }
}

std::vector<PortEntry> ListedPortDiscovery::Ports() {
  std::vector<PortEntry> entries;
  entries.reserve(paths_.size());
  int number = 0;
  for (const std::string& path : paths_) {
    PortEntry e;
    // Numbers start at 1 and follow the order of the listed text.
    e.number = ++number;
    e.devicePath = path;
    e.text = PortEntryText(e.number, path);
    entries.push_back(std::move(e));
  }
  return entries;
}

// A strict ordering where digit runs compare by value. For "ttyUSB2" against "ttyUSB10", the runs
// "2" and "10" differ in length, so "ttyUSB2" comes first.
bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      // Compare the values without converting: drop leading zeros, then the
      // longer run is larger, and runs of equal length compare digit by digit.
      std::size_t is = i;
      std::size_t js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      const std::string_view da = a.substr(is, ie - is);
      const std::string_view db = b.substr(js, je - js);
      if (da.size() != db.size()) return da.size() < db.size();
      // Runs of equal length compare digit by digit, which matches their numeric order.
      if (da != db) return da < db;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // When one text is a prefix of the other, the shorter comes first. Texts equal in value, such as
  // "tty01" and "tty1", fall back to plain comparison so the order stays strict.
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;
}

// The name the user knows the device by: its path below /dev ("ttyUSB0",
// "pts/4"), or the file name of a path elsewhere.
static std::string_view DeviceName(std::string_view path) {
  constexpr std::string_view kDev = "/dev/";
  // The `>` sends a bare "/dev/" on to BaseName.
  if (path.size() > kDev.size() && path.substr(0, kDev.size()) == kDev) {
    return path.substr(kDev.size());
  }
  return BaseName(path);
}

std::string PortEntryText(int number, std::string_view devicePath) {
  std::string text = "COM" + std::to_string(number) + " (";
  text += DeviceName(devicePath);
  text += ')';
  return text;
}

void NumberPorts(std::vector<PortEntry>& entries) {
  // The sort key is the file name alone, so "/dev/pts/4" sorts as "4". The stable sort keeps
  // discovery order for equal keys.
  std::stable_sort(entries.begin(), entries.end(), [](const PortEntry& x, const PortEntry& y) {
    return NaturalLess(BaseName(x.devicePath), BaseName(y.devicePath));
  });
  int number = 0;
  for (PortEntry& e : entries) {
    e.number = ++number;
    e.text = PortEntryText(e.number, e.devicePath);
  }
}

std::vector<PortEntry> EnumComPorts(PortDiscovery& discovery) {
  std::vector<PortEntry> entries = discovery.Ports();
  // The comparison is as text, so "COM10 (...)" sorts before "COM2 (...)". The numbers themselves
  // are unchanged.
  std::stable_sort(entries.begin(), entries.end(), [](const PortEntry& x, const PortEntry& y) {
    return CaseInsensitiveLess(x.text, y.text);
  });
  return entries;
}

PortMap::PortMap(const std::vector<PortEntry>& entries) {
  paths_.reserve(entries.size());
  for (const PortEntry& e : entries) paths_.emplace_back(e.number, e.devicePath);
}

std::optional<std::string> PortMap::PathFor(int portNumber) const {
  // A linear scan in which the first pair with that number wins.
  for (const auto& [number, path] : paths_) {
    if (number == portNumber) return path;
  }
  return std::nullopt;
}

bool IsPlaceholderUart(std::string_view name, const std::string& sysTtyDir) {
  // Only a bare ttyS name is checked. A type of 0 counts as a placeholder, and an unreadable type
  // file counts as not one.
  if (name.substr(0, 4) != "ttyS" || name.find('/') != std::string_view::npos) return false;
  std::ifstream in(sysTtyDir + "/" + std::string(name) + "/type");
  int type = -1;
  if (!(in >> type)) return false;
  return type == 0;
}

}  // namespace q7r4
