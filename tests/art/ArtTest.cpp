// Checks of the artwork that a machine can make: every screen picture is present in
// both editions as a 640 x 400 JPEG; the band under the pictures that carry the
// spinner or the error label is plain and light enough for the label's text; the
// spinner strip holds 30 distinct frames on a transparent background; the style
// sheets parse, and the wizard's button captions fit the buttons they style.
#include "Platform.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const std::vector<int> kPictures = {1, 2, 3, 4, 5, 6, 8, 11, 12};
// Steps that show the spinner (2, 5, 11) or the error label (3, 4) over y 336..400.
const std::vector<int> kBandPictures = {2, 3, 4, 5, 11};
constexpr int kBandTop = 336;
const QColor kErrorLabelColour(0x33, 0x33, 0x33);

std::string PictureName(int n, const char *lang)
{
    return "IMAGE" + std::to_string(n) + "_" + lang;
}

QByteArray Resource(const std::string &name)
{
    auto bytes = platform::FindEmbeddedResource(name);
    if (!bytes)
        return {};
    return QByteArray(reinterpret_cast<const char *>(bytes->data()), static_cast<qsizetype>(bytes->size()));
}

QImage Decode(const QByteArray &bytes, const char *format)
{
    QImage image;
    image.loadFromData(bytes, format);
    return image.convertToFormat(QImage::Format_ARGB32);
}

double Channel(int v)
{
    const double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor &c)
{
    return 0.2126 * Channel(c.red()) + 0.7152 * Channel(c.green()) + 0.0722 * Channel(c.blue());
}

double Contrast(const QColor &a, const QColor &b)
{
    double x = Luminance(a), y = Luminance(b);
    if (x < y)
        std::swap(x, y);
    return (x + 0.05) / (y + 0.05);
}

// The band's mean colour and the largest distance of any pixel from it, per channel.
struct Band {
    QColor mean;
    int maxDeviation = 0;
};

Band Measure(const QImage &image, const QRect &area)
{
    double r = 0, g = 0, b = 0;
    const double n = double(area.width()) * area.height();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            r += qRed(p), g += qGreen(p), b += qBlue(p);
        }
    Band band;
    band.mean = QColor(int(std::lround(r / n)), int(std::lround(g / n)), int(std::lround(b / n)));
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            band.maxDeviation = std::max({band.maxDeviation, std::abs(qRed(p) - band.mean.red()),
                                          std::abs(qGreen(p) - band.mean.green()),
                                          std::abs(qBlue(p) - band.mean.blue())});
        }
    return band;
}

// ---- pictures -----------------------------------------------------------------------

class Picture : public ::testing::TestWithParam<int> {};

TEST_P(Picture, BothEditionsAre640x400Jpegs)
{
    QImage editions[2];
    int i = 0;
    for (const char *lang : {"PL", "EN"}) {
        const std::string name = PictureName(GetParam(), lang);
        SCOPED_TRACE(name);
        const QByteArray bytes = Resource(name);
        ASSERT_GT(bytes.size(), 1000) << "resource missing or nearly empty";
        // JPEG start-of-image marker: the window decodes it as a JPEG stream.
        ASSERT_TRUE(bytes.startsWith("\xFF\xD8\xFF"));
        const QImage image = Decode(bytes, "JPEG");
        ASSERT_FALSE(image.isNull()) << "does not decode as JPEG";
        EXPECT_EQ(image.size(), QSize(640, 400));
        editions[i++] = image;
    }
    // The two editions carry different words; the same file twice is a packaging slip.
    EXPECT_NE(editions[0], editions[1]);
}

TEST_P(Picture, LookupIgnoresCase)
{
    // The window asks for "Image1" + "_PL"; the resources are stored upper case.
    const std::string mixed = "Image" + std::to_string(GetParam()) + "_pl";
    EXPECT_EQ(Resource(mixed), Resource(PictureName(GetParam(), "PL")));
}

INSTANTIATE_TEST_SUITE_P(All, Picture, ::testing::ValuesIn(kPictures),
                         [](const auto &p) { return "Image" + std::to_string(p.param); });

class FreeBand : public ::testing::TestWithParam<int> {};

TEST_P(FreeBand, IsPlainAndLightEnoughForTheErrorLabel)
{
    for (const char *lang : {"PL", "EN"}) {
        const std::string name = PictureName(GetParam(), lang);
        SCOPED_TRACE(name);
        const QImage image = Decode(Resource(name), "JPEG");
        ASSERT_EQ(image.size(), QSize(640, 400));
        const Band band = Measure(image, QRect(0, kBandTop, 640, 400 - kBandTop));
        // Plain: nothing drawn, only the background (a JPEG keeps a flat area within
        // a step or two of its colour).
        EXPECT_LE(band.maxDeviation, 6) << "something is drawn in y 336..400";
        // The error label's dark grey text must read on it at 4.5:1 or better.
        EXPECT_GE(Contrast(band.mean, kErrorLabelColour), 4.5) << band.mean.name().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(SpinnerAndErrorSteps, FreeBand, ::testing::ValuesIn(kBandPictures),
                         [](const auto &p) { return "Image" + std::to_string(p.param); });

// ---- spinner ------------------------------------------------------------------------

TEST(Spinner, StripOf30TransparentFramesThatAllDiffer)
{
    const QImage strip = Decode(Resource("SPINNER"), "PNG");
    ASSERT_FALSE(strip.isNull()) << "SPINNER missing or not a PNG";
    ASSERT_EQ(strip.size(), QSize(30 * 64, 64));
    ASSERT_TRUE(strip.hasAlphaChannel());

    std::set<QByteArray> distinct;
    for (int f = 0; f < 30; ++f) {
        SCOPED_TRACE(f);
        const QImage frame = strip.copy(f * 64, 0, 64, 64);
        // Transparent background: the corners and the centre let the picture through.
        for (QPoint p : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63), QPoint(32, 32)})
            EXPECT_EQ(qAlpha(frame.pixel(p)), 0) << p.x() << "," << p.y();
        int opaque = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                opaque += qAlpha(frame.pixel(x, y)) > 200;
        EXPECT_GT(opaque, 300) << "frame is nearly empty";
        distinct.insert(QByteArray(reinterpret_cast<const char *>(frame.constBits()), frame.sizeInBytes()));
    }
    // Every frame differs, so the loop moves all the way round without a stall.
    EXPECT_EQ(distinct.size(), 30u);
}

TEST(Spinner, ReadsOnThePicturesBackground)
{
    const QImage strip = Decode(Resource("SPINNER"), "PNG");
    ASSERT_EQ(strip.size(), QSize(30 * 64, 64));
    // The darkest solid colour of the spinner against each band it is shown on:
    // a graphic needs 3:1 to be seen.
    QColor darkest(255, 255, 255);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const QRgb p = strip.pixel(x, y);
            if (qAlpha(p) == 255 && Luminance(QColor(p)) < Luminance(darkest))
                darkest = QColor(p);
        }
    for (int n : {2, 5, 11})
        for (const char *lang : {"PL", "EN"}) {
            SCOPED_TRACE(PictureName(n, lang));
            const QImage image = Decode(Resource(PictureName(n, lang)), "JPEG");
            const Band band = Measure(image, QRect(288, kBandTop, 64, 64));
            EXPECT_GE(Contrast(band.mean, darkest), 3.0);
        }
}

// ---- styles -------------------------------------------------------------------------

QStringList g_styleWarnings;

void CollectStyleWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_styleWarnings << text;
}

QString StyleSheet(const char *name)
{
    return QString::fromUtf8(Resource(name));
}

TEST(Styles, AllFiveArePresentAndParse)
{
    for (const char *name : {"BUTTON1STYLE1", "PROGRESSBARSTYLE1", "WIN7STYLE", "WIN8STYLE", "WIN10STYLE"}) {
        SCOPED_TRACE(name);
        const QString sheet = StyleSheet(name);
        ASSERT_FALSE(sheet.trimmed().isEmpty());
        // Qt reports a sheet it cannot parse only as a warning when it is applied.
        g_styleWarnings.clear();
        QtMessageHandler previous = qInstallMessageHandler(CollectStyleWarnings);
        QWidget host;
        QPushButton button(&host);
        QProgressBar bar(&host);
        host.setStyleSheet(sheet);
        host.ensurePolished();
        button.ensurePolished();
        bar.ensurePolished();
        host.grab();
        qInstallMessageHandler(previous);
        EXPECT_TRUE(g_styleWarnings.isEmpty()) << g_styleWarnings.join("\n").toStdString();
    }
}

TEST(Styles, EveryCaptionFitsTheButton)
{
    // The window's buttons are 139 x 30; the captions are Polish in every edition.
    for (const char *caption : {"Dalej >", "Zakończ", "Spróbuj jeszcze raz"}) {
        SCOPED_TRACE(caption);
        QPushButton button(QString::fromUtf8(caption));
        button.setStyleSheet(StyleSheet("BUTTON1STYLE1"));
        button.ensurePolished();
        const QSize hint = button.sizeHint();
        EXPECT_LE(hint.width(), 139);
        EXPECT_LE(hint.height(), 30);
    }
}

TEST(Styles, ButtonTextContrastsWithItsFace)
{
    QPushButton button(QString::fromUtf8("Spróbuj jeszcze raz"));
    button.setStyleSheet(StyleSheet("BUTTON1STYLE1"));
    button.resize(139, 30);
    const QImage face = button.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // The face colour is the commonest colour inside the border; the text colour is the
    // pixel farthest from it in luminance (the core of a glyph stroke).
    std::map<QRgb, int> counts;
    for (int y = 6; y < 24; ++y)
        for (int x = 6; x < 133; ++x)
            ++counts[face.pixel(x, y)];
    const QColor faceColour(std::max_element(counts.begin(), counts.end(), [](auto &a, auto &b) {
                                return a.second < b.second;
                            })->first);
    double best = 1.0;
    for (const auto &[rgb, count] : counts)
        best = std::max(best, Contrast(faceColour, QColor(rgb)));
    EXPECT_GE(best, 4.5) << "face " << faceColour.name().toStdString();
}

TEST(Styles, FocusedButtonShowsARing)
{
    QWidget window;
    window.resize(300, 60);
    QPushButton first(QString::fromUtf8("Zakończ"), &window);
    QPushButton second(QString::fromUtf8("Dalej >"), &window);
    first.setGeometry(10, 10, 139, 30);
    second.setGeometry(151, 10, 139, 30);
    window.setStyleSheet(StyleSheet("BUTTON1STYLE1"));
    window.show();
    window.activateWindow();
    second.setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 10 && !second.hasFocus(); ++i)
        QApplication::processEvents();
    ASSERT_TRUE(second.hasFocus());
    const QImage plain = first.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage focused = second.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // On the top edge, away from the rounded corners, the border is the focus ring.
    const QColor facePlain(plain.pixel(70, 1)), ringFocused(focused.pixel(70, 1));
    const QColor faceFocused(focused.pixel(70, 6));
    EXPECT_GE(Contrast(facePlain, ringFocused), 3.0) << "ring does not stand out from the unfocused border";
    EXPECT_GE(Contrast(faceFocused, ringFocused), 3.0) << "ring does not stand out from the face";
}

TEST(Styles, ProgressBarFillIsVisibleAndTextless)
{
    QProgressBar bar;
    bar.setRange(0, 100);
    bar.setValue(50);
    bar.setStyleSheet(StyleSheet("PROGRESSBARSTYLE1"));
    bar.resize(640, 16);
    const QImage image = bar.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(640, 16));
    // Halves short of the fill's edge at x 320, each over the bar's full height.
    const Band filled = Measure(image, QRect(0, 0, 314, 16));
    const Band empty = Measure(image, QRect(326, 0, 314, 16));
    // The fill stands out from the track (a graphic needs 3:1), and neither half has
    // anything else in it: no percentage text squeezed into 16 px.
    EXPECT_GE(Contrast(filled.mean, empty.mean), 3.0)
        << filled.mean.name().toStdString() << " on " << empty.mean.name().toStdString();
    EXPECT_LE(filled.maxDeviation, 8);
    EXPECT_LE(empty.maxDeviation, 8);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
