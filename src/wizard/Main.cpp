// The main window TMainForm: its controls, the ten steps and their display, the
// pictures in the build's language, the buttons, the error display and the report
// operations through which the workers reach the window.
#include "Main.h"

#include "Exception.h"
#include "Logger.h"
#include "Platform.h"
#include "Trace.h"

#include <QFont>
#include <QPalette>

#include <string>

#ifndef TOLVANE_SCREEN_LANGUAGE
// A build that defines nothing gets 2, Polish pictures and descriptions. 1 selects English; any
// other value loads pictures without a suffix and describes them in English.
#define TOLVANE_SCREEN_LANGUAGE 2
#endif

TMainForm *MainForm = nullptr;

namespace {

constexpr int ScreenLanguage = TOLVANE_SCREEN_LANGUAGE;

// The captions are Polish whatever ScreenLanguage says. They reach Qt through
// QString::fromStdString, which expects UTF-8, so the strings must be compiled as UTF-8.
const char *const CaptionNext = "Dalej >";
const char *const CaptionFinish = "Zakończ";
const char *const CaptionRetry = "Spróbuj jeszcze raz";

// One row of the step table, applied by ShowStep.
struct StepRow {
    int step;
    // Base name without the language suffix, which LoadScreenPicture adds; the same name is the
    // key into Pictures.
    const char *picture;
    bool progressBar;
    const char *button1;  // caption, or null when hidden
    const char *button2;  // caption, or null when hidden
    bool errorLabel;
    int errorCode;  // the step's own code, shown on entry; 0 keeps the caller's text
    bool spinner;
    bool resetTag;
    bool startAnimation;
};

const StepRow kSteps[] = {
    {StepConnect, "Image1", false, CaptionNext, nullptr, false, 0, false, false, false},
    {StepPressAndHold, "Image2", false, nullptr, nullptr, false, 0, true, true, true},
    {StepReleaseWait, "Image5", false, nullptr, nullptr, false, 0, true, true, true},
    {StepFatalError, "Image3", false, CaptionFinish, nullptr, true, kCodeBootLoaderInsteadOfDevice, false, false, false},
    {StepDriverInstall, "Image11", false, nullptr, nullptr, false, 0, true, false, true},
    {StepErase, "Image12", true, nullptr, nullptr, false, 0, false, false, false},
    {StepHidUpdate, "Image5", true, nullptr, nullptr, false, 0, false, false, false},
    {StepReconnect, "Image6", false, CaptionNext, nullptr, false, 0, false, false, false},
    {StepDone, "Image8", false, CaptionFinish, nullptr, false, 0, false, false, false},
    {StepRetryError, "Image4", false, CaptionRetry, CaptionFinish, true, 0, false, false, false},
};

const StepRow *FindStep(int step)
{
    for (const auto &row : kSteps)
        if (row.step == step)
            return &row;
    return nullptr;
}

// What each picture tells the user, for screen readers.
struct PictureText {
    const char *name;
    const char *english;
    const char *polish;
};

const PictureText kPictures[] = {
    {"Image1", "Connect the device to the computer with the USB cable.",
     "Podłącz urządzenie do komputera kablem USB."},
    {"Image2",
     "Press the ON/OFF button and hold it for about 30 seconds. The program will tell you when to release it.",
     "Naciśnij przycisk ON/OFF i przytrzymaj go przez około 30 sekund. Program powie, kiedy go puścić."},
    {"Image3", "Something went wrong. Call the contact centre and give the error code shown below.",
     "Coś poszło nie tak. Zadzwoń do centrum kontaktowego i podaj kod błędu widoczny poniżej."},
    {"Image4",
     "Something went wrong; most likely the button was released too early. Try again following the "
     "instructions. If the error repeats, call the contact centre and give the error code shown below.",
     "Coś poszło nie tak; najczęściej przycisk został puszczony za wcześnie. Spróbuj jeszcze raz zgodnie z "
     "instrukcją. Jeśli błąd się powtórzy, zadzwoń do centrum kontaktowego i podaj kod błędu widoczny poniżej."},
    {"Image5", "Release the ON/OFF button. The update is in progress.",
     "Puść przycisk ON/OFF. Trwa aktualizacja."},
    {"Image6", "Release the ON/OFF button and disconnect the device from the computer, then click Next.",
     "Puść przycisk ON/OFF i odłącz urządzenie od komputera, a potem kliknij Dalej."},
    {"Image8", "The update has finished successfully. The device has been updated.",
     "Aktualizacja zakończyła się pomyślnie. Urządzenie zostało zaktualizowane."},
    {"Image11",
     "Keep holding the button. If a request to install a driver shows up, accept it while still holding the "
     "ON/OFF button.",
     "Trzymaj dalej przycisk. Jeśli pojawi się prośba o instalację sterownika, zaakceptuj ją, wciąż trzymając "
     "przycisk ON/OFF."},
    {"Image12", "Keep the ON/OFF button pressed until the progress bar is full.",
     "Trzymaj wciśnięty przycisk ON/OFF, aż pasek postępu się zapełni."},
};

const char *LanguageSuffix()
{
    switch (ScreenLanguage) {
    case 1:
        return "_EN";
    case 2:
        return "_PL";
    default:
        return "";
    }
}

}  // namespace

TMainForm::TMainForm(QWidget *owner) : toolkit::TForm(640, 434)
{
    if (owner)
        setParent(owner, windowFlags());

    // 1. The controls of the form, top to bottom.
    UIImage = new toolkit::TImage(this);
    UIImage->setGeometry(0, 0, 640, 400);
    UIImage->setAccessibleName(QStringLiteral("UIImage"));

    ProgressBar = new toolkit::TProgressBar(this);
    ProgressBar->setGeometry(0, 401, 640, 22);  // height set to 16 by the start-up sequence
    toolkit::TStyleBook::Apply(ProgressBar, "ProgressBarStyle1");
    ProgressBar->setAccessibleName(QStringLiteral("ProgressBar"));

    ErrorLabel = new toolkit::TLabel(this);
    ErrorLabel->setGeometry(0, 361, 640, 33);
    ErrorLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    QFont font = ErrorLabel->font();
    font.setPixelSize(20);
    ErrorLabel->setFont(font);
    ErrorLabel->setStyleSheet(QStringLiteral("color: #333333; background: transparent;"));
    ErrorLabel->SetText(FormatResultCode(0));  // the design text, before any code

    Button2 = new toolkit::TButton(this);
    Button2->setGeometry(357, 401, 139, 30);
    toolkit::TStyleBook::Apply(Button2, "Button1Style1");
    Button2->OnClick = [this] { Button2Click(); };

    Button1 = new toolkit::TButton(this);
    Button1->setGeometry(500, 401, 139, 30);
    toolkit::TStyleBook::Apply(Button1, "Button1Style1");
    Button1->OnClick = [this] { Button1Click(); };

    Spinner = new toolkit::TImage(this);
    Spinner->setGeometry(288, 336, 64, 64);
    // Its frames are transparent over the picture: it paints the picture's patch under
    // itself, so each of its 30 frames a second repaints it alone.
    Spinner->SetBackdrop(UIImage);
    Spinner->setAccessibleName(QStringLiteral("Spinner"));
    BitmapListAnimation = new toolkit::TBitmapListAnimation(Spinner, [] { return toolkit::LoadResourcePixmap("SPINNER"); }, 30, 1000);

    WaitTimer = new toolkit::TTimer(this, 1000, true);
    WaitTimer->OnTimer = [this] { WaitTimerTimer(); };
    ThreadTimer = new toolkit::TTimer(this, 100, true);
    ThreadTimer->OnTimer = [this] { ThreadTimerTimer(); };
    CloseTimer = new toolkit::TTimer(this, 100, false);
    CloseTimer->OnTimer = [this] { CloseTimerTimer(); };
    OnClose = [this] { FormClose(); };

    // 2. Flags and the progress value.
    DeleteExtractedFiles = true;
    StartEraseRequested = false;
    AwaitingHidDevice = false;
    HidProgrammingDone = false;
    ProgressBar->SetValue(0);

    // 3. Caption and application title.
    SetCaption("Tolvane Aktualizator");
    if (toolkit::Application)
        toolkit::Application->SetTitle("Tolvane Aktualizator");

    // 4. The start-up sequence; a reported failure has already asked the application
    // to end, and no step is shown.
    if (!RunStartupSequence())
        return;

    // 5. The first step: a resume point of the command line, or step 0.
    ChooseFirstStep();
}

TMainForm::~TMainForm()
{
    // Runs while the controls still exist: Qt deletes the child widgets later, in the QWidget base
    // destructor.
    FormDestroy();
}

void TMainForm::ShowStep(int step)
{
    const StepRow *row = FindStep(step);
    if (!row)
        return;
    ProgressBar->setVisible(row->progressBar);
    if (row->button1)
        Button1->SetText(row->button1);
    Button1->setVisible(row->button1 != nullptr);
    if (row->button2)
        Button2->SetText(row->button2);
    Button2->setVisible(row->button2 != nullptr);
    if (row->errorCode) {
        ErrorLabel->SetText(FormatResultCode(row->errorCode));
        NoteCodeShown(row->errorCode);
    }
    ErrorLabel->setVisible(row->errorLabel);
    LoadScreenPicture(row->picture);
    if (row->resetTag)
        WaitTimer->Tag = 0;
    Spinner->setVisible(row->spinner);
    if (row->startAnimation)
        BitmapListAnimation->Start();
    // The error label and spinner lie over the picture.
    ErrorLabel->raise();
    Spinner->raise();
    // Keyboard users act on the step's main button straight away.
    if (row->button1)
        Button1->setFocus(Qt::OtherFocusReason);
    CurrentStep = step;
    // For demonstrations and end-to-end tests that follow the wizard from outside.
    if (trace::On(trace::Topic::Steps))
        trace::Write("step " + std::to_string(step) + " entered");
}

void TMainForm::LoadScreenPicture(const std::string &name)
{
    const std::string resource = name + LanguageSuffix();
    auto bytes = platform::FindEmbeddedResource(resource);
    if (!bytes)
        throw EResNotFound(resource);
    if (!bytes->empty()) {
        UIImage->LoadBitmap(*bytes);
        toolkit::ReleaseResourcePages(resource);
        UIImage->setAccessibleDescription(QString::fromStdString(PictureDescription(name)));
    }
}

std::string TMainForm::PictureDescription(const std::string &name)
{
    for (const auto &p : kPictures)
        if (name == p.name)
            return ScreenLanguage == 2 ? p.polish : p.english;
    return {};
}

void TMainForm::ShowErrorCode(int code)
{
    // The text goes in before ShowStep makes the label visible, so an earlier code is never
    // displayed at this step.
    ErrorLabel->SetText(FormatResultCode(code));
    NoteCodeShown(code);
    ShowStep(StepRetryError);
}

void TMainForm::NoteCodeShown(int code)
{
    LogWrite(CodeShownLine(code, TakeLoggedFailure()));
    // For demonstrations and end-to-end tests that follow the wizard from outside.
    if (trace::On(trace::Topic::Steps))
        trace::Write("code " + FormatResultCode(code) + " shown");
}

std::string CodeShownLine(int code, const std::string &cause)
{
    const std::string_view meaning = ResultCodeMeaning(code);
    std::string line = "code " + FormatResultCode(code) + " shown: ";
    // An unknown code has an empty meaning and gets the fixed phrase, so the line still reads as a
    // sentence; with the cause "timeout" it ends in "a code outside the table of codes; cause:
    // timeout".
    line += meaning.empty() ? std::string_view("a code outside the table of codes") : meaning;
    if (!cause.empty())
        line += "; cause: " + cause;
    return line;
}

void TMainForm::EnterReleaseStep()
{
    ShowStep(StepReleaseWait);
}

void TMainForm::EraseProgramVerifySucceeded()
{
    // Only records the outcome; the step on screen stays. As report operations and timer handlers
    // share the GUI thread, no handler sees the flag raised with the old tag still in place.
    WaitTimer->Tag = 0;
    AwaitingHidDevice = true;
}

void TMainForm::EnterReconnectStep()
{
    ShowStep(StepReconnect);
}

void TMainForm::HidProgrammingSucceeded()
{
    WaitTimer->Tag = 0;
    HidProgrammingDone = true;
    // The worker has read the images and loaded its library for the last time.
    for (const char *name : {"FWCLEARED", "FWWF", "HIDAPI"})
        toolkit::ReleaseResourcePages(name);
    // The HID route benchmark tells the wait for the next tick from the worker's own time.
    if (trace::On(trace::Topic::Steps))
        trace::Write("hid programming succeeded");
}

void TMainForm::SetProgressValue(int value)
{
    ProgressBar->SetValue(value);
    // The boot-loader pass sets the bar twice; followed from outside like the steps.
    if (CurrentStep == StepErase && trace::On(trace::Topic::Steps))
        trace::Write("progress " + std::to_string(value) + " at step " + std::to_string(CurrentStep));
}

void TMainForm::SetWorkerBusy(int busy)
{
    WorkerBusy = busy;
}

void TMainForm::Button1Click()
{
    // One button serves five steps, and CurrentStep decides what it does. The steps without a case
    // are those whose rows hide it.
    switch (CurrentStep) {
    case StepConnect:
        ShowStep(StepPressAndHold);
        break;
    case StepFatalError:
        Close();
        break;
    case StepReconnect:
        // Clears what the last pass left behind before the wizard starts over. A
        // HidProgrammingDone still true, for instance, would make the next pass look finished from
        // the start.
        StartEraseRequested = false;
        AwaitingHidDevice = false;
        HidProgrammingDone = false;
        ProgressBar->SetValue(0);
        WorkerBusy = 0;
        ShowStep(StepConnect);
        break;
    case StepDone:
        // Set ahead of Close, so the value is in place before the destructor calls FormDestroy.
        DeleteExtractedFiles = true;
        Close();
        break;
    case StepRetryError:
        // Trying again takes two clicks: this one asks for the device to be disconnected, and the
        // next, at StepReconnect, resets the state and returns to StepConnect.
        ShowStep(StepReconnect);
        break;
    default:
        break;
    }
}

void TMainForm::Button2Click()
{
    // StepRetryError is the only row that shows Button2, so a click at another step is ignored.
    if (CurrentStep == StepRetryError)
        Close();
}

// Installed as OnClose, so it runs inside TForm::closeEvent; the clean-up hangs on the destructor
// through FormDestroy instead.
void TMainForm::FormClose()
{
    // The default close action stands: closing the main window ends the program.
}
