#include "doctor/connection_doctor.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace q7r4 {
namespace {

namespace fs = std::filesystem;

std::string ReadFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

bool IsPid(const std::string& name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when the descriptor link `fdLink` points at the same device as `device`.
bool SameDevice(const fs::path& fdLink, const fs::path& device, const fs::path& deviceTarget) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(fdLink, ec);
  if (ec) return false;
  return target == device || (!deviceTarget.empty() && target == deviceTarget);
}

void FillGroupFacts(const std::string& devicePath, PortFacts& facts) {
  struct stat st {};
  if (::stat(devicePath.c_str(), &st) != 0) return;
  const gid_t gid = st.st_gid;
  if (const group* gr = ::getgrgid(gid)) facts.groupName = gr->gr_name;

  // This session's groups: fixed at login.
  if (::getegid() == gid) facts.sessionHasGroup = true;
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    if (::getgroups(n, groups.data()) == n &&
        std::find(groups.begin(), groups.end(), gid) != groups.end()) {
      facts.sessionHasGroup = true;
    }
  }

  // The account's groups as the database lists them now.
  if (const passwd* pw = ::getpwuid(::getuid())) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    facts.userInGroup = std::find(groups.begin(), groups.end(), gid) != groups.end();
  }
}

}  // namespace

PortFacts GatherPortFacts(const std::string& devicePath, const std::string& procRoot) {
  PortFacts facts;
  if (!devicePath.empty()) FillGroupFacts(devicePath, facts);

  std::error_code ec;
  const fs::path device(devicePath);
  fs::path deviceTarget;
  if (!devicePath.empty()) {
    deviceTarget = fs::canonical(device, ec);
    if (ec) deviceTarget.clear();
  }
  const int self = static_cast<int>(::getpid());

  for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsPid(name)) continue;
    const std::string comm = ReadFirstLine(it->path() / "comm");
    if (comm == "ModemManager") facts.modemManagerRunning = true;
    if (devicePath.empty() || facts.holderPid != 0) continue;
    const int pid = std::stoi(name);
    if (pid == self) continue;
    std::error_code fdEc;
    for (fs::directory_iterator fd(it->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd;
         fd.increment(fdEc)) {
      if (SameDevice(fd->path(), device, deviceTarget)) {
        facts.holderPid = pid;
        facts.holderName = comm;
        break;
      }
    }
  }
  return facts;
}

std::string ConnectionAdvice(const LinkError& error, const PortFacts& facts) {
  const std::string device = error.devicePath.empty() ? "the port" : error.devicePath;
  const std::string reason = error.systemMessage.empty() ? "" : " (" + error.systemMessage + ")";
  switch (error.cause) {
    case LinkError::Cause::None:
      return {};

    case LinkError::Cause::BadPortNumber:
      return "No device stands for this port number. Only COM1 to COM4 can be used; "
             "pick another entry of the port list.";

    case LinkError::Cause::NoSuchDevice:
      return "No such device: " + device + reason +
             ". Check that the device or its USB adapter is plugged in, then restart the "
             "program so that the port list is read again.";

    case LinkError::Cause::PermissionDenied: {
      std::string text = "Permission denied on " + device + reason + ". ";
      if (facts.groupName.empty()) {
        return text + "Ask your administrator for read and write access to the device.";
      }
      const std::string& g = facts.groupName;
      text += "The device belongs to the group \"" + g + "\". ";
      if (!facts.userInGroup) {
        text += "You are not a member of it: run \"sudo usermod -aG " + g +
                " $USER\", then log out and log in again.";
      } else if (!facts.sessionHasGroup) {
        text +=
            "You are a member of it, but this session started before you joined: "
            "log out and log in again (or restart the computer).";
      } else {
        text +=
            "You are a member of it and this session has it, so the device's own "
            "permissions refuse access: check them with \"ls -l " +
            device + "\".";
      }
      return text;
    }

    case LinkError::Cause::HeldByLock:
    case LinkError::Cause::Busy: {
      std::string text = device + " is in use by another program";
      if (facts.holderPid != 0) {
        text += ": " + (facts.holderName.empty() ? std::string("unknown") : facts.holderName) +
                " (process " + std::to_string(facts.holderPid) + ")";
      }
      text += ". ";
      const bool mmHolds = facts.holderName == "ModemManager";
      if (mmHolds || facts.modemManagerRunning) {
        text += std::string(mmHolds ? "ModemManager" : "ModemManager is running; it") +
                " probes USB serial adapters as possible modems. Stop it with "
                "\"sudo systemctl stop ModemManager\" (or disable it if you use no "
                "modem), then press Read again.";
      } else {
        text += "Close that program, then press Read again.";
      }
      return text;
    }

    case LinkError::Cause::NotATerminal:
      return device + " is not a serial port. Pick another entry of the port list.";

    case LinkError::Cause::SettingFailed:
      return device + " opened but refused the line settings" + reason +
             ". It may not be a serial port; pick another entry of the port list.";

    case LinkError::Cause::DeviceGone:
      return "The device " + device + " went away during the exchange" + reason +
             ": the cable or USB adapter was probably pulled out. Plug it in again, then "
             "restart the program if its port name changed.";

    case LinkError::Cause::Timeout:
      return "The device on " + device +
             " did not answer in time. Check that it is "
             "switched on and that the cable is connected.";

    case LinkError::Cause::Other:
      break;
  }
  return "The port " + device + " failed" + (error.step.empty() ? "" : " at " + error.step) +
         reason + ".";
}

}  // namespace q7r4
