// The program's entry point: prepares the working folder, creates the main window
// and runs the event loop under one top-level handler. The exit code is 0 once the
// window could be made; without a graphical session it is 1.
#include "Exception.h"
#include "LogStream.h"
#include "Logger.h"
#include "Main.h"
#include "Platform.h"
#include "Startup.h"
#include "Toolkit.h"
#include "Trace.h"

#include <QEvent>
#include <QObject>
#include <QTimer>

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// For start-up measurements and tests: with the trace topic "exit-after-first-step",
// the first paint of the window is reported on standard error and the program then
// ends as if the window had been closed.
class FirstPaintWatch : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            trace::Write("step " + std::to_string(MainForm ? MainForm->CurrentStep : -1) + " shown");
            QTimer::singleShot(0, [] { MainForm->Close(); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen_ = false;
};

// "--help" or "--version", alone as the first argument, prints a short text and ends
// the program before anything else happens (no window, no working folder). Every other
// command line, the resume points included, goes on as before. False when the program
// is to run.
bool AnsweredConventionalOption(int argc, char **argv)
{
    if (argc != 2)
        return false;
    const std::string_view option = argv[1];
    if (option == "--version") {
        std::printf("tolvane-updater %s\n", TOLVANE_VERSION);
    } else if (option == "--help") {
        std::printf("Usage: tolvane-updater [-pointerase | -pointdriver | -pointpressnhold]\n"
                    "       tolvane-updater --help | --version\n"
                    "Updates the firmware of a Tolvane device over USB, in one window that walks\n"
                    "you through it (Tolvane Aktualizator). The resume points are for service staff;\n"
                    "see tolvane-updater(1).\n"
                    "  --help     show this text and exit\n"
                    "  --version  show the program's version and exit\n"
                    "The program's log, for support, goes to standard error: to the terminal it was\n"
                    "started from. Started from the menu entry on a systemd session, it is in your\n"
                    "journal: journalctl --user -b -t tolvane-updater\n");
    } else {
        return false;
    }
    std::fflush(stdout);
    return true;
}

bool Set(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Without a display (and no platform chosen) Qt would abort the process; a window that
// cannot open is said in one line instead.
bool HasGraphicalSession(int argc, char **argv)
{
    if (Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "-platform" || std::string_view(argv[i]) == "--platform")
            return true;
    return false;
}

// What is left after Qt took its own options: the resume points, each an argument of its
// own, as the first step takes them. Anything else is named and not used.
void NameUnknownOptions(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        bool known = false;
        for (const char *point : {"-pointerase", "-pointdriver", "-pointpressnhold"})
            known = known || argument == point;
        if (!known)
            std::fprintf(stderr, "tolvane-updater: unknown option '%s' (not used; see --help)\n", argv[i]);
    }
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char **argv)
{
    if (AnsweredConventionalOption(argc, argv))
        return 0;
    // One name for the log in the journal, however the desktop started the program.
    platform::NameJournalStream("tolvane-updater");
    if (!HasGraphicalSession(argc, argv)) {
        std::fprintf(stderr, "tolvane-updater: needs a graphical session (neither DISPLAY nor WAYLAND_DISPLAY is "
                             "set); start it from the desktop\n");
        return 1;
    }
    // The toolkit's application object exists from the start, so the handler below can
    // always show an exception.
    toolkit::TApplication application(argc, argv);
    // Before the first window, which may be the refusal of a second instance.
    application.SetDesktopEntry("pl.tolvane.updater");
    NameUnknownOptions(argc, argv);
    try {
        // Which firmware images this build carries: the real ones, or the generated
        // stand-ins, which open with a marker text and are meant for the simulated
        // device only.
        {
            constexpr std::string_view kStandinMarker = "TOLVANE STAND-IN FIRMWARE";
            std::string carried = "firmware images:";
            for (const char *name : {"FWCLEARED", "FWWF"}) {
                const auto bytes = platform::FindEmbeddedResource(name);
                carried += std::string(carried.back() == ':' ? " " : ", ") + name;
                if (!bytes) {
                    carried += " missing";
                    continue;
                }
                const std::string_view text(reinterpret_cast<const char *>(bytes->data()), bytes->size());
                carried += " " + std::to_string(bytes->size()) + " bytes" +
                           (text.starts_with(kStandinMarker) ? " (stand-in)" : " (real)");
            }
            LogWrite(carried);
        }
        // Another instance on the device or a refused folder ends the start here, before
        // the device or the folder's files are touched.
        const StartOutcome start = TakeInstanceLock() ? PrepareWorkingFolder() : StartOutcome::AlreadyRunning;
        if (start != StartOutcome::Ready) {
            ShowStartRefusal(start);
        } else {
            toolkit::Application->Initialize();
            MainForm = new TMainForm(nullptr);
            if (!toolkit::Application->Terminated()) {
                MainForm->CentreOnScreen();
                FirstPaintWatch watch;
                if (trace::On(trace::Topic::ExitAfterFirstStep))
                    MainForm->installEventFilter(&watch);
                MainForm->show();
                toolkit::Application->Run();
            }
            MainForm->FormDestroy();
        }
    } catch (...) {
        HandleTopLevelException(std::current_exception(),
                                [](const std::exception &e) { toolkit::Application->ShowException(e); });
    }
    LogClose();
    std::fflush(stdout);
    std::fflush(stderr);
    // Workers are not waited for. Ending the process here, without running static
    // destructors, keeps a worker that is still inside libusb or HIDAPI from racing
    // the teardown of the libraries and objects it uses.
    ::_exit(0);
}
