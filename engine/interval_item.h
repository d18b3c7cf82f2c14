#pragma once

#include "platform/regional_settings.h"

#include <QObject>
#include <QString>
#include <libxml/tree.h>

class TVQ;

// Base of the interval savers and posters; owned by the sensor (QObject parent). The constructor
// runs in the event thread; Tick, Execute and the template expansion in the tick thread, under
// the engine lock the sensor's tick holds.
class TIntervalItem : public QObject
{
    Q_OBJECT
public:
    // Reads "interval" (minutes, default 1); a text that is no whole number, or a negative one,
    // raises.
    TIntervalItem(TVQ *sensor, xmlNodePtr node);

    // Runs Execute when the next point of the item's grid has come; makes up missed points one
    // per tick. An exception from Execute passes on and leaves the item due.
    virtual void Tick(TVQ *sensor);
    virtual bool Execute(TVQ *sensor) = 0;

    vq::TDateTime GetInterval() const { return FInterval; }

    // The template with its %VALUE%, %DATETIME(fmt)% and %#code% tokens replaced, or
    // "!chyba prevodu!" when a token cannot be expanded.
    static QString FormatTemplate(const QString &templ, TVQ *sensor);
    // Expands text in place; false (text unchanged) when a token cannot be expanded.
    static bool ExpandTemplate(QString &text, TVQ *sensor);

    static const QString ConversionErrorText; // "!chyba prevodu!"

    xmlNodePtr FNode = nullptr;
    vq::TDateTime FLastRun = 0;
    vq::TDateTime FInterval = 0;
};
