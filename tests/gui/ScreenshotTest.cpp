// Screenshots of every step of the real window on a real X display (Xvfb), kept as test
// artifacts under the build's artifacts/screenshots/<language>/ folder. Each picture
// area must show a picture, and the error steps must show their code.
#include "TestTime.h"
#include "Main.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QThread>

#include <cmath>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

double LumaStdDev(const QImage &image, const QRect &area)
{
    double sum = 0, sumSq = 0;
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            double v = qGray(image.pixel(x, y));
            sum += v;
            sumSq += v * v;
            ++n;
        }
    double mean = sum / n;
    return std::sqrt(std::max(0.0, sumSq / n - mean * mean));
}

void Settle()
{
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QThread::msleep(testtime::Ms(20));
    }
}

TEST(Screenshots, EveryStep)
{
    testenv::PrepareProgramEnvironment();
    auto form = std::make_unique<TMainForm>(nullptr);
    form->WaitTimer->SetEnabled(false);
    form->ThreadTimer->SetEnabled(false);
    form->show();
    Settle();

    const fs::path folder = fs::path(TOLVANE_ARTIFACTS_DIR) / "screenshots" / TOLVANE_LANGUAGE_NAME;
    fs::create_directories(folder);
    for (int step : {StepConnect, StepPressAndHold, StepReleaseWait, StepFatalError, StepDriverInstall, StepErase,
                     StepHidUpdate, StepReconnect, StepDone, StepRetryError}) {
        SCOPED_TRACE(step);
        if (step == StepRetryError)
            form->ShowErrorCode(0x91);
        else
            form->ShowStep(step);
        if (step == StepErase || step == StepHidUpdate)
            form->ProgressBar->SetValue(45);
        Settle();
        QImage shot = form->grab().toImage();
        ASSERT_EQ(shot.size(), QSize(640, 434));
        const fs::path file = folder / ("step-" + std::to_string(step) + ".png");
        ASSERT_TRUE(shot.save(QString::fromStdString(file.string())));
        // A picture, not an empty area.
        EXPECT_GT(LumaStdDev(shot, QRect(0, 0, 640, 330)), 8.0);
        if (step == StepFatalError || step == StepRetryError) {
            // Dark code text on the free band of the error pictures.
            EXPECT_GT(LumaStdDev(shot, QRect(200, 361, 240, 33)), 8.0);
        }
        std::printf("screenshot: %s\n", file.c_str());
    }
    form->hide();
}

}  // namespace
