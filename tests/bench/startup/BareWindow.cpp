// The start-up benchmark's yardstick: the least a Qt program must do to show what
// the updater shows first, a 640 x 434 window with one embedded 640 x 400 JPEG.
// With TOLVANE_TRACE=exit-after-first-step it reports its first paint on standard
// error in the updater's words ("step 0 shown") and then closes, as the updater does.
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

class FirstPaintWatch : public QObject {
public:
    explicit FirstPaintWatch(QWidget *window) : window_(window) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            std::fprintf(stderr, "step 0 shown\n");
            std::fflush(stderr);
            QTimer::singleShot(0, window_, [this] { window_->close(); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget *window_;
    bool seen_ = false;
};

}  // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tolvane Aktualizator"));
    window.setFixedSize(640, 434);

    QFile file(QStringLiteral(":/bench/picture.jpg"));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bare window: the embedded picture is missing\n");
        return 1;
    }
    const QByteArray bytes = file.readAll();
    QPixmap pixmap;
    pixmap.loadFromData(bytes, "JPEG");
    QLabel picture(&window);
    picture.setGeometry(0, 0, 640, 400);
    picture.setPixmap(pixmap);

    FirstPaintWatch watch(&window);
    if (qgetenv("TOLVANE_TRACE").split(',').contains("exit-after-first-step"))
        window.installEventFilter(&watch);
    window.show();
    return application.exec();
}
