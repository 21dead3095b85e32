// tolvane-dfu: runs the DFU engine's flash operations on the attached boot loader from
// the command line, for service staff and for the benchmark. Each operation prints its
// result code and what the code means; the program exits non-zero on the first failure.
#include "HexCheck.h"
#include "Libusbfuncs.h"
#include "Platform.h"
#include "ResultCodes.h"
#include "ServicePass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The command line is settled in full first, with every argument checked and every file read, and
// only then do the steps run in order. A refusal before the first step ends with the status its
// check gives. A step that fails stops the run with kExitFailed, and later steps are not tried.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoLibusb = 3;

const char *const kUsage =
    "Usage: tolvane-dfu [OPTIONS] COMMAND [ARGS] [COMMAND [ARGS]...]\n"
    "\n"
    "Runs the updater's DFU operations on the attached STM32 boot loader (USB 0483:DF11),\n"
    "one after another, and prints each one's result code and its meaning. Stops at the\n"
    "first operation that fails.\n"
    "\n"
    "Commands:\n"
    "  probe              find the boot loader: index in libusb's device list, -1 none\n"
    "  check              CheckDfuAccess: can libusb open and use the boot loader?\n"
    "  mems               CheckMemsMarker: is \"MEMS\" at 0x08008000? (0 = no, not a failure)\n"
    "  save-mems          SaveMemsRecord: copy the 64-byte record 0x08020004 -> 0x08008004,\n"
    "                     verify it, then write the marker \"MEMS\" at 0x08008000 (guarded)\n"
    "  erase FIRST LAST   EraseSectors: erase the 16 KB steps FIRST..LAST from 0x08000000,\n"
    "                     each step the flash sector that holds it (guarded)\n"
    "  load FILE.hex      load an Intel HEX file with the updater's loader (no device)\n"
    "  program FILE.hex   load FILE.hex, then ProgramImage: write and read back each block\n"
    "                     (only a file that passes the check of verify-hex)\n"
    "  leave              LeaveDfu: start the code at 0x08000000 and reset the device\n"
    "  pass FILE.hex      the whole service pass in the updater's order: wait up to 3 s\n"
    "                     for the boot loader, mems (save-mems unless the marker is there),\n"
    "                     load, erase 0 1, program, leave; on failure prints the updater's\n"
    "                     error code (0x0010, 0x0090, 0x0091, 0x0020, 0x0031, 0x0032); a file\n"
    "                     that fails the check of verify-hex ends it with 0x0091 at once\n"
    "  verify-hex FILE.hex [--copy-to OUT]\n"
    "                     strict check of a boot-loader image before it is embedded:\n"
    "                     record syntax, upper-case digits, checksums, one end record, data\n"
    "                     laid by the loader exactly at the records' addresses, inside\n"
    "                     0x08000000-0x08007FFF. With --copy-to, writes the file to OUT\n"
    "                     only when it passes. Needs no device and no libusb.\n"
    "\n"
    "Guards (each checked before any request of the whole command line reaches the device,\n"
    "except the marker, which is read first):\n"
    "  program, pass      refuse a file that the strict check of verify-hex rejects, with its\n"
    "                     reason: the updater's loader trusts its text, and a file it reads\n"
    "                     differently (lower-case digits, records out of address order, bad\n"
    "                     checksums) would be programmed corrupted and verified against the\n"
    "                     same wrong copy.\n"
    "  erase              refuses a range that reaches the sector of the secured record\n"
    "                     (0x08008000-0x0800BFFF: the marker at 0x08008000 and the record at\n"
    "                     0x08008004, steps 2) or the sector of its source (0x08020000-\n"
    "                     0x0803FFFF, the record at 0x08020004, steps 8 to 15): erasing them\n"
    "                     loses the device's record for good. --allow-record-erase lifts it.\n"
    "  save-mems          refuses while the marker \"MEMS\" is at 0x08008000 (or it cannot be\n"
    "                     read): the record is secured already, and saving again would\n"
    "                     replace it with whatever 0x08020004 holds now.\n"
    "                     --allow-mems-rewrite lifts it.\n"
    "\n"
    "Numbers (FIRST, LAST) are decimal or 0x hexadecimal: \"010\" is ten, \"0x10\" sixteen;\n"
    "FIRST may not be negative nor greater than LAST.\n"
    "\n"
    "Files (FILE.hex) must be regular files of at most 8 MiB, more than any image's text,\n"
    "that hold still while they are read: one whose size or change time moves meanwhile\n"
    "is refused.\n"
    "\n"
    "Options:\n"
    "  --libusb PATH      the libusb-1.0 library to load (default: libusb-1.0.so.0 from the\n"
    "                     system's library path)\n"
    "  --allow-record-erase\n"
    "                     let erase reach the sectors of the record and of its source\n"
    "  --allow-mems-rewrite\n"
    "                     let save-mems run while the marker is in place\n"
    "  --quiet            print only the result lines\n"
    "  --help             this text\n"
    "  --version          the program's version\n"
    "\n"
    "Each operation prints: NAME: CODE (MEANING) in N ms\n"
    "\n"
    "Exit status: 0 every operation succeeded; 1 an operation failed or a file or the\n"
    "marker was refused; 2 bad command line, unreadable or refused file, or a refused erase\n"
    "range; 3 libusb could not be loaded.\n"
    "\n"
    "Examples:\n"
    "  tolvane-dfu check mems\n"
    "  tolvane-dfu erase 0 1 program bootloader.hex leave\n"
    "  tolvane-dfu pass bootloader.hex\n";

// Only Note looks at this. Result lines, the verdicts of pass and verify-hex, and the messages on
// stderr appear regardless.
bool quiet = false;

// Turns an operation's result into go on or stop, because the engine's codes do not share one
// success value.
bool Succeeded(const std::string &op, int code)
{
    // Zero is a good answer for these: index 0 is the first device in the list, and for mems it
    // means that the marker is absent. A negative code is the failure.
    if (op == "probe" || op == "mems" || op == "erase")
        return code >= 0;
    // The result is the image's length in bytes, so 0 means that nothing was loaded.
    if (op == "load")
        return code > 0;
    return code >= 1;
}

// NAME: CODE (MEANING) in N ms
int Report(DfuOperation operation, int code, const std::string &meaning, double ms)
{
    std::printf("%s: %d (%s) in %.1f ms\n", std::string(DfuOperationName(operation)).c_str(), code, meaning.c_str(), ms);
    std::fflush(stdout);
    return code;
}

double MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

template <typename F>
int Timed(DfuOperation operation, F &&call)
{
    const auto start = std::chrono::steady_clock::now();
    const int code = call();
    return Report(operation, code, DfuResultMeaning(operation, code), MsSince(start));
}

// The largest file any command reads: an Intel HEX text of the whole 262144-byte image
// area takes 0.7 MB with 16-byte records and 3.9 MB with 1-byte ones.
constexpr std::size_t kMaxFileBytes = 8u << 20;

bool SameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Earlier(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The clock the kernel stamps files with: it moves once a tick.
timespec StampClock()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool Moved(const struct stat &a, const struct stat &b)
{
    return a.st_size != b.st_size || !SameTime(a.st_mtim, b.st_mtim) || !SameTime(a.st_ctim, b.st_ctim);
}

// The whole file from offset 0, through the descriptor already open; nothing when a read
// fails (errno kept) or the file is larger than kMaxFileBytes (errno EFBIG).
std::optional<std::vector<std::uint8_t>> ReadWhole(int fd)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, off_t(bytes.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return bytes;
        if (bytes.size() + std::size_t(got) > kMaxFileBytes) {
            errno = EFBIG;
            return std::nullopt;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

// Reads a regular file of at most kMaxFileBytes; nothing (after saying why) otherwise. A
// FIFO or a device is never read (opened without waiting for a writer, then refused), so
// /dev/zero cannot grow the tool without bound and a FIFO cannot hold it. A file whose
// size or change time moved while it was read is refused: what was read may be part one
// version, part another, each line of it valid.
std::optional<std::vector<std::uint8_t>> ReadFile(const std::string &path)
{
    auto refuse = [&](const std::string &why) -> std::optional<std::vector<std::uint8_t>> {
        std::fprintf(stderr, "tolvane-dfu: cannot read %s: %s\n", path.c_str(), why.c_str());
        return std::nullopt;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return refuse(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode))
        return refuse(S_ISDIR(before.st_mode) ? "it is a directory" : "it is not a regular file");
    const timespec started = StampClock();
    const std::string changed = "it changed while it was read (its size or change time moved); nothing of it is used";
    auto readOnce = [&](const struct stat &expected, struct stat &after) -> std::optional<std::vector<std::uint8_t>> {
        auto bytes = ReadWhole(fd);
        if (!bytes)
            return errno == EFBIG ? refuse("larger than " + std::to_string(kMaxFileBytes >> 20) +
                                           " MiB, more than any image's text")
                                  : refuse(std::strerror(errno));
        if (::fstat(fd, &after) != 0)
            return refuse(std::strerror(errno));
        if (Moved(expected, after) || bytes->size() != std::size_t(after.st_size))
            return refuse(changed);
        return bytes;
    };
    struct stat after {};
    auto bytes = readOnce(before, after);
    if (!bytes)
        return std::nullopt;
    // A change in the same tick as the change before it leaves the change time as it was.
    // When the file was last changed no earlier than the read began, read it once more
    // once that tick has passed: then any change stamps a new time, and both reads must
    // be alike.
    if (!Earlier(after.st_ctim, started)) {
        for (int waited = 0; waited < 100 && !Earlier(after.st_ctim, StampClock()); ++waited)
            platform::Sleep(1);
        struct stat last {};
        const auto again = readOnce(after, last);
        if (!again)
            return std::nullopt;
        if (*again != *bytes)
            return refuse(changed);
    }
    return bytes;
}

// Prints extra information unless --quiet was given. `format` goes to printf as it is, so it must
// be a literal with exactly one %s.
void Note(const char *format, const std::string &text)
{
    if (!quiet) {
        std::printf(format, text.c_str());
        std::fflush(stdout);
    }
}

// A number as a technician writes it: decimal (with an optional minus sign) or 0x
// hexadecimal. A leading 0 is no octal prefix: "010" is ten.
bool ParseInt(const std::string &text, int &value)
{
    std::size_t at = 0;
    int base = 10;
    bool negative = false;
    // Needs at least one character after the prefix: a bare "0x" is taken as decimal and fails at
    // the 'x'. The sign is looked for only in the other branch, so "-0x10" fails at its 'x' as
    // well.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    } else if (!text.empty() && text[0] == '-') {
        negative = true;
        at = 1;
    }
    // Catches the empty text and a lone "-", which would otherwise pass as 0.
    if (at == text.size())
        return false;
    std::int64_t v = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return false;
        v = v * base + digit;
        // Stops before the 64-bit sum can overflow on a long row of digits. The limit is one above
        // INT32_MAX, so that the digits of -2147483648 get through; a positive 2147483648 is
        // turned away by the range test after the loop.
        if (v > std::int64_t(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    // Written only on success; on failure the caller's value stays as it was.
    value = static_cast<int>(v);
    return true;
}

// ---- guards ---------------------------------------------------------------------------

bool allowRecordErase = false;
// Read only by MemsRewriteAllowed, for the save-mems command. Pass does not consult it: there a
// marker in place skips the save, whatever the options say.
bool allowMemsRewrite = false;

// The flash sector that holds `address` (STM32F4: four of 16 KB, one of 64 KB, then
// 128 KB each), as [first, end).
std::pair<std::uint32_t, std::uint32_t> SectorOf(std::uint32_t address)
{
    // Sector bounds are worked out from the offset into flash. For 0x08008004 the offset is
    // 0x8004, which divided by 0x4000 gives 2, so the sector is 0x08008000 up to, but not
    // including, 0x0800C000.
    const std::uint32_t offset = address - kFlashStart;
    if (offset < 0x10000)
        return {kFlashStart + offset / 0x4000 * 0x4000, kFlashStart + offset / 0x4000 * 0x4000 + 0x4000};
    if (offset < 0x20000)
        return {kFlashStart + 0x10000, kFlashStart + 0x20000};
    // From here on the sectors are 128 KB and start at multiples of their own size. For 0x08020004
    // the offset 0x20004 gives index 1, hence 0x08020000 up to 0x08040000.
    const std::uint32_t first = kFlashStart + offset / 0x20000 * 0x20000;
    return {first, first + 0x20000};
}

std::string Hex32(std::uint32_t value)
{
    // "0x", eight digits and the closing NUL take 11 characters, so the text always fits.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Why erasing steps first..last would lose the device's record, or "" when it would not.
// The addresses are the engine's own (32-bit, wrapping), so no step number can slip past.
std::string EraseRangeHazard(int first, int last)
{
    // Whole sectors are guarded, not just the bytes of the record, since flash is erased a sector
    // at a time: step 9 starts well past 0x08020004 but would still wipe it. The entries must stay
    // in the same order as the names in `what`.
    const std::pair<std::uint32_t, std::uint32_t> guarded[] = {SectorOf(kMemsMarkerAddress), SectorOf(kMemsSourceAddress)};
    const char *const what[] = {"the secured record's sector", "the sector of the record's source"};
    // Addresses repeat every 2^18 steps: a longer range covers them all.
    const std::int64_t count = std::int64_t(last) - first + 1;
    // Counted in 64 bits, because last + 1 would overflow an int when LAST is 2147483647. The cap
    // also keeps the loop to 262144 turns at most.
    const std::int64_t stop = count > (std::int64_t(1) << 18) ? std::int64_t(first) + (std::int64_t(1) << 18) : std::int64_t(last) + 1;
    for (std::int64_t step = first; step < stop; ++step) {
        // The cast drops the bits above 32. Step 262146 is 2^18 + 2, so it comes out at 0x08008000
        // just as step 2 does and is caught the same way. The range 3 to 7 runs from 0x0800C000 to
        // 0x0801C000 and meets neither sector.
        const auto address = static_cast<std::uint32_t>(std::int64_t(kFlashStart) + step * kFlashEraseStep);
        for (int g = 0; g < 2; ++g)
            if (address >= guarded[g].first && address < guarded[g].second)
                return "step " + std::to_string(step) + " (" + Hex32(address) + ") lies in " + what[g] + " (" +
                       Hex32(guarded[g].first) + "-" + Hex32(guarded[g].second - 1) + ")";
    }
    return "";
}

// Reads FILE and applies the strict check; false (after reporting) when it cannot be
// read (exit 2) or is refused (exit 1, `reason` set).
bool CheckedImageFile(const std::string &path, std::vector<std::uint8_t> &text, std::string &reason, int &exitStatus)
{
    const auto bytes = ReadFile(path);
    if (!bytes) {
        exitStatus = kExitUsage;
        return false;
    }
    // The check runs the engine's loader and so overwrites LoadedImage. What it leaves there
    // belongs to the file checked last, so a step must load its own text again before programming.
    const HexCheckResult check = CheckHexForEmbedding(*bytes);
    if (!check.ok) {
        reason = check.message;
        std::fprintf(stderr, "tolvane-dfu: %s: refused: %s\n", path.c_str(), check.message.c_str());
        exitStatus = kExitFailed;
        return false;
    }
    // The bytes that passed are handed on, so the file is not read a second time and a later
    // change to it cannot reach the device.
    text = *bytes;
    return true;
}

void NoteImageBase()
{
    Note("image base %s\n", Hex32(LoadedImage.Base()));
}

// Loads a checked file's text into LoadedImage; false (after reporting) when it does not load.
bool LoadImageText(const std::vector<std::uint8_t> &text)
{
    const int length = Timed(DfuOperation::LoadHexImage, [&] { return LoadHexText(text); });
    if (length <= 0)
        return false;
    NoteImageBase();
    return true;
}

// save-mems only where no record has been secured yet, unless asked otherwise.
bool MemsRewriteAllowed()
{
    if (allowMemsRewrite)
        return true;
    const int marker = Timed(DfuOperation::CheckMemsMarker, CheckMemsMarker);
    if (marker == 0)
        return true;
    std::fprintf(stderr,
                 marker == 1 ? "tolvane-dfu: save-mems refused: the marker \"MEMS\" is at 0x08008000, the record is "
                               "secured already (--allow-mems-rewrite saves it again)\n"
                             : "tolvane-dfu: save-mems refused: the marker at 0x08008000 could not be read "
                               "(--allow-mems-rewrite saves the record regardless)\n");
    return false;
}

// Needs neither libusb nor a device. An unreadable file gives kExitUsage; a refused one, or a copy
// that cannot be written, gives kExitFailed.
int VerifyHex(const std::string &path, const std::string &copyTo)
{
    const auto text = ReadFile(path);
    if (!text)
        return kExitUsage;
    const HexCheckResult check = CheckHexForEmbedding(*text);
    if (!check.ok) {
        std::fprintf(stderr, "tolvane-dfu: %s: refused: %s\n", path.c_str(), check.message.c_str());
        return kExitFailed;
    }
    std::printf("%s: %s\n", path.c_str(), check.message.c_str());
    // The copy is written from the bytes just checked, not from a second reading of the file, so
    // what lands in `copyTo` is what passed.
    if (!copyTo.empty() && !platform::WriteFileAtomically(copyTo, *text, false)) {
        std::fprintf(stderr, "tolvane-dfu: cannot write %s\n", copyTo.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

// The updater's own erase-program-verify pass, each operation's result printed as the
// single commands print it, and on failure the updater's code with its meaning.
int Pass(const std::vector<std::uint8_t> &text)
{
    const auto start = std::chrono::steady_clock::now();
    ServicePassHooks hooks;
    hooks.WaitOver = [start] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(3); };
    hooks.Report = [](DfuOperation operation, int result, const std::string &meaning, double ms) {
        Report(operation, result, meaning, ms);
        if (operation == DfuOperation::LoadHexImage && result > 0)
            NoteImageBase();
    };
    const int code = RunServicePass(ServicePassImage::HexText(text), hooks);
    if (code != 0) {
        std::printf("pass failed: %s (%s)\n", FormatResultCode(code).c_str(), std::string(ResultCodeMeaning(code)).c_str());
        return kExitFailed;
    }
    std::printf("pass succeeded\n");
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string libusbPath = "libusb-1.0.so.0";
    std::size_t i = 0;
    for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
        if (args[i] == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (args[i] == "--version") {
            std::printf("tolvane-dfu (Tolvane Updater) %s\n", TOLVANE_VERSION);
            return kExitOk;
        } else if (args[i] == "--quiet") {
            quiet = true;
        } else if (args[i] == "--allow-record-erase") {
            allowRecordErase = true;
        } else if (args[i] == "--allow-mems-rewrite") {
            allowMemsRewrite = true;
        } else if (args[i] == "--libusb" && i + 1 < args.size()) {
            libusbPath = args[++i];
        } else {
            std::fprintf(stderr, "tolvane-dfu: unknown option %s (see --help)\n", args[i].c_str());
            return kExitUsage;
        }
    }
    if (i == args.size()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }

    // verify-hex needs no device: it is the build's check of an embedded image.
    if (args[i] == "verify-hex") {
        if (i + 2 == args.size())
            return VerifyHex(args[i + 1], "");
        if (i + 4 == args.size() && args[i + 2] == "--copy-to")
            return VerifyHex(args[i + 1], args[i + 3]);
        std::fprintf(stderr, "tolvane-dfu: verify-hex FILE.hex [--copy-to OUT]\n");
        return kExitUsage;
    }

    // Check the whole command line before touching the device.
    struct Step {
        std::string op;
        std::vector<std::string> args;
        std::vector<std::uint8_t> text;  // load: the file; program, pass: the checked file
    };
    std::vector<Step> steps;
    bool needsDevice = false;
    for (; i < args.size(); ++i) {
        const std::string &op = args[i];
        std::size_t arity = 0;
        if (op == "probe" || op == "check" || op == "mems" || op == "save-mems" || op == "leave")
            arity = 0;
        else if (op == "load" || op == "program" || op == "pass")
            arity = 1;
        else if (op == "erase")
            arity = 2;
        else {
            std::fprintf(stderr, "tolvane-dfu: unknown command %s (see --help)\n", op.c_str());
            return kExitUsage;
        }
        if (i + arity >= args.size()) {
            std::fprintf(stderr, "tolvane-dfu: %s needs %zu argument(s) (see --help)\n", op.c_str(), arity);
            return kExitUsage;
        }
        Step step{op, std::vector<std::string>(args.begin() + std::ptrdiff_t(i) + 1,
                                               args.begin() + std::ptrdiff_t(i + arity) + 1),
                  {}};
        if (op == "erase") {
            int first = 0, last = 0;
            if (!ParseInt(step.args[0], first) || !ParseInt(step.args[1], last)) {
                std::fprintf(stderr, "tolvane-dfu: erase FIRST LAST takes two integers, decimal or 0x hexadecimal\n");
                return kExitUsage;
            }
            if (first < 0 || last < 0 || first > last) {
                std::fprintf(stderr, "tolvane-dfu: erase %d %d refused: %s\n", first, last,
                             first > last ? "FIRST is greater than LAST" : "a step number is negative");
                return kExitUsage;
            }
            const std::string hazard = allowRecordErase ? "" : EraseRangeHazard(first, last);
            if (!hazard.empty()) {
                std::fprintf(stderr, "tolvane-dfu: erase %d %d refused: %s (--allow-record-erase erases it)\n", first,
                             last, hazard.c_str());
                return kExitUsage;
            }
        } else if (op == "load") {
            // Unchecked: the load command shows what the loader makes of any text.
            auto text = ReadFile(step.args[0]);
            if (!text)
                return kExitUsage;
            step.text = std::move(*text);
        } else if (op == "program" || op == "pass") {
            std::string reason;
            int refused = kExitOk;
            if (!CheckedImageFile(step.args[0], step.text, reason, refused)) {
                if (op == "pass" && refused == kExitFailed)
                    std::printf("pass failed: %s (%s: the image did not pass the strict check: %s)\n",
                                FormatResultCode(kCodeBootLoaderImage).c_str(),
                                std::string(ResultCodeMeaning(kCodeBootLoaderImage)).c_str(), reason.c_str());
                return refused;
            }
        }
        needsDevice = needsDevice || op != "load";
        steps.push_back(std::move(step));
        i += arity;
    }

    if (needsDevice) {
        if (LoadLibusb(libusbPath) != 1) {
            std::fprintf(stderr, "tolvane-dfu: cannot load libusb from %s\n", libusbPath.c_str());
            return kExitNoLibusb;
        }
        Note("libusb loaded from %s\n", libusbPath);
    }
    std::atomic<std::int32_t> erased{0};
    SetErasedSectorsCounter(&erased);

    int status = kExitOk;
    for (const Step &step : steps) {
        const std::string &op = step.op;
        int code = 0;
        if (op == "probe") {
            code = Timed(DfuOperation::FindDfuDevice, FindDfuDevice);
        } else if (op == "check") {
            code = Timed(DfuOperation::CheckDfuAccess, CheckDfuAccess);
        } else if (op == "mems") {
            code = Timed(DfuOperation::CheckMemsMarker, CheckMemsMarker);
        } else if (op == "save-mems") {
            if (!MemsRewriteAllowed()) {
                status = kExitFailed;
                break;
            }
            code = Timed(DfuOperation::SaveMemsRecord, SaveMemsRecord);
        } else if (op == "erase") {
            int first = 0, last = 0;
            ParseInt(step.args[0], first);
            ParseInt(step.args[1], last);
            // Its own results and libusb's share values: the outcome says which it is.
            const auto start = std::chrono::steady_clock::now();
            const EraseOutcome erase = EraseSectorsOutcome(first, last);
            code = Report(DfuOperation::EraseSectors, erase.Result, erase.Meaning(), MsSince(start));
            Note("%s sector step(s) erased\n", std::to_string(erased.load()));
        } else if (op == "load") {
            if (!LoadImageText(step.text)) {
                status = kExitFailed;
                break;
            }
            continue;
        } else if (op == "program") {
            if (!LoadImageText(step.text)) {
                status = kExitFailed;
                break;
            }
            code = Timed(DfuOperation::ProgramImage, ProgramImage);
        } else if (op == "leave") {
            code = Timed(DfuOperation::LeaveDfu, LeaveDfu);
        } else if (op == "pass") {
            status = Pass(step.text);
            if (status != kExitOk)
                break;
            continue;
        }
        if (!Succeeded(op, code)) {
            status = kExitFailed;
            break;
        }
    }
    SetErasedSectorsCounter(nullptr);
    if (needsDevice)
        UnloadLibusb();
    return status;
}
