// The driver tool: the updater starts it elevated (as "driver-installer.exe") when
// libusb cannot open the device's DFU boot loader. It installs a udev rule that tags
// the boot loader (0483:DF11, usbfs) and the Tolvane device (7C4E:000A, usbfs and
// hidraw) with "uaccess", so the user at the seat may open them, then reloads udev
// and re-triggers those devices so the rule applies to what is plugged in now.
//
// Exit codes: 0 done; 1 not run as root; 2 the rules file could not be written;
// 3 udevadm could not be found or failed; 64 bad command line.
//
// Plain C++ with nothing beyond the C and C++ runtimes: the program is embedded into
// the updater and written out to the working folder, so it stays small.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RulesText.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNotRoot = 1;
constexpr int kExitWriteFailed = 2;
constexpr int kExitUdevadmFailed = 3;
constexpr int kExitUsage = 64;

constexpr const char *DefaultRulesDir = "/etc/udev/rules.d";

// RulesFileName and RulesText, generated from 70-tolvane-updater.rules: numbered below
// 73, since 73-seat-late.rules turns the "uaccess" tag into an ACL for the seat's user.
// The package installs the same file.

constexpr const char *Usage =
    "Usage: driver-installer [--rules-dir DIR] [--udevadm PATH]\n"
    "Installs the udev rule that lets the user at the seat use the Tolvane device\n"
    "(7c4e:000a) and its DFU boot loader (0483:df11), then reloads udev and\n"
    "re-triggers those devices. Must run as root.\n"
    "\n"
    "  --rules-dir DIR   folder of the rules file (default /etc/udev/rules.d)\n"
    "  --udevadm PATH    udevadm program to run (default: udevadm on PATH)\n"
    "  --help            show this text and exit\n";

struct Options {
    std::string rulesDir = DefaultRulesDir;
    std::string udevadm;  // empty: look it up on PATH
    bool help = false;
};

void Complain(const std::string &text)
{
    std::fprintf(stderr, "driver-installer: %s\n", text.c_str());
}

// Takes the value of option `flag` from "--flag VALUE" or "--flag=VALUE" at argv[i].
// Returns 0 when argv[i] is not that option, 1 when a value was taken, -1 on error.
int TakeValue(std::string_view flag, int argc, char **argv, int &i, std::string &value)
{
    std::string_view arg = argv[i];
    if (arg == flag) {
        if (i + 1 >= argc)
            return -1;
        value = argv[++i];
    } else if (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=') {
        value = std::string(arg.substr(flag.size() + 1));
    } else {
        return 0;
    }
    return value.empty() ? -1 : 1;
}

bool ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        int taken = 0;
        for (auto [flag, field] : {std::pair {std::string_view("--rules-dir"), &options.rulesDir},
                                   std::pair {std::string_view("--udevadm"), &options.udevadm}}) {
            if (taken == 0)
                taken = TakeValue(flag, argc, argv, i, *field);
            if (taken < 0) {
                Complain(std::string(flag) + " needs a value");
                return false;
            }
        }
        if (taken == 0) {
            Complain("unknown argument: " + std::string(arg));
            return false;
        }
    }
    return true;
}

bool WriteAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes the rules file under a temporary name in the same folder and renames it into
// place, so udev never reads a half-written file. The temporary name does not end in
// ".rules", so udev ignores it should the tool be killed before the rename.
bool InstallRulesFile(const std::string &dir, std::string &error)
{
    const std::string target = dir + "/" + RulesFileName;
    std::string temp = dir + "/." + RulesFileName + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot create a file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    const std::size_t size = std::strlen(RulesText);
    bool ok = true;
    if (::fchmod(fd, 0644) != 0 || !WriteAll(fd, RulesText, size) || ::fsync(fd) != 0) {
        error = "cannot write " + temp + ": " + std::strerror(errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = "cannot write " + temp + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        error = "cannot rename " + temp + " to " + target + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable; a failure here does not undo the install.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool IsExecutableFile(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The udevadm to run: the option's value as given when it names a path, otherwise
// the first match on PATH. pkexec gives its child a fixed system PATH, so the
// caller's PATH cannot choose the program run as root.
std::string FindUdevadm(const std::string &option)
{
    const std::string name = option.empty() ? "udevadm" : option;
    if (name.find('/') != std::string::npos)
        return IsExecutableFile(name) ? name : std::string();
    const char *path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    while (true) {
        std::size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (IsExecutableFile(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

// Runs udevadm with the given arguments and waits for it. Returns its exit status,
// or -1 when it could not be started or did not exit normally.
int RunUdevadm(const std::string &udevadm, const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(udevadm.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, udevadm.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string JoinArgs(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &arg : args)
        text += " " + arg;
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(Usage, stderr);
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(Usage, stdout);
        return kExitOk;
    }
    if (::geteuid() != 0) {
        Complain("must be run as root (for example through pkexec); nothing was changed");
        return kExitNotRoot;
    }

    std::string error;
    if (!InstallRulesFile(options.rulesDir, error)) {
        Complain(error);
        return kExitWriteFailed;
    }
    std::printf("driver-installer: installed %s/%s\n", options.rulesDir.c_str(), RulesFileName);

    const std::string udevadm = FindUdevadm(options.udevadm);
    if (udevadm.empty()) {
        Complain("udevadm not found" + (options.udevadm.empty() ? std::string(" on PATH") : ": " + options.udevadm) +
                 "; the rule applies after the next reboot or replug");
        return kExitUdevadmFailed;
    }

    // Reload first, so the triggered events see the new rule. Each device is
    // triggered by itself: udevadm combines several --attr-match options with "and".
    // The hidraw nodes carry no ids of their own, so all of them are re-triggered; a
    // "change" event only re-applies their rules.
    const std::vector<std::vector<std::string>> calls = {
        {"control", "--reload-rules"},
        {"trigger", "--action=change", "--subsystem-match=usb", "--attr-match=idVendor=0483",
         "--attr-match=idProduct=df11"},
        {"trigger", "--action=change", "--subsystem-match=usb", "--attr-match=idVendor=7c4e",
         "--attr-match=idProduct=000a"},
        {"trigger", "--action=change", "--subsystem-match=hidraw"},
    };
    for (const auto &args : calls) {
        int status = RunUdevadm(udevadm, args);
        if (status != 0) {
            const std::string how = status < 0 ? std::string("could not run or did not finish")
                                                : "exited with status " + std::to_string(status);
            Complain(udevadm + JoinArgs(args) + " " + how +
                     "; the rule is installed and applies after the next replug");
            return kExitUdevadmFailed;
        }
    }
    return kExitOk;
}
