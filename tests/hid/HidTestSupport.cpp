// Test host, event loop helper, working folder and the tests' main (a Qt application
// object must exist for Synchronize to reach the GUI thread).
#include "HidTestSupport.h"

#include "Logger.h"
#include "Platform.h"
#include "TThread.h"
#include "ThreadHIDProgrammer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace hidtest {

namespace {

// Adds to one ordered list of calls; offGuiThread is raised here and not lowered again, so a
// single call from another thread still shows at the end of the run.
void Note(TestHost &host, const std::string &call)
{
    if (!TThread::IsMainThread())
        host.offGuiThread = true;
    host.calls.push_back(call);
}

}  // namespace

void TestHost::SetProgressValue(int value)
{
    Note(*this, "progress");
    progress.push_back(value);
    if (onProgress)
        onProgress(value);
}

void TestHost::SetWorkerBusy(int value)
{
    Note(*this, "busy=" + std::to_string(value));
    busy.push_back(value);
}

void TestHost::ShowErrorCode(int code)
{
    Note(*this, "code=" + CodeText(code));
    codes.push_back(code);
    // Taken in the same call as the code, so causes[i] belongs to codes[i].
    causes.push_back(TakeLoggedFailure());
}

void TestHost::EnterReconnectStep()
{
    Note(*this, "reconnect");
    ++reconnects;
}

void TestHost::HidProgrammingSucceeded()
{
    Note(*this, "success");
    ++successes;
}

bool RunWorker(TestHost &host, int timeoutMs)
{
    int before = TThread::LiveCount();
    TThread::CreateRunning<ThreadHIDProgrammer>(host);
    // Both conditions matter: the report arrives while the worker still lives, and the worker was
    // given `host`, so the wait goes on until the live count is back to the number taken before
    // the start.
    return RunEventsUntil([&] { return host.Reports() > 0 && TThread::LiveCount() == before; }, timeoutMs);
}

WorkingFolder::WorkingFolder(bool withLibrary)
{
    previous = platform::GetCurrentDirectory();
    if (!dir.isValid())
        throw std::runtime_error("no temporary folder");
    if (withLibrary) {
        std::vector<std::uint8_t> bytes;
        if (auto embedded = platform::FindEmbeddedResource("HIDAPI")) {
            bytes.assign(embedded->begin(), embedded->end());
        } else {
            std::ifstream in(TOLVANE_SYSTEM_HIDAPI, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (bytes.empty() || !platform::WriteFileAtomically(LibraryPath(), bytes, false))
            throw std::runtime_error("cannot place hidapi.dll");
    }
    // Entering the folder comes last: the destructor does not run when the constructor throws, so
    // an earlier failure must leave the current directory as it was.
    if (!platform::SetCurrentDirectory(Path()))
        throw std::runtime_error("cannot enter the working folder");
}

WorkingFolder::~WorkingFolder()
{
    // This body runs before the members are destroyed, so the process has left the folder by the
    // time `dir` removes it.
    platform::SetCurrentDirectory(previous);
}

std::string WorkingFolder::Path() const
{
    return dir.path().toStdString();
}

std::string CodeText(int code)
{
    char text[16];
    // For example, 22 gives "0x0016".
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

}  // namespace hidtest

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
