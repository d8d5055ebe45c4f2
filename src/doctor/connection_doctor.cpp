#include "doctor/connection_doctor.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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
  return !name.empty() && name.size() < 10 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The node the device path leads to, as stat(2) gives it.
struct NodeId {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

NodeId NodeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino};
}

// True when the descriptor link `fdLink` leads to the device: the same node,
// or, where the node cannot be looked at, the same path.
bool SameDevice(const fs::path& fdLink, const NodeId& node, const fs::path& device,
                const fs::path& deviceTarget) {
  if (node.known) {
    const NodeId open = NodeOf(fdLink);
    if (open.known) return open.dev == node.dev && open.ino == node.ino;
  }
  std::error_code ec;
  const fs::path target = fs::read_symlink(fdLink, ec);
  if (ec) return false;
  return target == device || (!deviceTarget.empty() && target == deviceTarget);
}

// The process owning a lock on the node, from the kernel's lock list: lines
// such as "1: FLOCK  ADVISORY  WRITE 4242 00:19:5 0 EOF", where 00:19 is the
// filesystem's device number in hexadecimal and 5 the inode. Waiters ("->")
// own nothing. 0 when there is none but this process.
int LockHolder(const fs::path& locksFile, const NodeId& node) {
  if (!node.known) return 0;
  std::ifstream in(locksFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, type, kind, access, pid, where;
    fields >> id >> type;
    if (type == "->") continue;
    fields >> kind >> access >> pid >> where;
    if (!IsPid(pid)) continue;  // an open file description lock has no process (-1)
    const auto colon1 = where.find(':');
    const auto colon2 = where.find(':', colon1 == std::string::npos ? 0 : colon1 + 1);
    if (colon1 == std::string::npos || colon2 == std::string::npos) continue;
    errno = 0;
    char* end = nullptr;
    const unsigned long major = std::strtoul(where.c_str(), &end, 16);
    if (end != where.c_str() + colon1) continue;
    const unsigned long minor = std::strtoul(where.c_str() + colon1 + 1, &end, 16);
    if (end != where.c_str() + colon2) continue;
    const unsigned long long inode = std::strtoull(where.c_str() + colon2 + 1, &end, 10);
    if (*end != '\0' || errno != 0) continue;
    if (major != ::major(node.dev) || minor != ::minor(node.dev) || inode != node.ino) continue;
    const int holder = std::stoi(pid);
    if (holder != static_cast<int>(::getpid())) return holder;
  }
  return 0;
}

void FillGroupFacts(const std::string& devicePath, PortFacts& facts) {
  struct stat st {};
  if (::stat(devicePath.c_str(), &st) != 0) return;
  const gid_t gid = st.st_gid;
  if (const group* gr = ::getgrgid(gid)) facts.groupName = gr->gr_name;
  facts.mode = st.st_mode & 07777;
  // A group that may not read and write the node, or root's own group, is no
  // group a user should join for it.
  facts.groupAdmitsUsers = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && gid != 0;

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

// A device that is no terminal at all fails where the link first treats it
// as one: the exclusive flag or the line settings, with ENOTTY or EINVAL.
bool NotATerminal(const LinkError& error) {
  if (error.cause == LinkError::Cause::NotATerminal) return true;
  const bool terminalStep = error.step == "TIOCEXCL" || error.step.rfind("tcgetattr", 0) == 0;
  return terminalStep && (error.sysErrno == ENOTTY || error.sysErrno == EINVAL);
}

std::string OctalMode(unsigned mode) {
  std::ostringstream out;
  out << '0' << std::oct << mode;
  return out.str();
}

std::string PermissionAdvice(const std::string& device, const std::string& reason,
                             const PortFacts& facts) {
  std::string text = "Permission denied on " + device + reason + ". ";
  if (facts.groupName.empty()) {
    return text + "Ask your administrator for read and write access to the device.";
  }
  const std::string& g = facts.groupName;
  if (!facts.groupAdmitsUsers) {
    return text + "The device belongs to the group \"" + g + "\" with mode " +
           OctalMode(facts.mode) +
           ", which admits no user through its group, so joining a group does not help. "
           "Ask an administrator for a udev rule that gives the device to the group "
           "\"dialout\" with mode 0660 (GROUP=\"dialout\", MODE=\"0660\"), then join "
           "\"dialout\" if you are not a member.";
  }
  text += "The device belongs to the group \"" + g + "\". ";
  if (!facts.userInGroup) {
    text += "You are not a member of it: as root, run \"usermod -aG " + g +
            " $USER\" (for example through sudo), then log out and log in again.";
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

// The steps that differ between the window and q7r4ctl.
struct Steps {
  const char* again;        // "press Read again"
  const char* otherPort;    // "pick another entry of the port list"
  const char* rereadPorts;  // "restart the program so that the port list is read again"
  const char* renamed;      // "restart the program if its port name changed"
};

constexpr Steps kWindowSteps{"press Read again", "pick another entry of the port list",
                             "restart the program so that the port list is read again",
                             "restart the program if its port name changed"};
constexpr Steps kCtlSteps{"run the command again", "choose another port with --port",
                          "run q7r4ctl ports to see the ports present",
                          "run q7r4ctl ports if its port name changed"};

const Steps& StepsOf(FrontEnd frontEnd) {
  return frontEnd == FrontEnd::Ctl ? kCtlSteps : kWindowSteps;
}

std::string HeldAdvice(const std::string& device, const PortFacts& facts, const Steps& steps) {
  std::string text = device + " is in use by another program";
  if (facts.holderPid != 0) {
    text += ": " + (facts.holderName.empty() ? std::string("unknown") : facts.holderName) +
            " (process " + std::to_string(facts.holderPid) + ")";
    if (facts.holderHasLock) text += ", which holds its lock";
  }
  text += ". ";
  const bool mmHolds = facts.holderName == "ModemManager";
  if (mmHolds || (facts.modemManagerRunning && facts.holderPid == 0)) {
    text += std::string(mmHolds ? "ModemManager" : "ModemManager is running; it") +
            " probes USB serial adapters as possible modems. Stop it with "
            "\"systemctl stop ModemManager\" as root (or disable it if you use no "
            "modem), then " +
            steps.again + ".";
  } else if (facts.holderName == "q7r4-config" || facts.holderName == "q7r4ctl") {
    text +=
        std::string("Another copy of this tool uses the port: work in that one, or close it and ") +
        steps.again + ".";
  } else {
    text += std::string("Close that program, then ") + steps.again + ".";
  }
  return text;
}

}  // namespace

PortFacts GatherPortFacts(const std::string& devicePath, const std::string& procRoot) {
  PortFacts facts;
  if (!devicePath.empty()) FillGroupFacts(devicePath, facts);

  std::error_code ec;
  const fs::path device(devicePath);
  fs::path deviceTarget;
  NodeId node;
  if (!devicePath.empty()) {
    deviceTarget = fs::canonical(device, ec);
    if (ec) deviceTarget.clear();
    node = NodeOf(device);
  }
  const int self = static_cast<int>(::getpid());

  // The lock's owner is the one that keeps others out; a process that merely
  // has the device open (the other end of a pseudo-terminal) is named only
  // when nobody holds a lock.
  const int locker = devicePath.empty() ? 0 : LockHolder(fs::path(procRoot) / "locks", node);
  if (locker != 0) {
    facts.holderPid = locker;
    facts.holderHasLock = true;
    facts.holderName = ReadFirstLine(fs::path(procRoot) / std::to_string(locker) / "comm");
  }

  // Processes in the order of their numbers, oldest first as a rule.
  std::vector<int> pids;
  for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsPid(name)) pids.push_back(std::stoi(name));
  }
  std::sort(pids.begin(), pids.end());

  for (const int pid : pids) {
    const fs::path dir = fs::path(procRoot) / std::to_string(pid);
    const std::string comm = ReadFirstLine(dir / "comm");
    if (comm == "ModemManager") facts.modemManagerRunning = true;
    if (devicePath.empty() || facts.holderPid != 0 || pid == self) continue;
    std::error_code fdEc;
    for (fs::directory_iterator fd(dir / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd;
         fd.increment(fdEc)) {
      if (SameDevice(fd->path(), node, device, deviceTarget)) {
        facts.holderPid = pid;
        facts.holderName = comm;
        break;
      }
    }
  }
  return facts;
}

std::string ConnectionAdvice(const LinkError& error, const PortFacts& facts, FrontEnd frontEnd) {
  const Steps& steps = StepsOf(frontEnd);
  const std::string device = error.devicePath.empty() ? "the port" : error.devicePath;
  const std::string reason = error.systemMessage.empty() ? "" : " (" + error.systemMessage + ")";
  if (error.cause != LinkError::Cause::None && NotATerminal(error)) {
    // The link's own text already says "not a serial port"; only the
    // system's reason is added here.
    const std::string why =
        error.sysErrno > 0 ? " (" + std::string(std::strerror(error.sysErrno)) + ")" : "";
    std::string otherPort = steps.otherPort;
    otherPort[0] = static_cast<char>(otherPort[0] - 'a' + 'A');
    return device + " is not a serial port: it does not take line settings" + why + ". " +
           otherPort + ".";
  }
  switch (error.cause) {
    case LinkError::Cause::None:
      return {};

    case LinkError::Cause::BadPortNumber:
      return std::string("No device stands for this port number. Only COM1 to COM4 can be used; ") +
             steps.otherPort + ".";

    case LinkError::Cause::NoSuchDevice:
      return "No such device: " + device + reason +
             ". Check that the device or its USB adapter is plugged in, then " + steps.rereadPorts +
             ".";

    case LinkError::Cause::PermissionDenied:
      return PermissionAdvice(device, reason, facts);

    case LinkError::Cause::HeldByLock:
    case LinkError::Cause::Busy:
      return HeldAdvice(device, facts, steps);

    case LinkError::Cause::NotATerminal:
      break;  // answered above

    case LinkError::Cause::SettingFailed:
      return device + " opened but refused the line settings" + reason +
             ". It may not be a serial port; " + steps.otherPort + ".";

    case LinkError::Cause::DeviceGone:
      return "The device " + device + " went away during the exchange" + reason +
             ": the cable or USB adapter was probably pulled out. Plug it in again, then " +
             steps.renamed + ".";

    case LinkError::Cause::Timeout:
      if (error.bytesMoved > 0) {
        return "The device on " + device + " answered with only " +
               std::to_string(error.bytesMoved) +
               " bytes and then fell silent, so the answer has the wrong length. Check the "
               "cable and that no other program reads from the port, then " +
               steps.again + "; if it keeps happening, the device may not be a Q7R4.";
      }
      return "The device on " + device +
             " did not answer in time. Check that it is "
             "switched on and that the cable is connected.";

    case LinkError::Cause::Other:
      break;
  }
  return "The port " + device + " failed" + (error.step.empty() ? "" : " at " + error.step) +
         reason + ".";
}

std::string AdviceFor(const LinkError& error, FrontEnd frontEnd) {
  if (error.cause == LinkError::Cause::None) return {};
  return ConnectionAdvice(error, GatherPortFacts(error.devicePath), frontEnd);
}

}  // namespace q7r4
