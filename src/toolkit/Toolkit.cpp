#include "Toolkit.h"

#include "Exception.h"
#include "Platform.h"
#include "Trace.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace toolkit {

TApplication *Application = nullptr;

void Dispatch(const TNotifyEvent &handler)
{
    // An event nobody assigned is an empty std::function, and calling one would throw
    // std::bad_function_call.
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
        // A thrown object that is not a std::exception offers no what(), so this stand-alone
        // Exception is shown for it.
        Exception empty("");
        if (Application)
            Application->ShowException(empty);
    }
}

TApplication::TApplication(int &argc, char **argv) : app_(nullptr)
{
    // Every large buffer (a decoded picture, a firmware image's copy) gets pages of its
    // own that go back to the system when it is freed. Left to itself, the allocator
    // raises this threshold to the size of the first such buffer freed and from then on
    // keeps them all in its heap, which never shrinks below the largest it ever held.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    app_ = new QApplication(argc, argv);
    Application = this;
}

TApplication::~TApplication()
{
    // Cleared before the delete, so a handler that fails while Qt shuts down prints to standard
    // error instead of opening a box on a dying application.
    Application = nullptr;
    delete app_;
}

void TApplication::SetTitle(const std::string &title)
{
    QApplication::setApplicationDisplayName(QString::fromStdString(title));
    QApplication::setApplicationName(QString::fromStdString(title));
}

void TApplication::SetDesktopEntry(const std::string &entry)
{
    // The Wayland app id and, on X11, _KDE_NET_WM_DESKTOP_FILE; GNOME on X11 goes by
    // WM_CLASS, which the entry's StartupWMClass names.
    QGuiApplication::setDesktopFileName(QString::fromStdString(entry));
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
    // Queued because quit() does nothing while no loop is running; a posted call waits until the
    // loop picks it up.
    QMetaObject::invokeMethod(app_, [] { QApplication::quit(); }, Qt::QueuedConnection);
}

void TApplication::ShowException(const std::exception &e)
{
    std::string text = e.what();
    // "Disk full" is shown as "Disk full."; text already ending in a full stop, and empty text,
    // stay as they are.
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
        // For an available area of 1920 by 1040 at the origin and a form of 640 by 434, the
        // centres are (959, 519) and (319, 216), so the form moves to (640, 303).
        move(area.center() - rect().center());
    }
}

void TForm::Close()
{
    close();
}

void TForm::closeEvent(QCloseEvent *event)
{
    // OnClose cannot veto the close: the event is accepted whatever the handler does, even if it
    // throws.
    Dispatch(OnClose);
    event->accept();
}

TImage::TImage(QWidget *parent) : QLabel(parent)
{
    setScaledContents(true);
}

void TImage::LoadBitmap(std::span<const std::uint8_t> bytes)
{
    // The bitmap shown so far goes first, so two pictures are never held at once (nothing
    // is painted before the new one is in place).
    bitmap_ = QPixmap();
    frames_ = QPixmap();
    frame_ = QRect();
    setPixmap(QPixmap());
    QPixmap decoded;
    if (!decoded.loadFromData(bytes.data(), static_cast<uint>(bytes.size())))
        throw Exception("Bitmap image is not valid");
    SetBitmap(decoded);
}

bool TImage::FitsExactly(const QPixmap &bitmap) const
{
    return !bitmap.isNull() && bitmap.size() == size() * devicePixelRatio() &&
           bitmap.devicePixelRatio() == devicePixelRatio();
}

void TImage::SetBitmap(const QPixmap &bitmap)
{
    bitmap_ = bitmap;
    frames_ = QPixmap();
    frame_ = QRect();
    // A bitmap that already has the control's size in device pixels is shown as it is:
    // scaling it would change no pixel, yet QLabel would keep a scaled copy of it (a
    // megabyte for a picture) and make that copy afresh for every new bitmap.
    setScaledContents(!FitsExactly(bitmap_));
    setPixmap(bitmap_);
}

void TImage::ShowFrame(const QPixmap &frames, const QRect &source)
{
    frames_ = frames;
    frame_ = source;
    update();
}

void TImage::SetBackdrop(const TImage *under)
{
    under_ = under;
    setAttribute(Qt::WA_OpaquePaintEvent, under_ != nullptr);
}

void TImage::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    if (under_) {
        // The part of the image beneath, as that image shows it.
        const QPixmap &image = under_->bitmap_;
        if (image.isNull() || under_->width() <= 0 || under_->height() <= 0) {
            painter.fillRect(rect(), parentWidget() ? parentWidget()->palette().window() : palette().window());
        } else {
            const QRect below = geometry().translated(-under_->pos());
            const double sx = image.width() / double(under_->width()), sy = image.height() / double(under_->height());
            painter.setRenderHint(QPainter::SmoothPixmapTransform, !under_->FitsExactly(image));
            painter.drawPixmap(QRectF(rect()), image,
                               QRectF(below.x() * sx, below.y() * sy, below.width() * sx, below.height() * sy));
        }
    }
    // A frame, or a bitmap that fills the control pixel for pixel, is drawn straight:
    // what QLabel would paint, without its frame, alignment and scaled-copy machinery.
    // Anything else (a bitmap to scale, a disabled control's greyed bitmap) is QLabel's.
    const bool framed = !frame_.isEmpty() && !frames_.isNull();
    if (!framed && (!FitsExactly(bitmap_) || !isEnabled() || frameShape() != QFrame::NoFrame)) {
        painter.end();
        QLabel::paintEvent(event);
        return;
    }
    const QPixmap &shown = framed ? frames_ : bitmap_;
    const QRect source = framed ? frame_ : bitmap_.rect();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, source.size() != size() * devicePixelRatio());
    painter.drawPixmap(QRectF(rect()), shown, QRectF(source));
}

TButton::TButton(QWidget *parent) : QPushButton(parent)
{
    // Enter presses the focused button, as Space does. Qt does that on its own only
    // for buttons inside a dialog, and the main window is not one.
    setAutoDefault(true);
    // OnClick is looked up at each click, so it may be assigned or replaced after construction.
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

void TProgressBar::SetValue(int value)
{
    if (value == QProgressBar::value())
        return;
    // QProgressBar paints itself inside setValue (a repaint, style sheet and all, then the
    // window's flush) whenever the fill moves a pixel. A worker waits for this call, so
    // the paint is left to the event loop: with updates held, setValue only takes the
    // value, and releasing them schedules the paint.
    const bool updating = updatesEnabled();
    setUpdatesEnabled(false);
    setValue(value);
    setUpdatesEnabled(updating);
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
    // A running timer is left alone, because start() would begin its interval again and repeated
    // enabling could postpone the tick indefinitely.
    if (enabled && !timer_.isActive())
        timer_.start();
    else if (!enabled)
        timer_.stop();
}

TBitmapListAnimation::TBitmapListAnimation(TImage *target, std::function<QPixmap()> strip, int frames,
                                           int durationMs)
    : QObject(target), target_(target), decode_(std::move(strip))
{
    const QPixmap decoded = decode_ ? decode_() : QPixmap();
    frameCount_ = frames > 0 && !decoded.isNull() ? frames : 0;
    timer_.setInterval(frames > 0 ? durationMs / frames : durationMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Step(); });
    target_->installEventFilter(this);
}

void TBitmapListAnimation::Decode()
{
    if (strip_.isNull() && frameCount_ > 0)
        strip_ = decode_();
}

QRect TBitmapListAnimation::Frame(int index) const
{
    const int width = strip_.width() / frameCount_;
    return QRect(index * width, 0, width, strip_.height());
}

bool TBitmapListAnimation::eventFilter(QObject *watched, QEvent *event)
{
    // A hidden image needs no frames: the strip is let go (half a megabyte for the
    // spinner) and decoded again when it shows.
    if (watched == target_ && event->type() == QEvent::Hide) {
        strip_ = QPixmap();
        target_->ShowFrame(QPixmap(), QRect());
    }
    return QObject::eventFilter(watched, event);
}

void TBitmapListAnimation::Start()
{
    if (frameCount_ == 0 || timer_.isActive())
        return;
    Decode();
    if (strip_.isNull())
        return;
    current_ = 0;
    target_->SetBitmap(strip_.copy(Frame(0)));
    timer_.start();
}

void TBitmapListAnimation::Step()
{
    current_ = (current_ + 1) % frameCount_;
    // A hidden image paints nothing: the frame is only counted.
    if (!target_->isVisible())
        return;
    Decode();
    if (!strip_.isNull())
        target_->ShowFrame(strip_, Frame(current_));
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
    ReleaseResourcePages(name);
    return pixmap;
}

void ReleaseResourcePages(const std::string &name)
{
    auto bytes = platform::FindEmbeddedResource(name);
    if (!bytes || bytes->empty())
        return;
    // Only bytes that lie in the program's file as it is mapped: an expanded copy of a
    // compressed resource is ordinary memory, whose pages would come back as zeros.
    Dl_info where{};
    if (dladdr(bytes->data(), &where) == 0 || dladdr(bytes->data() + bytes->size() - 1, &where) == 0)
        return;
    // Only whole pages inside the resource: they hold its bytes alone, read-only and
    // straight from the file (uncompressed resources are never relocated or written), so
    // the kernel may drop them and read them in again on the next touch.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes->data());
    const std::uintptr_t first = (begin + page - 1) / page * page, end = (begin + bytes->size()) / page * page;
    if (end > first)
        madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
}

}  // namespace toolkit
