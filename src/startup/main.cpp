// The program's entry point: prepares the working folder, creates the main window
// and runs the event loop under one top-level handler. The exit code is always 0.
#include "Exception.h"
#include "Logger.h"
#include "Main.h"
#include "Platform.h"
#include "Startup.h"
#include "Toolkit.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    // The toolkit's application object exists from the start, so the handler below can
    // always show an exception.
    toolkit::TApplication application(argc, argv);
    try {
        PrepareWorkingFolder();
        toolkit::Application->Initialize();
        MainForm = new TMainForm(nullptr);
        if (!toolkit::Application->Terminated()) {
            MainForm->CentreOnScreen();
            MainForm->show();
            toolkit::Application->Run();
        }
        MainForm->FormDestroy();
    } catch (const Exception &e) {
        const std::uint32_t error = platform::GetLastError();
        LogWrite("ERROR: " + platform::FormatErrorCode(error));
        toolkit::Application->ShowException(e);
    } catch (...) {
        const std::uint32_t error = platform::GetLastError();
        LogWrite("ERROR: " + platform::FormatErrorCode(error));
        Exception empty("");
        toolkit::Application->ShowException(empty);
    }
    LogClose();
    std::fflush(stdout);
    std::fflush(stderr);
    // Workers are not waited for. Ending the process here, without running static
    // destructors, keeps a worker that is still inside libusb or HIDAPI from racing
    // the teardown of the libraries and objects it uses.
    ::_exit(0);
}
