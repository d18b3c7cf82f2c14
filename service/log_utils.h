#pragma once

#include "platform/regional_settings.h"

#include <QColor>
#include <QString>

class QTextEdit;

// The class library's colour: 0x00BBGGRR.
using TColor = quint32;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clBlue = 0xFF0000;

QColor colorFromTColor(TColor color);

// Adds one line to the view: an optional "[yyyy-MM-dd hh:mm:ss] " prefix in 6-pt
// "Lucida Console", then Text in 10-pt "Calibri" in Color. Keeps the user's selection, and
// scrolls to the new line when ScrollCaret is set. From another thread the line is handed to the
// GUI thread and the call returns at once. Nothing happens once the application is terminating
// or for a null view. ReplaceLast removes the view's last line first, when there is one.
void AddRichLogLine(QTextEdit *RichEdit, const QString &Text, TColor Color, bool ScrollCaret,
                    vq::TDateTime Time, bool ReplaceLast);

// The application's Terminated flag, as the line writer sees it.
bool ApplicationTerminated();
void SetApplicationTerminated(bool terminated);

// How many lines the view holds (an empty view holds none). As in the rich edit, every line
// ends with a line break.
int richLogLineCount(const QTextEdit *RichEdit);
