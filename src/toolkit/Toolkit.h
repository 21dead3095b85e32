// The GUI toolkit layer over Qt Widgets: the form, its controls, timers, the frame
// animation, styles, modal dialogs and the application object, with the members the
// window's code uses. Event handlers run through Dispatch, so an exception that
// escapes one reaches the application's exception display, never the event loop.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <vector>

class QApplication;

namespace toolkit {

using TNotifyEvent = std::function<void()>;

// Runs an event handler; an exception it raises goes to Application.ShowException.
void Dispatch(const TNotifyEvent &handler);

// The application object.
class TApplication {
public:
    // Creates the Qt application. Must exist before any window or dialog.
    TApplication(int &argc, char **argv);
    ~TApplication();

    void Initialize() {}
    void SetTitle(const std::string &title);
    // The menu entry (desktop file name without ".desktop") the desktop should take
    // this program's windows for: their icon and name in the task bar and title bar.
    void SetDesktopEntry(const std::string &entry);
    std::string Title() const;
    // Runs the event loop until Terminate or the last window closes.
    int Run();
    // Asks the event loop to end as soon as it runs.
    void Terminate();
    bool Terminated() const { return terminated_; }
    // Shows the exception's text in a modal error box.
    void ShowException(const std::exception &e);

private:
    QApplication *app_;
    bool terminated_ = false;
};

// The one application object, set while a TApplication exists.
extern TApplication *Application;

// Modal dialogs. Each is also written to standard error. With the trace topic
// "dialog-autoclose=MS" (tests), a dialog closes itself after MS milliseconds as if its
// OK button had been pressed.
void ShowMessage(const std::string &text);
void ShowErrorBox(const std::string &caption, const std::string &text);

// A form with a fixed client area, a single border and no resizing, centred on screen.
class TForm : public QWidget {
public:
    TForm(int clientWidth, int clientHeight);
    void SetCaption(const std::string &caption);
    std::string Caption() const;
    void CentreOnScreen();
    // Closes the form (the toolkit's default close action: hide, which ends the
    // program when it is the last window).
    void Close();

    // Runs when the form is being closed; the default does nothing.
    TNotifyEvent OnClose;

protected:
    void closeEvent(QCloseEvent *event) override;
};

// An image control showing one bitmap, scaled to its size.
class TImage : public QLabel {
public:
    explicit TImage(QWidget *parent);
    // Decodes a JPEG (or any format Qt reads) and shows it. Raises Exception when the
    // bytes do not decode.
    void LoadBitmap(std::span<const std::uint8_t> bytes);
    void SetBitmap(const QPixmap &bitmap);
    const QPixmap &Bitmap() const { return bitmap_; }
    // Shows the part `source` of `frames` in place of the bitmap until the next
    // SetBitmap: an animation's step, which only repaints this control.
    void ShowFrame(const QPixmap &frames, const QRect &source);
    // A control with a transparent bitmap that lies wholly over `under` (a sibling
    // further down): it paints the part of that image beneath itself first, so the
    // window repaints it alone, not the image and the form under it as well.
    void SetBackdrop(const TImage *under);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // True when `bitmap` fills the control pixel for pixel.
    bool FitsExactly(const QPixmap &bitmap) const;
    QPixmap bitmap_;
    QPixmap frames_;
    QRect frame_;   // the part of frames_ shown, empty when the bitmap shows
    const TImage *under_ = nullptr;
};

class TButton : public QPushButton {
public:
    explicit TButton(QWidget *parent);
    void SetText(const std::string &text);
    std::string Text() const;
    TNotifyEvent OnClick;
};

class TLabel : public QLabel {
public:
    explicit TLabel(QWidget *parent);
    void SetText(const std::string &text);
    std::string Text() const;
};

// A horizontal progress bar over 0 to 100.
class TProgressBar : public QProgressBar {
public:
    explicit TProgressBar(QWidget *parent);
    // Takes the value at once and paints it on the event loop's next pass.
    void SetValue(int value);
    int Value() const { return value(); }
};

// A timer with an interval, an enabled state, an integer Tag and an OnTimer event.
class TTimer : public QObject {
public:
    explicit TTimer(QObject *parent, int intervalMs, bool enabled);
    void SetInterval(int ms);
    int Interval() const { return timer_.interval(); }
    void SetEnabled(bool enabled);
    bool Enabled() const { return timer_.isActive(); }
    int Tag = 0;
    TNotifyEvent OnTimer;

private:
    QTimer timer_;
};

// Plays the frames of a horizontal strip on an image, looped.
class TBitmapListAnimation : public QObject {
public:
    // `frames` frames of equal width in the strip that `strip` decodes, played over
    // `durationMs`. The strip is decoded here (its exceptions leave the constructor) and
    // again whenever the image is shown: the frames are held only while it shows.
    TBitmapListAnimation(TImage *target, std::function<QPixmap()> strip, int frames, int durationMs);
    void Start();
    bool Running() const { return timer_.isActive(); }
    int FrameCount() const { return frameCount_; }
    int CurrentFrame() const { return current_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Step();
    // Decodes the strip, once while the image shows.
    void Decode();
    QRect Frame(int index) const;
    TImage *target_;
    std::function<QPixmap()> decode_;
    int frameCount_ = 0;
    // The strip as one pixmap: in pages of its own, which go back to the system with it.
    QPixmap strip_;
    QTimer timer_;
    int current_ = 0;
};

// Named looks kept as Qt style sheets among the embedded resources.
class TStyleBook {
public:
    // Applies the style sheet of resource `styleName` to `widget`; raises EResNotFound
    // when it is missing.
    static void Apply(QWidget *widget, const std::string &styleName);
};

// Reads an embedded resource as a pixmap; raises EResNotFound when missing and
// Exception when it does not decode.
QPixmap LoadResourcePixmap(const std::string &name);

// Lets go of the memory that the embedded resource `name` occupies once read (the
// pages of the program's file that hold it), for resources whose bytes have been
// decoded, copied or written out. The bytes stay valid: a later read takes them from
// the file again.
void ReleaseResourcePages(const std::string &name);

}  // namespace toolkit
