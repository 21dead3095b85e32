#include "Toolkit.h"

#include "Exception.h"
#include "Platform.h"
#include "Trace.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace toolkit {

TApplication *Application = nullptr;

void Dispatch(const TNotifyEvent &handler)
{
    if (!handler)
        return;
    try {
        handler();
    } catch (const std::exception &e) {
        if (Application)
            Application->ShowException(e);
        else
            std::fprintf(stderr, "exception: %s\n", e.what());
    } catch (...) {
        Exception empty("");
        if (Application)
            Application->ShowException(empty);
    }
}

TApplication::TApplication(int &argc, char **argv) : app_(new QApplication(argc, argv))
{
    Application = this;
}

TApplication::~TApplication()
{
    Application = nullptr;
    delete app_;
}

void TApplication::SetTitle(const std::string &title)
{
    QApplication::setApplicationDisplayName(QString::fromStdString(title));
    QApplication::setApplicationName(QString::fromStdString(title));
}

std::string TApplication::Title() const
{
    return QApplication::applicationName().toStdString();
}

int TApplication::Run()
{
    // A termination asked for before the loop runs ends it at once.
    if (terminated_)
        return 0;
    return app_->exec();
}

void TApplication::Terminate()
{
    terminated_ = true;
    QMetaObject::invokeMethod(app_, [] { QApplication::quit(); }, Qt::QueuedConnection);
}

void TApplication::ShowException(const std::exception &e)
{
    std::string text = e.what();
    if (!text.empty() && text.back() != '.')
        text += '.';
    ShowErrorBox(Title(), text);
}

namespace {

void RunDialog(QMessageBox &box)
{
    std::fprintf(stderr, "dialog: %s: %s\n", box.windowTitle().toUtf8().constData(), box.text().toUtf8().constData());
    std::fflush(stderr);
    const std::optional<std::string> autoclose = trace::Value(trace::Topic::DialogAutoclose);
    if (autoclose && !autoclose->empty())
        QTimer::singleShot(std::atoi(autoclose->c_str()), &box, [&box] { box.accept(); });
    box.exec();
}

}  // namespace

void ShowMessage(const std::string &text)
{
    QMessageBox box(QMessageBox::Information, Application ? QString::fromStdString(Application->Title()) : QString(),
                    QString::fromStdString(text), QMessageBox::Ok);
    RunDialog(box);
}

void ShowErrorBox(const std::string &caption, const std::string &text)
{
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok);
    RunDialog(box);
}

TForm::TForm(int clientWidth, int clientHeight)
{
    setFixedSize(clientWidth, clientHeight);
    // Single border, system menu only: no maximise, no resize.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
}

void TForm::SetCaption(const std::string &caption)
{
    setWindowTitle(QString::fromStdString(caption));
}

std::string TForm::Caption() const
{
    return windowTitle().toStdString();
}

void TForm::CentreOnScreen()
{
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

void TForm::Close()
{
    close();
}

void TForm::closeEvent(QCloseEvent *event)
{
    Dispatch(OnClose);
    event->accept();
}

TImage::TImage(QWidget *parent) : QLabel(parent)
{
    setScaledContents(true);
}

void TImage::LoadBitmap(std::span<const std::uint8_t> bytes)
{
    QPixmap decoded;
    if (!decoded.loadFromData(bytes.data(), static_cast<uint>(bytes.size())))
        throw Exception("Bitmap image is not valid");
    SetBitmap(decoded);
}

void TImage::SetBitmap(const QPixmap &bitmap)
{
    bitmap_ = bitmap;
    setPixmap(bitmap_);
}

TButton::TButton(QWidget *parent) : QPushButton(parent)
{
    // Enter presses the focused button, as Space does. Qt does that on its own only
    // for buttons inside a dialog, and the main window is not one.
    setAutoDefault(true);
    connect(this, &QPushButton::clicked, this, [this] { Dispatch(OnClick); });
}

void TButton::SetText(const std::string &text)
{
    setText(QString::fromStdString(text));
    // A screen reader names the button by its caption.
    setAccessibleName(QString::fromStdString(text));
}

std::string TButton::Text() const
{
    return text().toStdString();
}

TLabel::TLabel(QWidget *parent) : QLabel(parent) {}

void TLabel::SetText(const std::string &text)
{
    setText(QString::fromStdString(text));
    setAccessibleName(QString::fromStdString(text));
}

std::string TLabel::Text() const
{
    return text().toStdString();
}

TProgressBar::TProgressBar(QWidget *parent) : QProgressBar(parent)
{
    setOrientation(Qt::Horizontal);
    setRange(0, 100);
    setTextVisible(false);
}

TTimer::TTimer(QObject *parent, int intervalMs, bool enabled) : QObject(parent)
{
    timer_.setInterval(intervalMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Dispatch(OnTimer); });
    if (enabled)
        timer_.start();
}

void TTimer::SetInterval(int ms)
{
    timer_.setInterval(ms);
}

void TTimer::SetEnabled(bool enabled)
{
    if (enabled && !timer_.isActive())
        timer_.start();
    else if (!enabled)
        timer_.stop();
}

TBitmapListAnimation::TBitmapListAnimation(TImage *target, const QPixmap &strip, int frames, int durationMs)
    : QObject(target), target_(target)
{
    if (frames > 0 && !strip.isNull()) {
        int width = strip.width() / frames;
        for (int i = 0; i < frames; ++i)
            frames_.push_back(strip.copy(i * width, 0, width, strip.height()));
    }
    timer_.setInterval(frames > 0 ? durationMs / frames : durationMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Step(); });
}

void TBitmapListAnimation::Start()
{
    if (frames_.empty() || timer_.isActive())
        return;
    current_ = 0;
    target_->SetBitmap(frames_[0]);
    timer_.start();
}

void TBitmapListAnimation::Step()
{
    current_ = (current_ + 1) % static_cast<int>(frames_.size());
    target_->SetBitmap(frames_[static_cast<std::size_t>(current_)]);
}

void TStyleBook::Apply(QWidget *widget, const std::string &styleName)
{
    auto bytes = platform::FindEmbeddedResource(styleName);
    if (!bytes)
        throw EResNotFound(styleName);
    widget->setStyleSheet(QString::fromUtf8(reinterpret_cast<const char *>(bytes->data()),
                                            static_cast<qsizetype>(bytes->size())));
}

QPixmap LoadResourcePixmap(const std::string &name)
{
    auto bytes = platform::FindEmbeddedResource(name);
    if (!bytes)
        throw EResNotFound(name);
    QPixmap pixmap;
    if (!pixmap.loadFromData(bytes->data(), static_cast<uint>(bytes->size())))
        throw Exception("Bitmap image is not valid");
    return pixmap;
}

}  // namespace toolkit
