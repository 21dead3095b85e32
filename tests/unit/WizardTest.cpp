// The window's steps, buttons and error display, on a real TMainForm under Qt's
// offscreen platform.
#include "Exception.h"
#include "Logger.h"
#include "Main.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the main window by driving a real TMainForm and reading its widgets back. Each test gets
// its own form, already shown and with both working timers off, so a step changes only when the
// test calls ShowStep, a button handler or one of the report operations. Most tests plant a value
// first, such as a WaitTimer tag or an old label text, and then see whether the call replaced it
// or left it alone. The logged failure lives outside the form, so the test that reads it has to
// empty it first.
class WizardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testenv::PrepareProgramEnvironment();
        form = std::make_unique<TMainForm>(nullptr);
        // Qt reports a child widget as visible only while its window is shown, so without this
        // call the visibility checks for buttons, label, spinner and progress bar would fail.
        form->show();
        // Timers stay out of these tests: they drive the rules tested elsewhere.
        form->WaitTimer->SetEnabled(false);
        form->ThreadTimer->SetEnabled(false);
    }
    void TearDown() override
    {
        form->hide();
        form.reset();
    }
    std::unique_ptr<TMainForm> form;
};

// What the window must look like on one step. A button given as null must be hidden, and its text
// is then not compared.
struct StepCase {
    int step;
    bool progress;
    const char *button1;  // null: hidden
    const char *button2;
    bool errorLabel;
    bool spinner;
    const char *picture;
};

// In these rows a step shows either a button, the spinner or the progress bar, and no two of them
// together. The rows run in order on one form, so a leftover shows up as well: StepDriverInstall
// follows StepFatalError and must lose its button and error label.
const StepCase StepCases[] = {
    {StepConnect, false, "Dalej >", nullptr, false, false, "Image1"},
    {StepPressAndHold, false, nullptr, nullptr, false, true, "Image2"},
    {StepReleaseWait, false, nullptr, nullptr, false, true, "Image5"},
    {StepFatalError, false, "Zakończ", nullptr, true, false, "Image3"},
    {StepDriverInstall, false, nullptr, nullptr, false, true, "Image11"},
    {StepErase, true, nullptr, nullptr, false, false, "Image12"},
    {StepHidUpdate, true, nullptr, nullptr, false, false, "Image5"},
    {StepReconnect, false, "Dalej >", nullptr, false, false, "Image6"},
    {StepDone, false, "Zakończ", nullptr, false, false, "Image8"},
    {StepRetryError, false, "Spróbuj jeszcze raz", "Zakończ", true, false, "Image4"},
};

TEST_F(WizardTest, EachStepShowsItsRow)
{
    for (const auto &c : StepCases) {
        SCOPED_TRACE(c.step);
        // Any value but 0 would do: a step that resets the count leaves 0, one that does not
        // leaves 7. It is set again for each row because an earlier row may have cleared it.
        form->WaitTimer->Tag = 7;
        form->ShowStep(c.step);
        EXPECT_EQ(form->CurrentStep, c.step);
        EXPECT_EQ(form->ProgressBar->isVisible(), c.progress);
        EXPECT_EQ(form->Button1->isVisible(), c.button1 != nullptr);
        if (c.button1) {
            EXPECT_EQ(form->Button1->Text(), c.button1);
            // The accessible name has to follow the caption at each change, or a screen reader
            // would announce the button of an earlier step.
            EXPECT_EQ(form->Button1->accessibleName().toStdString(), c.button1);
        }
        EXPECT_EQ(form->Button2->isVisible(), c.button2 != nullptr);
        if (c.button2) {
            EXPECT_EQ(form->Button2->Text(), c.button2);
        }
        EXPECT_EQ(form->ErrorLabel->isVisible(), c.errorLabel);
        EXPECT_EQ(form->Spinner->isVisible(), c.spinner);
        if (c.spinner) {
            EXPECT_TRUE(form->BitmapListAnimation->Running());
        }
        // Only the two steps where the user holds or releases the button restart the count.
        bool resets = c.step == StepPressAndHold || c.step == StepReleaseWait;
        EXPECT_EQ(form->WaitTimer->Tag, resets ? 0 : 7);
        EXPECT_FALSE(form->UIImage->Bitmap().isNull());
        EXPECT_EQ(form->UIImage->Bitmap().size(), QSize(640, 400));
        // The two checks above prove only that some picture of the right size is loaded. The
        // description tells which one: StepErase must carry the text that PictureDescription gives
        // for Image12.
        EXPECT_EQ(form->UIImage->accessibleDescription().toStdString(), TMainForm::PictureDescription(c.picture));
    }
}

TEST_F(WizardTest, FatalStepShowsItsFixedCode)
{
    // A different code goes in first, so the expected 0x001F can only come from ShowStep itself.
    form->ErrorLabel->SetText("0x1234");
    form->ShowStep(StepFatalError);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x001F");
}

TEST_F(WizardTest, UnknownStepChangesNothing)
{
    form->ShowStep(StepDone);
    form->WaitTimer->Tag = 3;
    // No step has the number 5. The call must leave the step, the button and the count of 3 as
    // StepDone and the line above set them.
    form->ShowStep(5);
    EXPECT_EQ(form->CurrentStep, StepDone);
    EXPECT_TRUE(form->Button1->isVisible());
    EXPECT_EQ(form->Button1->Text(), "Zakończ");
    EXPECT_EQ(form->WaitTimer->Tag, 3);
}

TEST_F(WizardTest, ErrorCodeShowsOnRetryStep)
{
    // 145 is 9 * 16 + 1, hex 91, padded to four digits as 0x0091.
    form->ShowErrorCode(145);
    EXPECT_EQ(form->CurrentStep, StepRetryError);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0091");
    EXPECT_TRUE(form->ErrorLabel->isVisible());
    EXPECT_TRUE(form->Button1->isVisible());
    EXPECT_TRUE(form->Button2->isVisible());
    // The retry step is already current here, so this also checks that a second code replaces the
    // first. 4096 is hex 1000 and needs no padding.
    form->ShowErrorCode(4096);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x1000");
    EXPECT_EQ(FormatResultCode(16), "0x0010");
    EXPECT_EQ(FormatResultCode(0xABCD), "0xABCD");
}

// Every way the window shows a code gives the log one line: the code, its meaning, and
// the failure logged since the last code as its cause.
TEST_F(WizardTest, EachCodeShownIsOneLogLineWithItsCause)
{
    struct Case {
        const char *name;
        const char *failure;  // logged before the code; null for none
        std::function<void(TMainForm &)> show;
        // Expected text from "code " onwards; whatever the logger writes before it is cut off
        // below.
        std::string line;
    };
    const Case cases[] = {
        {"worker's code", "HID pass 2 (FWWF), block 450 of 6894: the device was removed",
         [](TMainForm &f) { f.ShowErrorCode(kCodeBlocks); },
         "code 0x0018 shown: the block transfer failed; cause: HID pass 2 (FWWF), block 450 of 6894: the device was "
         "removed"},
        {"no cause logged", nullptr, [](TMainForm &f) { f.ShowErrorCode(kCodeMemsRecord); },
         "code 0x0090 shown: the MEMS record could not be secured"},
        {"step 32's own code", nullptr, [](TMainForm &f) { f.ShowStep(StepFatalError); },
         "code 0x001F shown: the DFU boot loader was found before the device in application mode"},
        {"step 16's time-out", nullptr,
         [](TMainForm &f) {
             f.ShowStep(StepPressAndHold);
             // Set after ShowStep, which puts the count back to 0 on this step. The timer is off,
             // so its handler is called by hand: one call from 29 must report the time-out.
             f.WaitTimer->Tag = 29;
             f.WaitTimerTimer();
         },
         "code 0x0010 shown: the device did not show up in time"},
        {"a code outside the table", "a failure", [](TMainForm &f) { f.ShowErrorCode(4096); },
         "code 0x1000 shown: a code outside the table of codes; cause: a failure"},
    };
    // Empties what earlier code in this process may have logged, so that it cannot turn up as the
    // cause in a case that logs none.
    TakeLoggedFailure();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left the window on an error step; each one starts from the same step
        // instead.
        form->ShowStep(StepConnect);
        if (c.failure)
            LogFailure(c.failure);
        ::testing::internal::CaptureStderr();
        // Capture began after the failure was logged, so the text holds only what showing the code
        // writes.
        c.show(*form);
        const std::string log = ::testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find(" shown") != std::string::npos)
                lines.push_back(line.substr(line.find("code ")));
        // Comparing whole lists makes a missing line fail as well as a second one.
        EXPECT_EQ(lines, std::vector<std::string>{c.line}) << log;
        // The cause went with its code.
        EXPECT_EQ(TakeLoggedFailure(), "");
    }
}

TEST_F(WizardTest, ButtonsWalkTheSteps)
{
    struct Case {
        int from;
        int to;
    };
    for (Case c : {Case{StepConnect, StepPressAndHold}, Case{StepRetryError, StepReconnect},
                   Case{StepReconnect, StepConnect}}) {
        form->ShowStep(c.from);
        form->Button1Click();
        EXPECT_EQ(form->CurrentStep, c.to) << "from " << c.from;
    }
    // A click reaching the handler where the button is hidden does nothing.
    for (int step : {StepPressAndHold, StepDriverInstall, StepErase, StepHidUpdate}) {
        form->ShowStep(step);
        form->Button1Click();
        form->Button2Click();
        EXPECT_EQ(form->CurrentStep, step);
        // On other steps these same handlers close the window, so an unchanged step alone would
        // not show that the click was ignored.
        EXPECT_TRUE(form->isVisible());
    }
}

TEST_F(WizardTest, ReconnectClearsTheFlagsBeforeStepZero)
{
    form->ShowStep(StepReconnect);
    // Set after the step is entered, so it is the click that must clear them and not the entry
    // into StepReconnect.
    form->StartEraseRequested = true;
    form->AwaitingHidDevice = true;
    form->HidProgrammingDone = true;
    form->WorkerBusy = 1;
    form->ProgressBar->SetValue(57);
    form->Button1Click();
    EXPECT_EQ(form->CurrentStep, StepConnect);
    EXPECT_FALSE(form->StartEraseRequested);
    EXPECT_FALSE(form->AwaitingHidDevice);
    EXPECT_FALSE(form->HidProgrammingDone);
    EXPECT_EQ(form->WorkerBusy, 0);
    EXPECT_EQ(form->ProgressBar->Value(), 0);
}

TEST_F(WizardTest, FinishButtonsCloseTheWindow)
{
    form->ShowStep(StepDone);
    // Starts as false so that the true checked below must come from the click.
    form->DeleteExtractedFiles = false;
    form->Button1Click();
    EXPECT_TRUE(form->DeleteExtractedFiles);
    EXPECT_FALSE(form->isVisible());

    for (int step : {StepFatalError, StepRetryError}) {
        // The click before closed the window. Without showing it again, the check for a hidden
        // window would pass whatever the handler did.
        form->show();
        form->ShowStep(step);
        // On the retry step Button1 means another try, so finishing is on Button2.
        if (step == StepRetryError)
            form->Button2Click();
        else
            form->Button1Click();
        EXPECT_FALSE(form->isVisible()) << step;
    }
}

TEST_F(WizardTest, ReportOperations)
{
    form->ShowStep(StepHidUpdate);
    form->WaitTimer->Tag = 9;
    form->HidProgrammingSucceeded();
    EXPECT_TRUE(form->HidProgrammingDone);
    EXPECT_EQ(form->WaitTimer->Tag, 0);
    EXPECT_EQ(form->CurrentStep, StepHidUpdate);  // the next ThreadTimer tick moves on

    form->WorkerBusy = 1;
    form->WaitTimer->Tag = 4;
    form->EraseProgramVerifySucceeded();
    EXPECT_TRUE(form->AwaitingHidDevice);
    EXPECT_EQ(form->WaitTimer->Tag, 0);
    // This report leaves the worker marked as busy; only the awaiting flag and the count change.
    EXPECT_EQ(form->WorkerBusy, 1);

    form->EnterReconnectStep();
    EXPECT_EQ(form->CurrentStep, StepReconnect);
    form->EnterReleaseStep();
    EXPECT_EQ(form->CurrentStep, StepReleaseWait);
}

TEST_F(WizardTest, MissingPictureRaisesAndKeepsTheStep)
{
    form->ShowStep(StepDone);
    EXPECT_THROW(form->LoadScreenPicture("Image99"), EResNotFound);
    EXPECT_EQ(form->CurrentStep, StepDone);
}

TEST_F(WizardTest, WindowLayout)
{
    // The picture takes the upper 400 rows, which leaves a strip of 34 for the buttons and the
    // progress bar.
    EXPECT_EQ(form->size(), QSize(640, 434));
    EXPECT_EQ(form->Caption(), "Tolvane Aktualizator");
    EXPECT_EQ(form->UIImage->geometry(), QRect(0, 0, 640, 400));
    EXPECT_EQ(form->ErrorLabel->geometry(), QRect(0, 361, 640, 33));
    EXPECT_EQ(form->Button2->geometry(), QRect(357, 401, 139, 30));
    EXPECT_EQ(form->Button1->geometry(), QRect(500, 401, 139, 30));
    // Centred across the window, (640 - 64) / 2 = 288, and ending at the picture's lower edge, 336
    // + 64 = 400.
    EXPECT_EQ(form->Spinner->geometry(), QRect(288, 336, 64, 64));
    // The bar starts on the same row as the buttons and spans the full width, so it would collide
    // with them if a step ever showed both.
    EXPECT_EQ(form->ProgressBar->geometry().top(), 401);
    EXPECT_EQ(form->ProgressBar->height(), 16);
    EXPECT_EQ(form->ProgressBar->width(), 640);
    EXPECT_EQ(form->BitmapListAnimation->FrameCount(), 30);
    EXPECT_EQ(form->WaitTimer->Interval(), 1000);
    EXPECT_EQ(form->ThreadTimer->Interval(), 100);
    EXPECT_EQ(form->CloseTimer->Interval(), 100);
    EXPECT_FALSE(form->CloseTimer->Enabled());
}

}  // namespace
