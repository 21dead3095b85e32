// Linux implementation of the platform layer (see Platform.h).
#include "Platform.h"
#include "PlatformInternal.h"
#include "UsbSysfs.h"

#include <QByteArray>
#include <QResource>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace platform {

using internal::Descriptor;
using internal::FolderAndName;
using internal::Split;

namespace {

std::string Upper(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::string ReadSmallFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::optional<std::span<const std::uint8_t>> FindEmbeddedResource(std::string_view name)
{
    if (name.empty())
        return std::nullopt;
    // Resources are compiled in under their upper-case names, so an upper-cased lookup
    // matches any spelling.
    QResource res(QStringLiteral(":/rc/") + QString::fromStdString(Upper(name)));
    if (!res.isValid())
        return std::nullopt;
    if (res.compressionAlgorithm() == QResource::NoCompression)
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(res.data()),
                                             static_cast<std::size_t>(res.size()));
    // Compressed entries are expanded once and kept for the run.
    static std::mutex lock;
    static std::map<std::string, QByteArray> expanded;
    std::lock_guard<std::mutex> guard(lock);
    auto &bytes = expanded[Upper(name)];
    if (bytes.isEmpty())
        bytes = res.uncompressedData();
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                         static_cast<std::size_t>(bytes.size()));
}

std::string GetEnvironmentVariable(const std::string &name)
{
    const char *value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

namespace {

// The account's home from the password database, for a process started without HOME.
std::string AccountHome()
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    return found->pw_dir;
}

std::string WithoutTrailingSlashes(std::string path)
{
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::string AppDataFolder()
{
    // A relative APPDATA (or HOME) names a folder from where the program was started,
    // not from the working folder it moves to, nor from root's home after an elevated
    // restart, which is handed this absolute form.
    std::string appdata = GetEnvironmentVariable("APPDATA");
    if (!appdata.empty())
        return internal::AbsoluteFromStart(appdata);
    // The base-directory rules ignore a relative XDG_DATA_HOME.
    std::string xdg = GetEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.empty() && xdg.front() == '/')
        return xdg;
    std::string home = GetEnvironmentVariable("HOME");
    if (home.empty())
        home = AccountHome();
    if (home.empty())
        return {};
    return internal::AbsoluteFromStart(WithoutTrailingSlashes(home) + "/.local/share");
}

bool CreateAppDataFolderParents()
{
    if (!GetEnvironmentVariable("APPDATA").empty())
        return true;
    const std::string folder = AppDataFolder();
    if (folder.empty()) {
        errno = ENOENT;
        return false;
    }
    if (::geteuid() == 0) {
        // Made level by level in descriptors root holds, never through a path.
        Descriptor made(internal::OpenWithoutLinks(folder, true));
        return made.Get() >= 0;
    }
    // Each level from the top, so the error is that of the first level that fails.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string level = folder.substr(0, slash);
        struct stat st {};
        if (!level.empty() && ::stat(level.c_str(), &st) != 0) {
            if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
        if (slash == std::string::npos)
            break;
    }
    if (!DirectoryExists(folder)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

std::string GetCurrentDirectory()
{
    char buffer[4096];
    if (!::getcwd(buffer, sizeof buffer))
        return {};
    return buffer;
}

bool SetCurrentDirectory(const std::string &path)
{
    internal::NoteStartDirectory();
    Descriptor held(internal::WorkingFolderCopy(path));
    return (held.Get() >= 0 ? ::fchdir(held.Get()) : ::chdir(path.c_str())) == 0;
}

bool FileExists(const std::string &path)
{
    const FolderAndName parts = Split(path);
    Descriptor held(internal::WorkingFolderCopy(parts.folder));
    struct stat st {};
    const int found = held.Get() >= 0 ? ::fstatat(held.Get(), parts.name.c_str(), &st, 0) : ::stat(path.c_str(), &st);
    return found == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string &path)
{
    Descriptor held(internal::WorkingFolderCopy(path));
    struct stat st {};
    if (held.Get() >= 0)
        return ::fstat(held.Get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink > 0;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectory(const std::string &path)
{
    if (::geteuid() != 0)
        return ::mkdir(path.c_str(), 0700) == 0;
    // The working folder that was opened and has gone since is not made again: through
    // its path, whose levels its owner may have changed in the meantime, root could be
    // led anywhere.
    if (Descriptor held(internal::WorkingFolderCopy(path)); held.Get() >= 0) {
        errno = ENOENT;
        return false;
    }
    Descriptor made(internal::OpenWithoutLinks(path, false));
    return made.Get() >= 0;
}

namespace {

// The folder of `path`: the working folder's open descriptor when it is that folder;
// otherwise opened as a directory. There, with root rights a link at the folder's own
// name is refused (ELOOP), so the folder's owner cannot point root's writes elsewhere
// between two calls; an ordinary user's own link is followed as before.
int OpenFolderOf(const FolderAndName &parts)
{
    if (const int held = internal::WorkingFolderCopy(parts.folder); held >= 0)
        return held;
    const int noFollow = ::geteuid() == 0 ? O_NOFOLLOW : 0;
    const int fd = ::open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | noFollow | O_CLOEXEC);
    struct stat st {};
    // A refused link reads as one ("Too many levels of symbolic links"), not as a file.
    if (fd < 0 && errno == ENOTDIR && noFollow && ::lstat(parts.folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    return fd;
}

// Opens a regular file for reading without following a link at its name and without
// blocking (a named pipe with no writer would otherwise block the open for ever).
// Anything that is not a regular file fails with ENOEXEC.
int OpenRegularAt(int folder, const std::string &name)
{
    Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.Get() < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = ENOEXEC;
        return -1;
    }
    return fd.Release();
}

int OpenRegular(const std::string &path)
{
    const FolderAndName parts = Split(path);
    Descriptor held(internal::WorkingFolderCopy(parts.folder));
    return held.Get() >= 0 ? OpenRegularAt(held.Get(), parts.name) : OpenRegularAt(AT_FDCWD, path);
}

bool WriteAll(int fd, std::span<const std::uint8_t> data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string RandomSuffix()
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto t = TickCountMs() ^ static_cast<std::uint64_t>(::getpid()) << 20;
        std::memcpy(bytes, &t, sizeof bytes);
    }
    std::string suffix;
    for (unsigned char b : bytes)
        suffix += kLetters[b % (sizeof kLetters - 1)];
    return suffix;
}

}  // namespace

bool DeleteFile(const std::string &path)
{
    const FolderAndName parts = Split(path);
    Descriptor folder(OpenFolderOf(parts));
    if (folder.Get() < 0)
        return false;
    return ::unlinkat(folder.Get(), parts.name.c_str(), 0) == 0;
}

bool WriteFileAtomically(const std::string &path, std::span<const std::uint8_t> data, bool executable)
{
    const FolderAndName parts = Split(path);
    Descriptor folder(OpenFolderOf(parts));
    if (folder.Get() < 0)
        return false;
    // A new file under a fresh name: O_EXCL with O_NOFOLLOW never opens something that
    // was put there before, a link included.
    std::string temp;
    Descriptor file;
    for (int attempt = 0; attempt < 100 && file.Get() < 0; ++attempt) {
        temp = parts.name + ".tmp-" + RandomSuffix();
        file.Reset(::openat(folder.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.Get() < 0 && errno != EEXIST)
            return false;
    }
    if (file.Get() < 0)
        return false;
    bool ok = WriteAll(file.Get(), data) && ::fchmod(file.Get(), executable ? 0755 : 0644) == 0 && ::fsync(file.Get()) == 0;
    const int fd = file.Release();
    ok = (::close(fd) == 0) && ok;
    if (ok && ::renameat(folder.Get(), temp.c_str(), folder.Get(), parts.name.c_str()) == 0)
        return true;
    const int saved = errno;
    ::unlinkat(folder.Get(), temp.c_str(), 0);
    errno = saved;
    return false;
}

bool FileHasContent(const std::string &path, std::span<const std::uint8_t> data)
{
    Descriptor fd(OpenRegular(path));
    if (fd.Get() < 0)
        return false;
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::size_t offset = 0;
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        const auto got = static_cast<std::size_t>(n);
        if (offset + got > data.size() || std::memcmp(buffer.data(), data.data() + offset, got) != 0)
            return false;
        offset += got;
    }
    return offset == data.size();
}

std::uint32_t GetLastError()
{
    return static_cast<std::uint32_t>(errno);
}

std::string FormatErrorCode(std::uint32_t code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

void Sleep(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::uint64_t TickCountMs()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void *LoadLibrary(const std::string &path)
{
    if (path.empty())
        return nullptr;
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

namespace {

// Libraries loaded through a descriptor of their own, as "/proc/self/fd/N". The
// descriptor stays open while the library is loaded: the loader knows a library by
// that name, and a reused descriptor number must never make a second library look
// like one already loaded.
struct DescriptorLibrary {
    void *module;
    int fd;
    std::string name;
};
std::mutex descriptorLibrariesLock;
std::vector<DescriptorLibrary> descriptorLibraries;

// Takes `fd` (a file opened for reading) and loads the library it holds; null on
// failure (errno ENOEXEC), the descriptor closed.
void *LoadFromDescriptor(int fd)
{
    if (fd < 0)
        return nullptr;
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    void *module = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        ::close(fd);
        errno = ENOEXEC;
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(descriptorLibrariesLock);
    descriptorLibraries.push_back({module, fd, name});
    return module;
}

// A file only root can change: owned by root, writable by nobody else.
bool OnlyRootCanChange(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Where no in-memory file can be made: a copy in a fresh folder that only root can
// reach, unlinked at once, so that nothing but this descriptor leads to it.
int PrivateCopy(std::span<const std::uint8_t> image)
{
    char folder[] = "/tmp/tolvane-library-XXXXXX";
    if (!::mkdtemp(folder))
        return -1;
    const std::string path = std::string(folder) + "/library";
    Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
    ::unlink(path.c_str());
    ::rmdir(folder);
    if (fd.Get() < 0 || !WriteAll(fd.Get(), image))
        return -1;
    return fd.Release();
}

}  // namespace

void *LoadLibraryImage(std::span<const std::uint8_t> image, const char *name)
{
    Descriptor fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.Get() >= 0) {
        if (!WriteAll(fd.Get(), image))
            return nullptr;
        // Sealed: no one, this process included, can change the bytes once checked.
        if (::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
            return nullptr;
    } else if (::geteuid() == 0) {
        fd.Reset(PrivateCopy(image));
    }
    return LoadFromDescriptor(fd.Release());
}

void *LoadWorkingFolderLibrary(const std::string &path, std::string_view resourceName)
{
    if (path.empty())
        return nullptr;
    if (::geteuid() != 0)
        return LoadFromDescriptor(OpenRegular(path));
    if (auto image = FindEmbeddedResource(resourceName))
        return LoadLibraryImage(*image, std::string(resourceName).c_str());
    const FolderAndName parts = Split(path);
    Descriptor folder(OpenFolderOf(parts));
    if (folder.Get() < 0)
        return nullptr;
    Descriptor fd(OpenRegularAt(folder.Get(), parts.name));
    if (fd.Get() < 0)
        return nullptr;
    if (!OnlyRootCanChange(folder.Get()) || !OnlyRootCanChange(fd.Get())) {
        errno = EPERM;
        return nullptr;
    }
    return LoadFromDescriptor(fd.Release());
}

void *GetProcAddress(void *module, const char *name)
{
    return module ? ::dlsym(module, name) : nullptr;
}

void FreeLibrary(void *module)
{
    if (!module)
        return;
    ::dlclose(module);
    std::lock_guard<std::mutex> guard(descriptorLibrariesLock);
    for (auto it = descriptorLibraries.rbegin(); it != descriptorLibraries.rend(); ++it) {
        if (it->module != module)
            continue;
        // Still loaded (another user holds it): the descriptor must stay.
        if (void *still = ::dlopen(it->name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            ::dlclose(still);
            return;
        }
        ::close(it->fd);
        descriptorLibraries.erase(std::next(it).base());
        return;
    }
}

std::string GetCommandLine()
{
    std::string raw = ReadSmallFile("/proc/self/cmdline");
    if (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    return raw;
}

std::vector<std::string> GetCommandLineArguments()
{
    const std::string raw = ReadSmallFile("/proc/self/cmdline");
    std::vector<std::string> arguments;
    for (std::size_t begin = 0; begin < raw.size();) {
        std::size_t end = raw.find('\0', begin);
        if (end == std::string::npos)
            end = raw.size();
        arguments.emplace_back(raw, begin, end - begin);
        begin = end + 1;
    }
    return arguments;
}

std::string OwnExecutablePath()
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::uint32_t GetVersion()
{
    return 10u;  // major 10, minor 0
}

bool IsUsbDevicePresent(std::uint16_t vendor, std::uint16_t product)
{
    const std::vector<UsbDevice> devices = ListUsbDevices();
    return std::any_of(devices.begin(), devices.end(),
                       [&](const UsbDevice &d) { return d.Vendor == vendor && d.Product == product; });
}

}  // namespace platform
