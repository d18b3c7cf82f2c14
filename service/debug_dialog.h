#pragma once

#include "platform/regional_settings.h"

#include <QWidget>
#include <functional>

class QTextEdit;
class TVQPlatform;

// The window of the debug mode: hosts the engine and shows the debug log live.
class TfDebugDialog : public QWidget
{
    Q_OBJECT
public:
    // Shows the message of an exception that escaped the engine's creation; the default is the
    // application's error box (vq::ErrorBoxes).
    using ErrorBox = std::function<void(const QString &message)>;

    explicit TfDebugDialog(QWidget *parent = nullptr, ErrorBox errorBox = {});
    ~TfDebugDialog() override;

    // The log files keep every line; the view keeps the newest, so that its memory stays flat.
    static constexpr int MaxViewLines = 10000;
    // Lines removed at the top make the whole view be laid out anew: the oldest go in steps.
    static constexpr int ViewLinesDroppedAtOnce = MaxViewLines / 10;

    QTextEdit *redt1 = nullptr;

    void FormCreate(QObject *Sender);
    void FormResize(QObject *Sender);
    TVQPlatform *platform() const { return FPlatform; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void AddLog(const QString &Text, int Reserved, vq::TDateTime Time);
    void dropOldestLines();

    TVQPlatform *FPlatform = nullptr; // owned through the QObject tree
    ErrorBox m_errorBox;
};

// The one window of the debug mode, while it exists.
extern TfDebugDialog *fDebugDialog;
