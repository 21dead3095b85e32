// The platform layer: every operating-system service the program uses, as documented
// free functions. PlatformLinux.cpp implements them for Linux; the rest of the program
// calls only these where the Windows original called the system directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- embedded resources -------------------------------------------------------------

// The bytes of the embedded resource `name` (names match without regard to case), or
// nothing when the program carries no such resource. The view stays valid for the
// whole run.
std::optional<std::span<const std::uint8_t>> FindEmbeddedResource(std::string_view name);

// ---- environment, files and folders -------------------------------------------------

// The value of an environment variable; an unset variable gives empty text.
std::string GetEnvironmentVariable(const std::string &name);

// The folder that stands for "APPDATA": the variable itself when set and not empty,
// otherwise $XDG_DATA_HOME, otherwise $HOME/.local/share, where an unset HOME is the
// account's home from the password database. Empty text when none of these gives a
// folder (never a folder at the file system's root in place of one). Always absolute:
// a relative APPDATA or HOME is taken from the directory the program was started in
// (the one before its first SetCurrentDirectory), so every call gives the same folder
// and an elevated restart hands that folder on; a relative XDG_DATA_HOME is ignored.
std::string AppDataFolder();
// When AppDataFolder is one of the fallbacks (no "APPDATA"), creates its missing levels
// with mode 0700, as the XDG base-directory rules ask, so that a fresh account can start.
// An "APPDATA" that is set is left as it stands. With root rights, the levels are made
// by the walk of OpenWorkingFolder (in descriptors, never through a link) and no level
// is made in a folder that belongs to another user (EPERM). False on failure (errno
// set: the error of the level that could not be created).
bool CreateAppDataFolderParents();

// The process's current directory (empty text when it cannot be read).
std::string GetCurrentDirectory();
// Makes `path` the current directory (the working folder: through its open
// descriptor); false on failure (errno set).
bool SetCurrentDirectory(const std::string &path);

// ---- the working folder -------------------------------------------------------------

// Opens `folder` as the working folder and keeps it open for the rest of the run (one
// opened before is closed). From then on every use of a path
// directly in it (FileExists, DirectoryExists, DeleteFile, WriteFileAtomically,
// FileHasContent, LoadWorkingFolderLibrary, SetCurrentDirectory) goes through the open
// folder, never through the folders above it again.
// - Without root rights: the folder as named, links followed (they are the user's
//   own); nothing is created.
// - With root rights: the path is walked from "/" one level at a time, each opened in
//   the one above without following a link (ELOOP) and checked to be a directory that
//   belongs to root or to the user who started the program (pkexec's PKEXEC_UID, else
//   sudo's SUDO_UID, else the real user) and that no one else may write (EPERM); above
//   the folder's own level a sticky folder of root's, like /tmp, is safe as well. A
//   missing level is made (mode 0700) in the descriptor of the one above, only where
//   that one is root's (EPERM otherwise): the folder's own level, and those of a
//   fallback data folder when "APPDATA" is unset (as CreateAppDataFolderParents).
// False on failure (errno set).
bool OpenWorkingFolder(const std::string &folder);
// Takes the instance lock: one instance of the program for each device, whatever its
// working folder or user, held until the process ends (a program it starts does not
// inherit it). The lock is an abstract Unix socket name that this process binds: the
// kernel lets it go with the process, so whoever takes it blocks others only while
// their own process runs, and there is no file that another user could create first
// and keep. The name is keyed on the device world the process sees, the /sys through
// which it finds the device (its device and inode numbers): every instance on one
// machine meets at the same name, whoever started it, while a process whose /sys is a
// simulated world's (a test's) meets only the instances of that world. Instances in
// separate network namespaces do not meet. Waits up to `waitMs` for another process to
// let it go. False when another process still holds it (EWOULDBLOCK), or when no such
// socket can be made (the socket's errno).
bool LockDeviceInstance(unsigned waitMs);
// The name LockDeviceInstance binds (without its leading NUL), for tests.
std::string DeviceInstanceLockName();

// True when a regular file exists at `path`, symbolic links followed. A directory, a
// named pipe, a socket or a device node is no file here: nothing of the program may
// block on opening one.
bool FileExists(const std::string &path);
// True when a directory exists at `path`, symbolic links followed (the working folder:
// while its open folder has not been removed).
bool DirectoryExists(const std::string &path);
// Creates one directory level; false on failure (errno set). With root rights never
// through a path: the level is made in its parent's descriptor, reached by the walk of
// OpenWorkingFolder, and the working folder, once opened, is never made again (one that
// has gone since is refused with ENOENT).
bool CreateDirectory(const std::string &path);
// Deletes a file, relative to its folder (with root rights, opened without following a
// link at the folder's own name); false on failure (errno set).
bool DeleteFile(const std::string &path);

// Writes `data` to `path` through a temporary file in the same folder that is then
// renamed into place, so that no reader ever sees a half-written file. Mode 0755 when
// `executable`, else 0644. False on failure (errno set); nothing is left behind.
// The folder is opened once (with root rights, a link at its own name is refused) and
// the temporary file is created new in it (never through a link), so whoever owns the
// folder cannot send root's write anywhere else.
bool WriteFileAtomically(const std::string &path, std::span<const std::uint8_t> data, bool executable);
// True when the regular file at `path` holds exactly `data`. The file is opened
// without following a link and without blocking; anything else reads as different.
bool FileHasContent(const std::string &path, std::span<const std::uint8_t> data);

// ---- errors and time ----------------------------------------------------------------

// The calling thread's last error code (errno).
std::uint32_t GetLastError();
// "0x" followed by the code as exactly 8 upper-case hexadecimal digits.
std::string FormatErrorCode(std::uint32_t code);

void Sleep(unsigned milliseconds);
// Milliseconds of a monotonic clock.
std::uint64_t TickCountMs();

// ---- the clocks of the engines' waits -----------------------------------------------

// The DFU engine's poll waits and time limits, the HID protocol's time limits and
// pauses, and the driver worker's pauses read the time and sleep through a clock of
// their own subsystem. A test may put its own clock in place for one subsystem (to
// record its waits, or to reach a time limit without waiting) while the others keep
// real time, as a simulated device answering in real time needs.
enum class ClockOf { Dfu, Hid, DriverInstaller };
struct Clock {
    std::function<std::uint64_t()> NowMs;     // empty: TickCountMs
    std::function<void(unsigned)> SleepMs;    // empty: Sleep
};
// Puts `clock` in place for `who`; Clock{} restores real time. Safe while waits run:
// a wait in progress finishes on the clock it started with.
void SetClock(ClockOf who, Clock clock);
std::uint64_t NowMs(ClockOf who);
void SleepMs(ClockOf who, unsigned milliseconds);

// ---- libraries ----------------------------------------------------------------------

// dlopen(path, RTLD_NOW | RTLD_LOCAL); null on failure. An empty path fails.
void *LoadLibrary(const std::string &path);
// Loads a library of the working folder (`path`, embedded as `resourceName`).
// - Without root rights: the regular file at `path`, opened without following a link at
//   its name and without blocking; a link, a named pipe or any other kind of file fails
//   to load (errno set), as a file that is no library does.
// - With root rights, what is loaded is never the folder's file, which its owner could
//   swap between a check and the load: it is the embedded bytes, copied into a sealed
//   in-memory file. A program that carries no such resource (a test) loads the file
//   only when the file and its folder belong to root and nobody else may write them.
// Null on failure. The library is freed with FreeLibrary.
void *LoadWorkingFolderLibrary(const std::string &path, std::string_view resourceName);
// Loads `image` (the bytes of a library) from a sealed in-memory file; null on failure.
void *LoadLibraryImage(std::span<const std::uint8_t> image, const char *name);
// dlsym; null when the name is missing.
void *GetProcAddress(void *module, const char *name);
void FreeLibrary(void *module);

// ---- the process --------------------------------------------------------------------

// The arguments of /proc/self/cmdline joined by single spaces, program path first.
// The text is UTF-8, which serves as the 8-bit copy too. Where an argument begins and
// ends is lost in it: options are read from GetCommandLineArguments.
std::string GetCommandLine();
// The arguments of /proc/self/cmdline, each as it was given, program path first.
std::vector<std::string> GetCommandLineArguments();
// The program's own file (/proc/self/exe resolved).
std::string OwnExecutablePath();
// The operating-system version in GetVersion's layout: major in the lowest byte, minor
// in the next. Linux reports a fixed 10.0.
std::uint32_t GetVersion();

// ---- USB devices --------------------------------------------------------------------

// True when at least one USB device with this identity is present. Cheap enough for a
// 100 ms timer on the main thread.
bool IsUsbDevicePresent(std::uint16_t vendor, std::uint16_t product);

// ---- elevated start -----------------------------------------------------------------

// What an elevated start is for. Each has its own polkit action, so the prompt says which:
// installing the device's udev rule (the driver tool) or continuing the update as
// administrator (the program's own restart).
enum class ElevatedTask { InstallDeviceRule, ContinueUpdate };

// Starts `program` with `arguments` as root through pkexec (looked up on PATH), with the
// display and session variables and the working folder's variable carried over. What
// runs as root is `expected` (the bytes the caller holds itself), handed to the root side
// through a socket and written there into a folder only root can write, under the name
// of `program`'s last component; root never opens `program`'s path. pkexec runs the
// package's helper (ElevationHelper) when it is installed, /usr/bin/env with the same
// script as text otherwise. True once pkexec has handed over (consent given) and the
// checked copy is being started; false when pkexec is missing, cannot start, or exits
// first (126 dismissed, 127 not authorised), when the copy is refused, or when a bound
// of SetElevationTimeouts runs out; each failure is logged once (LogFailure). Never
// waits for the started program to end.
bool StartElevated(ElevatedTask task, const std::string &program, const std::vector<std::string> &arguments,
                   std::span<const std::uint8_t> expected);
// The same, for the task its file shows: the program's own restart when `program` is this
// process's own executable file, the driver tool otherwise.
bool StartElevated(const std::string &program, const std::vector<std::string> &arguments,
                   std::span<const std::uint8_t> expected);

// The package's helper that StartElevated asks pkexec to run
// (/usr/libexec/tolvane-updater/elevated-start), when it is root's own: a regular
// executable file owned by root and writable by nobody else, with its list of the
// programs it may run (elevated-start.allowed, likewise root's) beside it, in folders
// from / down that are owned by root and writable by no one else, each level opened
// without following links and checked on its descriptor. Empty when it is not (a build
// tree, the tests). WARNING: the helper runs only the programs on its list, the
// package's own; a program built elsewhere is refused there while the package is
// installed.
std::string ElevationHelper();

// For tests: the folder where ElevationHelper looks ("/usr/libexec/tolvane-updater"
// unless set); empty text means no helper, so StartElevated always takes the /usr/bin/env
// form.
void SetElevationHelperFolder(const std::string &folder);

// The bounds of StartElevated's waits: `consentMs` for pkexec to hand over (the time
// the user has for the authentication dialog; 180,000 ms unless set), and `checkMs`
// from the hand-over until the copy has been checked and started (30,000 ms unless
// set). When a bound runs out the start counts as failed. For tests.
void SetElevationTimeouts(unsigned consentMs, unsigned checkMs);

}  // namespace platform
