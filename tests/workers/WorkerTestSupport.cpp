// Test hosts, the world's reset, the independent Intel HEX reader and the tests' main.
#include "WorkerTestSupport.h"

#include "DriverInstallerThread.h"
#include "EraseProgramVerifyThread.h"
#include "Libusbfuncs.h"
#include "Logger.h"
#include "Platform.h"
#include "TThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <algorithm>

namespace workertest {

// Drives a worker against the simulated device and collects two records to compare: what the
// worker told its window, and what the device saw. A test calls ResetWorld, then usually
// PrepareFlash, and starts a worker through RunPass or RunInstaller, which run GUI events so that
// its synchronized calls reach the host and land in a CallLog. DeviceRequests then turns the
// simulator's transcript into short texts, counted from the latest mark, so anything sent before
// that mark is left out. All tests share the one World, so each relies on ResetWorld to undo what
// an earlier one left. The main function loads libusb before any test looks for a boot loader.
std::string CodeText(int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

// A call on the wrong thread is still logged, but sets a flag that is not cleared again, so one
// stray call fails the check however many correct ones follow.
void CallLog::Add(const std::string &call)
{
    if (!TThread::IsMainThread())
        offGui_ = true;
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
}

void CallLog::AddFromWorker(const std::string &call)
{
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
}

std::vector<std::string> CallLog::Calls() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

// ---- PassHost ---------------------------------------------------------------------------

PassHost::PassHost() = default;

// Ticks arrive only while the GUI thread runs its events, and they are timed from here, not from
// the worker's reset of the tag. The first tick after a reset can therefore come in under a
// second, which is why a third tick means 2 to 3 s.
void PassHost::StartTicking()
{
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(1000);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { ++tag; });
    timer_->start();
}

int PassHost::GetWaitTimerTag()
{
    log.Add("read");
    ++reads;
    // The hook runs before the tag is returned, so a world change it makes on read 3 is in place
    // before the worker continues from that read.
    if (onRead)
        onRead(reads);
    return tag;
}

void PassHost::SetWaitTimerTag(int value)
{
    log.Add("tag=" + std::to_string(value));
    tag = value;
    resetAt = std::chrono::steady_clock::now();
}

void PassHost::SetProgressValue(int value)
{
    log.Add("progress=" + std::to_string(value));
    progress.push_back(value);
}

void PassHost::SetWorkerBusy(int value)
{
    log.Add("busy=" + std::to_string(value));
}

void PassHost::ShowErrorCode(int code)
{
    log.Add("code=" + CodeText(code));
    codes.push_back(code);
    causes.push_back(TakeLoggedFailure());
    ++reports;
    reportAt = std::chrono::steady_clock::now();
    tagAtReport = tag;
}

void PassHost::EraseProgramVerifySucceeded()
{
    log.Add("success");
    ++successes;
    ++reports;
    reportAt = std::chrono::steady_clock::now();
    tagAtReport = tag;
}

// ---- InstallerHost ------------------------------------------------------------------------

int InstallerHost::GetWaitTimerTag()
{
    ++reads;
    log.Add("read");
    // Unlike in PassHost, the hook's result becomes the tag and stays there; without a hook the
    // last value set is read back.
    if (onRead)
        tag = onRead(reads);
    return tag;
}

void InstallerHost::SetWaitTimerTag(int value)
{
    log.Add("tag=" + std::to_string(value));
    tag = value;
}

void InstallerHost::SetWorkerBusy(int value)
{
    log.Add("busy=" + std::to_string(value));
}

void InstallerHost::ShowErrorCode(int code)
{
    log.Add("code=" + CodeText(code));
    codes.push_back(code);
    // One cause is pushed for each code, so the two vectors share their indexes.
    causes.push_back(TakeLoggedFailure());
    ++reports;
    reportAt = std::chrono::steady_clock::now();
}

void InstallerHost::DriverReady()
{
    log.Add("ready");
    ++reports;
    reportAt = std::chrono::steady_clock::now();
}

// Does not count as a report, so RunInstaller keeps running events until ResumeAfterDriverInstall
// follows.
void InstallerHost::EnterReleaseStep()
{
    log.Add("release");
    if (onRelease)
        onRelease();
}

void InstallerHost::ResumeAfterDriverInstall()
{
    log.Add("resume");
    ++reports;
    reportAt = std::chrono::steady_clock::now();
}

int InstallerHost::RunDriverInstaller()
{
    // On the worker thread: logged apart from the GUI-thread calls' check.
    const int run = ++runs;
    // Without a hook the tool's start yields 1. The first run is then logged as "run1=1"; a call
    // on the GUI thread would add " (gui)" and so break an exact comparison of the log.
    const int result = onRun ? onRun(run) : 1;
    log.AddFromWorker("run" + std::to_string(run) + "=" + std::to_string(result) +
                      (TThread::IsMainThread() ? " (gui)" : ""));
    return result;
}

// ---- running workers -------------------------------------------------------------------

bool RunPass(PassHost &host, int timeoutMs)
{
    // Counted before the worker exists, so a return to this number means the worker is gone.
    // Waiting for the report alone would let the test destroy the host while the worker still uses
    // it. A pass that ends without reporting runs into the timeout here, so tests that give a pass
    // up wait on the count alone.
    const int before = TThread::LiveCount();
    TThread::CreateRunning<EraseProgramVerifyThread>(host);
    return RunEventsUntil([&] { return host.Reports() > 0 && TThread::LiveCount() == before; }, timeoutMs);
}

bool RunInstaller(InstallerHost &host, int timeoutMs)
{
    const int before = TThread::LiveCount();
    host.startedAt = std::chrono::steady_clock::now();
    TThread::CreateRunning<DriverInstaller>(host);
    return RunEventsUntil([&] { return host.Reports() > 0 && TThread::LiveCount() == before; }, timeoutMs);
}

// ---- the world ---------------------------------------------------------------------------

sim::SimClient &World()
{
    static sim::SimClient world;
    return world;
}

bool Present(const std::string &dev)
{
    std::istringstream lines(World().Command("devices"));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(dev + " ", 0) == 0)
            return true;
    return false;
}

bool WaitForBootLoader(bool present)
{
    const auto end = std::chrono::steady_clock::now() + testtime::Scaled(std::chrono::milliseconds(3000));
    for (;;) {
        // Looks before checking the deadline, so at least one look is made even on a slow machine.
        // The wait sleeps on the calling thread and runs no GUI events.
        if ((FindDfuDevice() >= 0) == present)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ResetWorld()
{
    World().Command("clear-faults dfu");
    World().Command("on-leave none");
    for (int n = 2; n <= 4; ++n)
        if (Present("dfu" + std::to_string(n))) {
            World().Command("clear-faults dfu" + std::to_string(n));
            World().Command("unplug dfu" + std::to_string(n));
        }
    if (!Present("dfu1"))
        World().Command("plug dfu1");
    World().Command("grant dfu");
    World().Command("state dfu 2");
    // The simulator's plugging and libusb's list can be briefly out of step; a test started too
    // early would see no device. Throwing stops the test at its setup rather than at a misleading
    // later failure.
    if (!WaitForBootLoader(true))
        throw std::runtime_error("libusb does not list the boot loader");
    // Marked last, so the reset's own traffic does not show up in DeviceRequests.
    World().Mark();
}

std::vector<std::uint8_t> PrepareFlash(bool markerInPlace)
{
    World().SetFlash(kFlashStart, std::vector<std::uint8_t>(kProgramRegionSize, kOldImageByte));
    std::vector<std::uint8_t> record(kMemsRecordSize);
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(0x30 + i * 7);
    World().SetFlash(kMemsSourceAddress, record);
    // Covers the full 0x4000 bytes even without a marker, so a marker or record saved by an
    // earlier test cannot make the next pass skip its save.
    std::vector<std::uint8_t> secured(0x4000, 0xFF);
    if (markerInPlace) {
        const char marker[4] = {'M', 'E', 'M', 'S'};
        std::copy(marker, marker + 4, secured.begin());
        std::fill(secured.begin() + 4, secured.begin() + 4 + kMemsRecordSize, kSecuredRecordByte);
    }
    World().SetFlash(kMemsMarkerAddress, secured);
    World().Mark();
    return record;
}

std::vector<std::string> DeviceRequests(const std::string &dev)
{
    std::vector<std::string> out;
    for (const auto &e : World().TranscriptSinceMark()) {
        // Bits 5 and 6 of bmRequestType give the request's type, and 0x20 is a class request.
        // Standard ones, such as descriptor reads during enumeration, drop out.
        if (e.dev != dev || e.kind != "control" || e.bmRequestType < 0 || (e.bmRequestType & 0x60) != 0x20)
            continue;
        char text[40];
        const auto &d = e.data;
        switch (e.bRequest) {
        case kDfuGetStatus: out.push_back("GETSTATUS"); break;
        case kDfuGetState: out.push_back("GETSTATE"); break;
        case kDfuClrStatus: out.push_back("CLRSTATUS"); break;
        case kDfuAbort: out.push_back("ABORT"); break;
        case kDfuUpload: out.push_back("UPLOAD w" + std::to_string(e.wValue) + " l" + std::to_string(e.wLength)); break;
        case kDfuDnload:
            // Length is tested first, so an empty download is LEAVE whatever its block number.
            // Blocks from 2 up carry data, which makes the image's first block "w2"; lower ones
            // carry commands.
            if (e.wLength == 0) {
                out.push_back("LEAVE");
            } else if (e.wValue >= 2) {
                out.push_back("DATA w" + std::to_string(e.wValue) + " l" + std::to_string(e.wLength));
            } else if (d.size() >= 5 && (d[0] == kDfuseSetAddressPointer || d[0] == kDfuseErase)) {
                // The address follows the command byte with its lowest byte first: 00 80 00 08
                // prints as 08008000. The size check above keeps these reads within the data.
                std::snprintf(text, sizeof text, "%s %02X%02X%02X%02X", d[0] == kDfuseErase ? "ERASE" : "SETADDR", d[4],
                              d[3], d[2], d[1]);
                out.push_back(text);
            } else {
                out.push_back("DNLOAD");
            }
            break;
        default: out.push_back("REQUEST " + std::to_string(e.bRequest));
        }
    }
    return out;
}

// ---- Intel HEX, read by the records' own addresses ----------------------------------------

namespace {

int Nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw std::runtime_error(std::string("not an upper-case hex digit: ") + c);
}

}  // namespace

HexImage ParseHexResource(const char *name)
{
    auto text = platform::FindEmbeddedResource(name);
    if (!text)
        throw std::runtime_error(std::string("no resource ") + name);
    std::string all(text->begin(), text->end());
    std::istringstream lines(all);
    std::string line;
    std::uint32_t upper = 0;
    bool haveBase = false;
    HexImage image;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // The shortest record has 11 characters: the colon and five bytes for length, offset
        // (two), type and checksum. This guarantees that b[0] to b[3] exist below.
        if (line[0] != ':' || line.size() < 11)
            throw std::runtime_error("bad record: " + line);
        std::vector<std::uint8_t> b;
        for (std::size_t i = 1; i + 1 < line.size(); i += 2)
            b.push_back(static_cast<std::uint8_t>(Nibble(line[i]) * 16 + Nibble(line[i + 1])));
        std::uint8_t sum = 0;
        for (auto v : b)
            sum = static_cast<std::uint8_t>(sum + v);
        // The checksum byte brings the sum of all bytes to 0 modulo 256. In :020000040800F2 the
        // first six add up to 0x0E, and 0xF2 makes 0x100. The length byte counts only the payload,
        // hence the 5 added: 2 + 5 = 7 bytes.
        if (sum != 0 || b.size() != std::size_t(b[0]) + 5)
            throw std::runtime_error("bad checksum or length: " + line);
        const std::uint32_t offset = std::uint32_t(b[1]) << 8 | b[2];
        if (b[3] == 0x04) {
            upper = (std::uint32_t(b[4]) << 8 | b[5]) << 16;
            // Only the first upper address sets the base; later ones move on from it. With base
            // 0x08000000, an upper part of 0x0801 puts offset 0 at index 0x10000.
            if (!haveBase)
                image.base = upper;
            haveBase = true;
        } else if (b[3] == 0x00) {
            const std::uint32_t at = upper + offset - image.base;
            // Grows the image only when a record reaches past its end, so records may come out of
            // order. Gaps are filled with 0xFF, as erased flash reads.
            if (image.bytes.size() < at + b[0])
                image.bytes.resize(at + b[0], 0xFF);
            std::copy(b.begin() + 4, b.begin() + 4 + b[0], image.bytes.begin() + at);
        } else if (b[3] == 0x01) {
            break;
        }
    }
    return image;
}

}  // namespace workertest

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Created after GoogleTest has removed its own options from the arguments, and kept alive
    // until the tests are done.
    QCoreApplication app(argc, argv);
    // The engine binds the system's libusb, as the program binds its extracted copy.
    if (LoadLibusb(TOLVANE_SYSTEM_LIBUSB) != 1) {
        std::fprintf(stderr, "cannot load %s\n", TOLVANE_SYSTEM_LIBUSB);
        return 1;
    }
    // The result is kept so that libusb is unloaded only after the last test, and the exit code
    // still tells of failures.
    const int result = RUN_ALL_TESTS();
    UnloadLibusb();
    return result;
}
