// Linux implementation of the platform layer (see Platform.h).
#include "Platform.h"

#include <QByteArray>
#include <QResource>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>


namespace platform {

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

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text;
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

std::string AppDataFolder()
{
    if (const char *v = std::getenv("APPDATA"))
        return v;
    std::string xdg = GetEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.empty())
        return xdg;
    std::string home = GetEnvironmentVariable("HOME");
    if (!home.empty())
        return home + "/.local/share";
    return {};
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
    return ::chdir(path.c_str()) == 0;
}

bool FileExists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectory(const std::string &path)
{
    return ::mkdir(path.c_str(), 0700) == 0;
}

bool DeleteFile(const std::string &path)
{
    return ::unlink(path.c_str()) == 0;
}

bool WriteFileAtomically(const std::string &path, std::span<const std::uint8_t> data, bool executable)
{
    std::string temp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fchmod(fd, executable ? 0755 : 0644) == 0 && ::fsync(fd) == 0;
    int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    saved = errno ? errno : saved;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
}

bool FileHasContent(const std::string &path, std::span<const std::uint8_t> data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<char> buffer(64 * 1024);
    std::size_t offset = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto n = static_cast<std::size_t>(in.gcount());
        if (offset + n > data.size() || std::memcmp(buffer.data(), data.data() + offset, n) != 0)
            return false;
        offset += n;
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

void *GetProcAddress(void *module, const char *name)
{
    return module ? ::dlsym(module, name) : nullptr;
}

void FreeLibrary(void *module)
{
    if (module)
        ::dlclose(module);
}

std::string GetCommandLine()
{
    std::string raw = ReadSmallFile("/proc/self/cmdline");
    if (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    return raw;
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

namespace {

bool ReadHexAttribute(const std::string &dir, const char *name, unsigned &value)
{
    std::string text = Trimmed(ReadSmallFile(dir + "/" + name));
    if (text.empty())
        return false;
    char *end = nullptr;
    value = static_cast<unsigned>(std::strtoul(text.c_str(), &end, 16));
    return end && *end == '\0';
}

}  // namespace

bool IsUsbDevicePresent(std::uint16_t vendor, std::uint16_t product)
{
    const std::string root = "/sys/bus/usb/devices";
    DIR *dir = ::opendir(root.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent *entry = ::readdir(dir)) {
        // Interfaces ("1-1:1.0") carry no ids of their own.
        if (entry->d_name[0] == '.' || std::strchr(entry->d_name, ':') != nullptr)
            continue;
        unsigned vid = 0, pid = 0;
        const std::string path = root + "/" + entry->d_name;
        if (ReadHexAttribute(path, "idVendor", vid) && ReadHexAttribute(path, "idProduct", pid) && vid == vendor &&
            pid == product) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace platform
